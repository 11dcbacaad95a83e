#pragma once
// Configuration store: an ordered map of "section.key" to value texts, read from and
// written to INI text.
//
// INI reading (parse / parseFile) merges into the store; keys not in the text keep their
// values. Line by line, after trimming blanks (and a UTF-8 byte order mark at the start):
//   - empty lines, and lines starting with ';' or '#', are comments;
//   - "[name]" starts section "name" (blanks inside trimmed; a comment may follow the
//     bracket); "[]" returns to no section;
//   - "key=value" stores "section.key" (or the bare "key" before any section); key and value
//     are trimmed; the value is everything after the first '=' (';' and '#' inside a value
//     are part of it: lists like "a;b" and URLs stay whole);
//   - a duplicate key overwrites the earlier one (last wins);
//   - any other line (no '=', an empty key, an unclosed '[', text after "]") is dropped, and so
//     is a line holding a NUL byte, another control character (tabs apart) or invalid UTF-8:
//     such lines are garbage (a damaged or binary file) and never reach the store, so they are
//     not written back either. The current section stays after a dropped header. parse()
//     returns how many lines it dropped;
//   - lines have no length limit; parseFile refuses files above kMaxFileSize.
// INI writing (dump / dumpFile): header line, bare keys first, then one "[section]" block
// per section with its keys in store order, footer line. The section is the part of a key
// before its first '.'. Line breaks inside a value are written as blanks (the format has no
// escape, and a break would otherwise inject lines); keys holding line breaks or '=' or
// nothing cannot be written and are skipped. Reading a dump gives the same store back.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <type_traits>

namespace toolkit {

// A value text with conversions. Numbers become text the way "%d" / "%u" / "%lld" and "%f"
// print them; bool becomes "1" or "0".
class variant : public std::string {
public:
    variant() = default;
    variant(const std::string &s) : std::string(s) {}
    variant(std::string &&s) : std::string(std::move(s)) {}
    variant(const char *s) : std::string(s ? s : "") {}
    variant(bool b) : std::string(b ? "1" : "0") {}
    template <typename T,
              typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value, int>::type = 0>
    variant(T v) : std::string(std::to_string(v)) {}
    template <typename T, typename std::enable_if<std::is_floating_point<T>::value, int>::type = 0> variant(T v) {
        char buf[512];
        snprintf(buf, sizeof(buf), "%f", (double)v);
        assign(buf);
    }

    // Integers: the leading decimal number (blanks before it allowed, "12ms" gives 12,
    // "1.500000" gives 1); a text without one, a negative text for an unsigned type, or a
    // number outside the type's range gives 0.
    // Floating point: strtod's leading number, 0 without one.
    // bool: "1", "true", "yes", "on" (any case) and other non-zero numbers are true.
    template <typename T> T as() const { return asImpl(static_cast<T *>(nullptr)); }

private:
    std::string asImpl(std::string *) const { return *this; }

    bool asImpl(bool *) const;

    template <typename T>
    static typename std::enable_if<std::is_floating_point<T>::value, T>::type fromText(const char *s) {
        char *end = nullptr;
        double v = strtod(s, &end);
        if (end == s || std::isnan(v)) {
            return 0;
        }
        return (T)v;
    }

    template <typename T>
    typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value, T>::type asImpl(T *) const {
        const char *s = c_str();
        char *end = nullptr;
        errno = 0;
        if (std::is_signed<T>::value) {
            long long v = strtoll(s, &end, 10);
            if (end == s || errno == ERANGE || v < (long long)std::numeric_limits<T>::min() ||
                v > (long long)std::numeric_limits<T>::max()) {
                return 0;
            }
            return (T)v;
        }
        const char *p = s;
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            ++p;
        }
        if (*p == '-') {
            return 0;
        }
        unsigned long long v = strtoull(p, &end, 10);
        if (end == p || errno == ERANGE || v > (unsigned long long)std::numeric_limits<T>::max()) {
            return 0;
        }
        return (T)v;
    }

    template <typename T> typename std::enable_if<std::is_floating_point<T>::value, T>::type asImpl(T *) const {
        return fromText<T>(c_str());
    }
};

template <typename key, typename value> class mINI_basic : public std::map<key, value> {
public:
    static constexpr size_t kMaxFileSize = 64u << 20;

    // Process-wide store.
    static mINI_basic &Instance();

    // Returns the number of lines dropped as garbage.
    size_t parse(const std::string &text);
    // False (store unchanged) when the file cannot be read or exceeds kMaxFileSize. `dropped`
    // receives the number of lines dropped as garbage.
    bool parseFile(const std::string &path, size_t *dropped = nullptr);

    std::string dump(const std::string &header = "; auto-generated by mINI class {",
                     const std::string &footer = "; } ---") const;
    // Writes dump() to `path` (truncating; parent directories created). The file is made
    // readable by its owner only, since the configuration holds secrets. False on failure.
    bool dumpFile(const std::string &path) const;
};

using mINI = mINI_basic<std::string, variant>;

// Implemented for mINI in mINI.cpp.
template <> mINI &mINI::Instance();
template <> size_t mINI::parse(const std::string &text);
template <> bool mINI::parseFile(const std::string &path, size_t *dropped);
template <> std::string mINI::dump(const std::string &header, const std::string &footer) const;
template <> bool mINI::dumpFile(const std::string &path) const;

} // namespace toolkit
