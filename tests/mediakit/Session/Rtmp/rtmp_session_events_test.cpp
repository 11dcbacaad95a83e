// The broadcasts of the RTMP server: publish and play checks and their answers, the wait for a
// missing stream, flow reports, streams without readers, closing a stream from outside.
#include "tests/mediakit/Session/Rtmp/rtmp_fixture.h"

#include <atomic>
#include <mutex>

#include "mediakit/Codec/Track.h"

using namespace mediakit;
using namespace rtmptest;

namespace {

// Publishes the first `limit` messages of the H.264 clip (metadata first).
void pushSome(TestClient &client, size_t limit = 0) {
    auto &content = h264Content();
    client.sendMessage(*RtmpPacket::create(5, MSG_DATA, 0, 1, makeMetaDataBody(content.meta)));
    pushClip(client, content, 0, limit);
}

struct Changes {
    std::mutex mtx;
    std::vector<std::string> events;
    void add(bool regist, MediaSource &src) {
        std::lock_guard<std::mutex> lck(mtx);
        events.push_back((regist ? "+" : "-") + src.getUrl());
    }
    bool saw(const std::string &event) {
        std::lock_guard<std::mutex> lck(mtx);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
};

} // namespace

class RtmpEventsTest : public ::testing::Test {
protected:
    Servers servers;
    Listeners listeners;
};

// A refused publisher gets an error status with the reason, is disconnected, and its stream
// never registers; ffmpeg sees the refusal as a failure.
TEST_F(RtmpEventsTest, RefusedPublishNeverRegisters) {
    Changes changes;
    std::atomic<int> asked{0};
    listeners.add(Broadcast::kBroadcastMediaPublish, [&](BroadcastMediaPublishArgs) {
        ++asked;
        EXPECT_EQ(type, MediaOriginType::rtmp_push);
        EXPECT_EQ(args.schema, "rtmp");
        EXPECT_EQ(args.app, "live");
        EXPECT_EQ(args.stream, "denied");
        EXPECT_EQ(args.params, "token=bad");
        EXPECT_EQ(sender.get_peer_ip(), "127.0.0.1");
        // Answered later, from another thread, as a web hook would.
        std::thread([invoker]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            invoker("token rejected", ProtocolOption());
        }).detach();
    });
    listeners.add(Broadcast::kBroadcastMediaChanged, [&](BroadcastMediaChangedArgs) { changes.add(bRegist, sender); });

    TestClient client;
    ASSERT_TRUE(client.connect(servers.port));
    EXPECT_EQ(client.publish("denied?token=bad"), "NetStream.Publish.BadAuth");
    EXPECT_EQ(client.lastDescription(), "token rejected");
    EXPECT_TRUE(client.waitClosed(5000));

    Child ffmpeg(publishCmd(h264FlvClip(), servers.url("denied?token=bad")));
    int status = ffmpeg.wait(15000);
    EXPECT_NE(status, 0) << "ffmpeg should fail when its publish is refused";
    EXPECT_NE(status, -1) << "ffmpeg should end when its publish is refused";

    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(MediaSource::find(DEFAULT_VHOST, "live", "denied"), nullptr);
    EXPECT_FALSE(changes.saw("+rtmp://" DEFAULT_VHOST "/live/denied"));
}

// The answer's options apply to the stream: with audio turned off, players get video only.
TEST_F(RtmpEventsTest, PublishAnswerOptionsApply) {
    listeners.add(Broadcast::kBroadcastMediaPublish, [&](BroadcastMediaPublishArgs) {
        (void)type, (void)args, (void)sender;
        std::thread([invoker]() {
            ProtocolOption option(std::map<std::string, std::string>{{"enable_audio", "0"}});
            invoker("", option);
        }).detach();
    });
    TestClient publisher;
    ASSERT_TRUE(publisher.connect(servers.port));
    ASSERT_EQ(publisher.publish("noaudio"), "NetStream.Publish.Start");
    pushSome(publisher, 60);
    ASSERT_TRUE(waitFor([&] { return findRtmp("noaudio") != nullptr; }));
    auto src = findRtmp("noaudio");
    EXPECT_FALSE(src->getMuxer()->getOption().enable_audio);

    TestClient player;
    ASSERT_TRUE(player.connect(servers.port));
    ASSERT_EQ(player.play("noaudio"), "NetStream.Play.Reset");
    pushSome(publisher, 60);
    auto got = player.mediaUntilQuiet(300, 5000);
    ASSERT_FALSE(got.empty());
    for (auto &pkt : got) {
        EXPECT_TRUE(pkt->isVideo());
    }
    ASSERT_TRUE(waitFor([&] { return !src->getTracks(false).empty(); }));
    for (auto &track : src->getTracks(false)) {
        EXPECT_EQ(track->getTrackType(), TrackVideo);
    }
}

