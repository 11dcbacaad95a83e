/*
 * Converts between RTSP bytes and message objects, and reads the values of individual header
 * fields. RtspSplitter::input is a state machine: kStart looks at one byte and picks either the
 * frame path (kFrameHeader, then kFramePayload) or the text path (kText, then kBody when a length
 * is given). A finished item is moved to the caller and the state returns to kStart. Partial data
 * stays in the splitter between calls, so bytes of one stream must reach the same splitter in
 * order, starting each time after the bytes reported as used. The free functions keep no state
 * between calls and work on strings alone.
 */
#include "mediakit/Wire/Rtsp/RtspParser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mediakit {

namespace {

// Maps A-Z only and returns other bytes unchanged, so the result does not depend on the locale and
// negative char values are no problem, as they would be for tolower.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool equalNoCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Carriage return is stripped only from the end, space and tab from both ends. Text made of blanks
// alone gives an empty string, because the second loop stops at b.
std::string trimmed(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) {
        ++b;
    }
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) {
        --e;
    }
    return s.substr(b, e - b);
}

// Bytes of 0x80 and above are refused whether char is signed or not: as negative values they fail
// the first test, as positive ones the second.
bool isTokenChar(char c) {
    // RFC 2616 token: visible characters except separators.
    if (c <= 32 || c >= 127) {
        return false;
    }
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Digits only, value <= max; false otherwise.
bool parseNumber(const std::string &s, long long max, long long &out) {
    // Eighteen digits stay below the long long maximum of about 9.22e18, so the loop below cannot
    // overflow. The limit counts leading zeros too.
    if (s.empty() || s.size() > 18) {
        return false;
    }
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    if (v > max) {
        return false;
    }
    // Written only on success, so a caller's default survives a failed parse.
    out = v;
    return true;
}

// "a-b" or "a" into two numbers within [0, max]; b defaults to a + 1.
bool parsePair(const std::string &s, long long max, int out[2]) {
    // Splits at the first dash. A second dash lands in the right half, where parseNumber refuses
    // it as a non-digit.
    auto dash = s.find('-');
    long long a = 0, b = 0;
    if (dash == std::string::npos) {
        if (!parseNumber(s, max, a)) {
            return false;
        }
        // "5000" becomes 5000 and 5001, the usual RTP and RTCP neighbours.
        b = a + 1;
    } else if (!parseNumber(s.substr(0, dash), max, a) || !parseNumber(s.substr(dash + 1), max, b)) {
        return false;
    }
    // Matters for the derived second number: with max 255, "255" would give 256, which does not
    // fit, so the whole pair is refused.
    if (b > max) {
        return false;
    }
    out[0] = static_cast<int>(a);
    out[1] = static_cast<int>(b);
    return true;
}

// header() returns a reference, so the value for an absent field needs an object that outlives the
// call.
const std::string &emptyText() {
    static const std::string s;
    return s;
}

} // namespace

// ------------------------------------------------------------------------------------------------
// RtspMessage

const std::string &RtspMessage::header(const std::string &name) const {
    // Linear search in arrival order, so the first of several equal names wins. The returned
    // reference points into headers and is valid only until that vector or the message changes.
    for (auto &kv : headers) {
        if (equalNoCase(kv.first, name)) {
            return kv.second;
        }
    }
    return emptyText();
}

// Tells an absent field from one with an empty value, which header() reports alike.
bool RtspMessage::hasHeader(const std::string &name) const {
    for (auto &kv : headers) {
        if (equalNoCase(kv.first, name)) {
            return true;
        }
    }
    return false;
}

long long RtspMessage::cseq() const {
    if (!hasHeader("CSeq")) {
        return -1;
    }
    long long v = 0;
    // The limit is twelve digits. An empty value, a sign or trailing text makes parseNumber fail
    // and gives -1, so a caller can tell these from a real CSeq of 0.
    return parseNumber(trimmed(header("CSeq")), 999999999999LL, v) ? v : -1;
}

void RtspMessage::clear() {
    *this = RtspMessage();
}

// ------------------------------------------------------------------------------------------------
// RtspSplitter

RtspParseResult RtspSplitter::fail(size_t used, const char *why) {
    // Only the pointer is kept and later calls return it again, so why must be text that outlives
    // the splitter, such as a string literal.
    _error = why;
    return {RtspParseResult::kError, used, why};
}

