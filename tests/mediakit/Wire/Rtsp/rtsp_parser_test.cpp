// The RTSP splitter and the header helpers, without sockets: messages and interleaved frames fed in
// pieces of every size, a table of malformed inputs, Transport and Range values, Base64.
#include <gtest/gtest.h>

#include "mediakit/Wire/Rtsp/RtspParser.h"

using namespace mediakit;

namespace {

// Wire text is built from two sample requests and frame(), then split() runs a fresh splitter over
// it and collects finished items until the input ends or a call fails. The splitter tests compare
// those items with what was put on the wire, while the refusal tests expect no item at all and an
// error text. The transport, range, session and Base64 tests call their helper directly, mostly
// walking tables of values and expected results.
const std::string kDescribe = "DESCRIBE rtsp://127.0.0.1:554/live/cam RTSP/1.0\r\n"
                              "CSeq: 2\r\n"
                              "User-Agent: Lavf60\r\n"
                              "Accept: application/sdp\r\n"
                              "\r\n";

// The lower-case length field checks that names match in any case. The 5-byte body looks like a
// header line, so only the length tells the two apart.
const std::string kSetParam = "SET_PARAMETER rtsp://h/live/cam RTSP/1.0\r\n"
                              "CSeq: 7\r\n"
                              "content-length: 5\r\n"
                              "\r\n"
                              "a: b\n";

// A literal with the NUL bytes inside it.
template <size_t N> std::string bytes(const char (&text)[N]) {
    // N counts the literal's closing NUL, hence N - 1. Building from a plain pointer would stop at
    // the first embedded NUL.
    return std::string(text, N - 1);
}

// Interleaved framing: '$', one channel byte, a 16-bit big-endian length, then the payload. 300
// bytes give the length bytes 0x01 0x2C; a payload above 65535 bytes would not fit the field.
std::string frame(uint8_t channel, const std::string &payload) {
    std::string out = "$";
    out.push_back(static_cast<char>(channel));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
    return out + payload;
}

// Every item of `wire`, fed `step` bytes at a time.
std::vector<RtspItem> split(const std::string &wire, size_t step, const char **error = nullptr) {
    // One splitter lives through all the pieces, because an item cut by a piece boundary is
    // finished by a later call.
    RtspSplitter splitter;
    std::vector<RtspItem> items;
    for (size_t i = 0; i < wire.size(); i += step) {
        const char *p = wire.data() + i;
        size_t n = std::min(step, wire.size() - i);
        // A piece can hold several items, so the rest of it is fed again after each finished one.
        while (n) {
            RtspItem item;
            auto r = splitter.input(p, n, item);
            if (r.failed()) {
                // Items completed before the failure are still returned, so a caller that expects
                // refusal has to check both the list and the error.
                if (error) *error = r.error;
                return items;
            }
            // The subtraction below is unsigned, so using more than was offered would wrap n
            // around.
            EXPECT_LE(r.used, n);
            p += r.used;
            n -= r.used;
            if (r.done()) {
                items.push_back(std::move(item));
            } else {
                // The break abandons this piece and the next one starts at i + step, so bytes left
                // unused here would be lost.
                EXPECT_EQ(n, 0u) << "need-more must consume everything";
                break;
            }
        }
    }
    return items;
}

} // namespace

TEST(RtspSplitter, MessagesAndFramesInPiecesOfEverySize) {
    std::string rtcp(300, '\x81');
    // Five items are expected: the stray CRLF between the frame and the request yields none, while
    // the frame of length zero counts as one.
    const std::string wire = kDescribe + frame(1, rtcp) + "\r\n" + kSetParam + frame(0, "") + kDescribe;
    // A step of 1 cuts at every offset and a step of wire.size() delivers everything in a single
    // call.
    for (size_t step = 1; step <= wire.size(); ++step) {
        SCOPED_TRACE(step);
        auto items = split(wire, step);
        ASSERT_EQ(items.size(), 5u);
        EXPECT_EQ(items[0].kind, RtspItem::kMessage);
        EXPECT_EQ(items[0].message.method, "DESCRIBE");
        EXPECT_EQ(items[0].message.url, "rtsp://127.0.0.1:554/live/cam");
        EXPECT_EQ(items[0].message.version, "RTSP/1.0");
        EXPECT_EQ(items[0].message.cseq(), 2);
        EXPECT_EQ(items[0].message.header("accept"), "application/sdp");
        EXPECT_EQ(items[1].kind, RtspItem::kInterleaved);
        EXPECT_EQ(items[1].channel, 1);
        EXPECT_EQ(items[1].payload, rtcp);
        EXPECT_EQ(items[2].message.method, "SET_PARAMETER");
        EXPECT_EQ(items[2].message.body, "a: b\n");
        EXPECT_EQ(items[3].kind, RtspItem::kInterleaved);
        EXPECT_TRUE(items[3].payload.empty());
        EXPECT_EQ(items[4].message.cseq(), 2);
    }
}

