// The RTMP server under hostile and heavy use: malformed input, readers that stop reading, many
// publishers and players at once, and every live-object counter back where it started.
#include "tests/mediakit/Session/Rtmp/rtmp_fixture.h"

#include <atomic>
#include <mutex>
#include <random>

#include "mediakit/Codec/Frame.h"
#include "toolkit/Network/Buffer.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Util/logger.h"

using namespace mediakit;
using namespace rtmptest;

namespace {

// Collects log texts while registered.
class LogCapture : public toolkit::LogChannel {
public:
    LogCapture() : toolkit::LogChannel("rtmpsession-capture", toolkit::LTrace) {}
    void write(const toolkit::Logger &, const toolkit::LogContextPtr &ctx) override {
        std::lock_guard<std::mutex> lck(_mtx);
        _lines.push_back(ctx->str());
    }
    bool contains(const std::string &text) {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &l : _lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex _mtx;
    std::vector<std::string> _lines;
};

struct ScopedCapture {
    std::shared_ptr<LogCapture> channel = std::make_shared<LogCapture>();
    ScopedCapture() { toolkit::Logger::Instance().add(channel); }
    ~ScopedCapture() { toolkit::Logger::Instance().del(channel->name()); }
};

// A publisher thread pushing the clip in a loop (timestamps keep rising) until stopped.
class LoopPublisher {
public:
    LoopPublisher(uint16_t port, const std::string &stream, double speed) {
        ok = client.connect(port) && client.publish(stream) == "NetStream.Publish.Start";
        if (!ok) {
            return;
        }
        client.sendMessage(*RtmpPacket::create(5, MSG_DATA, 0, 1, makeMetaDataBody(h264Content().meta)));
        _thread = std::thread([this, speed] {
            auto &packets = h264Content().packets;
            const uint32_t span = packets.back()->_time_stamp + 40;
            auto start = std::chrono::steady_clock::now();
            for (uint32_t loop = 0; !_stop; ++loop) {
                for (auto &pkt : packets) {
                    if (_stop) {
                        break;
                    }
                    // Sequence headers once, at the start.
                    if (loop && pkt->isConfigFrame()) {
                        continue;
                    }
                    const uint32_t stamp = loop * span + pkt->_time_stamp;
                    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(stamp * 1000 / speed)));
                    waitForGate();
                    if (!client.sendMedia(*pkt, stamp)) {
                        return;
                    }
                    std::lock_guard<std::mutex> lck(mtx);
                    if (pkt->isVideo() && !pkt->isConfigFrame()) {
                        sent_video.push_back({stamp, pkt->isVideoKeyFrame()});
                    }
                }
            }
        });
    }
    ~LoopPublisher() { stop(); }
    void stop() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    // Holds each send until `ready` says so (checked every millisecond, for at most 10 s a send):
    // lets a test keep the publisher within reach of a player it needs to keep up.
    void setGate(std::function<bool()> ready) {
        std::lock_guard<std::mutex> lck(_gate_mtx);
        _gate = std::move(ready);
    }

    struct Sent {
        uint32_t stamp;
        bool key;
    };
    TestClient client;
    bool ok = false;
    std::mutex mtx;
    std::vector<Sent> sent_video;

private:
    void waitForGate() {
        std::function<bool()> gate;
        {
            std::lock_guard<std::mutex> lck(_gate_mtx);
            gate = _gate;
        }
        if (!gate) {
            return;
        }
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!_stop && !gate() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::mutex _gate_mtx;
    std::function<bool()> _gate;
};

// A reader thread that plays and reads everything it is sent.
class ReaderThread {
public:
    ReaderThread(uint16_t port, const std::string &stream) {
        ok = client.connect(port) && client.play(stream) == "NetStream.Play.Reset";
        if (!ok) {
            return;
        }
        _thread = std::thread([this] {
            while (!_stop && !client.closed()) {
                auto pkt = client.next(50);
                if (pkt && pkt->isVideo() && !pkt->isConfigFrame()) {
                    std::lock_guard<std::mutex> lck(mtx);
                    video.push_back(pkt->_time_stamp);
                }
            }
        });
    }
    ~ReaderThread() { stop(); }
    void stop() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    size_t count() {
        std::lock_guard<std::mutex> lck(mtx);
        return video.size();
    }