// With the "rtmp" form turned off the stream still exists (its muxer and tracks), but RTMP players
// do not find it.
TEST_F(RtmpEventsTest, RtmpFormTurnedOff) {
    ConfigGuard cfg({{General::kMaxStreamWaitTimeMS, "500"}});
    listeners.add(Broadcast::kBroadcastMediaPublish, [&](BroadcastMediaPublishArgs) {
        (void)type, (void)args, (void)sender;
        invoker("", ProtocolOption(std::map<std::string, std::string>{{"enable_rtmp", "0"}}));
    });
    TestClient publisher;
    ASSERT_TRUE(publisher.connect(servers.port));
    ASSERT_EQ(publisher.publish("nortmp"), "NetStream.Publish.Start");
    pushSome(publisher, 60);
    TestClient player;
    ASSERT_TRUE(player.connect(servers.port));
    EXPECT_EQ(player.play("nortmp"), "NetStream.Play.StreamNotFound");
    EXPECT_EQ(findRtmp("nortmp"), nullptr);
}

// A second publisher of a stream that has one is refused; the first one goes on.
TEST_F(RtmpEventsTest, SecondPublisherIsRefused) {
    TestClient first;
    ASSERT_TRUE(first.connect(servers.port));
    ASSERT_EQ(first.publish("dup"), "NetStream.Publish.Start");

    // Before the first publisher sent anything (its source is not registered yet) and after.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            pushSome(first, 30);
            ASSERT_TRUE(waitFor([&] { return findRtmp("dup") != nullptr; }));
        }
        TestClient second;
        ASSERT_TRUE(second.connect(servers.port));
        EXPECT_EQ(second.publish("dup"), "NetStream.Publish.BadName");
        EXPECT_TRUE(second.waitClosed(5000));
    }
    EXPECT_TRUE(first.sendMedia(*h264Content().packets.back(), 5000));
    EXPECT_NE(findRtmp("dup"), nullptr);
}

// A refused player gets an error status and nothing of the stream, and is disconnected.
TEST_F(RtmpEventsTest, RefusedPlayGetsNothing) {
    TestClient publisher;
    ASSERT_TRUE(publisher.connect(servers.port));
    ASSERT_EQ(publisher.publish("private"), "NetStream.Publish.Start");
    pushSome(publisher, 80);
    ASSERT_TRUE(waitFor([&] { return findRtmp("private") != nullptr; }));

    std::atomic<int> asked{0};
    listeners.add(Broadcast::kBroadcastMediaPlayed, [&](BroadcastMediaPlayedArgs) {
        ++asked;
        EXPECT_EQ(args.schema, "rtmp");
        EXPECT_EQ(args.stream, "private");
        (void)sender;
        std::thread([invoker]() { invoker("not allowed"); }).detach();
    });
    TestClient player;
    ASSERT_TRUE(player.connect(servers.port));
    EXPECT_EQ(player.play("private"), "NetStream.Play.BadAuth");
    EXPECT_EQ(player.lastDescription(), "not allowed");
    auto got = player.media(1, 500);
    EXPECT_TRUE(got.empty()) << "a refused player received media";
    EXPECT_TRUE(player.waitClosed(5000));
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(findRtmp("private")->readerCount(), 0);

    // ffprobe is refused the same way.
    auto probed = probe(servers.url("private"));
    EXPECT_EQ(probed.find("codec_name"), std::string::npos) << probed;
}