TEST(RtspSplitter, ResponsesAndLineEndings) {
    // Lines end in a bare LF here, and pieces of 7 bytes cut through names, values and the fold.
    auto items =
        split("RTSP/1.0 401 Unauthorized\nCSeq: 3\nWWW-Authenticate: Digest realm=\"r\",\n nonce=\"n\"\n\n", 7);
    ASSERT_EQ(items.size(), 1u);
    const auto &m = items[0].message;
    EXPECT_TRUE(m.response);
    EXPECT_EQ(m.status, 401);
    EXPECT_EQ(m.reason, "Unauthorized");
    // A folded line continues the value before it.
    EXPECT_EQ(m.header("www-authenticate"), "Digest realm=\"r\", nonce=\"n\"");
}

TEST(RtspSplitter, MalformedInputIsRefused) {
    struct Case {
        const char *name;
        std::string wire;
    } cases[] = {
        {"random bytes", bytes("\x17\x03\x03\x00\x10 garbage\r\n\r\n")},
        {"http request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"no url", "OPTIONS RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {"extra token", "OPTIONS * x RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {"field without colon", "OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n"},
        {"bad field name", "OPTIONS * RTSP/1.0\r\nC Seq: 1\r\n\r\n"},
        {"negative length", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n"},
        {"huge length", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n"},
        {"bad status", "RTSP/1.0 2x0 OK\r\n\r\n"},
        {"NUL in header", bytes("OPTIONS * RTSP/1.0\r\nCSeq: 1\0\r\n\r\n")},
        {"huge header block", "OPTIONS * RTSP/1.0\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"},
        {"endless header block", "OPTIONS * RTSP/1.0\r\nX: " + std::string(40000, 'a')},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const char *error = nullptr;
        // Most cases fit in one piece of 1000 bytes. The endless block never sends its closing
        // empty line, so its error has to come while the splitter is still waiting for more.
        auto items = split(c.wire, 1000, &error);
        EXPECT_TRUE(items.empty());
        EXPECT_NE(error, nullptr);
    }
    // Too many header fields.
    std::string many = "OPTIONS * RTSP/1.0\r\n";
    // The 100 fields come to about 800 bytes, far below the oversized blocks above, so it is their
    // number that must be refused.
    for (int i = 0; i < 100; ++i) many += "X" + std::to_string(i) + ": 1\r\n";
    const char *error = nullptr;
    EXPECT_TRUE(split(many + "\r\n", 64, &error).empty());
    EXPECT_NE(error, nullptr);
}

TEST(RtspSplitter, CSeqAndSerialize) {
    RtspMessage m;
    // A missing CSeq and one that is not a number both read as -1.
    EXPECT_EQ(m.cseq(), -1);
    m.headers = {{"CSeq", "x1"}};
    EXPECT_EQ(m.cseq(), -1);
    m.headers = {{"cseq", " 42 "}};
    EXPECT_EQ(m.cseq(), 42);

    RtspMessage rsp;
    rsp.response = true;
    rsp.status = 200;
    rsp.reason = "OK";
    rsp.headers = {{"CSeq", "42"}};
    rsp.body = "v=0\r\n";
    auto wire = rtspSerialize(rsp);
    // The serializer adds Content-Length itself: the body is 5 bytes and the message carried no
    // such field.
    EXPECT_EQ(wire, "RTSP/1.0 200 OK\r\nCSeq: 42\r\nContent-Length: 5\r\n\r\nv=0\r\n");
    auto items = split(wire, 3);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].message.body, "v=0\r\n");
}

TEST(RtspTransport, AcceptedAndRefusedValues) {
    // a and b are the channel pair when tcp is set and the client port pair otherwise. For refused
    // values malformed separates broken numbers from well-formed offers that are not supported.
    struct Case {
        const char *value;
        bool ok;
        bool tcp;
        int a, b;
        bool malformed;
    } cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1", true, true, 0, 1, false},
        {"RTP/AVP/TCP;interleaved=2-3;mode=\"PLAY\"", true, true, 2, 3, false},
        {"RTP/AVP/TCP;unicast", true, true, -1, -1, false},
        {"RTP/AVP;unicast;client_port=5000-5001", true, false, 5000, 5001, false},
        {"RTP/AVP/UDP;unicast;client_port=6970", true, false, 6970, 6971, false},
        {"RTP/AVP;multicast;client_port=5000-5001,RTP/AVP/TCP;interleaved=4-5", true, true, 4, 5, false},
        {"RTP/AVP/TCP;unicast;interleaved=255-256", false, false, 0, 0, true},
        {"RTP/AVP/TCP;unicast;interleaved=300-301", false, false, 0, 0, true},
        {"RTP/AVP/TCP;unicast;interleaved=a-b", false, false, 0, 0, true},
        {"RTP/AVP;unicast;client_port=0-1", false, false, 0, 0, true},
        {"RTP/AVP;unicast;client_port=70000-70001", false, false, 0, 0, true},
        {"RTP/AVP;unicast", false, false, 0, 0, false},
        {"RTP/AVP;multicast", false, false, 0, 0, false},
        {"RTP/SAVP;unicast;client_port=5000-5001", false, false, 0, 0, false},
        {"", false, false, 0, 0, false},
    };
    // A single port gets the next one as its partner, 6970 giving 6970-6971; TCP without channels
    // leaves -1 in both. In a comma-separated list the refused multicast offer is passed over and
    // the TCP one taken.
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        RtspTransport t;
        const char *why = nullptr;
        bool malformed = false;
        ASSERT_EQ(parseRtspTransport(c.value, t, &why, &malformed), c.ok) << (why ? why : "");
        if (!c.ok) {
            EXPECT_NE(why, nullptr);
            EXPECT_EQ(malformed, c.malformed);
            continue;
        }
        EXPECT_EQ(t.tcp, c.tcp);
        if (c.tcp) {
            EXPECT_EQ(t.interleaved[0], c.a);
            EXPECT_EQ(t.interleaved[1], c.b);
        } else {
            EXPECT_EQ(t.client_port[0], c.a);
            EXPECT_EQ(t.client_port[1], c.b);
        }
    }
}