    TestClient client;
    bool ok = false;
    std::mutex mtx;
    std::vector<uint32_t> video;

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

std::string amfNestingBomb(size_t depth) {
    AMFEncoder enc;
    enc << "connect" << 1.0;
    std::string body = enc.take();
    for (size_t i = 0; i < depth; ++i) {
        body.push_back(char(0x0A)); // strict array of one item
        body.append("\x00\x00\x00\x01", 4);
    }
    return body;
}

// The server-side session of a client, by the client's port.
toolkit::Session::Ptr sessionOf(int client_fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(client_fd, reinterpret_cast<sockaddr *>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);
    toolkit::Session::Ptr found;
    toolkit::SessionMap::Instance().for_each_session([&](const std::string &, const toolkit::Session::Ptr &s) {
        if (s->get_peer_port() == port) {
            found = s;
        }
    });
    return found;
}

} // namespace

class RtmpRobustTest : public ::testing::Test {
protected:
    // Streams end with their publishers here (nothing waits for a new one).
    ConfigGuard config{{{mediakit::Protocol::kContinuePushMS, "0"}}};
    Servers servers;
};

// Each malformed input closes its own connection, with the reason logged; a publisher and a player
// on the same server go on undisturbed.
TEST_F(RtmpRobustTest, MalformedInputClosesOnlyThatConnection) {
    LoopPublisher publisher(servers.port, "steady", 2.0);
    ASSERT_TRUE(publisher.ok);
    ASSERT_TRUE(waitFor([&] { return findRtmp("steady") != nullptr; }));
    ReaderThread player(servers.port, "steady");
    ASSERT_TRUE(player.ok);

    std::mt19937 rng(20240611);
    std::string random_bytes(64 * 1024, '\0');
    for (auto &c : random_bytes) {
        c = char(rng());
    }
    // TestClient::connect() announces a chunk size of 60000; before it the default 128 applies.
    auto chunks = [](const RtmpPacket &pkt, size_t chunk_size = 60000) {
        RtmpChunkMuxer mux(chunk_size);
        return mux.encode(pkt);
    };
    // A type-0 header declaring a message far larger than any frame.
    std::string huge_message("\x03\x00\x00\x00\xFF\xFF\xFF\x14\x00\x00\x00\x00", 12);
    AMFEncoder data_bomb;
    data_bomb << "@setDataFrame"
              << "onMetaData";
    std::string data_body = data_bomb.take();
    for (int i = 0; i < 100000; ++i) {
        data_body.append("\x0A\x00\x00\x00\x01", 5);
    }

    struct Case {
        const char *name;
        bool handshake;
        bool connect;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"random bytes after the handshake", true, false, random_bytes, "rtmp chunk stream error"},
        {"chunk size 0", true, true, chunks(*makeSetChunkSizePacket(0)), "chunk size 0"},
        {"chunk size beyond 31 bits", true, true,
         chunks(*RtmpPacket::create(2, MSG_SET_CHUNK, 0, 0, std::string(4, '\xFF'))), "chunk size over 0x7FFFFFFF"},
        {"message length over the bound", true, true, huge_message, "message length over the limit"},
        {"AMF nesting bomb in a command", true, false, chunks(*makeCommandPacket(amfNestingBomb(100000)), 128),
         "malformed rtmp command"},
        {"AMF nesting bomb in metadata", true, true, chunks(*RtmpPacket::create(4, MSG_DATA, 0, 1, data_body)),
         "malformed rtmp data message"},
        {"command before connect", true, false, chunks(*makeCommandPacket(makePlayBody(3, "steady"), 1), 128),
         "before connect"},
        {"truncated user control", true, true, chunks(*RtmpPacket::create(2, MSG_USER_CONTROL, 0, 0, "\x00")),
         "malformed user control message"},
        {"unknown handshake version", false, false, std::string("\x06", 1) + std::string(1536, '\x01'),
         "rtmp handshake failed"},
        // Every 12 zero bytes are one empty message of type 0.
        {"zero bytes after connect", true, true, std::string(64 * 1024, '\0'), "only empty or unknown rtmp messages"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedCapture capture;
        TestClient bad;
        if (c.connect) {
            ASSERT_TRUE(bad.connect(servers.port));
        } else {
            ASSERT_TRUE(bad.open(servers.port));
            if (c.handshake) {
                ASSERT_TRUE(bad.handshake());
            }
        }
        bad.sendRaw(c.bytes);
        EXPECT_TRUE(bad.waitClosed(5000)) << "the server kept a connection that sent " << c.name;
        EXPECT_TRUE(waitFor([&] { return capture.channel->contains(c.reason); }, 2000))
            << "no log line saying \"" << c.reason << "\"";
    }

    // The bystanders: still connected, and the player still gets pictures.
    const size_t before = player.count();
    EXPECT_TRUE(waitFor([&] { return player.count() > before + 10; }));
    EXPECT_FALSE(player.client.closed());
    EXPECT_NE(findRtmp("steady"), nullptr);
}

// Both handshake forms are served; a connection that never completes the handshake is dropped
// after the configured time.
TEST_F(RtmpRobustTest, HandshakeFormsAndTimeout) {
    for (bool digest : {false, true}) {
        SCOPED_TRACE(digest ? "digest" : "plain");
        TestClient client;
        EXPECT_TRUE(client.connect(servers.port, "live", digest));
    }
    ConfigGuard cfg({{Rtmp::kHandshakeSecond, "1"}});
    ScopedCapture capture;
    TestClient silent;
    ASSERT_TRUE(silent.open(servers.port));
    EXPECT_TRUE(silent.waitClosed(8000)) << "a connection without handshake was kept";
    EXPECT_TRUE(waitFor([&] { return capture.channel->contains("rtmp handshake timeout"); }, 2000));
}

// Control messages both ways: the server acknowledges by the window we announce, answers pings,
// and takes our chunk size.
TEST_F(RtmpRobustTest, AcknowledgementsAndPings) {
    TestClient client;
    ASSERT_TRUE(client.connect(servers.port));
    client.sendMessage(*makeWindowAckSizePacket(20000));
    ASSERT_EQ(client.publish("acked"), "NetStream.Publish.Start");
    pushClip(client, h264Content(), 0, 200);
    client.sendMessage(*makePingRequestPacket(4242));
    bool ack = false, pong = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((!ack || !pong) && std::chrono::steady_clock::now() < deadline) {
        auto pkt = client.next(100);
        if (!pkt) {
            continue;
        }
        uint32_t value = 0;
        RtmpUserControl ctl;
        if (pkt->_type_id == MSG_ACK && parseControlValue(*pkt, value)) {
            ack = value >= 20000;
        } else if (parseUserControl(*pkt, ctl) && ctl.event == CONTROL_PING_RESPONSE) {
            pong = ctl.value == 4242;
        }
    }
    EXPECT_TRUE(ack) << "no acknowledgement after more than a window of data";
    EXPECT_TRUE(pong) << "no ping response";
}

// A player that stops reading is skipped ahead (to a key frame) or dropped, by policy; its queue
// stays bounded, and the publisher and a normal player are unaffected.
class RtmpSlowReaderTest : public RtmpRobustTest, public ::testing::WithParamInterface<int> {};

TEST_P(RtmpSlowReaderTest, StalledPlayerIsBounded) {
    const int policy = GetParam();
    const size_t limit = 64 * 1024;
    // The publisher runs at 40 times real time to get past the kernel's socket buffers quickly;
    // merged writes keep the ring's item rate (and so a loaded machine's backlog) moderate.
    ConfigGuard cfg({{General::kMaxSendQueueBytes, std::to_string(limit)},
                     {General::kSlowReaderPolicy, std::to_string(policy)},
                     {General::kMergeWriteMS, "200"}});
    ScopedCapture capture;
    LoopPublisher publisher(servers.port, "slow", 40.0);
    ASSERT_TRUE(publisher.ok);
    ASSERT_TRUE(waitFor([&] { return findRtmp("slow") != nullptr; }));

    ReaderThread normal(servers.port, "slow");
    ASSERT_TRUE(normal.ok);
    // The normal player is to see every picture, however the machine schedules its thread: the
    // publisher stays within a second of stream (some 50 kB, below the bound) ahead of it.
    publisher.setGate([&] {
        uint32_t last = 0;
        {
            std::lock_guard<std::mutex> lck(normal.mtx);
            if (normal.video.empty()) {
                return true;
            }
            last = normal.video.back();
        }
        std::lock_guard<std::mutex> lck(publisher.mtx);
        const auto &sent = publisher.sent_video;
        size_t ahead = 0;
        for (auto it = sent.rbegin(); it != sent.rend() && it->stamp > last && ahead <= 25; ++it) {
            ++ahead;
        }
        return ahead < 25;
    });
    // The gate looks at `normal`: the publisher stops before it goes, whatever ends the test.
    struct StopFirst {
        LoopPublisher &publisher;
        ~StopFirst() { publisher.stop(); }
    } stop_first{publisher};
    // The stalled player: a small receive buffer, and it never reads after the play answer.
    TestClient stalled;
    ASSERT_TRUE(stalled.open(servers.port, 4096));
    ASSERT_TRUE(stalled.handshake());
    stalled.sendCommand(makeConnectBody(1, "live", "rtmp://127.0.0.1/live"));
    stalled.sendCommand(makeCreateStreamBody(2));
    stalled.sendCommand(makePlayBody(3, "slow"), 1);
    auto session = [&] { return sessionOf(stalled.fd()); };
    ASSERT_TRUE(waitFor([&] { return findRtmp("slow")->readerCount() == 2; }));
    auto server_side = session();
    ASSERT_TRUE(server_side);
    // And ffmpeg as a third player: it reads a thousand pictures (40 s of the stream) meanwhile.
    Child ffmpeg("exec ffmpeg -hide_banner -loglevel error -i '" + servers.url("slow") +
                 "' -frames:v 1000 -c copy -f null - >/dev/null 2>&1");

    // Push until the server has dealt with the stalled player (kernel buffers take the first few
    // megabytes); its queue never grows much past the bound meanwhile.
    auto dealt_with = [&] { return policy == 1 ? session() == nullptr : capture.channel->contains("slow reader"); };
    size_t peak = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!dealt_with() && std::chrono::steady_clock::now() < until) {
        if (auto s = session()) {
            peak = std::max(peak, s->getSock()->getSendBufferBytes());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A little longer, so that the skipping player also resumes at later key frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ffmpeg.wait(15000), 0) << "the ffmpeg player did not get its pictures";
    publisher.stop();
    EXPECT_TRUE(dealt_with()) << (policy == 1 ? "the stalled player was kept" : "the stalled player was never skipped");
    // One delivery may overshoot the bound by what it carries (a merged list of packets).
    EXPECT_LT(peak, limit + 512 * 1024) << "the stalled player's queue grew without bound";
    if (policy == 1) {
        EXPECT_TRUE(waitFor([&] { return capture.channel->contains("too slow"); }, 2000));
    } else {
        EXPECT_EQ(findRtmp("slow")->readerCount(), 2);
    }

    // The normal player got every picture the publisher sent after it joined, in order.
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> lck(publisher.mtx);
            std::lock_guard<std::mutex> lck2(normal.mtx);
            return !normal.video.empty() && normal.video.back() == publisher.sent_video.back().stamp;
        },
        30000));
    normal.stop();
    std::lock_guard<std::mutex> lck(publisher.mtx);
    auto &sent = publisher.sent_video;
    auto first = std::find_if(sent.begin(), sent.end(),
                              [&](const LoopPublisher::Sent &s) { return s.stamp == normal.video[0]; });
    ASSERT_NE(first, sent.end());
    ASSERT_EQ(size_t(sent.end() - first), normal.video.size()) << "the normal player lost pictures";
    for (size_t i = 0; i < normal.video.size(); ++i) {
        ASSERT_EQ(normal.video[i], first[i].stamp);
    }

    if (policy == 0) {
        // The stalled player resumes reading: after each gap it continues at a key frame.
        std::map<uint32_t, bool> key_of;
        for (auto &s : sent) {
            key_of[s.stamp] = s.key;
        }
        auto got = stalled.mediaUntilQuiet(500, 10000);
        std::vector<uint32_t> video;
        for (auto &pkt : got) {
            if (pkt->isVideo() && !pkt->isConfigFrame()) {
                video.push_back(pkt->_time_stamp);
            }
        }
        ASSERT_FALSE(video.empty());
        EXPECT_LT(video.size(), sent.size()) << "nothing was skipped";
        size_t gaps = 0;
        for (size_t i = 1; i < video.size(); ++i) {
            auto prev = std::find_if(sent.begin(), sent.end(),
                                     [&](const LoopPublisher::Sent &s) { return s.stamp == video[i - 1]; });
            ASSERT_NE(prev, sent.end());
            if (prev + 1 != sent.end() && prev[1].stamp != video[i]) {
                ++gaps;
                EXPECT_TRUE(key_of[video[i]]) << "resumed at " << video[i] << " which is no key frame";
            }
        }
        EXPECT_GT(gaps, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, RtmpSlowReaderTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) { return info.param ? "Detach" : "SkipToKey"; });

