// Live play over WebSocket on the HTTP listener: a stream published with ffmpeg over RTMP is read
// as WebSocket-FLV, -fMP4 and -TS by a raw client, message by message, and what it got is read
// back with ffprobe; pings, closes, bad frames and bad upgrade requests; plays are checked and
// reported like HTTP plays.
#include "tests/mediakit/Session/Http/http_forms_fixture.h"

#include <random>

#include "mediakit/Wire/Http/WebSocket.h"

using namespace formstest;
using namespace mediakit;

namespace {

struct WsMessage {
    int opcode = -1; // -1: none before the deadline or the end of the connection
    std::string payload;
};

// A WebSocket client on a plain socket: the upgrade request, then frames.
class WsClient {
public:
    WsClient(uint16_t port, const std::string &path, const std::string &headers = "")
        : _key("dGhlIHNhbXBsZSBub25jZQ==") {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            ::close(_fd);
            _fd = -1;
            return;
        }
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (headers.empty()) {
            req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + _key +
                   "\r\nSec-WebSocket-Version: 13\r\n";
        } else {
            req += headers;
        }
        nettest::sendAll(_fd, req + "\r\n");
    }
    ~WsClient() {
        if (_fd >= 0) ::close(_fd);
    }

    // Reads the answer head; the status, or 0 when none came.
    int readHead(int ms = 20000) {
        while (_head_end == std::string::npos) {
            _head_end = _in.find("\r\n\r\n");
            if (_head_end != std::string::npos) break;
            if (!readMore(ms)) return 0;
        }
        Parser p;
        p.parseResponse(std::string_view(_in.data(), _head_end + 4));
        headers = p.getHeader();
        _in.erase(0, _head_end + 4);
        return p.status();
    }

    // The next server frame (unfragmented; the server never fragments).
    WsMessage next(int ms = 20000) {
        WsMessage m;
        for (;;) {
            if (_in.size() >= 2) {
                const auto *p = reinterpret_cast<const uint8_t *>(_in.data());
                EXPECT_EQ(p[1] & 0x80, 0) << "server frames are not masked";
                EXPECT_TRUE(p[0] & 0x80) << "server frames are whole";
                uint64_t len = p[1] & 0x7F;
                size_t head = 2;
                if (len == 126 && _in.size() >= 4) {
                    len = (uint64_t(p[2]) << 8) | p[3];
                    head = 4;
                } else if (len == 127 && _in.size() >= 10) {
                    len = 0;
                    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
                    head = 10;
                } else if (len >= 126) {
                    head = SIZE_MAX;
                }
                if (head != SIZE_MAX && _in.size() >= head + len) {
                    m.opcode = p[0] & 0x0F;
                    m.payload = _in.substr(head, len);
                    _in.erase(0, head + len);
                    return m;
                }
            }
            if (!readMore(ms)) return m;
        }
    }

    // Messages until `until` holds for the collected payloads of binary messages.
    std::string readBinary(size_t bytes, int ms = 20000, std::vector<std::string> *messages = nullptr) {
        std::string all;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (all.size() < bytes && std::chrono::steady_clock::now() < deadline) {
            auto m = next(ms);
            if (m.opcode < 0) break;
            if (m.opcode == WebSocket::kBinary) {
                all += m.payload;
                if (messages) messages->push_back(m.payload);
            } else {
                other.push_back(m);
            }
        }
        return all;
    }

    // A masked client frame; `raw` sends the bytes as they are.
    void send(uint8_t first, const std::string &payload, bool mask = true) {
        std::string out(1, char(first));
        const char m = mask ? char(0x80) : 0;
        if (payload.size() < 126) {
            out += char(m | char(payload.size()));
        } else {
            out += char(m | 126);
            out += char(payload.size() >> 8);
            out += char(payload.size());
        }
        std::string key = "\x5a\xa5\x3c\xc3";
        if (mask) out += key;
        for (size_t i = 0; i < payload.size(); ++i) out += mask ? char(payload[i] ^ key[i & 3]) : payload[i];
        raw(out);
    }
    void raw(const std::string &bytes) { nettest::sendAll(_fd, bytes); }