RtspParseResult RtspSplitter::input(const char *data, size_t size, RtspItem &out) {
    // The failure is permanent: later input is not looked at and is reported as zero bytes used,
    // since the start of the next message can no longer be found.
    if (_error) {
        return {RtspParseResult::kError, 0, _error};
    }
    size_t pos = 0;
    while (pos < size) {
        switch (_state) {
        case State::kStart: {
            const char c = data[pos];
            if (c == '\r' || c == '\n') {
                // Blank lines between messages are tolerated (some clients end bodies with CRLF).
                ++pos;
                break;
            }
            // The '$' is not consumed here. The next state stores it as byte 0 of the header,
            // which puts the channel at index 1 and the length at 2 and 3.
            if (c == '$') {
                _state = State::kFrameHeader;
                _frame_header_len = 0;
                break;
            }
            // The byte stays unconsumed here as well, so the text state collects it as the first
            // character of the start line.
            _state = State::kText;
            _text.clear();
            break;
        }
        case State::kFrameHeader: {
            // The four bytes may arrive over several calls; _frame_header_len remembers how many
            // are already there.
            while (pos < size && _frame_header_len < 4) {
                _frame_header[_frame_header_len++] = static_cast<uint8_t>(data[pos++]);
            }
            if (_frame_header_len < 4) {
                return {RtspParseResult::kNeedMore, pos, nullptr};
            }
            _item = RtspItem();
            _item.kind = RtspItem::kInterleaved;
            _item.channel = _frame_header[1];
            // The length is big-endian: bytes 0x05 0xDC give 5 * 256 + 220 = 1500. Two bytes cap
            // it at 65535, which also bounds the reserve below.
            _left = (size_t(_frame_header[2]) << 8) | _frame_header[3];
            _item.payload.reserve(_left);
            _state = State::kFramePayload;
            // An empty frame must finish here. The loop runs only while input remains, so leaving
            // it to the payload state would hold the frame back until more bytes came.
            if (_left == 0) {
                _state = State::kStart;
                out = std::move(_item);
                return {RtspParseResult::kDone, pos, nullptr};
            }
            break;
        }
        case State::kFramePayload: {
            // Takes no more than the frame still lacks; bytes after it belong to the next item and
            // are left to the caller through used.
            const size_t n = std::min(_left, size - pos);
            _item.payload.append(data + pos, n);
            pos += n;
            _left -= n;
            if (_left == 0) {
                _state = State::kStart;
                out = std::move(_item);
                return {RtspParseResult::kDone, pos, nullptr};
            }
            break;
        }
        case State::kText: {
            // Look for the end of the header block, keeping at most the bound.
            const size_t room = _limits.max_header_bytes > _text.size() ? _limits.max_header_bytes - _text.size() : 0;
            const size_t avail = size - pos;
            const char *p = data + pos;
            size_t take = 0;
            bool end = false;
            // Scan byte by byte across the boundary of earlier input.
            while (take < avail) {
                const char c = p[take++];
                _text.push_back(c);
                const size_t n = _text.size();
                // The block ends at LF LF or CR LF CR LF. The test looks back into _text rather
                // than into the new input, so an ending split between two calls, such as CR LF CR
                // and then LF, is still found.
                if (c == '\n' && ((n >= 2 && _text[n - 2] == '\n') ||
                                  (n >= 4 && _text[n - 2] == '\r' && _text[n - 3] == '\n' && _text[n - 4] == '\r'))) {
                    end = true;
                    break;
                }
                if (c == '\0') {
                    return fail(pos + take, "NUL byte in an RTSP header");
                }
                // take counts this call's bytes, so the first one beyond the room stops the scan.
                // A peer that never sends a blank line cannot make _text grow without limit.
                if (take > room) {
                    return fail(pos + take, "RTSP header block too large");
                }
            }
            pos += take;
            // Everything was consumed and kept in _text; the state stays kText, and the next call
            // goes on from there.
            if (!end) {
                if (_text.size() > _limits.max_header_bytes) {
                    return fail(pos, "RTSP header block too large");
                }
                return {RtspParseResult::kNeedMore, pos, nullptr};
            }
            _item = RtspItem();
            _item.kind = RtspItem::kMessage;
            // A null result means success; otherwise it is the reason, which also puts the
            // splitter in its failed state.
            if (auto why = parseHead()) {
                return fail(pos, why);
            }
            _text.clear();
            const std::string &cl = _item.message.header("Content-Length");
            long long len = 0;
            // An absent field means no body, whereas a present but empty or non-numeric one is an
            // error. The size limit is applied here, before the reserve below uses the number.
            if (_item.message.hasHeader("Content-Length") &&
                !parseNumber(trimmed(cl), static_cast<long long>(_limits.max_body_bytes), len)) {
                return fail(pos, "bad or too large RTSP Content-Length");
            }
            // A length of zero skips the body state, so the message is delivered at once instead
            // of waiting for the next byte.
            if (len > 0) {
                _left = static_cast<size_t>(len);
                _item.message.body.reserve(_left);
                _state = State::kBody;
                break;
            }
            _state = State::kStart;
            out = std::move(_item);
            return {RtspParseResult::kDone, pos, nullptr};
        }
        case State::kBody: {
            // Body bytes are counted, not scanned, so a '$' or a blank line inside the body has no
            // special meaning.
            const size_t n = std::min(_left, size - pos);
            _item.message.body.append(data + pos, n);
            pos += n;
            _left -= n;
            if (_left == 0) {
                _state = State::kStart;
                out = std::move(_item);
                return {RtspParseResult::kDone, pos, nullptr};
            }
            break;
        }
        }
    }
    // Input ran out between items or inside a body or payload. pos equals size here, and _state
    // and _left tell the next call where to go on.
    return {RtspParseResult::kNeedMore, pos, nullptr};
}

