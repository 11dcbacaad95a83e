// The bridge's player and source books and the waits on them, fed by real media events: ffmpeg
// publishing over RTMP, HTTP-FLV and RTMP players, through the media event listeners; and the
// answers the listeners give the media library while web hooks are off.
#include "tests/module/bridge_fixture.h"

// Listeners in these tests are written with the broadcasts' full parameter lists.
#pragma GCC diagnostic ignored "-Wunused-parameter"

using namespace bridgetest;
using namespace mediakit;

namespace {

class BridgeTrack : public BridgeTest {};

// A bare SockInfo for events raised by the tests themselves.
class FakeSock : public toolkit::SockInfo {
public:
    std::string get_local_ip() override { return "127.0.0.1"; }
    uint16_t get_local_port() override { return 1; }
    std::string get_peer_ip() override { return "127.0.0.1"; }
    uint16_t get_peer_port() override { return 2; }
    std::string getIdentifier() const override { return "fake"; }
};

} // namespace

TEST_F(BridgeTrack, PlayBookCountsStartsAndEnds) {
    const std::string s = "book-a";
    va->MediaPlayCtrl(s, true);
    va->MediaPlayCtrl(s, true);
    va->MediaPlayCtrl(s, false);
    EXPECT_EQ(players(s), 1u);
    va->MediaPlayCtrl(s, false);
    EXPECT_TRUE(hasPlayerEntry(s)); // kept at 0
    EXPECT_EQ(players(s), 0u);
    va->MediaPlayCtrl(s, false);
    EXPECT_FALSE(hasPlayerEntry(s)); // a further end removes it

    // An end for a stream that was never played is absorbed.
    va->MediaPlayCtrl("book-never", false);
    EXPECT_FALSE(hasPlayerEntry("book-never"));

    const std::string url = "rtmp://" DEFAULT_VHOST "/live/book-b";
    va->MediaRegisterCtrl(url, "book-b", true);
    va->MediaRegisterCtrl(url, "book-b", true);
    va->MediaRegisterCtrl(url, "book-b", false);
    EXPECT_EQ(registrations("book-b", url), 1u);
    va->MediaRegisterCtrl(url, "book-b", false);
    va->MediaRegisterCtrl(url, "book-b", false);
    std::lock_guard<std::mutex> lk(va->_mtx);
    ASSERT_TRUE(va->sourceRegistrations.count("book-b")); // the stream's entry stays
    EXPECT_TRUE(va->sourceRegistrations["book-b"].empty());
}

TEST_F(BridgeTrack, RegistrationMatchesExactlyTheAskedForms) {
    struct Case {
        const char *stream;
        std::vector<std::string> sources;
        unsigned int bits;
        bool ready;
    };
    const std::string v = DEFAULT_VHOST;
    const Case cases[] = {
        {"form-1", {"rtmp://" + v + "/live/form-1"}, 1, true},
        {"form-2", {"rtmp://" + v + "/live/form-2"}, 5, false}, // FLV and HLS asked, HLS missing
        {"form-3", {"rtmp://" + v + "/live/form-3", "hls://" + v + "/live/form-3"}, 5, true},
        {"form-4", {"rtmp://" + v + "/live/form-4", "rtmp://other/live/form-4"}, 1, false}, // two RTMP sources
        {"form-5", {"fmp4://" + v + "/live/form-5", "rtmp://" + v + "/live/form-5"}, 3, true},
        {"form-6", {"fmp4://" + v + "/live/form-6"}, 7, false},
        {"form-7", {"hls.fmp4://" + v + "/live/form-7"}, 4, false}, // not an HLS source
        {"form-8", {}, 0, true},                                    // nothing asked: always ready
        {"form-9", {"ts://" + v + "/live/form-9"}, 8, true},        // unknown bits are ignored
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stream);
        for (const auto &src : c.sources) {
            va->MediaRegisterCtrl(src, c.stream, true);
        }
        EXPECT_EQ(va->prepareHttpRegedit(c.bits, c.stream), c.ready);
    }
    // A source that was unregistered no longer counts.
    va->MediaRegisterCtrl("hls://" + v + "/live/form-3", "form-3", false);
    EXPECT_FALSE(va->prepareHttpRegedit(5, "form-3"));
}