    // The next close frame (skipping media); its code, or -1 when the connection ended without one.
    int waitClose(int ms = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = next(ms);
            if (m.opcode < 0) return -1;
            if (m.opcode == WebSocket::kClose) {
                return m.payload.size() >= 2 ? (uint8_t(m.payload[0]) << 8) | uint8_t(m.payload[1]) : 1005;
            }
            if (m.opcode != WebSocket::kBinary) other.push_back(m);
        }
        return -1;
    }

    // True once the server has closed the connection.
    bool waitEof(int ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!readMore(200) && _eof) return true;
            _in.clear();
        }
        return false;
    }

    const std::string &key() const { return _key; }

    StrCaseMap headers;
    std::vector<WsMessage> other; // frames other than binary seen while reading media

private:
    bool readMore(int ms) {
        if (_fd < 0 || _eof) return false;
        pollfd pfd{_fd, POLLIN, 0};
        if (::poll(&pfd, 1, ms) <= 0) return false;
        char buf[65536];
        auto n = ::recv(_fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            _eof = true;
            return false;
        }
        _in.append(buf, static_cast<size_t>(n));
        return true;
    }

    int _fd = -1;
    bool _eof = false;
    std::string _key;
    std::string _in;
    size_t _head_end = std::string::npos;
};

uint32_t be24(const std::string &s, size_t at) {
    auto *p = reinterpret_cast<const uint8_t *>(s.data() + at);
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

std::string probeFile(const std::string &path) {
    return rtmptest::probe(path);
}

class WebSocketLiveTest : public FormsTest {};

} // namespace