// Returns null on success, else a literal naming the problem. It first cuts the block into lines,
// then reads the start line, then the fields; on failure _item may be partly filled, but input()
// does not hand it out.
const char *RtspSplitter::parseHead() {
    auto &msg = _item.message;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < _text.size()) {
        auto nl = _text.find('\n', start);
        if (nl == std::string::npos) {
            nl = _text.size();
        }
        std::string line = _text.substr(start, nl - start);
        // Lines are cut at LF and an optional CR is dropped, so both line endings give the same
        // text.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        start = nl + 1;
        if (line.empty()) {
            break;
        }
        lines.push_back(std::move(line));
    }
    if (lines.empty()) {
        return "empty RTSP message";
    }
    // Start line: "METHOD URL RTSP/1.0" or "RTSP/1.0 200 OK".
    const std::string &first = lines[0];
    auto sp1 = first.find(' ');
    if (sp1 == std::string::npos || sp1 == 0) {
        return "bad RTSP start line";
    }
    // The first five characters decide between response and request. For "RTSP/1.0 200 OK" the
    // spaces are at 8 and 12, so the code is the three characters from 9 and the reason is "OK".
    if (first.compare(0, 5, "RTSP/") == 0) {
        msg.response = true;
        msg.version = first.substr(0, sp1);
        auto sp2 = first.find(' ', sp1 + 1);
        std::string code = first.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
        long long status = 0;
        // Accepts 100 to 999. The length test comes on top of the range test because "0200" would
        // also parse as 200.
        if (code.size() != 3 || !parseNumber(code, 999, status) || status < 100) {
            return "bad RTSP status code";
        }
        msg.status = static_cast<int>(status);
        // The reason may be missing together with its space; if present it may contain spaces,
        // since everything after the second one is taken.
        msg.reason = sp2 == std::string::npos ? std::string() : first.substr(sp2 + 1);
    } else {
        auto sp2 = first.find(' ', sp1 + 1);
        // A request line must have exactly two spaces and a URL that is not empty, so a URL with a
        // raw space is refused rather than cut short.
        if (sp2 == std::string::npos || sp2 == sp1 + 1 || first.find(' ', sp2 + 1) != std::string::npos) {
            return "bad RTSP request line";
        }
        msg.method = first.substr(0, sp1);
        msg.url = first.substr(sp1 + 1, sp2 - sp1 - 1);
        msg.version = first.substr(sp2 + 1);
        for (char c : msg.method) {
            if (!isTokenChar(c)) {
                return "bad RTSP method";
            }
        }
        for (char c : msg.url) {
            // The cast keeps bytes of 0x80 and above from looking negative, so they pass in a URL;
            // space, control characters and DEL do not.
            if (static_cast<unsigned char>(c) <= 32 || c == 127) {
                return "bad RTSP request URL";
            }
        }
        if (msg.version.compare(0, 5, "RTSP/") != 0) {
            return "not an RTSP request";
        }
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        // line[0] exists because empty lines were never stored. With no field yet there is nothing
        // to continue, so such a line falls through to the checks below and its leading blank
        // fails the token test.
        if ((line[0] == ' ' || line[0] == '\t') && !msg.headers.empty()) {
            // Obsolete line folding: continues the previous value.
            msg.headers.back().second += " " + trimmed(line);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return "bad RTSP header field";
        }
        std::string name = line.substr(0, colon);
        // A space before the colon is not a token character, so "CSeq : 1" is refused.
        for (char c : name) {
            if (!isTokenChar(c)) {
                return "bad RTSP header name";
            }
        }
        // Checked before adding, so exactly max_headers fields are accepted. Folded lines add no
        // field and are bounded only by the size of the block.
        if (msg.headers.size() >= _limits.max_headers) {
            return "too many RTSP header fields";
        }
        // The split is at the first colon, so values such as URLs keep theirs.
        msg.headers.emplace_back(std::move(name), trimmed(line.substr(colon + 1)));
    }
    return nullptr;
}

