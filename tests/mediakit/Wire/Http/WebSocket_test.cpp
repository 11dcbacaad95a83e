// WebSocket wire code: handshake checks, server frames, and the client-frame parser fed every
// case whole and in every split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mediakit/Wire/Http/Parser.h"
#include "mediakit/Wire/Http/WebSocket.h"

using namespace mediakit;
using namespace mediakit::WebSocket;

namespace {

// A client frame: masked with `mask` unless it is empty.
std::string clientFrame(uint8_t first, const std::string &payload, const std::string &mask = "\x11\x22\x33\x44",
                        int force_len_bytes = 0) {
    // The first byte holds the final-fragment bit 0x80, the reserved bits 0x70 and the opcode in
    // the low four bits. So 0x01 opens a fragmented text message, 0x80 ends it, and 0xC2 is a
    // binary frame with a reserved bit set.
    std::string out(1, char(first));
    const char m = mask.empty() ? 0 : char(0x80);
    const uint64_t n = payload.size();
    // With force_len_bytes at 0 the shortest form is used: 125 fits the second byte, 126 takes
    // marker 126 and two bytes, 65536 takes marker 127 and eight. Forcing 1 needs a payload below
    // 126, or the length collides with the markers or the mask bit. Forcing 2 on three bytes gives
    // the overlong length 00 03.
    if ((n < 126 && !force_len_bytes) || force_len_bytes == 1) {
        out += char(m | char(n));
    } else if ((n <= 0xFFFF && !force_len_bytes) || force_len_bytes == 2) {
        out += char(m | 126);
        out += char(n >> 8);
        out += char(n);
    } else {
        out += char(m | 127);
        for (int i = 7; i >= 0; --i) out += char(n >> (8 * i));
    }
    out += mask;
    // A mask has to be empty or four bytes long, because i & 3 wraps: byte 4 is XORed with mask[0]
    // again. With the default mask, 'p' (0x70) goes out as 0x70 ^ 0x11 = 0x61.
    for (size_t i = 0; i < n; ++i) out += mask.empty() ? payload[i] : char(payload[i] ^ mask[i & 3]);
    return out;
}

// Puts the code first in network byte order, so 1001 (0x03E9) becomes 03 E9 before the reason.
// Starting from a std::string makes each + append; two chars would be added as integers.
std::string closePayload(uint16_t code, const std::string &reason = "") {
    return std::string(1, char(code >> 8)) + char(code & 0xFF) + reason;
}

// Events as text, e.g. "msg2:hello ping:x close1000:bye", ending with "err1002" when it failed.
std::string run(const std::vector<std::string> &pieces, size_t max_message = 64 * 1024) {
    FrameParser p(max_message);
    std::string out;
    for (auto &piece : pieces) {
        p.feed(piece.data(), piece.size());
        // One piece can complete several frames, so events are drained until NeedMore before the
        // next piece is fed.
        for (;;) {
            auto ev = p.next();
            if (ev == FrameParser::Event::NeedMore) break;
            if (!out.empty()) out += ' ';
            // Inside the switch, continue goes on to the next event, while break leaves only the
            // switch and reaches the check that a close or an error is final.
            switch (ev) {
            case FrameParser::Event::Message:
                out += "msg" + std::to_string(p.opcode()) + ":" + p.payload();
                continue;
            case FrameParser::Event::Ping:
                out += "ping:" + p.payload();
                continue;
            case FrameParser::Event::Pong:
                out += "pong:" + p.payload();
                continue;
            case FrameParser::Event::Close:
                out += "close" + std::to_string(p.closeCode()) + ":" + p.payload();
                break;
            default:
                out += "err" + std::to_string(p.closeCode());
                break;
            }
            // Nothing more is parsed after a close or an error.
            EXPECT_EQ(p.next(), FrameParser::Event::Error);
            return out;
        }
    }
    return out;
}

} // namespace