// Each form over WebSocket: the upgrade is accepted, every message is one FLV tag (after the FLV
// header), one fMP4 segment or whole TS packets, and the bytes read back as the clip's tracks.
TEST_F(WebSocketLiveTest, EveryFormPlaysMessageByMessage) {
    auto ffmpeg = publish("ws");
    for (const char *schema : {"rtmp", "fmp4", "ts"}) {
        ASSERT_TRUE(waitRegistered(schema, "ws")) << schema;
    }
    httptest::TempTree dir;
    for (const char *ext : {"flv", "mp4", "ts"}) {
        SCOPED_TRACE(ext);
        WsClient ws(_port, std::string("/live/ws.live.") + ext);
        ASSERT_EQ(ws.readHead(), 101);
        EXPECT_EQ(ws.headers.getValue("Upgrade"), "websocket");
        EXPECT_EQ(ws.headers.getValue("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        std::vector<std::string> msgs;
        std::string all = ws.readBinary(120 * 1024, 20000, &msgs);
        ASSERT_GT(msgs.size(), 10u);
        if (std::string(ext) == "flv") {
            EXPECT_EQ(msgs[0].substr(0, 3), "FLV");
            EXPECT_EQ(msgs[0].size(), 13u) << "the FLV header and PreviousTagSize0";
            for (size_t i = 1; i < msgs.size(); ++i) {
                ASSERT_GE(msgs[i].size(), 15u);
                EXPECT_EQ(msgs[i].size(), 11u + be24(msgs[i], 1) + 4u) << "message " << i << " is one whole tag";
            }
        } else if (std::string(ext) == "mp4") {
            EXPECT_EQ(msgs[0].substr(4, 4), "ftyp");
            for (size_t i = 1; i < msgs.size(); ++i) {
                ASSERT_GE(msgs[i].size(), 8u);
                EXPECT_EQ(msgs[i].substr(4, 4), "moof") << "message " << i;
            }
        } else {
            for (size_t i = 0; i < msgs.size(); ++i) {
                EXPECT_EQ(msgs[i].size() % 188, 0u) << "message " << i;
                EXPECT_EQ(uint8_t(msgs[i][0]), 0x47) << "message " << i;
            }
        }
        dir.write(std::string("ws.") + ext, all);
        const std::string file = dir.file(std::string("ws.") + ext);
        auto probed = probeFile(file);
        EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
        EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed;
    }
}

// Pings are answered with their payload, a close with a close; the play was checked and its flow
// reported under the form's schema, like an HTTP play.
TEST_F(WebSocketLiveTest, PingCloseAndThePlayIsReported) {
    auto ffmpeg = publish("wsping");
    ASSERT_TRUE(waitRegistered("rtmp", "wsping"));
    {
        WsClient ws(_port, "/live/wsping.live.flv");
        ASSERT_EQ(ws.readHead(), 101);
        ws.readBinary(20 * 1024);
        ws.send(0x89, "are you there");
        bool pong = false;
        for (int i = 0; i < 2000 && !pong; ++i) {
            auto m = ws.next();
            ASSERT_GE(m.opcode, 0) << "the connection ended";
            pong = m.opcode == WebSocket::kPong && m.payload == "are you there";
        }
        for (auto &m : ws.other) pong = pong || (m.opcode == WebSocket::kPong && m.payload == "are you there");
        EXPECT_TRUE(pong);
        ws.send(0x88, std::string("\x03\xe8", 2) + "bye");
        EXPECT_EQ(ws.waitClose(), 1000);
        EXPECT_TRUE(ws.waitEof());
    }
    EXPECT_EQ(_events.countPlayed("rtmp/wsping"), 1u);
    EXPECT_TRUE(waitFor([&]() { return _events.flowsOf("rtmp", "wsping").size() == 1; }, 10000));
    auto flows = _events.flowsOf("rtmp", "wsping");
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_TRUE(flows[0].player);
    EXPECT_GT(flows[0].bytes, 20u * 1024);

    // A refused play is refused before the upgrade.
    refusePlays("not you");
    WsClient refused(_port, "/live/wsping.live.flv");
    EXPECT_EQ(refused.readHead(), 403);
}

// Bad frames end that connection with the close code of the fault, bad upgrade requests get an
// HTTP error; an HTTP-FLV player and a WebSocket player of the same stream are not disturbed.
TEST_F(WebSocketLiveTest, BadInputClosesOnlyThatConnection) {
    auto ffmpeg = publish("wsbad");
    ASSERT_TRUE(waitRegistered("rtmp", "wsbad"));
    LiveClient http(_port, "/live/wsbad.live.flv");
    WsClient good(_port, "/live/wsbad.live.flv");
    ASSERT_EQ(good.readHead(), 101);

    struct FrameCase {
        const char *name;
        std::function<void(WsClient &)> send;
        int code;
    } frames[] = {
        {"unmasked frame", [](WsClient &c) { c.send(0x82, "data", false); }, 1002},
        {"fragmented ping", [](WsClient &c) { c.send(0x09, "p"); }, 1002},
        {"oversize message",
         [](WsClient &c) {
             // Declares 1 MiB; nothing of it needs to follow.
             c.raw(std::string("\x82\xff\x00\x00\x00\x00\x00\x10\x00\x00\x01\x02\x03\x04", 14));
         },
         1009},
        {"reserved bits", [](WsClient &c) { c.send(0xF2, "x"); }, 1002},
        {"text that is not UTF-8", [](WsClient &c) { c.send(0x81, "\xff\xfe"); }, 1007},
    };
    for (auto &c : frames) {
        SCOPED_TRACE(c.name);
        WsClient ws(_port, "/live/wsbad.live.flv");
        ASSERT_EQ(ws.readHead(), 101);
        ws.readBinary(1);
        c.send(ws);
        EXPECT_EQ(ws.waitClose(), c.code);
        EXPECT_TRUE(ws.waitEof());
    }

    struct UpgradeCase {
        const char *name;
        std::string headers;
        int status;
    } upgrades[] = {
        {"no key", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n", 400},
        {"bad key",
         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x\r\nSec-WebSocket-Version: 13\r\n", 400},
        {"version 8",
         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 8\r\n",
         426},
    };
    for (auto &u : upgrades) {
        SCOPED_TRACE(u.name);
        WsClient ws(_port, "/live/wsbad.live.flv", u.headers);
        EXPECT_EQ(ws.readHead(), u.status);
        if (u.status == 426) {
            EXPECT_EQ(ws.headers.getValue("Sec-WebSocket-Version"), "13");
        }
    }
    // An upgrade for a stream that does not exist is answered 404 without switching.
    {
        httptest::ConfigOverride wait{{General::kMaxStreamWaitTimeMS, "300"}};
        WsClient ws(_port, "/live/nothere.live.flv");
        EXPECT_EQ(ws.readHead(), 404);
    }

    // The others still play.
    const size_t before = good.readBinary(1).size();
    EXPECT_GT(before, 0u);
    EXPECT_GT(good.readBinary(64 * 1024).size(), 32u * 1024);
    EXPECT_TRUE(good.other.empty() || good.other.back().opcode != WebSocket::kClose);
    http.pump(10000, [&]() { return http.body.size() > 64 * 1024; });
    EXPECT_EQ(http.status, 200);
    EXPECT_GT(http.body.size(), 64u * 1024);
    EXPECT_FALSE(http.eof());
}