TEST_F(BridgeTrack, WaitsEndWhenTheStreamComesOrGoesOrTimeOut) {
    const std::string url = "rtmp://" DEFAULT_VHOST "/live/wait-a";
    // Comes 300 ms after the wait began.
    std::thread later([&] {
        std::this_thread::sleep_for(300ms);
        va->MediaRegisterCtrl(url, "wait-a", true);
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(va->WaitHttpRegedit("wait-a", 1, 10000));
    EXPECT_GE(msSince(t0), 250);
    later.join();

    // Goes 300 ms after the wait began.
    later = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        va->MediaRegisterCtrl(url, "wait-a", false);
    });
    EXPECT_TRUE(va->WaitHttpExit("wait-a", 1, 10000));
    later.join();

    // Never comes: the whole limit passes.
    const uint32_t tick0 = qx::osal::get_tickcount32(1);
    EXPECT_FALSE(va->WaitHttpRegedit("wait-never", 1, 400));
    EXPECT_GE(qx::osal::get_tickcount32(1) - tick0, 400u);

    // Limit 0 answers at once, even when the answer would be yes.
    EXPECT_FALSE(va->WaitHttpRegedit("wait-any", 0, 0));
    EXPECT_FALSE(va->WaitHttpExit("wait-never", 1, 0));
    // No form asked: ready at once, and therefore never gone.
    EXPECT_TRUE(va->WaitHttpRegedit("wait-any", 0, 5000));
    EXPECT_FALSE(va->WaitHttpExit("wait-any", 0, 300));
}

// The whole path: ffmpeg publishes, the registration reaches the source book; an HTTP-FLV and an
// RTMP player count as two; their ends count them out; the publisher's end unregisters.
TEST_F(BridgeTrack, RealPublishAndPlaysFeedTheBooks) {
    const std::string s = "track-real";
    const std::string rtmpSource = "rtmp://" DEFAULT_VHOST "/live/" + s;
    LogCapture log;
    auto push = startPush(servers->pushUrl(s));
    ASSERT_TRUE(va->WaitHttpRegedit(s, 1, 15000));
    EXPECT_EQ(registrations(s, rtmpSource), 1u);

    // ffprobe reads the stream as HTTP-FLV; its play and its end are both seen.
    const auto streams = probe(servers->flvUrl(s));
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=320"), std::string::npos) << streams;
    ASSERT_TRUE(waitFor([&] { return players(s) == 0; }));
    EXPECT_TRUE(hasPlayerEntry(s));

    {
        FlvPlayer flv(servers->httpPort(), s);
        ASSERT_TRUE(waitFor([&] { return players(s) == 1 && flv.bytes() > 1000; }));
        Child rtmpPlayer("exec ffmpeg -hide_banner -loglevel error -i " + shellQuote(servers->pushUrl(s)) +
                         " -c copy -f null - >/dev/null 2>&1");
        ASSERT_TRUE(waitFor([&] { return players(s) == 2; }));
        rtmpPlayer.stop();
        EXPECT_TRUE(waitFor([&] { return players(s) == 1; }));
    }
    EXPECT_TRUE(waitFor([&] { return players(s) == 0; }));

    // The publisher's own end is no play end.
    push.reset();
    EXPECT_TRUE(va->WaitHttpExit(s, 1, 10000));
    EXPECT_EQ(registrations(s, rtmpSource), 0u);
    EXPECT_EQ(players(s), 0u);
    EXPECT_TRUE(hasPlayerEntry(s));

    const auto text = log.text();
    EXPECT_NE(text.find("parseMediaRegistEvent:"), std::string::npos);
    EXPECT_NE(text.find("ZLMK: media play ctrl " + rtmpSource + " regedit"), std::string::npos) << text;
    EXPECT_NE(text.find("ZLMK: media play ctrl " + rtmpSource + " exit"), std::string::npos);
    EXPECT_NE(text.find("parseMediaPlayEvent:"), std::string::npos);
    EXPECT_NE(text.find("ZLMK: media play ctrl " + rtmpSource + " play"), std::string::npos);
    EXPECT_NE(text.find("ZLMK: ##########播放连接###########"), std::string::npos);
    EXPECT_NE(text.find("ZLMK: ##########直播退出###########"), std::string::npos);
}

