#pragma once
// WebSocket (RFC 6455) for the HTTP server: the opening handshake on a request, the frames the
// server writes, and a parser for what a client sends.
//
// The server side only: frames from the client must be masked (5.1), frames the server writes are
// not. Pure code over byte buffers, no socket: FrameParser takes input in pieces of any size
// and resumes where it stopped.
#include <cstddef>
#include <cstdint>
#include <string>

namespace mediakit {

class Parser;

namespace WebSocket {

// Opcodes (5.2).
enum Opcode : uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

// Close status codes (7.4.1).
enum CloseCode : uint16_t {
    kNormal = 1000,
    kGoingAway = 1001,
    kProtocolError = 1002,
    kUnsupportedData = 1003,
    kNoStatus = 1005, // never sent: a close frame without a code
    kInvalidPayload = 1007,
    kPolicyViolation = 1008,
    kMessageTooBig = 1009,
    kInternalError = 1011,
};

// The largest header of a server frame: 2 bytes and a 64-bit length.
constexpr size_t kMaxServerHeader = 10;

// What the opening handshake of a request asks for (4.2.1).
enum class Upgrade {
    None,       // no "Upgrade: websocket": an ordinary request
    Ok,         // a valid upgrade request
    BadRequest, // an upgrade request that is not valid (400)
    BadVersion, // a version other than 13 (426 with "Sec-WebSocket-Version: 13")
};
Upgrade checkUpgrade(const mediakit::Parser &request);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key + the RFC 6455 GUID)) (4.2.2).
std::string acceptKey(const std::string &key);

// The header of one unfragmented, unmasked frame of `payload_size` bytes, written to `out`
// (kMaxServerHeader bytes at least); returns its size.
size_t writeFrameHeader(char *out, Opcode opcode, uint64_t payload_size);
// A whole unmasked frame.
std::string makeFrame(Opcode opcode, const char *payload, size_t size);
// A close frame with a status code and a reason (cut so the payload stays within 125 bytes).
std::string makeCloseFrame(uint16_t code, const std::string &reason = "");

// Client-to-server frames, resumable over any split of the input. next() returns one event at a
// time: control frames as they come (they may arrive between the fragments of a message), data
// messages once whole. A violation of the protocol ends parsing with Error and the close code to
// answer with; the parser stays failed.
class FrameParser {
public:
    enum class Event { NeedMore, Message, Ping, Pong, Close, Error };

    // max_message: the largest message (after reassembly) a client may send.
    explicit FrameParser(size_t max_message = 64 * 1024) : _max_message(max_message) {}

    void feed(const char *data, size_t size);
    Event next();

    // Message: kText or kBinary. Ping, Pong, Close: the frame's opcode.
    Opcode opcode() const { return _opcode; }
    // The payload of the event, unmasked (Close: the reason, without the code).
    const std::string &payload() const { return _payload; }
    // Close: the client's code (kNoStatus when it sent none). Error: the code to close with.
    uint16_t closeCode() const { return _close_code; }
    // Error: what was wrong, for the log.
    const char *error() const { return _error; }
    // Input not yet consumed.
    size_t buffered() const { return _buf.size() - _pos; }

private:
    Event fail(uint16_t code, const char *why);
    void compact();

    const size_t _max_message;
    std::string _buf;
    size_t _pos = 0;
    bool _failed = false;
    // A fragmented data message being gathered.
    bool _in_message = false;
    Opcode _message_opcode = kBinary;
    std::string _message;
    // The current event.
    Opcode _opcode = kBinary;
    std::string _payload;
    uint16_t _close_code = kNoStatus;
    const char *_error = "";
};

// Whether `data` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool validUtf8(const char *data, size_t size);

} // namespace WebSocket
} // namespace mediakit
