/*
 * Holds AMF values as a tree, writes them as AMF0 and reads both AMF0 and AMF3 back into the same
 * tree. The decoder walks the bytes recursively: each reader takes a position by reference, checks
 * with need() that the bytes exist and pays with charge() for values and text before storing them.
 * decode() runs this on a local position and commits it only when a whole value was read, so
 * truncated input leaves the decoder where it was. One budget of nodes and bytes spans all values
 * taken from a decoder, while AMF3 reference tables last for a single top-level or embedded AMF3
 * value.
 */
#include "mediakit/Wire/Rtmp/amf.h"
#include "mediakit/Wire/Bytes.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace mediakit {

using namespace byteorder;

namespace {

// AMF0 markers
enum : uint8_t {
    AMF0_NUMBER = 0x00,
    AMF0_BOOLEAN = 0x01,
    AMF0_STRING = 0x02,
    AMF0_OBJECT = 0x03,
    AMF0_MOVIECLIP = 0x04,
    AMF0_NULL = 0x05,
    AMF0_UNDEFINED = 0x06,
    AMF0_REFERENCE = 0x07,
    AMF0_ECMA_ARRAY = 0x08,
    AMF0_OBJECT_END = 0x09,
    AMF0_STRICT_ARRAY = 0x0A,
    AMF0_DATE = 0x0B,
    AMF0_LONG_STRING = 0x0C,
    AMF0_UNSUPPORTED = 0x0D,
    AMF0_RECORDSET = 0x0E,
    // Laid out like a long string, with a 32-bit length and text, which is why the decoder reads
    // the two in one branch.
    AMF0_XML_DOCUMENT = 0x0F,
    AMF0_TYPED_OBJECT = 0x10,
    // Switches to AMF3 for the one value that follows.
    AMF0_AVMPLUS = 0x11,
};

// AMF3 markers
enum : uint8_t {
    AMF3_UNDEFINED = 0x00,
    AMF3_NULL = 0x01,
    AMF3_FALSE = 0x02,
    AMF3_TRUE = 0x03,
    AMF3_INTEGER = 0x04,
    AMF3_DOUBLE = 0x05,
    AMF3_STRING = 0x06,
    AMF3_XML_DOC = 0x07,
    AMF3_DATE = 0x08,
    AMF3_ARRAY = 0x09,
    AMF3_OBJECT = 0x0A,
    AMF3_XML = 0x0B,
    AMF3_BYTE_ARRAY = 0x0C,
};

// Accessors that return references need something to refer to when an item is absent; this object
// lives for the whole program.
const AMFValue &undefinedValue() {
    static const AMFValue value;
    return value;
}

const std::string &emptyString() {
    static const std::string value;
    return value;
}

double loadDouble(const uint8_t *p) {
    // The high half comes first, so 1.0 is read from 3F F0 followed by six zero bytes. Copying the
    // bits with memcpy avoids the undefined behaviour of a pointer cast.
    uint64_t bits = (uint64_t(load32(p)) << 32) | load32(p + 4);
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    return d;
}

void putDouble(std::string &out, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(d));
    put32(out, uint32_t(bits >> 32));
    put32(out, uint32_t(bits));
}

void putKey(std::string &out, const std::string &key) {
    // A key has only a 16-bit length field and no long form, so longer keys are cut to 65535
    // bytes; length and text must agree or the reader loses its place.
    size_t len = key.size() > 0xFFFF ? 0xFFFF : key.size();
    put16(out, uint16_t(len));
    out.append(key.data(), len);
}

// Counts the values and text bytes of a tree, stopping early once over the given budget.
bool measure(const AMFValue &v, size_t &nodes, size_t &bytes, size_t maxNodes, size_t maxBytes) {
    ++nodes;
    bytes += v.asString().size();
    if (nodes > maxNodes || bytes > maxBytes) return false;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v.isObject()) {
            // The key is not compared with the budget here; the nested call for the same item does
            // that before going deeper.
            bytes += v.key(i).size();
        }
        if (!measure(v.at(i), nodes, bytes, maxNodes, maxBytes)) return false;
    }
    return true;
}

void appendQuoted(std::string &out, const std::string &s) {
    out.push_back('"');
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and be escaped as control characters. As it is, they pass through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(char(c));
        }
    }
    out.push_back('"');
}

} // namespace

