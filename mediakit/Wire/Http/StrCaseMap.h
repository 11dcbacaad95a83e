#ifndef MEDIAKIT_HTTP_STRCASEMAP_H
#define MEDIAKIT_HTTP_STRCASEMAP_H

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace mediakit {

// ASCII-only lower-casing: header names and argument names are tokens, and the C locale
// must not change how they compare.
inline char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline bool strCaseEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// Orders texts case-insensitively (ASCII), so "Content-Type" and "content-type" are one key.
struct StrCaseCompare {
    bool operator()(std::string_view a, std::string_view b) const {
        size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            unsigned char ca = static_cast<unsigned char>(asciiLower(a[i]));
            unsigned char cb = static_cast<unsigned char>(asciiLower(b[i]));
            if (ca != cb) return ca < cb;
        }
        return a.size() < b.size();
    }
    using is_transparent = void;
};

// Header fields (and other name/value lists) with case-insensitive names. Several entries may share a
// name (Set-Cookie, repeated query arguments); they keep their insertion order within that name.
class StrCaseMap : public std::multimap<std::string, std::string, StrCaseCompare> {
public:
    using Super = std::multimap<std::string, std::string, StrCaseCompare>;
    using Super::Super;

    // The value of the first entry of `key`; an empty entry is added when there is none.
    std::string &operator[](const std::string &key) {
        auto it = Super::find(key);
        if (it == end()) it = Super::emplace(key, std::string());
        return it->second;
    }

    // Sets `key` to `value` when absent; an existing entry is left as it is (map semantics).
    template <typename K, typename V> void emplace(K &&key, V &&value) {
        std::string k(std::forward<K>(key));
        if (Super::find(k) != end()) return;
        Super::emplace(std::move(k), std::string(std::forward<V>(value)));
    }

    // Adds one more entry of `key` even if entries of it exist.
    template <typename K, typename V> void emplace_force(K &&key, V &&value) {
        Super::emplace(std::string(std::forward<K>(key)), std::string(std::forward<V>(value)));
    }

    // Replaces every entry of `key` by one entry with `value`.
    void set(const std::string &key, std::string value) {
        Super::erase(key);
        Super::emplace(key, std::move(value));
    }

    // The value of the first entry of `key`, or an empty text; never adds an entry.
    const std::string &getValue(std::string_view key) const {
        auto it = Super::find(key);
        return it == end() ? emptyValue() : it->second;
    }

    bool has(std::string_view key) const { return Super::find(key) != end(); }

    static const std::string &emptyValue() {
        static const std::string empty;
        return empty;
    }
};

} // namespace mediakit

#endif // MEDIAKIT_HTTP_STRCASEMAP_H
