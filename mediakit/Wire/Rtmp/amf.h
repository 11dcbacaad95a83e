#pragma once
// AMF0 encoding and decoding (Adobe "Action Message Format -- AMF 0"), with the AMF3 subset that
// RTMP clients put into data and command messages (Adobe "AMF 3 Specification"): the AMF0
// "avmplus-object" switch marker and the message types 15/17.
//
// Decoding never trusts declared lengths or counts: nesting depth, the number of decoded values
// and the number of decoded string bytes are bounded by AMFLimits, so nesting bombs, reference
// bombs and huge declared lengths fail with an error instead of exhausting the stack or memory.
#include "mediakit/Wire/Rtmp/RtmpConst.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace mediakit {

enum AMFType {
    AMF_NUMBER,
    AMF_BOOLEAN,
    AMF_STRING,
    AMF_OBJECT,
    AMF_NULL,
    AMF_UNDEFINED,
    AMF_ECMA_ARRAY,
    AMF_STRICT_ARRAY,
    AMF_DATE,
};

const char *getAMFTypeName(AMFType type);

// One AMF value. Objects and ECMA arrays keep their members in wire order (keys may repeat on
// the wire; set() replaces the first one of the same key). Strict arrays hold items only.
class AMFValue {
public:
    AMFValue(AMFType type = AMF_UNDEFINED) : _type(type) {}
    AMFValue(double value) : _type(AMF_NUMBER), _number(value) {}
    template <typename T,
              typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value, int>::type = 0>
    AMFValue(T value) : _type(AMF_NUMBER), _number(static_cast<double>(value)) {}
    AMFValue(bool value) : _type(AMF_BOOLEAN), _bool(value) {}
    AMFValue(std::nullptr_t) : _type(AMF_NULL) {}
    AMFValue(const char *value) : _type(AMF_STRING), _string(value ? value : "") {}
    AMFValue(std::string value) : _type(AMF_STRING), _string(std::move(value)) {}

    static AMFValue makeDate(double msSinceEpoch, int16_t timezone = 0);

    AMFType type() const { return _type; }
    bool isNumber() const { return _type == AMF_NUMBER; }
    bool isBoolean() const { return _type == AMF_BOOLEAN; }
    bool isString() const { return _type == AMF_STRING; }
    // null and undefined both mean "no value"
    bool isNull() const { return _type == AMF_NULL || _type == AMF_UNDEFINED; }
    // object or ECMA array: keyed members
    bool isObject() const { return _type == AMF_OBJECT || _type == AMF_ECMA_ARRAY; }
    bool isArray() const { return _type == AMF_STRICT_ARRAY; }

    // Conversions that never fail: a value of another type gives the neutral result
    // (0, false, empty text); numbers in text form are not parsed.
    double asNumber() const;
    int64_t asInteger() const;
    bool asBoolean() const;
    const std::string &asString() const;
    int16_t dateTimezone() const { return _timezone; }

    // Keyed members (objects and ECMA arrays; strict arrays by index).
    size_t size() const { return _items.size(); }
    const AMFValue &at(size_t index) const;
    const std::string &key(size_t index) const;
    // Member lookup; an absent member (or a non-object) gives a shared undefined value.
    const AMFValue &operator[](const std::string &key) const;
    const AMFValue *get(const std::string &key) const;
    bool has(const std::string &key) const { return get(key) != nullptr; }
    // Sets a member: replaces an existing one of the same key, else appends. Turns an undefined
    // or null value into an object first.
    AMFValue &set(const std::string &key, AMFValue value);
    // Appends an item to a strict array (an undefined or null value becomes one first).
    AMFValue &add(AMFValue value);
    void clear();

    // A short JSON-like text for logs and test failures.
    std::string toString() const;

    bool operator==(const AMFValue &other) const;
    bool operator!=(const AMFValue &other) const { return !(*this == other); }

private:
    friend class AMFDecoder;
    void appendText(std::string &out) const;

    AMFType _type = AMF_UNDEFINED;
    bool _bool = false;
    int16_t _timezone = 0;
    double _number = 0;
    std::string _string;
    std::vector<std::string> _keys; // parallel to _items for objects and ECMA arrays
    std::vector<AMFValue> _items;
};