// ------------------------------------------------------------------------------------------------

std::string rtspSerialize(const RtspMessage &msg) {
    std::string out;
    out.reserve(256 + msg.body.size());
    if (msg.response) {
        // An empty version falls back to RTSP/1.0, so a message built from defaults still gets a
        // valid start line.
        out += (msg.version.empty() ? std::string("RTSP/1.0") : msg.version) + " " + std::to_string(msg.status) + " " +
               msg.reason + "\r\n";
    } else {
        out +=
            msg.method + " " + msg.url + " " + (msg.version.empty() ? std::string("RTSP/1.0") : msg.version) + "\r\n";
    }
    bool have_length = false;
    for (auto &kv : msg.headers) {
        if (equalNoCase(kv.first, "Content-Length")) {
            have_length = true;
        }
        // A Content-Length supplied by the caller is written as given and only suppresses the
        // automatic one, so the caller must make it match the body.
        out += kv.first + ": " + kv.second + "\r\n";
    }
    if (!msg.body.empty() && !have_length) {
        out += "Content-Length: " + std::to_string(msg.body.size()) + "\r\n";
    }
    out += "\r\n";
    out += msg.body;
    return out;
}

// Tries the comma-separated specifications in order and stops at the first usable one. On success
// only out is written; why and malformed are set only when the result is false, so read them only
// then.
bool parseRtspTransport(const std::string &value, RtspTransport &out, const char **why, bool *malformed) {
    const char *reason = "no usable transport";
    bool bad = false;
    size_t start = 0;
    // The bound is <= and the last round sets start to size + 1, so an empty value still runs once
    // and is rejected as an unsupported profile.
    while (start <= value.size()) {
        auto comma = value.find(',', start);
        std::string spec = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? value.size() + 1 : comma + 1;
        // Each specification starts from fresh defaults, so nothing from a rejected one leaks into
        // the next.
        RtspTransport t;
        bool ok = true;
        size_t p = 0;
        bool first = true;
        while (ok && p <= spec.size()) {
            auto semi = spec.find(';', p);
            std::string param = trimmed(spec.substr(p, semi == std::string::npos ? std::string::npos : semi - p));
            p = semi == std::string::npos ? spec.size() + 1 : semi + 1;
            // The first part is the profile, not a key. RTP/AVP without a suffix means UDP.
            if (first) {
                first = false;
                t.protocol = param;
                if (equalNoCase(param, "RTP/AVP/TCP")) {
                    t.tcp = true;
                } else if (equalNoCase(param, "RTP/AVP") || equalNoCase(param, "RTP/AVP/UDP")) {
                    t.tcp = false;
                } else {
                    reason = "unsupported transport profile";
                    ok = false;
                }
                continue;
            }
            if (param.empty()) {
                continue;
            }
            auto eq = param.find('=');
            std::string key = eq == std::string::npos ? param : param.substr(0, eq);
            std::string val = eq == std::string::npos ? std::string() : param.substr(eq + 1);
            if (equalNoCase(key, "multicast")) {
                t.unicast = false;
            } else if (equalNoCase(key, "unicast")) {
                t.unicast = true;
            } else if (equalNoCase(key, "interleaved")) {
                // Channel numbers are one byte on the wire.
                if (!parsePair(val, 255, t.interleaved)) {
                    reason = "interleaved channels out of range";
                    // Stays set even if later specifications fail for other reasons, while reason
                    // is overwritten, so the text reported describes the last failure.
                    bad = true;
                    ok = false;
                }
                t.interleaved_set = true;
            } else if (equalNoCase(key, "client_port")) {
                // Port 0 lies inside parsePair's range but cannot receive data, so it is refused
                // separately. "65535" alone fails too, since its partner would be 65536.
                if (!parsePair(val, 65535, t.client_port) || t.client_port[0] == 0 || t.client_port[1] == 0) {
                    reason = "bad client_port";
                    bad = true;
                    ok = false;
                }
                t.client_port_set = true;
            } else if (equalNoCase(key, "mode")) {
                t.has_mode = true;
                t.mode = val;
                // The size test keeps a lone quote character from counting as both the opening and
                // the closing one.
                if (!val.empty() && val.front() == '"' && val.size() >= 2 && val.back() == '"') {
                    t.mode = val.substr(1, val.size() - 2);
                }
            }
            // Other parameters (ssrc, ttl, destination, source) do not change what we send.
        }
        if (!ok) {
            continue;
        }
        if (!t.unicast) {
            reason = "multicast is not offered";
            continue;
        }
        // Over UDP there is nowhere to send without the client's ports. TCP needs no such check:
        // missing channels are shown by interleaved_set being false.
        if (!t.tcp && !t.client_port_set) {
            reason = "UDP transport without client_port";
            continue;
        }
        out = t;
        return true;
    }
    if (why) {
        *why = reason;
    }
    if (malformed) {
        *malformed = bad;
    }
    return false;
}

