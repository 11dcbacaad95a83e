#pragma once
// Byte-stream helpers shared by the H.264 and H.265 code: Annex-B start codes, emulation prevention, length-prefixed
// (AVCC/HVCC) framing, and a bounds-checked bit reader for parameter sets.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace mediakit {

// Offset of the next start code (00 00 01 or 00 00 00 01) at or after `pos`, or `size` when there is none.
// `prefix` receives the start-code length (3 or 4).
size_t findStartCode(const char *data, size_t size, size_t pos, size_t *prefix);

// Start-code length at the very beginning of data (3 or 4), 0 when it does not begin with one.
size_t startCodeSize(const char *data, size_t size);

// Calls cb(ptr, size, prefix) for every NAL unit of an Annex-B buffer, where ptr points at the start code and size
// includes it. Bytes in front of the first start code are passed as one unit with prefix 0. Empty units
// (consecutive start codes) are skipped. Trailing zero bytes of a unit are trailing_zero_8bits (ISO/IEC 14496-10
// B.2) and are not passed.
void splitAnnexB(const char *data, size_t size,
                 const std::function<void(const char *ptr, size_t size, size_t prefix)> &cb);

// Drops emulation_prevention_three_byte (00 00 03 -> 00 00), giving the RBSP a parser can read.
std::string removeEmulationPrevention(const char *data, size_t size);

// Length-prefixed NAL units (length_size 1, 2 or 4 bytes, big endian) to Annex-B with 4-byte start codes, appended to
// `out`. False, with `out` unchanged, when a length runs past the buffer or length_size is invalid.
bool avccToAnnexB(const char *data, size_t size, std::string &out, size_t length_size = 4);

// Annex-B (3- or 4-byte start codes) to length-prefixed NAL units, appended to `out`. False when length_size is
// invalid or a NAL unit is too long for it.
bool annexBToAvcc(const char *data, size_t size, std::string &out, size_t length_size = 4);

// Calls cb(nal, size) for each length-prefixed NAL unit. False when the buffer is malformed (units before the error
// have been passed).
bool splitAvcc(const char *data, size_t size, size_t length_size,
               const std::function<void(const char *nal, size_t size)> &cb);

// MSB-first bit reader over an RBSP. Reading past the end sets a sticky error and yields zeros, so a parser can read
// a whole structure and check ok() once.
class BitReader {
public:
    BitReader(const uint8_t *data, size_t size) : _data(data), _size(size) {}
    BitReader(const std::string &s) : BitReader(reinterpret_cast<const uint8_t *>(s.data()), s.size()) {}

    uint32_t readBits(unsigned n); // n <= 32
    bool readBit() { return readBits(1) != 0; }
    void skipBits(size_t n);
    // Exp-Golomb codes (ISO/IEC 14496-10 9.1); values past 32 bits set the error.
    uint32_t readUE();
    int32_t readSE();

    bool ok() const { return !_error; }
    size_t bitsLeft() const { return _error ? 0 : _size * 8 - _pos; }
    size_t bitPos() const { return _pos; }
    // More syntax remains before rbsp_trailing_bits.
    bool moreRbspData() const;

private:
    const uint8_t *_data;
    size_t _size;
    size_t _pos = 0;
    bool _error = false;
};

// Big-endian append / read helpers.
void putBe16(std::string &out, uint16_t v);
void putBe32(std::string &out, uint32_t v);
inline uint16_t getBe16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t getBe32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The NAL unit without a leading start code, if it has one.
std::string stripStartCode(const std::string &nal);

} // namespace mediakit