const char *getAMFTypeName(AMFType type) {
    switch (type) {
    case AMF_NUMBER:
        return "number";
    case AMF_BOOLEAN:
        return "boolean";
    case AMF_STRING:
        return "string";
    case AMF_OBJECT:
        return "object";
    case AMF_NULL:
        return "null";
    case AMF_UNDEFINED:
        return "undefined";
    case AMF_ECMA_ARRAY:
        return "ecma-array";
    case AMF_STRICT_ARRAY:
        return "strict-array";
    case AMF_DATE:
        return "date";
    }
    // Reached only when the enum holds a value outside its named constants.
    return "invalid";
}

///////////////////////////////////////////// AMFValue /////////////////////////////////////////////

AMFValue AMFValue::makeDate(double msSinceEpoch, int16_t timezone) {
    AMFValue v(AMF_DATE);
    v._number = msSinceEpoch;
    v._timezone = timezone;
    return v;
}

double AMFValue::asNumber() const {
    switch (_type) {
    case AMF_NUMBER:
    case AMF_DATE:
        return _number;
    case AMF_BOOLEAN:
        return _bool ? 1 : 0;
    // Strings are not parsed: the string "5" gives 0, the same as null or an object.
    default:
        return 0;
    }
}

int64_t AMFValue::asInteger() const {
    double d = asNumber();
    // Converting NaN or an out-of-range double is undefined behaviour; peers can send either.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
}

bool AMFValue::asBoolean() const {
    switch (_type) {
    case AMF_BOOLEAN:
        return _bool;
    case AMF_NUMBER:
        // NaN compares unequal to 0, so it needs its own test to count as false.
        return _number != 0 && !std::isnan(_number);
    default:
        return false;
    }
}

const std::string &AMFValue::asString() const {
    return _type == AMF_STRING ? _string : emptyString();
}

const AMFValue &AMFValue::at(size_t index) const {
    return index < _items.size() ? _items[index] : undefinedValue();
}

const std::string &AMFValue::key(size_t index) const {
    return index < _keys.size() ? _keys[index] : emptyString();
}

// A linear search in which the first match wins; the decoder appends members without looking for
// duplicates, so a key can occur twice. The pointer is valid only until the value is changed.
const AMFValue *AMFValue::get(const std::string &key) const {
    if (!isObject()) return nullptr;
    for (size_t i = 0; i < _keys.size(); ++i) {
        if (_keys[i] == key) return &_items[i];
    }
    return nullptr;
}

const AMFValue &AMFValue::operator[](const std::string &key) const {
    auto v = get(key);
    return v ? *v : undefinedValue();
}

// _keys and _items run in parallel, entry i of one belonging to entry i of the other, so both must
// always grow together. Replacing a member keeps its position and therefore the encoding order.
AMFValue &AMFValue::set(const std::string &key, AMFValue value) {
    if (!isObject()) {
        // Setting a member on a number, string or strict array discards the old content and makes
        // it an object; an ECMA array stays one.
        clear();
        _type = AMF_OBJECT;
    }
    for (size_t i = 0; i < _keys.size(); ++i) {
        if (_keys[i] == key) {
            _items[i] = std::move(value);
            return *this;
        }
    }
    _keys.push_back(key);
    _items.push_back(std::move(value));
    return *this;
}

// The counterpart of set() for strict arrays: any other type loses its content and becomes an
// empty array before the item is appended.
AMFValue &AMFValue::add(AMFValue value) {
    if (_type != AMF_STRICT_ARRAY) {
        clear();
        _type = AMF_STRICT_ARRAY;
    }
    _items.push_back(std::move(value));
    return *this;
}

// The type is left as it is, so a caller that wants another one must set _type itself, as set()
// and add() do.
void AMFValue::clear() {
    _bool = false;
    _number = 0;
    _timezone = 0;
    _string.clear();
    _keys.clear();
    _items.clear();
}

bool AMFValue::operator==(const AMFValue &other) const {
    if (_type != other._type) return false;
    switch (_type) {
    case AMF_NUMBER:
        return _number == other._number;
    case AMF_DATE:
        return _number == other._number && _timezone == other._timezone;
    case AMF_BOOLEAN:
        return _bool == other._bool;
    case AMF_STRING:
        return _string == other._string;
    case AMF_NULL:
    case AMF_UNDEFINED:
        return true;
    default:
        // Member order counts: two objects with the same members in a different order are not
        // equal, and an object never equals an ECMA array.
        return _keys == other._keys && _items == other._items;
    }
}

// The text resembles JSON and is meant for reading, not for parsing: undefined and date(...) have
// no JSON form.
std::string AMFValue::toString() const {
    std::string out;
    appendText(out);
    return out;
}

