/*
 * Decides by name which settings are secret and blanks their values in log text. Both public
 * functions lower-case their input and search it for the same word list. The masking first
 * collects the value ranges, then sorts them and copies the text around them; nothing is kept
 * between calls.
 */
#include "mediakit/Core/Secrets.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace mediakit {

const char *const kSecretMask = "******";

namespace {

// Compared with lowered text, so an entry with a capital letter would match nothing.
constexpr const char *kSecretWords[] = {"secret", "passw", "token", "appkey"};

// Changes only A to Z and keeps the length, so an offset found in the result is valid in the
// original text too.
std::string lowered(std::string_view text) {
    std::string lower(text);
    for (auto &c : lower) {
        c = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    return lower;
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

bool endsPlainValue(char c) {
    return c == '&' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ';' ||
           c == ',' || c == '\\';
}

} // namespace

bool isSecretName(std::string_view name) {
    const std::string lower = lowered(name);
    for (const char *word : kSecretWords) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string maskSecretValues(const std::string &text) {
    const std::string lower = lowered(text);
    std::vector<std::pair<size_t, size_t>> masks; // begin, end
    for (const char *word : kSecretWords) {
        for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
            size_t pos = at;
            while (pos < lower.size() && isNameChar(lower[pos])) {
                ++pos;
            }
            size_t begin = std::string::npos, end = std::string::npos;
            // In "api.secret=abc&x=1" the word starts at 4, pos stops at 10 and the range is 11 to
            // 14, giving "api.secret=******&x=1".
            if (pos < lower.size() && lower[pos] == '=') {
                begin = end = pos + 1;
                while (end < lower.size() && !endsPlainValue(lower[end])) {
                    ++end;
                }
            } else if (pos + 1 < lower.size() && lower[pos] == '"') {
                size_t p = pos + 1;
                while (p < lower.size() && lower[p] == ' ') {
                    ++p;
                }
                if (p < lower.size() && lower[p] == ':') {
                    ++p;
                    while (p < lower.size() && lower[p] == ' ') {
                        ++p;
                    }
                    if (p < lower.size() && lower[p] == '"') {
                        begin = end = p + 1;
                        while (end < lower.size() && lower[end] != '"') {
                            ++end;
                        }
                    }
                }
            }
            // An empty value gets no mask, so the line still shows that nothing was set.
            if (begin != std::string::npos && end > begin) {
                masks.emplace_back(begin, end);
            }
        }
    }
    if (masks.empty()) {
        return text;
    }
    std::sort(masks.begin(), masks.end());
    std::string out;
    size_t pos = 0;
    for (const auto &m : masks) {
        // "secret_token=v" is found by two words, which yields the same range twice; the repeat
        // starts before pos and is skipped.
        if (m.first < pos) {
            continue;
        }
        out.append(text, pos, m.first - pos);
        out += kSecretMask;
        pos = m.second;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

} // namespace mediakit
