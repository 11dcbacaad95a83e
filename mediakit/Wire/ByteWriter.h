#pragma once
// Big-endian appends to a byte string, and in-place patching of sizes written before the content was known.
// Shared by the container writers in this folder.
#include <cstddef>
#include <cstdint>
#include <string>

namespace mediakit {

class ByteWriter {
public:
    explicit ByteWriter(std::string &out) : _out(out) {}

    void u8(uint32_t v) { _out.push_back(static_cast<char>(v & 0xFF)); }
    void u16(uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u24(uint32_t v) {
        u8(v >> 16);
        u16(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v);
    }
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
    void patch32(size_t at, uint32_t v) {
        _out[at] = static_cast<char>(v >> 24);
        _out[at + 1] = static_cast<char>(v >> 16);
        _out[at + 2] = static_cast<char>(v >> 8);
        _out[at + 3] = static_cast<char>(v);
    }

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