// Events raised directly, for what real sessions cannot easily show: every schema of the bridge
// yields the stream name after the last "/", others are not passed on; a publisher's flow report
// and a missing stream.
TEST_F(BridgeTrack, PlayEventsPassTheStreamNameOfKnownSchemas) {
    FakeSock sock;
    auto play = [&](const std::string &url) {
        MediaInfo info(url);
        std::string answer = "unanswered";
        Broadcast::AuthInvoker invoker = [&](const std::string &err) { answer = err; };
        NOTICE_EMIT(BroadcastMediaPlayedArgs, Broadcast::kBroadcastMediaPlayed, info, invoker, sock);
        EXPECT_EQ(answer, "") << url; // admitted while hooks are off
    };
    play("rtmp://127.0.0.1/live/sch-7");
    play("hls://127.0.0.1/live/sch-7");
    play("fmp4://127.0.0.1/live/sch-7");
    play("ts://127.0.0.1/live/sch-7");
    play("rtsp://127.0.0.1/live/sch-7");
    EXPECT_EQ(players("sch-7"), 5u);
    play("http://127.0.0.1/live/sch-8");
    play("rtmps://127.0.0.1/live/sch-8");
    EXPECT_FALSE(hasPlayerEntry("sch-8"));
    play("rtmp://127.0.0.1/live/dir/sch-9"); // a stream id holding "/"
    EXPECT_EQ(players("sch-9"), 1u);
    EXPECT_FALSE(hasPlayerEntry("dir/sch-9"));

    MediaInfo info("rtmp://127.0.0.1/live/sch-7");
    const uint64_t bytes = 1000, seconds = 3;
    NOTICE_EMIT(BroadcastFlowReportArgs, Broadcast::kBroadcastFlowReport, info, bytes, seconds, false, sock);
    EXPECT_EQ(players("sch-7"), 5u); // a publisher's end
    NOTICE_EMIT(BroadcastFlowReportArgs, Broadcast::kBroadcastFlowReport, info, bytes, seconds, true, sock);
    EXPECT_EQ(players("sch-7"), 4u);

    // A player waiting for a missing stream stays counted until its flow report; an edge server's
    // pull is ended at once.
    int closed = 0;
    Broadcast::ClosePlayerInvoker close = [&] { ++closed; };
    NOTICE_EMIT(BroadcastNotFoundStreamArgs, Broadcast::kBroadcastNotFoundStream, info, sock, close);
    EXPECT_EQ(players("sch-7"), 4u);
    EXPECT_EQ(closed, 0);
    MediaInfo edge("rtmp://127.0.0.1/live/sch-7?edge=1&x=2");
    NOTICE_EMIT(BroadcastNotFoundStreamArgs, Broadcast::kBroadcastNotFoundStream, edge, sock, close);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(players("sch-7"), 4u);
}

// A player that asks before the stream exists: counted while it waits and while it is served,
// counted out once when it leaves; one whose stream never comes is counted out at its end.
TEST_F(BridgeTrack, WaitingPlayersAreCountedUntilTheyLeave) {
    const std::string s = "track-early";
    {
        FlvPlayer flv(servers->httpPort(), s);
        ASSERT_TRUE(waitFor([&] { return players(s) == 1; }));
        auto push = startPush(servers->pushUrl(s));
        ASSERT_TRUE(waitFor([&] { return flv.bytes() > 1000; }, 15000));
        EXPECT_EQ(players(s), 1u);
        flv.close();
        EXPECT_TRUE(waitFor([&] { return players(s) == 0; }));
    }
    EXPECT_TRUE(hasPlayerEntry(s)); // kept at 0, not taken below it

    // An HLS viewer that asks before the stream exists is checked, and counted, once it is served.
    const std::string hls = "track-early-hls";
    setConfig(Protocol::kEnableHls, "1");
    {
        Child viewer(
            "exec ffmpeg -hide_banner -loglevel error -i " +
            shellQuote("http://127.0.0.1:" + std::to_string(servers->httpPort()) + "/live/" + hls + "/hls.m3u8") +
            " -c copy -f null - >/dev/null 2>&1");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto push = startPush(servers->pushUrl(hls));
        ASSERT_TRUE(va->WaitHttpRegedit(hls, 4, 15000));
        ASSERT_TRUE(waitFor([&] { return players(hls) == 1; }, 15000));
        // Watched for a few segments: still one viewer.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(players(hls), 1u);
        viewer.stop();
        EXPECT_TRUE(waitFor([&] { return players(hls) == 0; }, 30000));
    }
    setConfig(Protocol::kEnableHls, "0");

    const std::string never = "track-never";
    const std::string waitKey = General::kMaxStreamWaitTimeMS;
    const std::string shipped = toolkit::mINI::Instance()[waitKey];
    setConfig(waitKey, "300");
    {
        FlvPlayer flv(servers->httpPort(), never);
        ASSERT_TRUE(waitFor([&] { return players(never) == 1; }));
        EXPECT_TRUE(waitFor([&] { return players(never) == 0; }));
    }
    setConfig(waitKey, shipped);
}

