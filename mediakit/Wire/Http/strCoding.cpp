/*
 * Two private routines do the work behind the class: an encoder that takes the set of characters
 * to keep as a predicate, and a decoder with a switch for '+'. The path clean-up decodes once with
 * that decoder, then resolves segments on a stack. Nothing is shared between calls.
 */
#include "mediakit/Wire/Http/strCoding.h"

#include <vector>

#include "mediakit/Wire/Http/Parser.h"

namespace mediakit {

namespace {

const char kHex[] = "0123456789ABCDEF";

inline bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

inline bool isPathChar(unsigned char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
    case '/':
    case ':':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}

template <typename Keep> std::string encode(std::string_view str, Keep keep) {
    std::string out;
    out.reserve(str.size() + str.size() / 2);
    for (char ch : str) {
        // Where char is signed, a byte such as 0xE9 is negative and c >> 4 would index before
        // kHex; as unsigned it gives "%E9".
        unsigned char c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::string decode(std::string_view str, bool plusIsSpace) {
    std::string out;
    out.reserve(str.size());
    for (size_t i = 0; i < str.size(); ++i) {
        char c = str[i];
        // Both digits must lie inside the input: "%2e" at the end decodes, while "%2" falls
        // through and is copied as it stands.
        if (c == '%' && i + 2 < str.size()) {
            int hi = hexDigitValue(str[i + 1]);
            int lo = hexDigitValue(str[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>((hi << 4) | lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

} // namespace

std::string strCoding::UrlEncodeComponent(std::string_view str) {
    return encode(str, isUnreserved);
}

std::string strCoding::UrlEncodePath(std::string_view str) {
    return encode(str, isPathChar);
}

std::string strCoding::UrlDecodeComponent(std::string_view str) {
    return decode(str, false);
}

std::string strCoding::UrlDecodeForm(std::string_view str) {
    return decode(str, true);
}

bool strCoding::NormalizePath(std::string_view encodedPath, std::string &out) {
    // Decode first, so that "%2e%2e" and "%2f" take part in the resolution below; decoding happens once,
    // so "%252e" stays the literal name "%2e".
    std::string path = UrlDecodeComponent(encodedPath);
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;

    // The segments are views into path, so path must stay unchanged until out has been built.
    std::vector<std::string_view> segments;
    std::string_view rest = path;
    bool directory = rest.empty() || rest.back() == '/';
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        rest = last ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") {
            if (last) directory = true;
            continue;
        }
        if (seg == "..") {
            // A ".." with nothing left to remove would leave the root, so "/a/../.." is refused.
            // Refusals return before out is touched.
            if (segments.empty()) return false;
            segments.pop_back();
            if (last) directory = true;
            continue;
        }
        segments.push_back(seg);
    }
    out.clear();
    out.reserve(path.size() + 1);
    for (auto seg : segments) {
        out.push_back('/');
        out.append(seg);
    }
    // The root has no segments and still needs its "/". For "/a/b/.." the stack holds "a" and
    // directory is set, giving "/a/".
    if (segments.empty() || directory) out.push_back('/');
    return true;
}

} // namespace mediakit