// Many publishers and players at once (plain, TLS, players before and after their publisher);
// afterwards every live-object counter is back at its starting value.
TEST_F(RtmpRobustTest, ManyPublishersAndPlayersLeaveNothingBehind) {
    auto &content = h264Content();
    struct Counts {
        size_t media_source, muxer, session, socket, buffer, buffer_raw, buffer_string, buffer_list, packet, frame,
            frame_imp;
        bool operator==(const Counts &o) const {
            return media_source == o.media_source && muxer == o.muxer && session == o.session && socket == o.socket &&
                   buffer == o.buffer && buffer_raw == o.buffer_raw && buffer_string == o.buffer_string &&
                   buffer_list == o.buffer_list && packet == o.packet && frame == o.frame && frame_imp == o.frame_imp;
        }
        std::string text() const {
            std::ostringstream ss;
            ss << "MediaSource " << media_source << ", MultiMediaSourceMuxer " << muxer << ", TcpSession " << session
               << ", Socket " << socket << ", Buffer " << buffer << ", BufferRaw " << buffer_raw
               << ", BufferLikeString " << buffer_string << ", BufferList " << buffer_list << ", RtmpPacket " << packet
               << ", Frame " << frame << ", FrameImp " << frame_imp;
            return ss.str();
        }
    };
    auto counts = [] {
        using toolkit::ObjectStatistic;
        return Counts{ObjectStatistic<MediaSource>::count(),
                      ObjectStatistic<MultiMediaSourceMuxer>::count(),
                      ObjectStatistic<toolkit::Session>::count(),
                      ObjectStatistic<toolkit::Socket>::count(),
                      ObjectStatistic<toolkit::Buffer>::count(),
                      ObjectStatistic<toolkit::BufferRaw>::count(),
                      ObjectStatistic<toolkit::BufferLikeString>::count(),
                      ObjectStatistic<toolkit::BufferList>::count(),
                      ObjectStatistic<RtmpPacket>::count(),
                      ObjectStatistic<Frame>::count(),
                      ObjectStatistic<FrameImp>::count()};
    };
    const Counts start = counts();

    constexpr int kStreams = 4, kPlayers = 5;
    {
        std::vector<std::thread> threads;
        std::atomic<int> players_ok{0}, publishers_ok{0};
        for (int s = 0; s < kStreams; ++s) {
            const std::string stream = "many" + std::to_string(s);
            // Some players before the publisher, some after it started.
            for (int p = 0; p < kPlayers; ++p) {
                threads.emplace_back([&, stream, p] {
                    if (p >= 2) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    }
                    TestClient player;
                    if (!player.connect(servers.port) || player.play(stream) != "NetStream.Play.Reset") {
                        return;
                    }
                    if (player.media(20, 10000).size() >= 20) {
                        ++players_ok;
                    }
                    // Half of them leave in the middle of the stream, the others at its end.
                    if (p % 2) {
                        player.mediaUntilQuiet(1000, 10000);
                    }
                });
            }
            threads.emplace_back([&, stream] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                TestClient publisher;
                if (!publisher.connect(servers.port) || publisher.publish(stream) != "NetStream.Publish.Start") {
                    return;
                }
                publisher.sendMessage(*RtmpPacket::create(5, MSG_DATA, 0, 1, makeMetaDataBody(content.meta)));
                if (pushClip(publisher, content, 4.0) == content.packets.size()) {
                    ++publishers_ok;
                }
            });
        }
        std::string probed;
        threads.emplace_back([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            probed = probe(servers.sslUrl("many0"));
        });
        for (auto &t : threads) {
            t.join();
        }
        EXPECT_EQ(publishers_ok.load(), kStreams);
        EXPECT_EQ(players_ok.load(), kStreams * kPlayers);
        EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    }
    EXPECT_TRUE(waitFor([&] { return counts() == start; }, 15000))
        << "start: " << start.text() << "\nnow:   " << counts().text();
}