void AMFValue::appendText(std::string &out) const {
    char buf[64];
    switch (_type) {
    case AMF_NUMBER:
        // Fifteen significant digits show whole numbers without a fraction, so 1.0 prints as 1,
        // but a double may not survive a round trip through this text.
        snprintf(buf, sizeof(buf), "%.15g", _number);
        out += buf;
        break;
    case AMF_DATE:
        snprintf(buf, sizeof(buf), "date(%.15g,%d)", _number, int(_timezone));
        out += buf;
        break;
    case AMF_BOOLEAN:
        out += _bool ? "true" : "false";
        break;
    case AMF_STRING:
        appendQuoted(out, _string);
        break;
    case AMF_NULL:
        out += "null";
        break;
    case AMF_UNDEFINED:
        out += "undefined";
        break;
    case AMF_STRICT_ARRAY:
        out.push_back('[');
        for (size_t i = 0; i < _items.size(); ++i) {
            if (i) out.push_back(',');
            _items[i].appendText(out);
        }
        out.push_back(']');
        break;
    case AMF_OBJECT:
    case AMF_ECMA_ARRAY:
        out.push_back('{');
        for (size_t i = 0; i < _items.size(); ++i) {
            if (i) out.push_back(',');
            appendQuoted(out, _keys[i]);
            out.push_back(':');
            _items[i].appendText(out);
        }
        out.push_back('}');
        break;
    }
}

///////////////////////////////////////////// encoding /////////////////////////////////////////////

void amf0Encode(std::string &out, const AMFValue &v) {
    // Containers call this function again for each item, so recursion goes as deep as the tree.
    // Nothing is checked against AMFLimits on the way out.
    switch (v.type()) {
    case AMF_NUMBER:
        put8(out, AMF0_NUMBER);
        putDouble(out, v.asNumber());
        break;
    case AMF_BOOLEAN:
        put8(out, AMF0_BOOLEAN);
        put8(out, v.asBoolean() ? 1 : 0);
        break;
    case AMF_STRING: {
        const std::string &s = v.asString();
        // A text of 65535 bytes still fits the short form; from 65536 on the long form with its
        // 32-bit length is needed.
        if (s.size() <= 0xFFFF) {
            put8(out, AMF0_STRING);
            put16(out, uint16_t(s.size()));
        } else {
            put8(out, AMF0_LONG_STRING);
            put32(out, uint32_t(s.size()));
        }
        out += s;
        break;
    }
    case AMF_NULL:
        put8(out, AMF0_NULL);
        break;
    case AMF_UNDEFINED:
        put8(out, AMF0_UNDEFINED);
        break;
    case AMF_DATE:
        put8(out, AMF0_DATE);
        putDouble(out, v.asNumber());
        // The cast keeps the two's complement bits, so -60 is written as 0xFFC4 and the decoder's
        // cast to int16_t gives -60 again.
        put16(out, uint16_t(v.dateTimezone()));
        break;
    case AMF_STRICT_ARRAY:
        put8(out, AMF0_STRICT_ARRAY);
        put32(out, uint32_t(v.size()));
        for (size_t i = 0; i < v.size(); ++i) amf0Encode(out, v.at(i));
        break;
    case AMF_OBJECT:
    case AMF_ECMA_ARRAY:
        if (v.type() == AMF_OBJECT) {
            put8(out, AMF0_OBJECT);
        } else {
            put8(out, AMF0_ECMA_ARRAY);
            // The member count is the only difference in layout; the end marker is written for
            // both, so readers need not rely on the count.
            put32(out, uint32_t(v.size()));
        }
        for (size_t i = 0; i < v.size(); ++i) {
            putKey(out, v.key(i));
            amf0Encode(out, v.at(i));
        }
        // An empty key followed by the end marker closes the object: 00 00 09.
        put16(out, 0);
        put8(out, AMF0_OBJECT_END);
        break;
    }
}

std::string amf0Encode(const AMFValue &value) {
    std::string out;
    amf0Encode(out, value);
    return out;
}

AMFEncoder &AMFEncoder::operator<<(const AMFValue &value) {
    amf0Encode(_buf, value);
    return *this;
}

// Writes the marker directly, so a null needs no AMFValue to be built.
AMFEncoder &AMFEncoder::operator<<(std::nullptr_t) {
    put8(_buf, AMF0_NULL);
    return *this;
}

AMFEncoder &AMFEncoder::writeUndefined() {
    put8(_buf, AMF0_UNDEFINED);
    return *this;
}

