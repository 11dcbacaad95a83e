/*
 * Stateless inline functions read and write integers of fixed width one byte at a time, so neither
 * the byte order of the host nor the alignment of the pointer matters. The load and store
 * functions check no length, so the caller must have all the bytes in reach. The put functions
 * append to a string, which grows as needed.
 */
#pragma once
// Big- and little-endian load/store helpers for the RTMP, AMF and FLV wire code.
#include <cstdint>
#include <string>

namespace mediakit {
namespace rtmpbytes {

inline uint16_t load16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t load24(const uint8_t *p) {
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}
// Bytes are widened before the shift, because a uint8_t promotes to int and 0x80 << 24 does not
// fit in one.
inline uint32_t load32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint32_t load32le(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Signed 24-bit (the FLV composition time offset)
inline int32_t loadS24(const uint8_t *p) {
    // Bit 23 is the sign: 0xFFFFFF loads as 16777215 - 16777216 = -1.
    uint32_t v = load24(p);
    return (v & 0x800000) ? int32_t(v) - 0x1000000 : int32_t(v);
}

inline void put8(std::string &out, uint8_t v) {
    out.push_back(char(v));
}
inline void put16(std::string &out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}
inline void put24(std::string &out, uint32_t v) {
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}
inline void put32(std::string &out, uint32_t v) {
    out.push_back(char(v >> 24));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}
inline void put32le(std::string &out, uint32_t v) {
    out.push_back(char(v));
    out.push_back(char(v >> 8));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 24));
}

inline void store24(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
inline void store32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace rtmpbytes
} // namespace mediakit
