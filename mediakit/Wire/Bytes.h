#pragma once
// Byte order helpers of the wire formats: big- (and a few little-) endian loads from a buffer,
// appends to a byte string, stores in place, and ByteWriter, which appends and patches sizes
// written before the content was known (MP4 boxes, TS sections).
#include <cstddef>
#include <cstdint>
#include <string>

namespace mediakit {
namespace byteorder {

inline uint16_t load16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t load24(const uint8_t *p) {
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}
inline uint32_t load32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint32_t load32le(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Signed 24-bit (the FLV composition time offset)
inline int32_t loadS24(const uint8_t *p) {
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

} // namespace byteorder

class ByteWriter {
public:
    explicit ByteWriter(std::string &out) : _out(out) {}

    void u8(uint32_t v) { byteorder::put8(_out, static_cast<uint8_t>(v)); }
    void u16(uint32_t v) { byteorder::put16(_out, static_cast<uint16_t>(v)); }
    void u24(uint32_t v) { byteorder::put24(_out, v); }
    void u32(uint32_t v) { byteorder::put32(_out, v); }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void fourcc(const char *cc) { _out.append(cc, 4); }
    void bytes(const void *data, size_t size) { _out.append(static_cast<const char *>(data), size); }
    void bytes(const std::string &data) { _out.append(data); }
    void zeros(size_t n) { _out.append(n, '\0'); }

    size_t pos() const { return _out.size(); }
    std::string &str() { return _out; }

    // Overwrites 4 bytes at `at` with `v`.
    void patch32(size_t at, uint32_t v) { byteorder::store32(reinterpret_cast<uint8_t *>(&_out[at]), v); }

private:
    std::string &_out;
};

// ISO/IEC 14496-12 box: writes the size placeholder and type on construction and fills the size in on close()
// (or destruction), so nested boxes are written in one pass.
class Mp4Box {
public:
    Mp4Box(ByteWriter &w, const char *type) : _w(w), _start(w.pos()) {
        _w.u32(0);
        _w.fourcc(type);
    }
    // FullBox: version and 24-bit flags follow the type.
    Mp4Box(ByteWriter &w, const char *type, uint8_t version, uint32_t flags) : Mp4Box(w, type) {
        _w.u8(version);
        _w.u24(flags);
    }
    Mp4Box(const Mp4Box &) = delete;
    Mp4Box &operator=(const Mp4Box &) = delete;
    ~Mp4Box() { close(); }

    void close() {
        if (!_closed) {
            _closed = true;
            _w.patch32(_start, static_cast<uint32_t>(_w.pos() - _start));
        }
    }
    size_t start() const { return _start; }

private:
    ByteWriter &_w;
    size_t _start;
    bool _closed = false;
};

} // namespace mediakit