///////////////////////////////////////////// decoding /////////////////////////////////////////////

struct AMFDecoder::Traits {
    // Member names in the order in which their values follow; the values themselves come without
    // names.
    std::vector<std::string> sealed;
    // When set, further key and value pairs follow the sealed members until an empty key.
    bool dynamic = false;
};

// AMF3 reference tables; a new set for every AMF0 "avmplus-object".
struct AMFDecoder::Amf3Context {
    // Non-empty strings in order of arrival, keys and class names included.
    std::vector<std::string> strings;
    // Arrays and objects share this table with dates, XML and byte arrays, so each of them must
    // take its slot in stream order or later references point to the wrong value.
    std::vector<AMFValue> objects;
    std::vector<Traits> traits;
};

AMFDecoder::AMFDecoder(const char *data, size_t size, int version, const AMFLimits &limits)
    : _data(reinterpret_cast<const uint8_t *>(data)), _size(data ? size : 0), _version(version), _limits(limits) {}

AMFDecoder::AMFDecoder(const std::string &buf, size_t offset, int version, const AMFLimits &limits)
    : AMFDecoder(buf.data(), buf.size(), version, limits) {
    // The delegated constructor has already set _size. An offset past the end is moved to the end,
    // which makes the decoder start out empty.
    _pos = offset > _size ? _size : offset;
}

bool AMFDecoder::fail(const char *why) {
    // Keeps the first reason, which comes from the innermost reader; a more general message from a
    // caller further up does not replace it.
    if (!_error) _error = why;
    return false;
}

bool AMFDecoder::need(size_t pos, size_t n) {
    // Written as a subtraction because pos + n could wrap for a large n; the first test keeps the
    // subtraction from wrapping in turn.
    if (pos > _size || _size - pos < n) {
        // This flag is how decode() tells input that merely stops early from input that is wrong.
        _truncated = true;
        return fail("truncated");
    }
    return true;
}

bool AMFDecoder::charge(size_t nodes, size_t bytes) {
    // The subtractions cannot wrap, since the totals never pass their limits: both tests come
    // before either total is raised.
    if (nodes > _limits.max_nodes - _nodes) return fail("too many AMF values");
    if (bytes > _limits.max_bytes - _bytes) return fail("AMF text data over the size limit");
    _nodes += nodes;
    _bytes += bytes;
    return true;
}

RtmpParseResult AMFDecoder::decode(AMFValue &out) {
    // A malformed value has no known end, so there is no place to resume; every later call reports
    // the same error.
    if (_failed) return RtmpParseResult::makeError(0, _error);
    _error = nullptr;
    _truncated = false;
    if (_pos >= _size) {
        _error = "truncated";
        return RtmpParseResult::makeNeedMore(0);
    }
    // Readers advance this local copy. _pos moves only on success, and the saved totals allow the
    // charges of an incomplete value to be undone.
    size_t pos = _pos, nodes = _nodes, bytes = _bytes;
    AMFValue value;
    bool ok;
    if (_version == 3) {
        // Empty tables for each top-level value, so a reference cannot reach into an earlier one.
        Amf3Context ctx;
        ok = readAmf3(pos, value, 0, ctx);
    } else {
        ok = readAmf0(pos, value, 0);
    }
    if (ok) {
        size_t used = pos - _pos;
        _pos = pos;
        out = std::move(value);
        return RtmpParseResult::makeDone(used);
    }
    if (_truncated) {
        // Without this, another attempt at the same value would pay twice for the part that was
        // there.
        _nodes = nodes;
        _bytes = bytes;
        return RtmpParseResult::makeNeedMore(0);
    }
    _failed = true;
    // The count tells how far into the value the reader had come; _pos itself stays at its start.
    return RtmpParseResult::makeError(pos - _pos, _error);
}

bool AMFDecoder::next(AMFValue &out) {
    // The return value does not separate the end of the data from an error.
    return decode(out).done();
}

