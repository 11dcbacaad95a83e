/*
 * Server side of the WebSocket protocol: checks the HTTP upgrade request, computes the accept key,
 * builds unmasked frames and parses the masked ones a client sends. Received bytes go into
 * FrameParser through feed(), and next() is then called repeatedly, giving one event per call
 * until it reports NeedMore. Fragments collect in _message while control frames use _payload, so a
 * ping may arrive in the middle of a message. An error or a close frame sets _failed, after which
 * feed() drops input and next() returns Error.
 */
#include "mediakit/Wire/Http/WebSocket.h"

#include <cstring>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "mediakit/Wire/Http/Parser.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {
namespace WebSocket {

namespace {

// RFC 6455 1.3.
constexpr const char *kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Matches whole comma-separated elements without regard to case: "keep-alive, Upgrade" contains
// "upgrade", but "upgrades" does not.
bool hasToken(const std::string &value, const char *token) {
    for (auto &part : split(value, ",")) {
        if (strCaseEqual(trim(std::string(part)), token)) {
            return true;
        }
    }
    return false;
}

// A Sec-WebSocket-Key is the base64 form of 16 bytes: 22 characters and "==".
bool validKey(const std::string &key) {
    // The size test comes first and makes the fixed indexes 21 to 23 valid.
    if (key.size() != 24 || key[22] != '=' || key[23] != '=') {
        return false;
    }
    // Covers index 21 too, which keeps a NUL away from the strchr below; strchr would match it
    // against the end of its string.
    for (size_t i = 0; i < 22; ++i) {
        const char c = key[i];
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') {
            return false;
        }
    }
    // The last character carries 2 bits of data; the other 4 must be zero.
    return strchr("AQgw", key[21]) != nullptr;
}

// Writes the lowest `bytes` bytes in network order, filling from the end: 300 (0x012C) in two
// bytes becomes 01 2C.
void putLength(char *out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

bool validCloseCode(uint16_t code) {
    // 7.4.1/7.4.2: codes defined for use on the wire, and those for libraries and applications.
    if (code >= 3000 && code <= 4999) {
        return true;
    }
    // 1004, 1005 and 1006 are reserved and must not appear in a frame. 1015 and the range 2000 to
    // 2999 fall outside both tests and are refused as well.
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

} // namespace

// None means the request does not ask for WebSocket and can be handled as plain HTTP. The version
// is judged last, so BadVersion is reported only for a request that is otherwise complete.
Upgrade checkUpgrade(const mediakit::Parser &request) {
    if (!hasToken(request["Upgrade"], "websocket")) {
        return Upgrade::None;
    }
    if (request.method() != "GET" || request.minorVersion() < 1 || !hasToken(request["Connection"], "upgrade") ||
        request["Host"].empty() || !validKey(trim(std::string(request["Sec-WebSocket-Key"])))) {
        return Upgrade::BadRequest;
    }
    if (trim(std::string(request["Sec-WebSocket-Version"])) != "13") {
        return Upgrade::BadVersion;
    }
    return Upgrade::Ok;
}

// Hashes `key` exactly as given. checkUpgrade judges the trimmed text, so blanks left around the
// key would change the result.
std::string acceptKey(const std::string &key) {
    const std::string text = key + kGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
    // Base64 needs 4 characters for each started group of 3 bytes: 20 digest bytes make 7 groups,
    // so 28 characters, plus one for the NUL that EVP_EncodeBlock appends.
    char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), digest, static_cast<int>(len));
    return std::string(out, n > 0 ? static_cast<size_t>(n) : 0);
}

// Picks the shortest of the three length forms and returns the header size: 125 bytes take 2, 126
// to 65535 take 4, larger ones 10. `out` needs room for the longest. The mask bit stays clear, as
// required for frames from a server.
size_t writeFrameHeader(char *out, Opcode opcode, uint64_t payload_size) {
    out[0] = static_cast<char>(0x80 | (opcode & 0x0F)); // FIN
    if (payload_size < 126) {
        out[1] = static_cast<char>(payload_size);
        return 2;
    }
    if (payload_size <= 0xFFFF) {
        out[1] = 126;
        putLength(out + 2, payload_size, 2);
        return 4;
    }
    out[1] = 127;
    putLength(out + 2, payload_size, 8);
    return 10;
}

