#pragma once
// RTSP 1.0 wire format (RFC 2326): a resumable splitter that turns received bytes into whole
// messages (request or response line, header fields, body of Content-Length bytes) and interleaved
// binary frames ("$", channel, 16-bit length, payload; RFC 2326 section 10.12), plus the helpers
// that read the header fields a server acts on (CSeq, Session, Transport, Range).
//
// Pure code over byte buffers: no socket, no allocation beyond the message being read, every input
// bound (header block, body, frame) enforced before the bytes are kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mediakit {

struct RtspParseResult {
    enum Code { kDone, kNeedMore, kError };
    Code code = kDone;
    size_t used = 0;
    const char *error = nullptr;

    bool done() const { return code == kDone; }
    bool needMore() const { return code == kNeedMore; }
    bool failed() const { return code == kError; }
};

// One RTSP message. Header names keep their spelling; look-ups ignore ASCII case.
struct RtspMessage {
    bool response = false;
    // Request line.
    std::string method;
    std::string url;
    // "RTSP/1.0"
    std::string version;
    // Status line.
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first field of that name, empty when absent.
    const std::string &header(const std::string &name) const;
    bool hasHeader(const std::string &name) const;
    // CSeq as a non-negative number; -1 when absent or not a number.
    long long cseq() const;
    void clear();
};

// What the splitter produced.
struct RtspItem {
    enum Kind { kMessage, kInterleaved };
    Kind kind = kMessage;
    RtspMessage message;
    uint8_t channel = 0;
    std::string payload;
};

class RtspSplitter {
public:
    struct Limits {
        // Start line plus header fields.
        size_t max_header_bytes = 16 * 1024;
        size_t max_headers = 64;
        size_t max_body_bytes = 64 * 1024;
    };

    RtspSplitter() = default;
    explicit RtspSplitter(const Limits &limits) : _limits(limits) {}

    // Reads at most one item. kDone: `out` holds it and `used` bytes were consumed (call again with
    // the rest). kNeedMore: every byte was consumed, what was partial is kept inside. kError: the
    // input is not RTSP or breaks a bound (`error` says which); the splitter stays failed.
    RtspParseResult input(const char *data, size_t size, RtspItem &out);
    bool failed() const { return _error != nullptr; }

private:
    enum class State { kStart, kText, kFrameHeader, kFramePayload, kBody };

    RtspParseResult fail(size_t used, const char *why);
    // Parses _text (the header block without its blank line) into _item.message.
    const char *parseHead();

    Limits _limits;
    State _state = State::kStart;
    std::string _text;
    uint8_t _frame_header[4];
    size_t _frame_header_len = 0;
    size_t _left = 0;
    RtspItem _item;
    const char *_error = nullptr;
};

// Serialises a message: start line, fields in order, Content-Length when a body is present and no
// such field was given, blank line, body.
std::string rtspSerialize(const RtspMessage &msg);

// One transport specification of a Transport field (RFC 2326 section 12.39).
struct RtspTransport {
    // "RTP/AVP" (UDP) or "RTP/AVP/TCP"
    std::string protocol;
    bool tcp = false;
    bool unicast = true;
    bool interleaved_set = false;
    int interleaved[2] = {-1, -1};
    bool client_port_set = false;
    int client_port[2] = {-1, -1};
    bool has_mode = false;
    std::string mode;
};

// The first acceptable specification of a Transport value: TCP interleaved or unicast UDP with
// client ports. False (and `why`) when no specification is acceptable: unknown profile, multicast,
// channels or ports outside their ranges. malformed: the value breaks the syntax or a range (a bad
// request), rather than asking for a transport that is not offered.
bool parseRtspTransport(const std::string &value, RtspTransport &out, const char **why, bool *malformed = nullptr);

// "npt=START-[END]" of a Range field; start in seconds ("now" gives 0). False when it is not an npt
// range.
bool parseRtspNptStart(const std::string &value, double &start);

// The session id of a Session field ("id;timeout=60" gives "id").
std::string rtspSessionId(const std::string &value);

// Base64 of RFC 4648 (standard alphabet, padded).
std::string base64Encode(const std::string &bytes);
// False on a character outside the alphabet or bad padding.
bool base64Decode(const std::string &text, std::string &out);

} // namespace mediakit