TEST(WebSocket, AcceptKeyAndServerFrames) {
    // RFC 6455 1.3.
    EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    struct Case {
        // A header needs only the length, so 5 << 32 can be tested without a payload; it shows
        // that the upper four length bytes are written too. 125/126 and 65535/65536 stand on both
        // sides of the changes in length form.
        uint64_t size;
        std::string head;
    } cases[] = {
        {0, std::string("\x82\x00", 2)},
        {125, "\x82\x7d"},
        {126, std::string("\x82\x7e\x00\x7e", 4)},
        {65535, "\x82\x7e\xff\xff"},
        {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
        {uint64_t(5) << 32, std::string("\x82\x7f\x00\x00\x00\x05\x00\x00\x00\x00", 10)},
    };
    for (auto &c : cases) {
        char head[kMaxServerHeader];
        size_t n = writeFrameHeader(head, kBinary, c.size);
        EXPECT_EQ(std::string(head, n), c.head) << c.size;
    }
    // The literal is split because a hex escape takes in every hex digit that follows, and 'a' and
    // 'b' are hex digits.
    EXPECT_EQ(makeFrame(kPong, "ab", 2), "\x8a\x02"
                                         "ab");
    EXPECT_EQ(makeCloseFrame(1000, "bye"), std::string("\x88\x05\x03\xe8", 4) + "bye");
    // A control frame holds at most 125 payload bytes and the code takes two, so 123 of the 200
    // reason bytes remain, behind a two-byte header.
    EXPECT_EQ(makeCloseFrame(1009, std::string(200, 'x')).size(), 2u + 125u) << "the reason is cut to fit";
}

TEST(WebSocket, ParserCasesWholeAndInEverySplit) {
    // 70000 is past 65535, which forces the eight-byte length, and past the usual limit of 65536,
    // so its case raises the limit to 100000.
    const std::string big(70000, 'b');
    struct Case {
        const char *name;
        std::string input;
        // Has to come out the same however the input is cut. A fragmented message appears once,
        // under its first frame's opcode, after a ping that arrived between its parts.
        std::string want;
        // Fragments count together against this limit: 600 + 600 = 1200 fails 1000 though each
        // part fits.
        size_t max_message;
    } cases[] = {
        // RFC 6455 5.7: a masked "Hello".
        {"rfc masked text", std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11), "msg1:Hello", 65536},
        {"binary, empty", clientFrame(0x82, ""), "msg2:", 65536},
        {"16-bit length", clientFrame(0x82, std::string(300, 'a')), "msg2:" + std::string(300, 'a'), 65536},
        {"64-bit length", clientFrame(0x82, big), "msg2:" + big, 100000},
        {"fragments with a ping between", clientFrame(0x01, "Hel") + clientFrame(0x89, "p") + clientFrame(0x80, "lo"),
         "ping:p msg1:Hello", 65536},
        {"pong, then close with code and reason", clientFrame(0x8A, "x") + clientFrame(0x88, closePayload(1001, "bye")),
         "pong:x close1001:bye", 65536},
        {"close without a code", clientFrame(0x88, ""), "close1005:", 65536},
        {"nothing after close counts", clientFrame(0x88, closePayload(1000)) + clientFrame(0x82, "late"),
         "close1000:", 65536},
        // Errors, with the code the server closes with.
        {"unmasked", clientFrame(0x82, "hi", ""), "err1002", 65536},
        {"reserved bit", clientFrame(0xC2, "hi"), "err1002", 65536},
        {"unknown opcode", clientFrame(0x83, "hi"), "err1002", 65536},
        {"fragmented ping", clientFrame(0x09, "p"), "err1002", 65536},
        {"ping over 125 bytes", clientFrame(0x89, std::string(126, 'p')), "err1002", 65536},
        {"continuation first", clientFrame(0x80, "x"), "err1002", 65536},
        {"message inside a message", clientFrame(0x02, "a") + clientFrame(0x82, "b"), "err1002", 65536},
        {"over the size limit", clientFrame(0x82, std::string(2000, 'a')), "err1009", 1000},
        {"fragments over the limit",
         clientFrame(0x02, std::string(600, 'a')) + clientFrame(0x80, std::string(600, 'a')), "err1009", 1000},
        {"length not shortest", clientFrame(0x82, "abc", "\x01\x02\x03\x04", 2), "err1002", 65536},
        {"text not UTF-8", clientFrame(0x81, "\xc3\x28"), "err1007", 65536},
        {"close with one byte", clientFrame(0x88, "\x03"), "err1002", 65536},
        {"close with a reserved code", clientFrame(0x88, closePayload(1005)), "err1002", 65536},
        {"close with code 999", clientFrame(0x88, closePayload(999)), "err1002", 65536},
        {"close reason not UTF-8", clientFrame(0x88, closePayload(1000, "\xff")), "err1007", 65536},
        {"valid messages before an error", clientFrame(0x82, "ok") + clientFrame(0x82, "no", ""), "msg2:ok err1002",
         65536},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run({c.input}, c.max_message), c.want);
        // Each split parses the whole input again, so trying them all grows with the square of the
        // size. In the 70014-byte frame, cut 9 falls inside the eight-byte length and cut 14 just
        // after the mask.
        if (c.input.size() > 2000) {
            // Large inputs: a few splits are enough.
            for (size_t cut : {size_t(1), size_t(2), size_t(9), size_t(14), c.input.size() - 1}) {
                EXPECT_EQ(run({c.input.substr(0, cut), c.input.substr(cut)}, c.max_message), c.want) << cut;
            }
            continue;
        }
        for (size_t cut = 1; cut < c.input.size(); ++cut) {
            EXPECT_EQ(run({c.input.substr(0, cut), c.input.substr(cut)}, c.max_message), c.want) << "cut at " << cut;
        }
        std::vector<std::string> bytes;
        for (char ch : c.input) bytes.emplace_back(1, ch);
        EXPECT_EQ(run(bytes, c.max_message), c.want) << "byte by byte";
    }
}