bool AMFDecoder::readAmf0(size_t &pos, AMFValue &out, unsigned depth) {
    if (!need(pos, 1)) return false;
    uint8_t marker = _data[pos++];
    // Every value costs one node whatever its type, so even one-byte values such as null use up
    // the budget.
    if (!charge(1, 0)) return false;
    switch (marker) {
    case AMF0_NUMBER:
        if (!need(pos, 8)) return false;
        out = AMFValue(loadDouble(_data + pos));
        pos += 8;
        return true;
    case AMF0_BOOLEAN:
        if (!need(pos, 1)) return false;
        out = AMFValue(_data[pos++] != 0);
        return true;
    case AMF0_STRING: {
        if (!need(pos, 2)) return false;
        size_t len = load16(_data + pos);
        pos += 2;
        // A short length is at most 65535, so missing bytes are reported as truncation before the
        // budget is looked at, the reverse of the long form below.
        if (!need(pos, len) || !charge(0, len)) return false;
        out = AMFValue(std::string(reinterpret_cast<const char *>(_data + pos), len));
        pos += len;
        return true;
    }
    case AMF0_LONG_STRING:
    case AMF0_XML_DOCUMENT: {
        if (!need(pos, 4)) return false;
        size_t len = load32(_data + pos);
        pos += 4;
        // Check the budget before the length: a huge declared length is an error, not "more data".
        if (!charge(0, len) || !need(pos, len)) return false;
        out = AMFValue(std::string(reinterpret_cast<const char *>(_data + pos), len));
        pos += len;
        return true;
    }
    case AMF0_NULL:
        out = AMFValue(AMF_NULL);
        return true;
    case AMF0_UNDEFINED:
    case AMF0_UNSUPPORTED:
        out = AMFValue(AMF_UNDEFINED);
        return true;
    case AMF0_DATE:
        // Eight bytes of milliseconds and two of timezone.
        if (!need(pos, 10)) return false;
        out = AMFValue::makeDate(loadDouble(_data + pos), int16_t(load16(_data + pos + 8)));
        pos += 10;
        return true;
    case AMF0_OBJECT:
        // With max_depth 2, an object at depth 0 may hold one at depth 1, but a container inside
        // that one fails. Scalars are not held to the limit.
        if (depth >= _limits.max_depth) return fail("AMF nesting too deep");
        out = AMFValue(AMF_OBJECT);
        return readAmf0Members(pos, out, depth + 1, false, 0);
    case AMF0_TYPED_OBJECT: {
        // The class name is of no use to a media server: keep the members as a plain object.
        if (depth >= _limits.max_depth) return fail("AMF nesting too deep");
        if (!need(pos, 2)) return false;
        size_t len = load16(_data + pos);
        pos += 2;
        // The skipped name is not charged, since nothing of it is stored.
        if (!need(pos, len)) return false;
        pos += len;
        out = AMFValue(AMF_OBJECT);
        return readAmf0Members(pos, out, depth + 1, false, 0);
    }
    case AMF0_ECMA_ARRAY: {
        if (depth >= _limits.max_depth) return fail("AMF nesting too deep");
        if (!need(pos, 4)) return false;
        uint32_t declared = load32(_data + pos);
        pos += 4;
        out = AMFValue(AMF_ECMA_ARRAY);
        return readAmf0Members(pos, out, depth + 1, true, declared);
    }
    case AMF0_STRICT_ARRAY: {
        if (depth >= _limits.max_depth) return fail("AMF nesting too deep");
        if (!need(pos, 4)) return false;
        uint32_t count = load32(_data + pos);
        pos += 4;
        // Each item will cost at least one node, so a count above what is left can be refused
        // before anything is read or reserved.
        if (count > _limits.max_nodes - _nodes) return fail("too many AMF values");
        out = AMFValue(AMF_STRICT_ARRAY);
        // Every item takes at least one byte; never reserve more than the data can hold.
        out._items.reserve(count < _size - pos ? count : _size - pos);
        for (uint32_t i = 0; i < count; ++i) {
            AMFValue item;
            if (!readAmf0(pos, item, depth + 1)) return false;
            out._items.push_back(std::move(item));
        }
        return true;
    }
    case AMF0_AVMPLUS: {
        Amf3Context ctx;
        // The depth is handed on rather than restarted, so switching formats does not get around
        // the nesting limit. The switch byte and the AMF3 value cost one node each.
        return readAmf3(pos, out, depth, ctx);
    }
    case AMF0_OBJECT_END:
        return fail("AMF0 object end outside an object");
    case AMF0_REFERENCE:
        return fail("AMF0 references are not supported");
    default:
        return fail("unsupported AMF0 marker");
    }
}

