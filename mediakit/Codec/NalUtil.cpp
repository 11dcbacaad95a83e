/*
 * Converts NAL unit streams between start-code and length-prefixed framing, and reads bit fields
 * from them. Splitting works through callbacks: splitAnnexB walks the buffer with findStartCode,
 * splitAvcc with readLength, and each converter is built on the splitter of its source format.
 * Callbacks receive pointers into the caller's buffer, not copies. BitReader does not remove
 * emulation bytes, so a unit has to go through removeEmulationPrevention first, and since the
 * reader keeps a bare pointer, that result must outlive it.
 */
#include "mediakit/Codec/NalUtil.h"

#include <cstring>

namespace mediakit {

size_t findStartCode(const char *data, size_t size, size_t pos, size_t *prefix) {
    auto p = reinterpret_cast<const uint8_t *>(data);
    // Look for 00 00 01; a zero in front of it makes it the 4-byte form.
    size_t i = pos;
    // Adding to i instead of subtracting from size keeps the unsigned bound from wrapping on
    // buffers shorter than three bytes.
    while (i + 3 <= size) {
        // Skip ahead fast: p[i+2] must be 1 and both before it 0.
        if (p[i + 2] > 1) {
            // A byte above 1 belongs to no start code, so none can begin at i, i+1 or i+2.
            i += 3;
        } else if (p[i + 2] == 0) {
            // This zero may be the first or second byte of a start code, so a larger step could
            // jump over one.
            ++i;
        } else if (p[i] == 0 && p[i + 1] == 0) {
            // The result must not lie before pos: for 00 00 00 01 searched from pos 1, the answer
            // is offset 1 with prefix 3.
            if (i > pos && p[i - 1] == 0) {
                if (prefix) *prefix = 4;
                return i - 1;
            }
            if (prefix) *prefix = 3;
            return i;
        } else {
            i += 3;
        }
    }
    if (prefix) *prefix = 0;
    return size;
}

size_t startCodeSize(const char *data, size_t size) {
    auto p = reinterpret_cast<const uint8_t *>(data);
    if (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return 0;
}

void splitAnnexB(const char *data, size_t size,
                 const std::function<void(const char *ptr, size_t size, size_t prefix)> &cb) {
    if (!data || !size) return;
    size_t prefix = 0;
    size_t start = findStartCode(data, size, 0, &prefix);
    if (start > 0) {
        // Garbage or a unit without start code in front of the first start code.
        size_t end = start;
        while (end > 0 && data[end - 1] == 0) --end;
        // Zeros alone in front, as in 00 00 00 00 01, trim to nothing and are not reported.
        // Without a start code, start equals size, so the buffer goes out here and the loop below
        // does not run.
        if (end > 0) cb(data, end, 0);
    }
    while (start < size) {
        size_t next_prefix = 0;
        // The search begins behind the current start code, or it would find the same one again.
        size_t next = findStartCode(data, size, start + prefix, &next_prefix);
        size_t end = next;
        // trailing_zero_8bits belong to no unit.
        while (end > start + prefix && data[end - 1] == 0) --end;
        if (end > start + prefix) cb(data + start, end - start, prefix);
        start = next;
        prefix = next_prefix;
    }
}

std::string removeEmulationPrevention(const char *data, size_t size) {
    std::string out;
    out.reserve(size);
    size_t zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        auto b = static_cast<uint8_t>(data[i]);
        if (zeros >= 2 && b == 3) {
            // The count restarts after a dropped byte, so 00 00 03 00 00 03 loses both threes and
            // leaves four zeros.
            zeros = 0;
            continue;
        }
        out.push_back(static_cast<char>(b));
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// ISO/IEC 14496-15 allows NAL length fields of 1, 2 or 4 bytes.
static bool validLengthSize(size_t n) {
    return n == 1 || n == 2 || n == 4;
}

static size_t readLength(const uint8_t *p, size_t n) {
    size_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

bool splitAvcc(const char *data, size_t size, size_t length_size,
               const std::function<void(const char *nal, size_t size)> &cb) {
    if (!validLengthSize(length_size)) return false;
    auto p = reinterpret_cast<const uint8_t *>(data);
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < length_size) return false;
        size_t len = readLength(p + pos, length_size);
        pos += length_size;
        // Comparing with the bytes left, not pos + len with size, cannot overflow on a huge
        // length.
        if (len > size - pos) return false;
        if (len) cb(data + pos, len);
        pos += len;
    }
    return true;
}

bool avccToAnnexB(const char *data, size_t size, std::string &out, size_t length_size) {
    std::string tmp;
    tmp.reserve(size + 16);
    bool ok = splitAvcc(data, size, length_size, [&](const char *nal, size_t len) {
        // The explicit length is needed because the literal begins with zero bytes.
        tmp.append("\x00\x00\x00\x01", 4);
        tmp.append(nal, len);
    });
    if (!ok) return false;
    out.append(tmp);
    return true;
}

bool annexBToAvcc(const char *data, size_t size, std::string &out, size_t length_size) {
    if (!validLengthSize(length_size)) return false;
    // The limits are 255, 65535 and 2^32-1; the 64-bit constant is needed for the shift by 32.
    const uint64_t max_len = (1ull << (8 * length_size)) - 1;
    std::string tmp;
    tmp.reserve(size + 16);
    bool ok = true;
    splitAnnexB(data, size, [&](const char *ptr, size_t len, size_t prefix) {
        size_t nal_len = len - prefix;
        if (nal_len > max_len) {
            // The callback cannot stop splitAnnexB, so later units may still be added to tmp,
            // which is then discarded.
            ok = false;
            return;
        }
        // Most significant byte first: 300 in two bytes becomes 01 2C.
        for (size_t i = length_size; i > 0; --i) tmp.push_back(static_cast<char>((nal_len >> (8 * (i - 1))) & 0xff));
        tmp.append(ptr + prefix, nal_len);
    });
    if (!ok) return false;
    out.append(tmp);
    return true;
}

uint32_t BitReader::readBits(unsigned n) {
    if (n == 0) return 0;
    // _pos never passes _size * 8, so the subtraction cannot wrap.
    if (n > 32 || _error || _size * 8 - _pos < n) {
        _error = true;
        return 0;
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        // Bit position 10, for example, is byte 1 shifted right by 5.
        v = (v << 1) | ((_data[_pos >> 3] >> (7 - (_pos & 7))) & 1);
        ++_pos;
    }
    return v;
}

void BitReader::skipBits(size_t n) {
    if (_error || _size * 8 - _pos < n) {
        _error = true;
        return;
    }
    _pos += n;
}

uint32_t BitReader::readUE() {
    unsigned zeros = 0;
    while (!_error && !readBit()) {
        if (++zeros > 31) {
            _error = true;
            return 0;
        }
    }
    // A failed readBit returns false just like a real zero bit, so the loop can also end through
    // the error.
    if (_error) return 0;
    if (zeros == 0) return 0;
    // 00101 has two leading zeros and the suffix 01, giving 3 + 1 = 4.
    uint64_t v = (1ull << zeros) - 1 + readBits(zeros);
    if (v > 0xffffffffull) {
        _error = true;
        return 0;
    }
    return static_cast<uint32_t>(v);
}

int32_t BitReader::readSE() {
    // Codes 1, 2, 3, 4 map to 1, -1, 2, -2.
    uint32_t k = readUE();
    // k = 2|v| - (v > 0): odd k positive.
    int64_t v = (k & 1) ? (static_cast<int64_t>(k) + 1) / 2 : -static_cast<int64_t>(k / 2);
    return static_cast<int32_t>(v);
}

bool BitReader::moreRbspData() const {
    if (_error || _pos >= _size * 8) return false;
    // Find the last 1 bit (rbsp_stop_one_bit); more data if it lies beyond the current position.
    size_t last = _size;
    while (last > 0 && _data[last - 1] == 0) --last;
    if (last == 0) return false;
    uint8_t b = _data[last - 1];
    int bit = 0;
    while (!((b >> bit) & 1)) ++bit;
    // If the last nonzero byte is 0x58, its lowest set bit is 3, so the stop bit is at offset 4
    // from the top of that byte.
    size_t stop_pos = (last - 1) * 8 + (7 - bit);
    return _pos < stop_pos;
}

void putBe16(std::string &out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

void putBe32(std::string &out, uint32_t v) {
    putBe16(out, static_cast<uint16_t>(v >> 16));
    putBe16(out, static_cast<uint16_t>(v & 0xffff));
}

std::string stripStartCode(const std::string &nal) {
    size_t n = startCodeSize(nal.data(), nal.size());
    return nal.substr(n);
}

} // namespace mediakit