TEST(RtspHeaders, RangeSessionBase64) {
    struct RangeCase {
        const char *value;
        bool ok;
        double start;
    } ranges[] = {
        {"npt=0.000-", true, 0},
        {"npt=now-", true, 0},
        {"npt=12.5-20", true, 12.5},
        {"npt=1:02:03-", true, 3723},
        {"clock=19961108T142300Z-", false, 0},
        {"npt=x-", false, 0},
    };
    // Hours, minutes and seconds add up: 1:02:03 is 3600 + 120 + 3 = 3723. "now" counts as 0.
    for (auto &c : ranges) {
        SCOPED_TRACE(c.value);
        // Starting at -1 exposes a call that succeeds without writing the result, since 0 is a
        // valid answer.
        double start = -1;
        ASSERT_EQ(parseRtspNptStart(c.value, start), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(start, c.start);
        }
    }
    EXPECT_EQ(rtspSessionId("abc123;timeout=60"), "abc123");
    EXPECT_EQ(rtspSessionId(" abc "), "abc");

    // Lengths 0 to 6 cover each remainder modulo 3: one byte left over needs "==", two need "=",
    // none needs no padding.
    const char *samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char *encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(base64Encode(samples[i]), encoded[i]);
        std::string back;
        ASSERT_TRUE(base64Decode(encoded[i], back));
        EXPECT_EQ(back, samples[i]);
    }
    std::string out;
    // In turn: a length that is no multiple of four, a single character (6 bits, less than a
    // byte), a character outside the alphabet, data after padding, and padding in front.
    for (auto bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg="}) {
        EXPECT_FALSE(base64Decode(bad, out)) << bad;
    }
}