// Reads key and value pairs until the end marker, keeping order and duplicates. The declared count
// of an ECMA array does not stop the loop; it matters only where the data ends without a marker.
bool AMFDecoder::readAmf0Members(size_t &pos, AMFValue &out, unsigned depth, bool ecma, uint32_t declared) {
    uint32_t count = 0;
    for (;;) {
        // Some encoders end an ECMA array at the end of the message without the end marker;
        // accept that when the declared number of members is there.
        if (ecma && pos == _size && count == declared) return true;
        if (!need(pos, 2)) return false;
        size_t len = load16(_data + pos);
        pos += 2;
        // An empty key is an end only when the marker follows. Otherwise it is a member whose name
        // is "", and the byte looked at stays unread because it is the marker of that member's
        // value.
        if (len == 0) {
            if (!need(pos, 1)) return false;
            if (_data[pos] == AMF0_OBJECT_END) {
                ++pos;
                return true;
            }
        }
        if (!need(pos, len) || !charge(0, len)) return false;
        std::string key(reinterpret_cast<const char *>(_data + pos), len);
        pos += len;
        AMFValue value;
        // `depth` is already that of the members; the caller added the level.
        if (!readAmf0(pos, value, depth)) return false;
        out._keys.push_back(std::move(key));
        out._items.push_back(std::move(value));
        ++count;
    }
}

// Reads a variable-length integer of one to four bytes. The first three give seven bits each and a
// continue flag, the fourth gives all eight, 29 bits in total. For 0x81 0x00, v is 1 after the
// first byte and (1 << 7) | 0 = 128 after the second, where the clear top bit ends the loop.
bool AMFDecoder::readU29(size_t &pos, uint32_t &out) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (!need(pos, 1)) return false;
        uint8_t b = _data[pos++];
        if (i < 3) {
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80)) break;
        } else {
            v = (v << 8) | b;
        }
    }
    out = v;
    return true;
}

bool AMFDecoder::copyReference(const AMFValue &src, AMFValue &out) {
    // Charge the full copy so that a few bytes of references cannot build a huge tree.
    size_t nodes = 0, bytes = 0;
    // Handing over only what is left of the budget lets measure() stop as soon as the copy would
    // be too large, instead of walking a huge tree to its end.
    size_t maxNodes = _limits.max_nodes - _nodes, maxBytes = _limits.max_bytes - _bytes;
    if (!measure(src, nodes, bytes, maxNodes, maxBytes) || !charge(nodes, bytes)) {
        return fail("AMF3 references over the size limit");
    }
    out = src;
    return true;
}

bool AMFDecoder::copyObjectReference(uint32_t index, AMFValue &out, Amf3Context &ctx) {
    // A container that refers to itself finds the placeholder put in its slot while it is being
    // read, so the result is always a finite tree and never a cycle.
    if (index >= ctx.objects.size()) return fail("bad AMF3 object reference");
    return copyReference(ctx.objects[index], out);
}

bool AMFDecoder::readAmf3String(size_t &pos, std::string &out, Amf3Context &ctx) {
    uint32_t ref;
    if (!readU29(pos, ref)) return false;
    // The low bit separates a reference from a literal: 0x04 means table entry 2, while 0x07 means
    // that three bytes of text follow.
    if (!(ref & 1)) {
        uint32_t index = ref >> 1;
        if (index >= ctx.strings.size()) return fail("bad AMF3 string reference");
        // The text is copied once more, so it is paid for once more; otherwise two bytes could
        // repeat a long string without limit.
        if (!charge(0, ctx.strings[index].size())) return false;
        out = ctx.strings[index];
        return true;
    }
    size_t len = ref >> 1;
    if (!charge(0, len) || !need(pos, len)) return false;
    out.assign(reinterpret_cast<const char *>(_data + pos), len);
    pos += len;
    // AMF3 never enters the empty string in the table; adding it would shift the index of every
    // later string.
    if (len) ctx.strings.push_back(out);
    return true;
}

