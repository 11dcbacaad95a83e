#pragma once
// Small helpers shared by the bridge's units.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qx {
namespace zlmk {

// A URL or path as the device formats it: at most 199 characters (a 200-byte buffer).
inline std::string formatLimited(size_t size, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
inline std::string formatLimited(size_t size, const char *fmt, ...) {
    char buf[256];
    if (size > sizeof(buf)) {
        size = sizeof(buf);
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return std::string();
    }
    return std::string(buf);
}

constexpr size_t kUrlBufferSize = 200;

// Bit of a channel number, 0 for numbers that are no channel (keeps shifts in range).
constexpr uint32_t channelBit(unsigned int channel) {
    return channel >= 1 && channel <= 15 ? (1u << channel) : 0u;
}

} // namespace zlmk
} // namespace qx
