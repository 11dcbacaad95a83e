// The RTSP server against bad requests, players that stop reading, UDP players that vanish, and
// the player bookkeeping (play and flow-report events, reader counts, the player list).
#include "tests/mediakit/Session/Rtsp/rtsp_fixture.h"

#include <future>
#include <mutex>

#include "toolkit/Util/logger.h"

using namespace mediakit;
using namespace rtsptest;

class RtspRobustTest : public ::testing::Test {
protected:
    RtspServers servers;
};

// Each bad request gets its error status, or the connection ends; the server keeps serving.
TEST_F(RtspRobustTest, MalformedRequestsAreRefused) {
    ConfigGuard cfg({{General::kMaxStreamWaitTimeMS, "500"}});
    LoopPublisher publisher(servers.rtmp.port, "steady", 1.0);
    ASSERT_TRUE(publisher.ok);
    ASSERT_TRUE(waitFor([&] { return findRtsp("steady") != nullptr; }));
    const std::string url = servers.url("steady");

    struct Case {
        const char *name;
        std::string wire;
        int status;  // expected answer (0: none)
        bool closed; // the server ends the connection
    } cases[] = {
        {"no CSeq", "OPTIONS " + url + " RTSP/1.0\r\n\r\n", 400, false},
        {"bad CSeq", "OPTIONS " + url + " RTSP/1.0\r\nCSeq: one\r\n\r\n", 400, false},
        {"huge headers", "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\nX: " + std::string(40000, 'x') + "\r\n\r\n", 400,
         true},
        {"random bytes",
         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 random\r\n\r\n", 22 /* with its NULs */), 400, true},
        {"http request", "GET /live/steady HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
        {"unknown method", "FROB " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501, false},
        {"record", "RECORD " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 405, false},
        {"other version", "OPTIONS " + url + " RTSP/2.0\r\nCSeq: 1\r\n\r\n", 505, false},
        {"setup before describe",
         "SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n", 455,
         false},
        {"play before setup", "PLAY " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 455, false},
        {"describe of a bad url", "DESCRIBE rtsp://127.0.0.1/onlyapp RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400, false},
        {"describe of a missing stream", "DESCRIBE " + servers.url("nothere") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404,
         false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RtspClient client;
        ASSERT_TRUE(client.open(servers.port));
        ASSERT_TRUE(client.sendRaw(c.wire));
        RtspMessage rsp;
        if (c.closed) {
            // The answer may be lost to the reset that closing over unread input sends.
            if (client.readMessage(rsp, 10000)) {
                EXPECT_EQ(rsp.status, c.status);
            }
            EXPECT_TRUE(client.waitClosed(5000)) << "the connection was kept";
        } else {
            ASSERT_TRUE(client.readMessage(rsp, 10000)) << "no answer";
            EXPECT_EQ(rsp.status, c.status);
            // Still usable.
            ASSERT_TRUE(client.request("OPTIONS", url));
            ASSERT_TRUE(client.readMessage(rsp));
            EXPECT_EQ(rsp.status, 200);
            EXPECT_NE(rsp.header("Public").find("DESCRIBE"), std::string::npos);
        }
    }

    // Transports and sessions, after a good DESCRIBE.
    struct SetupCase {
        const char *name;
        std::string track;
        std::string transport;
        int status;
    } setups[] = {
        {"channels out of range", "trackID=0", "RTP/AVP/TCP;unicast;interleaved=300-301", 400},
        {"bad channels", "trackID=0", "RTP/AVP/TCP;unicast;interleaved=x", 400},
        {"bad client port", "trackID=0", "RTP/AVP;unicast;client_port=0-1", 400},
        {"multicast", "trackID=0", "RTP/AVP;multicast", 461},
        {"unknown profile", "trackID=0", "RTP/SAVP;unicast;client_port=5000-5001", 461},
        {"no transport", "trackID=0", "", 461},
        {"unknown track", "trackID=9", "RTP/AVP/TCP;unicast;interleaved=0-1", 404},
    };
    for (auto &s : setups) {
        SCOPED_TRACE(s.name);
        RtspClient client;
        ASSERT_TRUE(client.open(servers.port));
        RtspMessage rsp;
        ASSERT_TRUE(client.request("DESCRIBE", url));
        ASSERT_TRUE(client.readMessage(rsp));
        ASSERT_EQ(rsp.status, 200);
        std::vector<std::pair<std::string, std::string>> headers;
        if (!s.transport.empty()) headers.emplace_back("Transport", s.transport);
        ASSERT_TRUE(client.request("SETUP", url + "/" + s.track, headers));
        ASSERT_TRUE(client.readMessage(rsp));
        EXPECT_EQ(rsp.status, s.status);
    }
    {
        // A request naming another session.
        RtspClient client;
        ASSERT_TRUE(client.open(servers.port));
        ASSERT_TRUE(playTcp(client, url));
        client.session = "nosuchsession";
        RtspMessage rsp;
        ASSERT_TRUE(client.request("PAUSE", url));
        ASSERT_TRUE(client.readMessage(rsp));
        EXPECT_EQ(rsp.status, 454);
    }
    // The stream still plays.
    EXPECT_TRUE(has(probeRtsp(url, "tcp"), "codec_name=h264"));
}

namespace {

// The texts the logger writes, from the moment it is added.
class LogLines : public toolkit::LogChannel {
public:
    LogLines() : toolkit::LogChannel("rtsp-robust-lines", toolkit::LTrace) {}
    void write(const toolkit::Logger &, const toolkit::LogContextPtr &ctx) override {
        std::lock_guard<std::mutex> lck(_mtx);
        _texts.push_back(ctx->str());
    }
    size_t count(const std::string &part) {
        std::lock_guard<std::mutex> lck(_mtx);
        size_t n = 0;
        for (auto &t : _texts) n += t.find(part) != std::string::npos;
        return n;
    }

private:
    std::mutex _mtx;
    std::vector<std::string> _texts;
};

std::string badDescribes(int count, int &cseq) {
    std::string wire;
    for (int i = 0; i < count; ++i) {
        wire += "DESCRIBE http://127.0.0.1/live/flood RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n\r\n";
    }
    return wire;
}

} // namespace

// A client that only sends requests the server refuses costs a burst of log lines, not one line a
// request, and is closed once the run is long; refusals between good requests are answered for as
// long as they come.
TEST_F(RtspRobustTest, RefusedRequestFloodCostsFewLinesAndEnds) {
    auto lines = std::make_shared<LogLines>();
    toolkit::Logger::Instance().add(lines);
    const auto started = std::chrono::steady_clock::now();
    const int limit = static_cast<int>(RtspSession::kMaxFailedRequests);
    {
        RtspClient client;
        ASSERT_TRUE(client.open(servers.port));
        int cseq = 0;
        RtspMessage rsp;
        // In groups below the requests the server lets wait.
        for (int sent = 0; sent < limit; sent += 16) {
            ASSERT_TRUE(client.sendRaw(badDescribes(16, cseq)));
            for (int i = sent + 1; i <= sent + 16; ++i) {
                ASSERT_TRUE(client.readMessage(rsp)) << "answer " << i;
                ASSERT_EQ(rsp.status, 400);
                ASSERT_EQ(rsp.header("CSeq"), std::to_string(i));
            }
        }
        static_assert(RtspSession::kMaxFailedRequests % 16 == 0, "groups end at the limit");
        // Still open at the limit; the next refusal is answered and ends it.
        ASSERT_TRUE(client.sendRaw(badDescribes(1, cseq)));
        ASSERT_TRUE(client.readMessage(rsp));
        EXPECT_EQ(rsp.status, 400);
        EXPECT_TRUE(client.waitClosed(10000)) << "the connection was kept";
    }
    const std::string closed = "ended: only refused rtsp requests (" + std::to_string(limit + 1) + " in a row)";
    EXPECT_TRUE(waitFor([&] { return lines->count(closed) == 1; }, 30000));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // Five lines per ten-second window of the session.
    const size_t most = 5 * (1 + static_cast<size_t>(seconds.count()) / 10);
    const size_t logged = lines->count("rtsp DESCRIBE of a bad URL");
    EXPECT_GE(logged, 1u);
    EXPECT_LE(logged, most) << "one line a refused request";

    {
        // Refused and good requests in turn: never a run.
        RtspClient client;
        ASSERT_TRUE(client.open(servers.port));
        int cseq = 0;
        RtspMessage rsp;
        for (int i = 0; i < limit + 50; ++i) {
            ASSERT_TRUE(client.sendRaw(badDescribes(1, cseq)));
            ASSERT_TRUE(client.readMessage(rsp)) << "refusal " << i;
            ASSERT_EQ(rsp.status, 400);
            ASSERT_TRUE(client.request("OPTIONS", "rtsp://127.0.0.1/live/flood"));
            ASSERT_TRUE(client.readMessage(rsp)) << "options " << i;
            ASSERT_EQ(rsp.status, 200);
        }
    }
    toolkit::Logger::Instance().del("rtsp-robust-lines");
}

// A connection to the server from another loopback address.
int connectFrom(const char *local, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, local, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Connections that say nothing are closed by the idle limit, and the close is logged once per peer
// address, not once per connection.
TEST_F(RtspRobustTest, IdleConnectionsAreClosedWithALinePerPeer) {
    ConfigGuard cfg({{Rtsp::kKeepAliveSecond, "1"}});
    auto lines = std::make_shared<LogLines>();
    toolkit::Logger::Instance().add(lines);
    // Addresses no other case of this program uses, so that their once-a-minute line is still due.
    const char *peers[] = {"127.0.0.41", "127.0.0.42"};
    std::vector<int> fds;
    for (int i = 0; i < 12; ++i) {
        int fd = connectFrom(peers[i % 2], servers.port);
        ASSERT_GE(fd, 0) << strerror(errno);
        fds.push_back(fd);
    }
    for (int fd : fds) {
        bool closed = waitFor(
            [&] {
                pollfd p{fd, POLLIN, 0};
                char tmp[256];
                return ::poll(&p, 1, 0) > 0 && ::recv(fd, tmp, sizeof(tmp), MSG_DONTWAIT) <= 0;
            },
            30000);
        EXPECT_TRUE(closed) << "an idle connection was kept";
        ::close(fd);
    }
    for (const char *peer : peers) {
        const std::string line = std::string("closing the rtsp connection ") + peer + ":";
        EXPECT_TRUE(waitFor([&] { return lines->count(line) >= 1; }, 30000)) << peer;
        EXPECT_EQ(lines->count(line), 1u) << peer;
    }
    EXPECT_EQ(lines->count("rtsp connection idle for 1 s (logged once per peer and minute)"), 2u);
    EXPECT_EQ(lines->count(") closed: rtsp connection idle"), 0u) << "a line per connection";
    toolkit::Logger::Instance().del("rtsp-robust-lines");
}

// A full session by hand: the answers carry what players rely on, media arrives on the channels the
// player chose, PAUSE stops it, TEARDOWN ends the connection.
TEST_F(RtspRobustTest, SessionByHand) {
    LoopPublisher publisher(servers.rtmp.port, "hand", 1.0);
    ASSERT_TRUE(publisher.ok);
    ASSERT_TRUE(waitFor([&] { return findRtsp("hand") != nullptr; }));
    // Past the first key frame, so that the cached group of pictures holds audio as well.
    ASSERT_TRUE(waitFor([&] { return findRtsp("hand")->blocksWritten() > 80; }));
    const std::string url = servers.url("hand");
    RtspClient client;
    ASSERT_TRUE(client.open(servers.port));
    RtspMessage rsp;
    ASSERT_TRUE(client.request("DESCRIBE", url));
    ASSERT_TRUE(client.readMessage(rsp));
    ASSERT_EQ(rsp.status, 200);
    EXPECT_EQ(rsp.header("CSeq"), "1");
    EXPECT_EQ(rsp.header("Content-Type"), "application/sdp");
    EXPECT_EQ(rsp.header("Content-Base"), url + "/");
    EXPECT_NE(rsp.body.find("a=rtpmap:96 H264/90000"), std::string::npos) << rsp.body;
    EXPECT_NE(rsp.body.find("MPEG4-GENERIC/44100/1"), std::string::npos) << rsp.body;
    // Channels of the player's choosing, not the blocks' own.
    for (int t = 0; t < 2; ++t) {
        ASSERT_TRUE(client.request("SETUP", url + "/trackID=" + std::to_string(t),
                                   {{"Transport", "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(10 + 2 * t) +
                                                      "-" + std::to_string(11 + 2 * t)}}));
        ASSERT_TRUE(client.readMessage(rsp));
        ASSERT_EQ(rsp.status, 200);
        EXPECT_NE(rsp.header("Transport").find("interleaved=" + std::to_string(10 + 2 * t)), std::string::npos);
        EXPECT_NE(rsp.header("Session").find(";timeout="), std::string::npos);
    }
    ASSERT_FALSE(client.session.empty());
    ASSERT_TRUE(client.request("PLAY", url, {{"Range", "npt=0.000-"}}));
    ASSERT_TRUE(client.readMessage(rsp));
    ASSERT_EQ(rsp.status, 200);
    // RTP-Info names the first packet of each track this player gets: the video always (the cache
    // starts at a key frame), the audio when the cache already holds some.
    const std::string rtp_info = rsp.header("RTP-Info");
    std::map<int, std::pair<long, long>> announced; // channel -> seq, rtptime
    for (int t = 0; t < 2; ++t) {
        auto pos = rtp_info.find("url=" + url + "/trackID=" + std::to_string(t) + ";");
        if (t == 1 && pos == std::string::npos) {
            break;
        }
        ASSERT_NE(pos, std::string::npos) << rtp_info;
        auto seq = rtp_info.find("seq=", pos);
        auto time = rtp_info.find("rtptime=", pos);
        ASSERT_NE(seq, std::string::npos);
        ASSERT_NE(time, std::string::npos);
        announced[10 + 2 * t] = {std::atol(rtp_info.c_str() + seq + 4), std::atol(rtp_info.c_str() + time + 8)};
    }
    std::map<int, int> per_channel;
    RtpDecoder video(CodecH264);
    std::vector<std::string> nals;
    for (int i = 0; i < 400; ++i) {
        RtspItem item;
        ASSERT_TRUE(client.next(item));
        ASSERT_EQ(item.kind, RtspItem::kInterleaved);
        if (announced.count(item.channel) && per_channel[item.channel] == 0) {
            const auto *p = reinterpret_cast<const uint8_t *>(item.payload.data());
            const long seq = (p[2] << 8) | p[3];
            const long stamp = long((uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7]);
            EXPECT_EQ(seq, announced[item.channel].first) << "channel " << int(item.channel);
            EXPECT_EQ(stamp, announced[item.channel].second) << "channel " << int(item.channel);
        }
        per_channel[item.channel]++;
        if (item.channel == 10) {
            ASSERT_TRUE(video.input(item.payload.data(), item.payload.size(), nals));
        }
    }
    EXPECT_GT(per_channel[10], 0);
    EXPECT_GT(per_channel[12], 0);
    EXPECT_GT(per_channel[11] + per_channel[13], 0) << "no sender report";
    EXPECT_EQ(per_channel.size(),
              size_t(per_channel.count(10) + per_channel.count(11) + per_channel.count(12) + per_channel.count(13)));
    // The first picture is a key frame with its parameter sets before it.
    ASSERT_GE(nals.size(), 3u);
    EXPECT_EQ(nals[0][4] & 0x1F, 7);
    EXPECT_EQ(nals[1][4] & 0x1F, 8);
    EXPECT_EQ(nals[2][4] & 0x1F, 5);

    ASSERT_TRUE(client.request("GET_PARAMETER", url));
    ASSERT_TRUE(client.readMessage(rsp));
    EXPECT_EQ(rsp.status, 200);
    ASSERT_TRUE(client.request("PAUSE", url));
    ASSERT_TRUE(client.readMessage(rsp));
    EXPECT_EQ(rsp.status, 200);
    EXPECT_TRUE(waitFor([&] { return findRtsp("hand")->readerCount() == 0; }));
    ASSERT_TRUE(client.request("TEARDOWN", url));
    ASSERT_TRUE(client.readMessage(rsp));
    EXPECT_EQ(rsp.status, 200);
    EXPECT_TRUE(client.waitClosed(5000));
}

// Players are counted, announced and listed; their end is reported.
TEST_F(RtspRobustTest, PlayersAreCountedAndReported) {
    ConfigGuard cfg({{General::kFlowThreshold, "0"}});
    Listeners listeners;
    std::mutex mtx;
    std::vector<std::string> played;
    std::vector<std::pair<std::string, bool>> flows;
    listeners.add(Broadcast::kBroadcastMediaPlayed, [&](BroadcastMediaPlayedArgs) {
        (void)sender;
        std::lock_guard<std::mutex> lck(mtx);
        played.push_back(args.getUrl());
        invoker("");
    });
    listeners.add(Broadcast::kBroadcastFlowReport, [&](BroadcastFlowReportArgs) {
        (void)totalBytes;
        (void)totalDuration;
        (void)sender;
        std::lock_guard<std::mutex> lck(mtx);
        flows.emplace_back(args.getUrl(), isPlayer);
    });
    LoopPublisher publisher(servers.rtmp.port, "counted", 1.0);
    ASSERT_TRUE(publisher.ok);
    ASSERT_TRUE(waitFor([&] { return findRtsp("counted") != nullptr; }));
    auto src = findRtsp("counted");
    {
        RtspClient a, b;
        ASSERT_TRUE(a.open(servers.port));
        ASSERT_TRUE(b.open(servers.port));
        ASSERT_TRUE(playTcp(a, servers.url("counted")));
        ASSERT_TRUE(playTcp(b, servers.url("counted"), nullptr, 4));
        ASSERT_TRUE(waitFor([&] { return src->readerCount() == 2; }));
        EXPECT_EQ(src->totalReaderCount(), 2);
        std::promise<size_t> listed;
        src->getPlayerList([&](const std::list<std::any> &players) { listed.set_value(players.size()); }, nullptr);
        EXPECT_EQ(listed.get_future().get(), 2u);
        std::lock_guard<std::mutex> lck(mtx);
        EXPECT_EQ(played, (std::vector<std::string>{"rtsp://" DEFAULT_VHOST "/live/counted",
                                                    "rtsp://" DEFAULT_VHOST "/live/counted"}));
    }
    ASSERT_TRUE(waitFor([&] { return src->readerCount() == 0; }));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lck(mtx);
        return flows.size() >= 2;
    }));
    std::lock_guard<std::mutex> lck(mtx);
    for (auto &f : flows) {
        EXPECT_EQ(f.first, "rtsp://" DEFAULT_VHOST "/live/counted");
        EXPECT_TRUE(f.second);
    }
}

namespace {

class LogCapture : public toolkit::LogChannel {
public:
    LogCapture() : toolkit::LogChannel("rtspsession-capture", toolkit::LTrace) {}
    void write(const toolkit::Logger &, const toolkit::LogContextPtr &ctx) override {
        std::lock_guard<std::mutex> lck(_mtx);
        _lines.push_back(ctx->str());
    }
    bool contains(const std::string &text) {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &l : _lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex _mtx;
    std::vector<std::string> _lines;
};

} // namespace

// A player over TCP that stops reading is skipped ahead to later key frames or dropped, by policy,
// once its queue passes the bound; its queue stays bounded and another player keeps getting the
// stream.
class RtspSlowReaderTest : public RtspRobustTest, public ::testing::WithParamInterface<int> {};

TEST_P(RtspSlowReaderTest, StalledPlayerIsBounded) {
    const int policy = GetParam();
    const size_t limit = 64 * 1024;
    ConfigGuard cfg({{General::kMaxSendQueueBytes, std::to_string(limit)},
                     {General::kSlowReaderPolicy, std::to_string(policy)},
                     {General::kMergeWriteMS, "200"}});
    auto capture = std::make_shared<LogCapture>();
    toolkit::Logger::Instance().add(capture);
    LoopPublisher publisher(servers.rtmp.port, "slow", 40.0);
    ASSERT_TRUE(publisher.ok);
    ASSERT_TRUE(waitFor([&] { return findRtsp("slow") != nullptr; }));
    const std::string url = servers.url("slow");
    RtspClient stalled;
    ASSERT_TRUE(stalled.open(servers.port, 4096));
    ASSERT_TRUE(playTcp(stalled, url));
    ASSERT_TRUE(sessionOf(stalled.fd()));
    // ffmpeg reads a thousand pictures (40 s of the stream) meanwhile.
    Child ffmpeg("exec ffmpeg -hide_banner -loglevel error -rtsp_transport tcp -i '" + url +
                 "' -frames:v 1000 -c copy -f null - >/dev/null 2>&1");
    auto dealt_with = [&] {
        return policy == 1 ? sessionOf(stalled.fd()) == nullptr : capture->contains("slow reader of rtsp://");
    };
    size_t peak = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!dealt_with() && std::chrono::steady_clock::now() < until) {
        if (auto s = sessionOf(stalled.fd())) {
            peak = std::max(peak, s->getSock()->getSendBufferBytes());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(dealt_with()) << (policy == 1 ? "the stalled player was kept" : "the stalled player was never skipped");
    EXPECT_LT(peak, limit + 512 * 1024) << "the stalled player's queue grew without bound";
    EXPECT_EQ(ffmpeg.wait(30000), 0) << "the other player did not get its pictures";
    if (policy == 0) {
        EXPECT_TRUE(sessionOf(stalled.fd())) << "a skipped player stays connected";
    }
    toolkit::Logger::Instance().del(capture->name());
}

INSTANTIATE_TEST_SUITE_P(Policies, RtspSlowReaderTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param ? std::string("Detach") : std::string("SkipToKey");
                         });

// A player over UDP gets RTP on the ports it asked for; when it goes silent (no request, no
// receiver report) the session times out.
TEST_F(RtspRobustTest, UdpPlayerThatVanishesTimesOut) {
    ConfigGuard cfg({{Rtsp::kKeepAliveSecond, "2"}});
    LoopPublisher publisher(servers.rtmp.port, "udp", 1.0);
    ASSERT_TRUE(publisher.ok);
    ASSERT_TRUE(waitFor([&] { return findRtsp("udp") != nullptr; }));
    const std::string url = servers.url("udp");
    // The player's RTP and RTCP ports.
    int rtp_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int rtcp_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rtp_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(rtp_fd, reinterpret_cast<sockaddr *>(&addr), &len);
    const int rtp_port = ntohs(addr.sin_port);
    addr.sin_port = 0;
    ASSERT_EQ(::bind(rtcp_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ::getsockname(rtcp_fd, reinterpret_cast<sockaddr *>(&addr), &len);
    const int rtcp_port = ntohs(addr.sin_port);

    RtspClient client;
    ASSERT_TRUE(client.open(servers.port));
    RtspMessage rsp;
    ASSERT_TRUE(client.request("DESCRIBE", url));
    ASSERT_TRUE(client.readMessage(rsp));
    ASSERT_EQ(rsp.status, 200);
    ASSERT_TRUE(client.request(
        "SETUP", url + "/trackID=0",
        {{"Transport", "RTP/AVP;unicast;client_port=" + std::to_string(rtp_port) + "-" + std::to_string(rtcp_port)}}));
    ASSERT_TRUE(client.readMessage(rsp));
    ASSERT_EQ(rsp.status, 200);
    EXPECT_NE(rsp.header("Transport").find("server_port="), std::string::npos) << rsp.header("Transport");
    ASSERT_TRUE(client.request("PLAY", url));
    ASSERT_TRUE(client.readMessage(rsp));
    ASSERT_EQ(rsp.status, 200);
    // Only the video track was set up: its RTP arrives, decodable.
    RtpDecoder video(CodecH264);
    std::vector<std::string> nals;
    for (int i = 0; i < 50; ++i) {
        pollfd p{rtp_fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0) << "no RTP over UDP";
        char buf[2048];
        auto n = ::recv(rtp_fd, buf, sizeof(buf), 0);
        ASSERT_GT(n, 12);
        EXPECT_TRUE(video.input(buf, n, nals));
    }
    EXPECT_FALSE(nals.empty());
    EXPECT_EQ(findRtsp("udp")->readerCount(), 1);
    // Silence: the session ends after its timeout (2 s, checked every 2 s).
    EXPECT_TRUE(client.waitClosed(15000)) << "the silent UDP player was kept";
    EXPECT_TRUE(waitFor([&] { return findRtsp("udp")->readerCount() == 0; }));
    ::close(rtp_fd);
    ::close(rtcp_fd);
}

// On demand: nothing is packetised while nobody watches; a player starts at a key frame with its
// parameter sets, and packetising resumes.
TEST_F(RtspRobustTest, OnDemandPacketisesOnlyWhileWatched) {
    ConfigGuard cfg({{Protocol::kRtspDemand, "1"}});
    LoopPublisher publisher(servers.rtmp.port, "demand", 1.0);
    ASSERT_TRUE(publisher.ok);
    ASSERT_TRUE(waitFor([&] { return findRtsp("demand") != nullptr; }));
    auto src = findRtsp("demand");
    // The first frame after registration finds no reader and stops the packetiser: the count
    // settles (whenever that frame comes, at the machine's pace).
    uint64_t idle_from = src->blocksWritten();
    ASSERT_TRUE(waitFor(
        [&] {
            const uint64_t before = src->blocksWritten();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            idle_from = src->blocksWritten();
            return idle_from == before;
        },
        30000))
        << "packetising never paused without readers";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(src->blocksWritten(), idle_from + 1) << "packetised without readers";

    RtspClient client;
    ASSERT_TRUE(client.open(servers.port));
    ASSERT_TRUE(playTcp(client, servers.url("demand")));
    RtpDecoder video(CodecH264);
    std::vector<std::string> nals;
    while (nals.size() < 3) {
        RtspItem item;
        ASSERT_TRUE(client.next(item, 10000)) << "no media for the player";
        if (item.kind == RtspItem::kInterleaved && item.channel == 0) {
            ASSERT_TRUE(video.input(item.payload.data(), item.payload.size(), nals));
        }
    }
    EXPECT_EQ(nals[0][4] & 0x1F, 7);
    EXPECT_EQ(nals[1][4] & 0x1F, 8);
    EXPECT_EQ(nals[2][4] & 0x1F, 5);
    EXPECT_TRUE(waitFor([&] { return src->blocksWritten() > idle_from + 10; }, 30000))
        << src->blocksWritten() << " blocks, " << idle_from << " when idle: packetising did not resume";
}