// The "npt=" prefix is matched in lower case only. Only the text before the first dash is read;
// the end of the range is ignored, and start is untouched on failure.
bool parseRtspNptStart(const std::string &value, double &start) {
    std::string v = trimmed(value);
    if (v.compare(0, 4, "npt=") != 0) {
        return false;
    }
    v = v.substr(4);
    auto dash = v.find('-');
    std::string first = trimmed(v.substr(0, dash));
    // An open start such as "npt=-30" counts as the beginning.
    if (first.empty() || first == "now") {
        start = 0;
        return true;
    }
    // Seconds ("12.5") or hh:mm:ss[.frac].
    double total = 0;
    size_t p = 0;
    int parts = 0;
    while (p <= first.size()) {
        auto colon = first.find(':', p);
        std::string piece = first.substr(p, colon == std::string::npos ? std::string::npos : colon - p);
        p = colon == std::string::npos ? first.size() + 1 : colon + 1;
        // Refuses empty parts as in "1::2" and more than three parts.
        if (piece.empty() || ++parts > 3) {
            return false;
        }
        char *end = nullptr;
        double d = std::strtod(piece.c_str(), &end);
        // strtod stops at the first character it cannot use, so anything left over, as in "12x",
        // makes the value invalid.
        if (!end || *end != '\0' || d < 0) {
            return false;
        }
        // Each further part shifts the earlier ones up by 60: "1:02:03.5" goes 1, then 62, then
        // 3723.5. A single part is plain seconds.
        total = total * 60 + d;
    }
    start = total;
    return true;
}

std::string rtspSessionId(const std::string &value) {
    // Without a semicolon find gives npos and substr takes the whole value.
    return trimmed(value.substr(0, value.find(';')));
}

// ------------------------------------------------------------------------------------------------
// Base64

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kB64, with -1 for other characters. '=' is among those, so base64Decode handles
// padding before calling this.
int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

std::string base64Encode(const std::string &bytes) {
    std::string out;
    // Rounds up to whole groups of three: 1 to 3 bytes need 4 characters, 4 bytes need 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Read as unsigned, since a negative char would be sign-extended and spoil the neighbouring
    // bits.
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest) {
        // One or two bytes remain and the missing ones count as zero. For "M" (77) the six-bit
        // values are 19 and 16, giving "TQ=="; two bytes give three characters and one '='.
        uint32_t v = uint32_t(p[i]) << 16;
        if (rest == 2) {
            v |= uint32_t(p[i + 1]) << 8;
        }
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Empty text is valid and gives empty output. On failure out may already hold bytes of earlier
// groups, so use it only when the result is true.
bool base64Decode(const std::string &text, std::string &out) {
    out.clear();
    if (text.size() % 4) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only at the very end, at most two.
                if (i + 4 != text.size() || k < 2) {
                    return false;
                }
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once padding has begun only more padding may follow, so "TQ=A" is refused.
            if (pad) {
                return false;
            }
            v[k] = b64Value(c);
            if (v[k] < 0) {
                return false;
            }
        }
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out += static_cast<char>((n >> 16) & 0xFF);
        // Each '=' stands for one byte less: "TQ==" yields one byte, a group with one '=' yields
        // two, and a full group three.
        if (pad < 2) {
            out += static_cast<char>((n >> 8) & 0xFF);
        }
        if (pad < 1) {
            out += static_cast<char>(n & 0xFF);
        }
    }
    return true;
}

} // namespace mediakit