bool AMFDecoder::readAmf3(size_t &pos, AMFValue &out, unsigned depth, Amf3Context &ctx) {
    if (!need(pos, 1)) return false;
    uint8_t marker = _data[pos++];
    if (!charge(1, 0)) return false;
    switch (marker) {
    case AMF3_UNDEFINED:
        out = AMFValue(AMF_UNDEFINED);
        return true;
    case AMF3_NULL:
        out = AMFValue(AMF_NULL);
        return true;
    case AMF3_FALSE:
        out = AMFValue(false);
        return true;
    case AMF3_TRUE:
        out = AMFValue(true);
        return true;
    case AMF3_INTEGER: {
        // Bit 28 is the sign: 0x1FFFFFFF minus 0x20000000 gives -1, while 0x0FFFFFFF stays the
        // largest positive value.
        uint32_t v;
        if (!readU29(pos, v)) return false;
        // 29-bit two's complement
        int32_t i = (v & 0x10000000) ? int32_t(v) - 0x20000000 : int32_t(v);
        out = AMFValue(i);
        return true;
    }
    case AMF3_DOUBLE:
        if (!need(pos, 8)) return false;
        out = AMFValue(loadDouble(_data + pos));
        pos += 8;
        return true;
    case AMF3_STRING: {
        std::string s;
        if (!readAmf3String(pos, s, ctx)) return false;
        out = AMFValue(std::move(s));
        return true;
    }
    case AMF3_XML_DOC:
    case AMF3_XML:
    case AMF3_BYTE_ARRAY: {
        // Carried as text: the bytes are kept, the type is not needed by a media server.
        uint32_t ref;
        if (!readU29(pos, ref)) return false;
        if (!(ref & 1)) return copyObjectReference(ref >> 1, out, ctx);
        size_t len = ref >> 1;
        if (!charge(0, len) || !need(pos, len)) return false;
        out = AMFValue(std::string(reinterpret_cast<const char *>(_data + pos), len));
        pos += len;
        // Entered even when empty, unlike a string, because every literal of this kind takes a
        // slot in the object table.
        ctx.objects.push_back(out);
        return true;
    }
    case AMF3_DATE: {
        uint32_t ref;
        if (!readU29(pos, ref)) return false;
        if (!(ref & 1)) return copyObjectReference(ref >> 1, out, ctx);
        // The integer before an inline date carries nothing but the inline flag, and no timezone
        // follows the eight bytes.
        if (!need(pos, 8)) return false;
        out = AMFValue::makeDate(loadDouble(_data + pos));
        pos += 8;
        ctx.objects.push_back(out);
        return true;
    }
    case AMF3_ARRAY:
        return readAmf3Array(pos, out, depth, ctx);
    case AMF3_OBJECT:
        return readAmf3Object(pos, out, depth, ctx);
    default:
        return fail("unsupported AMF3 marker");
    }
}

bool AMFDecoder::readAmf3Array(size_t &pos, AMFValue &out, unsigned depth, Amf3Context &ctx) {
    uint32_t ref;
    if (!readU29(pos, ref)) return false;
    if (!(ref & 1)) return copyObjectReference(ref >> 1, out, ctx);
    if (depth >= _limits.max_depth) return fail("AMF nesting too deep");
    // The number of dense items, which come only after the named members.
    uint32_t count = ref >> 1;
    // The table slot is taken before the items are read, as the AMF3 document orders references.
    size_t slot = ctx.objects.size();
    ctx.objects.emplace_back();

    AMFValue assoc(AMF_ECMA_ARRAY);
    // A purely dense array has no named members, so its first key is already the empty string, the
    // single byte 0x01, and the loop ends at once.
    for (;;) {
        std::string key;
        if (!readAmf3String(pos, key, ctx)) return false;
        if (key.empty()) break;
        AMFValue value;
        if (!readAmf3(pos, value, depth + 1, ctx)) return false;
        assoc._keys.push_back(std::move(key));
        assoc._items.push_back(std::move(value));
    }
    // Compared only now, because the named members have used up part of the budget in the
    // meantime.
    if (count > _limits.max_nodes - _nodes) return fail("too many AMF values");
    std::vector<AMFValue> dense;
    dense.reserve(count < _size - pos ? count : _size - pos);
    for (uint32_t i = 0; i < count; ++i) {
        AMFValue item;
        if (!readAmf3(pos, item, depth + 1, ctx)) return false;
        dense.push_back(std::move(item));
    }
    if (assoc._items.empty()) {
        out = AMFValue(AMF_STRICT_ARRAY);
        out._items = std::move(dense);
    } else {
        // Mixed arrays become ECMA arrays: named members first, then the dense items by index.
        for (size_t i = 0; i < dense.size(); ++i) {
            // A flat charge for the index text: the count has at most 28 bits, so an index never
            // needs more than nine digits.
            if (!charge(0, 10)) return false;
            assoc._keys.push_back(std::to_string(i));
            assoc._items.push_back(std::move(dense[i]));
        }
        out = std::move(assoc);
    }
    // The table keeps its own copy, and that copy is charged too. An item nested in several
    // containers is therefore paid for again at each level, so deep trees reach the limits sooner
    // than their size suggests.
    AMFValue copy;
    if (!copyReference(out, copy)) return false;
    // Addressed by index because nested reads may have grown the vector and moved its elements.
    ctx.objects[slot] = std::move(copy);
    return true;
}