TEST_F(BridgeTrack, HooksOffAnswersAdmitAndRefuseAsTheLibraryExpects) {
    FakeSock sock;
    MediaInfo info("rtmp://127.0.0.1/live/answers");

    int answered = 0;
    std::string err = "unanswered";
    ProtocolOption option;
    option.enable_hls = !option.enable_hls; // must come back as the default
    Broadcast::PublishAuthInvoker publish = [&](const std::string &e, const ProtocolOption &o) {
        ++answered;
        err = e;
        option = o;
    };
    const MediaOriginType origin = MediaOriginType::rtmp_push;
    NOTICE_EMIT(BroadcastMediaPublishArgs, Broadcast::kBroadcastMediaPublish, origin, info, publish, sock);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(option.enable_hls, ProtocolOption().enable_hls);

    std::string realm = "unanswered";
    Broadcast::GetRtspRealmInvoker realmInvoker = [&](const std::string &r) { realm = r; };
    NOTICE_EMIT(BroadcastOnGetRtspRealmArgs, Broadcast::kBroadcastOnGetRtspRealm, info, realmInvoker, sock);
    EXPECT_EQ(realm, ""); // no RTSP authentication

    std::vector<std::string> passwords;
    Broadcast::RtspAuthInvoker auth = [&](bool encrypted, const std::string &pwd) {
        EXPECT_FALSE(encrypted);
        passwords.push_back(pwd);
    };
    for (const char *r : {"unAuthedRealm", "some realm"}) {
        NOTICE_EMIT(BroadcastOnRtspAuthArgs, Broadcast::kBroadcastOnRtspAuth, info, std::string(r),
                    std::string("admin"), false, auth, sock);
    }
    ASSERT_EQ(passwords.size(), 2u);
    EXPECT_EQ(passwords[0].size(), 12u);
    EXPECT_EQ(passwords[1].size(), 12u);
    EXPECT_NE(passwords[0], passwords[1]); // new for every refusal

    std::string login = "unanswered";
    Broadcast::AuthInvoker loginInvoker = [&](const std::string &e) { login = e; };
    NOTICE_EMIT(BroadcastShellLoginArgs, Broadcast::kBroadcastShellLogin, std::string("u"), std::string("p"),
                loginInvoker, sock);
    EXPECT_EQ(login, "");
}

TEST_F(BridgeTrack, UninstallRemovesEveryListenerAndInstallBringsThemBack) {
    const std::vector<std::string> events = {Broadcast::kBroadcastMediaPublish,     Broadcast::kBroadcastMediaPlayed,
                                             Broadcast::kBroadcastFlowReport,       Broadcast::kBroadcastOnGetRtspRealm,
                                             Broadcast::kBroadcastOnRtspAuth,       Broadcast::kBroadcastMediaChanged,
                                             Broadcast::kBroadcastNotFoundStream,   Broadcast::kBroadcastRecordMP4,
                                             Broadcast::kBroadcastRecordTs,         Broadcast::kBroadcastShellLogin,
                                             Broadcast::kBroadcastStreamNoneReader, Broadcast::kBroadcastSendRtpStopped,
                                             Broadcast::KBroadcastRtpServerTimeout};
    auto &bus = toolkit::NoticeCenter::Instance();
    std::vector<size_t> installed;
    for (auto &e : events) {
        installed.push_back(bus.listenerCount(e));
        EXPECT_GE(installed.back(), 1u) << e;
    }
    unInstallWebHook();
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(bus.listenerCount(events[i]), installed[i] - 1) << events[i];
    }
    // Without the listeners nothing reaches the bridge.
    FakeSock sock;
    MediaInfo info("rtmp://127.0.0.1/live/uninstalled");
    Broadcast::AuthInvoker invoker = [](const std::string &) {};
    NOTICE_EMIT(BroadcastMediaPlayedArgs, Broadcast::kBroadcastMediaPlayed, info, invoker, sock);
    EXPECT_FALSE(hasPlayerEntry("uninstalled"));

    installWebHook();
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(bus.listenerCount(events[i]), installed[i]) << events[i];
    }
    NOTICE_EMIT(BroadcastMediaPlayedArgs, Broadcast::kBroadcastMediaPlayed, info, invoker, sock);
    EXPECT_EQ(players("uninstalled"), 1u);
}
