// XML replies of the device protocol. The form is fixed by what device clients parse: no
// declaration, one line per member, two blanks of indentation whatever the depth, and every
// nested object written as its element twice, one inside the other.
#include "qx/zlmk/qx_zlmk_xml.h"

#include <string_view>

namespace {

bool isNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the entity reference ("&amp;") or character reference ("&#38;", "&#x26;") that
// starts at text[pos] (an '&'), or 0 when none does.
size_t referenceLength(std::string_view text, size_t pos) {
    size_t i = pos + 1;
    const size_t n = text.size();
    if (i < n && text[i] == '#') {
        ++i;
        bool hex = i < n && text[i] == 'x';
        if (hex) {
            ++i;
        }
        size_t digits = 0;
        while (i < n && (hex ? isHex(text[i]) : (text[i] >= '0' && text[i] <= '9'))) {
            ++i;
            ++digits;
        }
        return digits > 0 && i < n && text[i] == ';' ? i + 1 - pos : 0;
    }
    if (i >= n || !isNameStart(text[i])) {
        return 0;
    }
    while (i < n && isNameChar(text[i])) {
        ++i;
    }
    return i < n && text[i] == ';' ? i + 1 - pos : 0;
}

// Element text. Handlers write "&amp;" where they mean an ampersand, so references stay as
// they are; anything else that would be markup (echoed client input) is escaped.
void appendText(std::string &out, std::string_view text) {
    if (text.find_first_of("<>&") == std::string_view::npos) {
        out.append(text.data(), text.size());
        return;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            size_t ref = referenceLength(text, i);
            if (ref) {
                out.append(text.data() + i, ref);
                i += ref - 1;
            } else {
                out += "&amp;";
            }
        } else {
            out += c;
        }
    }
}

// A member name without a copy of it.
struct Name {
    const char *data;
    size_t size;
};

void appendName(std::string &out, const Name &name) {
    out.append(name.data, name.size);
}

void appendSimple(std::string &out, const Name &name, const Json::Value &value) {
    out += "  <";
    appendName(out, name);
    out += '>';
    const char *begin = nullptr;
    const char *end = nullptr;
    if (value.isString() && value.getString(&begin, &end)) {
        // Texts are read where they are; only numbers and booleans are converted.
        appendText(out, std::string_view(begin, (size_t)(end - begin)));
    } else {
        appendText(out, value.asString());
    }
    out += "</";
    appendName(out, name);
    out += ">\n";
}

void appendXml(std::string &out, const Json::Value &value, const Name &name);

void appendNested(std::string &out, const Name &name, const Json::Value &value) {
    out += "  <";
    appendName(out, name);
    out += ">\n";
    appendXml(out, value, name);
    out += "  </";
    appendName(out, name);
    out += ">\n";
}

void appendXml(std::string &out, const Json::Value &value, const Name &name) {
    out += '<';
    appendName(out, name);
    out += ">\n";
    if (!value.isNull() && !value.isObject()) {
        // What getMemberNames() would have thrown: the reply cannot be written.
        throw Json::LogicError("in Json::Value::getMemberNames(), value must be objectValue");
    }
    // Members in the object's order, which is the byte order of their names.
    for (auto it = value.begin(); it != value.end(); ++it) {
        const char *end = nullptr;
        const char *begin = it.memberName(&end);
        const Name member{begin, (size_t)(end - begin)};
        const Json::Value &child = *it;
        if (child.isObject()) {
            appendNested(out, member, child);
        } else if (child.isArray()) {
            for (const auto &element : child) {
                if (element.isObject() || element.isNull() || element.isArray()) {
                    appendNested(out, member, element);
                } else {
                    // Lists of plain values (route lists, file names) as one element each.
                    appendSimple(out, member, element);
                }
            }
        } else {
            appendSimple(out, member, child);
        }
    }
    out += "</";
    appendName(out, name);
    out += ">\n";
}

} // namespace

std::string jsonToXml(const Json::Value &value, const std::string &name) {
    // One buffer for the whole text: a little more than the members' own texts take.
    std::string out;
    out.reserve(256 + 64 * value.size());
    appendXml(out, value, Name{name.data(), name.size()});
    return out;
}