TEST(WebSocket, DeclaredSizeOverTheLimitFailsBeforeThePayloadArrives) {
    FrameParser p(1000);
    // 5000 needs the two-byte length, so the header is 2 + 2 + 4 = 8 bytes and the cut keeps
    // exactly that, with no payload byte.
    std::string head = clientFrame(0x82, std::string(5000, 'a')).substr(0, 8);
    p.feed(head.data(), head.size());
    EXPECT_EQ(p.next(), FrameParser::Event::Error);
    EXPECT_EQ(p.closeCode(), kMessageTooBig);
    EXPECT_EQ(p.buffered(), 0u);
}

TEST(WebSocket, Utf8) {
    struct Case {
        // Among the rejected samples, C0 AF would decode to '/' (0x2F), which has a one-byte form,
        // ED A0 80 to U+D800 and F4 90 80 80 to U+110000. F8 cannot start a sequence, as UTF-8
        // ends at four bytes.
        std::string text;
        bool ok;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9t\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},         // overlong
        {"\xe0\x80\xaf", false},     // overlong
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
        {"\xe2\x82", false},         // cut
        {"\x80", false},             // lone continuation
        {"\xf8\x88\x80\x80\x80", false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(validUtf8(c.text.data(), c.text.size()), c.ok) << testing::PrintToString(c.text);
    }
}

TEST(WebSocket, UpgradeRequests) {
    // The head stops before the blank line, which the loop adds. Its Connection value is a list,
    // so Upgrade has to be found as one item of it.
    const std::string good = "GET /live/cam.live.flv HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                             "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        const char *name;
        std::string head;
        // None is for requests that do not ask for WebSocket. Once Upgrade names it, in either
        // letter case, a missing or wrong part gives BadRequest, and version 8 gives BadVersion.
        Upgrade want;
    } cases[] = {
        {"valid", good, Upgrade::Ok},
        {"plain GET", "GET /live/cam.live.flv HTTP/1.1\r\nHost: h\r\n", Upgrade::None},
        {"upgrade to something else", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n",
         Upgrade::None},
        {"no key",
         "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\n",
         Upgrade::BadRequest},
        {"key of the wrong size",
         "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: abcd\r\nSec-WebSocket-Version: 13\r\n",
         Upgrade::BadRequest},
        {"no Connection upgrade",
         "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
         Upgrade::BadRequest},
        {"POST",
         "POST / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n",
         Upgrade::BadRequest},
        {"HTTP/1.0",
         "GET / HTTP/1.0\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
         Upgrade::BadRequest},
        {"version 8",
         "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n",
         Upgrade::BadVersion},
    };
    for (auto &c : cases) {
        Parser p;
        // The head must parse first, so that the verdict below comes from checkUpgrade and not
        // from broken HTTP.
        ASSERT_EQ(p.parseRequest(c.head + "\r\n"), HttpError::None) << c.name;
        EXPECT_EQ(checkUpgrade(p), c.want) << c.name;
    }
}