// A missing stream raises kBroadcastNotFoundStream; its close-player answer ends the wait at once.
TEST_F(RtmpEventsTest, NotFoundListenerMayEndTheWait) {
    ConfigGuard cfg({{General::kMaxStreamWaitTimeMS, "20000"}});
    std::atomic<int> raised{0};
    listeners.add(Broadcast::kBroadcastNotFoundStream, [&](BroadcastNotFoundStreamArgs) {
        ++raised;
        EXPECT_EQ(args.stream, "ghost");
        (void)sender;
        closePlayer();
    });
    TestClient player;
    ASSERT_TRUE(player.connect(servers.port));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(player.play("ghost"), "NetStream.Play.StreamNotFound");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "the player waited out the limit";
    EXPECT_EQ(raised.load(), 1);
    EXPECT_TRUE(player.waitClosed(5000));
}

// Every ended connection reports its flow (threshold 0), players and publishers told apart; a
// threshold above what a connection moved keeps it quiet.
TEST_F(RtmpEventsTest, FlowReportForEveryConnection) {
    struct Report {
        std::string stream;
        uint64_t bytes;
        bool player;
    };
    std::mutex mtx;
    std::vector<Report> reports;
    listeners.add(Broadcast::kBroadcastFlowReport, [&](BroadcastFlowReportArgs) {
        std::lock_guard<std::mutex> lck(mtx);
        reports.push_back({args.stream, totalBytes, isPlayer});
        EXPECT_LT(totalDuration, 60u);
        EXPECT_FALSE(sender.get_peer_ip().empty());
    });
    {
        ConfigGuard cfg({{General::kFlowThreshold, "0"}});
        TestClient publisher, player, idle;
        ASSERT_TRUE(publisher.connect(servers.port));
        ASSERT_EQ(publisher.publish("flow"), "NetStream.Publish.Start");
        pushSome(publisher, 40);
        ASSERT_TRUE(player.connect(servers.port));
        ASSERT_EQ(player.play("flow"), "NetStream.Play.Reset");
        pushSome(publisher, 40);
        EXPECT_FALSE(player.media(10, 5000).empty());
        ASSERT_TRUE(idle.open(servers.port));
        player.close();
        publisher.close();
        idle.close();
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lck(mtx);
            return reports.size() == 3;
        }));
        std::lock_guard<std::mutex> lck(mtx);
        int players = 0, publishers = 0;
        for (auto &r : reports) {
            if (r.stream == "flow") {
                EXPECT_GT(r.bytes, 10000u);
                (r.player ? players : publishers)++;
            } else {
                EXPECT_FALSE(r.player) << "a connection that never played is no player";
            }
        }
        EXPECT_EQ(players, 1);
        EXPECT_EQ(publishers, 1);
    }
    {
        ConfigGuard cfg({{General::kFlowThreshold, "100000"}});
        std::lock_guard<std::mutex> lck(mtx);
        reports.clear();
    }
    ConfigGuard cfg({{General::kFlowThreshold, "100000"}});
    {
        TestClient small;
        ASSERT_TRUE(small.connect(servers.port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> lck(mtx);
    EXPECT_TRUE(reports.empty()) << "a connection below the threshold was reported";
}

// When the last player leaves, kBroadcastStreamNoneReader follows after the configured delay; a
// player that comes back in time cancels it.
TEST_F(RtmpEventsTest, StreamWithoutReadersIsReported) {
    ConfigGuard cfg({{General::kStreamNoneReaderDelayMS, "400"}});
    std::atomic<int> raised{0};
    listeners.add(Broadcast::kBroadcastStreamNoneReader, [&](BroadcastStreamNoneReaderArgs) {
        if (sender.getId() == "lonely") {
            ++raised;
        }
    });
    TestClient publisher;
    ASSERT_TRUE(publisher.connect(servers.port));
    ASSERT_EQ(publisher.publish("lonely"), "NetStream.Publish.Start");
    pushSome(publisher, 40);
    ASSERT_TRUE(waitFor([&] { return findRtmp("lonely") != nullptr; }));
    {
        TestClient player;
        ASSERT_TRUE(player.connect(servers.port));
        ASSERT_EQ(player.play("lonely"), "NetStream.Play.Reset");
        ASSERT_TRUE(waitFor([&] { return findRtmp("lonely")->totalReaderCount() == 1; }));
    }
    ASSERT_TRUE(waitFor([&] { return findRtmp("lonely")->totalReaderCount() == 0; }));
    // Back within the delay: no report.
    TestClient again;
    ASSERT_TRUE(again.connect(servers.port));
    ASSERT_EQ(again.play("lonely"), "NetStream.Play.Reset");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(raised.load(), 0);
    again.close();
    EXPECT_TRUE(waitFor([&] { return raised.load() == 1; }, 5000));
}

// Closing a stream from outside (the API's close_stream) ends the publisher's connection and the
// stream; its players are told and disconnected.
TEST_F(RtmpEventsTest, CloseFromOutsideEndsPublisherAndPlayers) {
    TestClient publisher, player;
    ASSERT_TRUE(publisher.connect(servers.port));
    ASSERT_EQ(publisher.publish("closeme"), "NetStream.Publish.Start");
    pushSome(publisher, 40);
    ASSERT_TRUE(waitFor([&] { return findRtmp("closeme") != nullptr; }));
    ASSERT_TRUE(player.connect(servers.port));
    ASSERT_EQ(player.play("closeme"), "NetStream.Play.Reset");
    ASSERT_TRUE(waitFor([&] { return findRtmp("closeme")->readerCount() == 1; }));

    auto src = findRtmp("closeme");
    EXPECT_FALSE(src->close(false)) << "a stream with readers closes only when forced";
    EXPECT_TRUE(src->close(true));
    src.reset();
    EXPECT_TRUE(publisher.waitClosed(5000));
    EXPECT_TRUE(player.waitForStatus("NetStream.Play.UnpublishNotify", 5000));
    EXPECT_TRUE(player.waitClosed(5000));
    EXPECT_TRUE(waitFor([&] { return MediaSource::find(DEFAULT_VHOST, "live", "closeme") == nullptr; }));
}

// Pause stops the flow; unpause resumes it at a key frame with the configuration sent again.
TEST_F(RtmpEventsTest, PauseAndResume) {
    TestClient publisher, player;
    ASSERT_TRUE(publisher.connect(servers.port));
    ASSERT_EQ(publisher.publish("pausing"), "NetStream.Publish.Start");
    auto &content = h264Content();
    pushClip(publisher, content, 0, 60);
    ASSERT_TRUE(waitFor([&] { return findRtmp("pausing") != nullptr; }));
    ASSERT_TRUE(player.connect(servers.port));
    ASSERT_EQ(player.play("pausing"), "NetStream.Play.Reset");
    EXPECT_FALSE(player.mediaUntilQuiet(200, 3000).empty());

    AMFEncoder enc;
    enc << "pause" << 4.0 << nullptr << true << 0.0;
    player.sendCommand(enc.take(), 1);
    EXPECT_EQ(player.waitStatus(3000), "NetStream.Pause.Notify");
    std::vector<RtmpPacket::Ptr> more(content.packets.begin() + 60, content.packets.begin() + 120);
    for (auto &pkt : more) {
        publisher.sendMedia(*pkt, pkt->_time_stamp);
    }
    EXPECT_TRUE(player.mediaUntilQuiet(300, 2000).empty()) << "media arrived while paused";

    AMFEncoder resume;
    resume << "pause" << 5.0 << nullptr << false << 0.0;
    player.sendCommand(resume.take(), 1);
    EXPECT_EQ(player.waitStatus(3000), "NetStream.Unpause.Notify");
    auto got = player.mediaUntilQuiet(300, 3000);
    ASSERT_GE(got.size(), 3u);
    size_t i = 0;
    while (i < got.size() && got[i]->isConfigFrame()) {
        ++i;
    }
    EXPECT_GE(i, 2u) << "sequence headers are sent again after a pause";
    ASSERT_LT(i, got.size());
    EXPECT_TRUE(got[i]->isVideoKeyFrame());
}

// The stream describes its origin (the publisher's connection and URL) and its players.
TEST_F(RtmpEventsTest, OriginAndPlayerList) {
    auto localPort = [](int fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        return ntohs(addr.sin_port);
    };
    TestClient publisher, player1, player2;
    ASSERT_TRUE(publisher.connect(servers.port));
    ASSERT_EQ(publisher.publish("described?token=7"), "NetStream.Publish.Start");
    pushSome(publisher, 40);
    ASSERT_TRUE(waitFor([&] { return findRtmp("described") != nullptr; }));
    auto src = findRtmp("described");
    ASSERT_TRUE(src->getOriginSock());
    EXPECT_EQ(src->getOriginSock()->get_peer_port(), localPort(publisher.fd()));
    EXPECT_EQ(src->getOriginUrl(), servers.url("described?token=7"));
    EXPECT_EQ(
        src->getOwnerPoller(),
        std::dynamic_pointer_cast<RtmpSession>(std::shared_ptr<toolkit::SockInfo>(src->getOriginSock()))->getPoller());

    ASSERT_TRUE(player1.connect(servers.port));
    ASSERT_EQ(player1.play("described"), "NetStream.Play.Reset");
    ASSERT_TRUE(player2.connect(servers.port));
    ASSERT_EQ(player2.play("described"), "NetStream.Play.Reset");
    ASSERT_TRUE(waitFor([&] { return src->totalReaderCount() == 2; }));

    std::mutex mtx;
    std::vector<uint16_t> ports;
    std::atomic<bool> done{false};
    src->getPlayerList(
        [&](const std::list<std::any> &players) {
            std::lock_guard<std::mutex> lck(mtx);
            for (auto &p : players) {
                ports.push_back(std::any_cast<uint16_t>(p));
            }
            done = true;
        },
        [](const std::shared_ptr<toolkit::SockInfo> &player) { return std::any(player->get_peer_port()); });
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    std::lock_guard<std::mutex> lck(mtx);
    std::sort(ports.begin(), ports.end());
    std::vector<uint16_t> expected{localPort(player1.fd()), localPort(player2.fd())};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ports, expected);
}

// A publisher whose connection is left half-open (it neither sends nor closes) keeps its name for
// the keep-alive time only: a new publisher is refused before it and takes the stream over after
// it, players and all.
TEST_F(RtmpEventsTest, SilentPublisherIsReplacedAfterTheKeepAliveTime) {
    ConfigGuard cfg({{Rtmp::kKeepAliveSecond, "2"}, {Protocol::kContinuePushMS, "10000"}});
    TestClient first;
    ASSERT_TRUE(first.connect(servers.port));
    ASSERT_EQ(first.publish("halfopen"), "NetStream.Publish.Start");
    pushSome(first, 30);
    ASSERT_TRUE(waitFor([&] { return findRtmp("halfopen") != nullptr; }));
    auto src = findRtmp("halfopen");
    TestClient player;
    ASSERT_TRUE(player.connect(servers.port));
    const std::string played = player.play("halfopen");
    ASSERT_TRUE(played == "NetStream.Play.Reset" || played == "NetStream.Play.Start") << played;
    ASSERT_FALSE(player.mediaUntilQuiet(300, 5000).empty());

    // From here on the first publisher is silent, its connection open.
    TestClient early;
    ASSERT_TRUE(early.connect(servers.port));
    EXPECT_EQ(early.publish("halfopen"), "NetStream.Publish.BadName");

    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    TestClient late;
    ASSERT_TRUE(late.connect(servers.port));
    EXPECT_EQ(late.publish("halfopen"), "NetStream.Publish.Start");
    pushSome(late, 30);
    // The same stream goes on, and its player with it.
    EXPECT_EQ(findRtmp("halfopen"), src);
    EXPECT_FALSE(player.mediaUntilQuiet(300, 5000).empty());
}