// Bounds on what one decoder may build (for one RTMP message or FLV script tag).
struct AMFLimits {
    unsigned max_depth = 64;
    size_t max_nodes = 1 << 18;          // values, object members included
    size_t max_bytes = 16 * 1024 * 1024; // string and key bytes, AMF3 reference copies included
};

// AMF0 encoder. Strings longer than 65535 bytes are written as long strings; object keys longer
// than 65535 bytes (which AMF0 cannot carry) are cut to that length.
class AMFEncoder {
public:
    // Numbers, booleans, texts and nullptr (AMF null) convert to AMFValue implicitly.
    AMFEncoder &operator<<(const AMFValue &value);
    AMFEncoder &operator<<(std::nullptr_t);
    // Numbers match exactly here: without it a literal 0 (a transaction id) is a null pointer
    // constant and would be written as AMF null.
    template <typename T,
              typename std::enable_if<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value, int>::type = 0>
    AMFEncoder &operator<<(T number) {
        return *this << AMFValue(static_cast<double>(number));
    }
    AMFEncoder &writeUndefined();

    const std::string &data() const { return _buf; }
    std::string take() { return std::move(_buf); }
    void clear() { _buf.clear(); }

private:
    std::string _buf;
};

// Appends the AMF0 encoding of `value` to `out`.
void amf0Encode(std::string &out, const AMFValue &value);
std::string amf0Encode(const AMFValue &value);

// Sequential decoder over one complete buffer (an RTMP message body). Each decode() reads one
// value: kDone with the bytes used; kNeedMore when the buffer ends inside the value (nothing is
// consumed, the data is truncated); kError for malformed data or an exceeded limit (the decoder
// then stays failed). Limits count over all values decoded by this instance.
class AMFDecoder {
public:
    // version 0: AMF0 with the AMF3 switch marker; version 3: plain AMF3 values.
    AMFDecoder(const char *data, size_t size, int version = 0, const AMFLimits &limits = {});
    AMFDecoder(const std::string &buf, size_t offset = 0, int version = 0, const AMFLimits &limits = {});

    RtmpParseResult decode(AMFValue &out);
    // decode() as a boolean: false at the end of the buffer or on any failure (see error()).
    bool next(AMFValue &out);

    bool eof() const { return _pos >= _size; }
    size_t position() const { return _pos; }
    // Why the last call failed, nullptr when it did not; "truncated" for kNeedMore.
    const char *error() const { return _error; }

private:
    struct Traits;
    struct Amf3Context;
    bool fail(const char *why);
    bool charge(size_t nodes, size_t bytes);
    bool readAmf0(size_t &pos, AMFValue &out, unsigned depth);
    bool readAmf0Members(size_t &pos, AMFValue &out, unsigned depth, bool ecma, uint32_t declared);
    bool readAmf3(size_t &pos, AMFValue &out, unsigned depth, Amf3Context &ctx);
    bool readU29(size_t &pos, uint32_t &out);
    bool readAmf3String(size_t &pos, std::string &out, Amf3Context &ctx);
    bool readAmf3Object(size_t &pos, AMFValue &out, unsigned depth, Amf3Context &ctx);
    bool readAmf3Array(size_t &pos, AMFValue &out, unsigned depth, Amf3Context &ctx);
    bool copyReference(const AMFValue &src, AMFValue &out);
    // The value an AMF3 object-table reference (U29 with the low bit clear) points at.
    bool copyObjectReference(uint32_t index, AMFValue &out, Amf3Context &ctx);
    bool need(size_t pos, size_t n);

    const uint8_t *_data;
    size_t _size;
    size_t _pos = 0;
    int _version;
    AMFLimits _limits;
    size_t _nodes = 0;
    size_t _bytes = 0;
    bool _truncated = false;
    bool _failed = false;
    const char *_error = nullptr;
};

// Decodes one AMF0 value from the start of a buffer (see AMFDecoder::decode).
RtmpParseResult amf0Decode(const char *data, size_t size, AMFValue &out, const AMFLimits &limits = {});

// Decodes every value of a command or data message body. `amf3Message` is true for the message
// types 15 and 17, whose body starts with a format byte 0 before AMF0 values. Returns false with
// `error` set when the body is malformed, truncated or over a limit.
bool decodeAmfMessage(const char *data, size_t size, bool amf3Message, std::vector<AMFValue> &out,
                      const char **error = nullptr, const AMFLimits &limits = {});

} // namespace mediakit
