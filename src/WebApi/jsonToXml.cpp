// XML replies of the device protocol. The form is fixed by what device clients parse: no
// declaration, one line per member, two blanks of indentation whatever the depth, and every
// nested object written as its element twice, one inside the other.
#include "qx/zlmk/qx_zlmk_xml.h"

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
size_t referenceLength(const std::string &text, size_t pos) {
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
void appendText(std::string &out, const std::string &text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            size_t ref = referenceLength(text, i);
            if (ref) {
                out.append(text, i, ref);
                i += ref - 1;
            } else {
                out += "&amp;";
            }
        } else {
            out += c;
        }
    }
}

void appendSimple(std::string &out, const std::string &name, const Json::Value &value) {
    out += "  <";
    out += name;
    out += '>';
    appendText(out, value.asString());
    out += "</";
    out += name;
    out += ">\n";
}

void appendXml(std::string &out, const Json::Value &value, const std::string &name);

void appendNested(std::string &out, const std::string &name, const Json::Value &value) {
    out += "  <";
    out += name;
    out += ">\n";
    appendXml(out, value, name);
    out += "  </";
    out += name;
    out += ">\n";
}

void appendXml(std::string &out, const Json::Value &value, const std::string &name) {
    out += '<';
    out += name;
    out += ">\n";
    // Throws Json::LogicError for anything but an object or null.
    for (const auto &member : value.getMemberNames()) {
        const Json::Value &child = value[member];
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
    out += name;
    out += ">\n";
}

} // namespace

std::string jsonToXml(const Json::Value &value, const std::string &name) {
    std::string out;
    appendXml(out, value, name);
    return out;
}