std::string makeFrame(Opcode opcode, const char *payload, size_t size) {
    char head[kMaxServerHeader];
    // writeFrameHeader runs as an argument, so `head` is filled before the string copies from it.
    std::string out(head, writeFrameHeader(head, opcode, size));
    out.append(payload, size);
    return out;
}

std::string makeCloseFrame(uint16_t code, const std::string &reason) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    // A control frame may carry 125 bytes; the code takes 2 and leaves 123 for the reason.
    payload += reason.substr(0, 123);
    return makeFrame(kClose, payload.data(), payload.size());
}

// -------------------------------------------------------------------------------------------------

void FrameParser::feed(const char *data, size_t size) {
    if (_failed || size == 0) {
        return;
    }
    // Compacting before the append means the new bytes are not moved along with the old ones.
    compact();
    _buf.append(data, size);
}

void FrameParser::compact() {
    // Keep the consumed prefix from piling up; move bytes only when it is most of the buffer.
    if (_pos && (_pos == _buf.size() || _pos > _buf.size() / 2)) {
        _buf.erase(0, _pos);
        _pos = 0;
    }
}

// Makes the failure permanent and drops all buffered data, including a half-collected message.
// Pointers into _buf are invalid afterwards, so callers in next() return at once.
FrameParser::Event FrameParser::fail(uint16_t code, const char *why) {
    _failed = true;
    _close_code = code;
    _error = why;
    _payload.clear();
    _buf.clear();
    _pos = 0;
    _message.clear();
    return Event::Error;
}