bool AMFDecoder::readAmf3Object(size_t &pos, AMFValue &out, unsigned depth, Amf3Context &ctx) {
    uint32_t ref;
    if (!readU29(pos, ref)) return false;
    if (!(ref & 1)) return copyObjectReference(ref >> 1, out, ctx);
    if (depth >= _limits.max_depth) return fail("AMF nesting too deep");
    Traits traits;
    // The low bits are flags: 1 inline object, 2 inline traits, 4 externalizable, 8 dynamic, and
    // the rest is the sealed count. So 0x23 is an inline object with new traits, two sealed
    // members and no dynamic part, while 0x05 reuses traits entry 1.
    if (!(ref & 2)) {
        uint32_t index = ref >> 2;
        if (index >= ctx.traits.size()) return fail("bad AMF3 traits reference");
        // A copy, since reading the member values can add traits and move the table's elements.
        traits = ctx.traits[index];
        size_t keyBytes = 0;
        // The names are copied into this object's keys, so reusing traits costs their text and one
        // node per name again.
        for (auto &name : traits.sealed) keyBytes += name.size();
        if (!charge(traits.sealed.size(), keyBytes)) return false;
    } else {
        // Such an object has a body format private to its class, so its end cannot be found and
        // nothing after it could be read.
        if (ref & 4) return fail("externalizable AMF3 objects are not supported");
        traits.dynamic = (ref & 8) != 0;
        uint32_t sealedCount = ref >> 4;
        if (sealedCount > _limits.max_nodes - _nodes) return fail("too many AMF values");
        std::string className;
        // The class name is dropped, but it has to go through the string reader because later
        // references count it.
        if (!readAmf3String(pos, className, ctx)) return false;
        for (uint32_t i = 0; i < sealedCount; ++i) {
            std::string name;
            if (!charge(1, 0) || !readAmf3String(pos, name, ctx)) return false;
            traits.sealed.push_back(std::move(name));
        }
        // Entered before the values are read, so that a nested object can already refer to these
        // traits.
        ctx.traits.push_back(traits);
    }
    size_t slot = ctx.objects.size();
    ctx.objects.emplace_back();

    out = AMFValue(AMF_OBJECT);
    // Values follow in the order of the names, each with its own marker but without a key.
    for (auto &name : traits.sealed) {
        AMFValue value;
        if (!readAmf3(pos, value, depth + 1, ctx)) return false;
        out._keys.push_back(name);
        out._items.push_back(std::move(value));
    }
    if (traits.dynamic) {
        for (;;) {
            std::string key;
            if (!readAmf3String(pos, key, ctx)) return false;
            if (key.empty()) break;
            AMFValue value;
            if (!readAmf3(pos, value, depth + 1, ctx)) return false;
            out._keys.push_back(std::move(key));
            out._items.push_back(std::move(value));
        }
    }
    AMFValue copy;
    if (!copyReference(out, copy)) return false;
    ctx.objects[slot] = std::move(copy);
    return true;
}

RtmpParseResult amf0Decode(const char *data, size_t size, AMFValue &out, const AMFLimits &limits) {
    AMFDecoder decoder(data, size, 0, limits);
    // Only the first value is decoded; on success the result tells how many bytes it took, and
    // anything after it is left to the caller.
    return decoder.decode(out);
}

bool decodeAmfMessage(const char *data, size_t size, bool amf3Message, std::vector<AMFValue> &out, const char **error,
                      const AMFLimits &limits) {
    if (!data) size = 0;
    size_t offset = 0;
    // The format byte is skipped only when it is 0. The body 00 02 00 07 "connect" is thus read
    // from the 02, the marker of a short string.
    if (amf3Message && size > 0 && data[0] == 0) offset = 1;
    // Always AMF0, even for an AMF3 message: AMF3 values inside it are reached through the marker
    // that switches formats. Using one decoder makes the limits apply to the whole message, not to
    // each value.
    AMFDecoder decoder(size ? data + offset : data, size - offset, 0, limits);
    while (!decoder.eof()) {
        AMFValue value;
        auto result = decoder.decode(value);
        // The message is complete, so a value cut short is as much an error as a malformed one.
        // Values already decoded stay in `out`.
        if (!result.done()) {
            if (error) *error = decoder.error();
            return false;
        }
        out.push_back(std::move(value));
    }
    // An empty body ends up here as well and succeeds without adding any value; callers that need
    // one must check for it.
    return true;
}

} // namespace mediakit