// Consumes whole frames only: on NeedMore _pos has not moved past the incomplete frame, and its
// header is read again next time. The loop repeats only after a data fragment without FIN. Payload
// and opcode belong to the latest event and are overwritten by later ones.
FrameParser::Event FrameParser::next() {
    if (_failed) {
        return Event::Error;
    }
    for (;;) {
        const size_t avail = _buf.size() - _pos;
        if (avail < 2) {
            return Event::NeedMore;
        }
        const auto *p = reinterpret_cast<const uint8_t *>(_buf.data() + _pos);
        const bool fin = p[0] & 0x80;
        const uint8_t rsv = p[0] & 0x70;
        const auto opcode = static_cast<Opcode>(p[0] & 0x0F);
        const bool masked = p[1] & 0x80;
        uint64_t len = p[1] & 0x7F;
        // Everything that can be judged from the first two bytes is, before waiting for more.
        if (rsv) {
            return fail(kProtocolError, "reserved bits set without an extension");
        }
        // Bit 3 of the opcode separates control frames (8 and up) from data frames.
        const bool control = opcode & 0x8;
        if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose && opcode != kPing &&
            opcode != kPong) {
            return fail(kProtocolError, "unknown opcode");
        }
        if (!masked) {
            return fail(kProtocolError, "client frame not masked");
        }
        if (control && (!fin || len > 125)) {
            return fail(kProtocolError, !fin ? "fragmented control frame" : "control frame longer than 125 bytes");
        }
        if (opcode == kContinuation && !_in_message) {
            return fail(kProtocolError, "continuation without a message");
        }
        // While a message is open, only continuations and control frames may follow, otherwise two
        // messages would run together in _message.
        if ((opcode == kText || opcode == kBinary) && _in_message) {
            return fail(kProtocolError, "new message inside a fragmented one");
        }
        size_t head = 2;
        if (len == 126) {
            if (avail < 4) {
                return Event::NeedMore;
            }
            // The 16-bit length is big-endian: bytes 01 00 give 256. Values under 126 had to use
            // the 7-bit form.
            len = (uint64_t(p[2]) << 8) | p[3];
            head = 4;
            if (len < 126) {
                return fail(kProtocolError, "length not in its shortest form");
            }
        } else if (len == 127) {
            if (avail < 10) {
                return Event::NeedMore;
            }
            len = 0;
            for (int i = 0; i < 8; ++i) {
                len = (len << 8) | p[2 + i];
            }
            head = 10;
            if (len >> 63) {
                return fail(kProtocolError, "length with the top bit set");
            }
            if (len <= 0xFFFF) {
                return fail(kProtocolError, "length not in its shortest form");
            }
        }
        // Checks the total over all fragments before waiting for the payload, so an oversized
        // frame is refused from its header. With a limit of 1000 and 900 bytes collected, 100 more
        // pass and 101 fail. Subtracting avoids overflow in a sum, and std::min keeps the
        // difference from wrapping below zero.
        if (!control && len > _max_message - std::min(_max_message, _message.size())) {
            return fail(kMessageTooBig, "message too big");
        }
        // The 4 is the masking key, present because unmasked frames were refused above.
        if (avail < head + 4 + len) {
            return Event::NeedMore;
        }
        const uint8_t *mask = p + head;
        const char *payload = reinterpret_cast<const char *>(p + head + 4);
        std::string *dest = control ? &_payload : &_message;
        if (control) {
            _payload.clear();
        }
        // The mask restarts with each frame, so it is indexed by `i` and not by the position in
        // the joined message.
        const size_t base = dest->size();
        dest->append(payload, static_cast<size_t>(len));
        for (size_t i = 0; i < len; ++i) {
            (*dest)[base + i] = static_cast<char>((*dest)[base + i] ^ mask[i & 3]);
        }
        _pos += head + 4 + static_cast<size_t>(len);

        if (control) {
            _opcode = opcode;
            if (opcode == kClose) {
                if (_payload.size() == 1) {
                    return fail(kProtocolError, "close frame with a one-byte payload");
                }
                // An empty close payload is allowed and reported as kNoStatus.
                _close_code = kNoStatus;
                if (_payload.size() >= 2) {
                    // The uint8_t casts prevent sign extension: bytes 03 E8 give 1000.
                    _close_code = static_cast<uint16_t>((uint8_t(_payload[0]) << 8) | uint8_t(_payload[1]));
                    if (!validCloseCode(_close_code)) {
                        return fail(kProtocolError, "invalid close code");
                    }
                    _payload.erase(0, 2);
                    if (!validUtf8(_payload.data(), _payload.size())) {
                        return fail(kInvalidPayload, "close reason is not UTF-8");
                    }
                }
                // Nothing after a close frame counts (5.5.1).
                _failed = true;
                // The state is set directly, because fail() would clear the reason in _payload and
                // replace the peer's code.
                _error = "closed";
                return Event::Close;
            }
            return opcode == kPing ? Event::Ping : Event::Pong;
        }
        // The first frame fixes the type of the whole message; continuations do not carry it.
        if (opcode != kContinuation) {
            _message_opcode = opcode;
            _in_message = true;
        }
        if (!fin) {
            continue;
        }
        _in_message = false;
        // Checked on the complete message, since a character may be split between two fragments.
        if (_message_opcode == kText && !validUtf8(_message.data(), _message.size())) {
            return fail(kInvalidPayload, "text message is not UTF-8");
        }
        _opcode = _message_opcode;
        // Swapping hands the message over without a copy. _message then holds the previous payload
        // and must be cleared, or the next message would start with it.
        _payload.swap(_message);
        _message.clear();
        return Event::Message;
    }
}

// Decodes each character in order to refuse what the bit patterns alone would let through. Empty
// input is valid.
bool validUtf8(const char *data, size_t size) {
    const auto *s = reinterpret_cast<const uint8_t *>(data);
    size_t i = 0;
    while (i < size) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            // `n` is the number of continuation bytes, and `cp` starts with the data bits of the
            // lead byte.
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // n + 1 bytes must remain, so a character cut off at the end is invalid.
        if (size - i <= n) {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds 6 bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin holds the smallest code point for each length, which refuses overlong forms: C0 AF
        // decodes to 0x2F, below 0x80. Surrogates and values above 0x10FFFF are no characters
        // either.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

} // namespace WebSocket
} // namespace mediakit
