// The media event hooks with their listeners installed and the broadcasts raised directly, as the
// sessions of the media library raise them: each event's body, the answer the waiting side gets from
// the reply, from a failed hook and with hooks off, and the server reports.
#include <gtest/gtest.h>

#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Record/Recorder.h"
#include "mediakit/Source/MediaSource.h"
#include "qx/zlmk/qx_zlmk_web.h"
#include "tests/module/WebHook/webhook_fixture.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Network/Socket.h"

using namespace hooktest;
using namespace toolkit;
using namespace mediakit;

namespace {

class Peer : public SockInfo {
public:
    std::string get_local_ip() override { return "127.0.0.1"; }
    uint16_t get_local_port() override { return 554; }
    std::string get_peer_ip() override { return "10.1.2.3"; }
    uint16_t get_peer_port() override { return 5555; }
    std::string getIdentifier() const override { return "peer-1"; }
};

// The vhost and app are fixed, so a test picks its case by schema and stream alone; the responders
// choose their reply from the stream name.
class Source : public MediaSource {
public:
    Source(const std::string &schema, const std::string &stream)
        : MediaSource(schema, MediaTuple{DEFAULT_VHOST, "live", stream, ""}) {}
};

// Records the close requests of a source.
class CloseListener : public MediaSourceEvent {
public:
    // One listener may be set on several sources, and the count is then their total, whichever of
    // them was closed.
    bool close(MediaSource &) override {
        ++closes;
        return true;
    }
    // Atomic because the test thread polls it in waitFor while a close can come from another
    // thread.
    std::atomic<int> closes{0};
};

// A waited-for answer of the media library.
template <typename T> struct Answer {
    // Guards values: a callback may append while the test thread is reading.
    std::mutex mtx;
    std::vector<T> values;
    void put(T v) {
        std::lock_guard<std::mutex> lck(mtx);
        values.push_back(std::move(v));
    }
    // n counts the answers since the object was made, not new ones, so a test waits for 1 and then
    // for 2. The lock is taken inside the polled condition and released between polls, otherwise
    // put() could not get in.
    bool wait(size_t n = 1) {
        return waitFor([&]() {
            std::lock_guard<std::mutex> lck(mtx);
            return values.size() >= n;
        });
    }
    // Returns a copy, since a later push_back may move the elements once the lock is gone. An
    // index that has not arrived throws std::out_of_range, so wait() has to succeed first.
    T at(size_t i) {
        std::lock_guard<std::mutex> lck(mtx);
        return values.at(i);
    }
    size_t size() {
        std::lock_guard<std::mutex> lck(mtx);
        return values.size();
    }
};

// The listeners act on the process-wide broadcasts, so they are installed and removed around each
// test. TearDown runs before the members are destroyed, which keeps receiver and config alive
// until the listeners are gone.
class HookEvents : public ::testing::Test {
protected:
    void SetUp() override {
        // Gives each event its own path on the receiver, so that a test can pick requests by path.
        // The started, keepalive and exited reports are not in the list; ServerReports sets those
        // itself.
        for (auto key :
             {&Hook::kOnPublish, &Hook::kOnPlay, &Hook::kOnFlowReport, &Hook::kOnRtspRealm, &Hook::kOnRtspAuth,
              &Hook::kOnStreamChanged, &Hook::kOnStreamNotFound, &Hook::kOnRecordMp4, &Hook::kOnRecordTs,
              &Hook::kOnShellLogin, &Hook::kOnStreamNoneReader, &Hook::kOnSendRtpStopped, &Hook::kOnRtpServerTimeout}) {
            // "hook.on_play" -> "/on_play"
            config.set(*key, receiver.url("/" + key->substr(5)));
        }
        config.set(Hook::kEnable, "1");
        // Without retries a failed hook makes one request and gives its failure answer straight
        // away. MissingAndIdleStreams relies on this: its 404 reply must not raise the count above
        // three.
        config.set(Hook::kRetry, "0");
        installWebHook();
    }
    void TearDown() override { unInstallWebHook(); }

    ConfigOverride config;
    HookReceiver receiver;
    Peer peer;
    // The expected fields in expectRequestAndPeer are parts of this URL: app "live", stream "cam1"
    // and params "token=abc&x=1", without the question mark. Change both together.
    MediaInfo info{"rtsp://127.0.0.1:554/live/cam1?token=abc&x=1"};
};

// Fits only requests raised with the fixture's info and peer. The ASSERT on the JSON leaves just
// this helper when it fails, so the calling test carries on with its own checks.
void expectRequestAndPeer(const HookRequest &req) {
    ASSERT_TRUE(req.strictJson) << req.body;
    EXPECT_EQ(req.json["schema"].asString(), "rtsp");
    EXPECT_EQ(req.json["vhost"].asString(), DEFAULT_VHOST);
    EXPECT_EQ(req.json["app"].asString(), "live");
    EXPECT_EQ(req.json["stream"].asString(), "cam1");
    EXPECT_EQ(req.json["params"].asString(), "token=abc&x=1");
    EXPECT_EQ(req.json["ip"].asString(), "10.1.2.3");
    EXPECT_EQ(req.json["port"].asInt(), 5555);
    EXPECT_EQ(req.json["id"].asString(), "peer-1");
    EXPECT_EQ(req.header("x-vhost"), DEFAULT_VHOST);
}

} // namespace

// With hooks off the callbacks run before NOTICE_EMIT returns, so plain locals captured by
// reference are enough and nothing is waited for.
TEST_F(HookEvents, HooksOffGiveTheDefaultAnswersAtOnce) {
    config.set(Hook::kEnable, "0");
    // The expected answer is an empty string, so the variable starts with another value; otherwise
    // a callback that was not called would pass unnoticed.
    std::string realm = "unset";
    NOTICE_EMIT(
        BroadcastOnGetRtspRealmArgs, Broadcast::kBroadcastOnGetRtspRealm, info,
        [&](const std::string &r) { realm = r; }, peer);
    EXPECT_EQ(realm, "");
    std::vector<std::string> passwords;
    // Asked twice because the default password has to be a new one for each request: a fixed value
    // would pass the length check but fail the comparison below.
    for (int i = 0; i < 2; ++i) {
        NOTICE_EMIT(
            BroadcastOnRtspAuthArgs, Broadcast::kBroadcastOnRtspAuth, info, "r", "u", false,
            [&](bool encrypted, const std::string &pwd) {
                EXPECT_FALSE(encrypted);
                passwords.push_back(pwd);
            },
            peer);
    }
    ASSERT_EQ(passwords.size(), 2u);
    EXPECT_EQ(passwords[0].size(), 12u);
    EXPECT_NE(passwords[0], passwords[1]);
    std::string login = "unset";
    NOTICE_EMIT(
        BroadcastShellLoginArgs, Broadcast::kBroadcastShellLogin, "u", "p",
        [&](const std::string &err) { login = err; }, peer);
    EXPECT_EQ(login, "");
    std::string publish = "unset";
    NOTICE_EMIT(
        BroadcastMediaPublishArgs, Broadcast::kBroadcastMediaPublish, MediaOriginType::rtmp_push, info,
        [&](const std::string &err, const ProtocolOption &) { publish = err; }, peer);
    EXPECT_EQ(publish, "");
    // Leaves time for a wrongly sent request to arrive; counting at once could give zero although
    // one was on its way.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(receiver.count(), 0u);
}

TEST_F(HookEvents, PublishReplyOptionsTakeEffect) {
    receiver.setResponder([](const HookRequest &req) {
        if (req.json["stream"].asString() == "refused") {
            return HookAnswer::status(200, "{\"code\":-2,\"msg\":\"not you\"}");
        }
        // The options come in mixed JSON types on purpose: a string "1" for a flag, a real boolean
        // and a number must all be applied. The object under "extra" has no string form, so it
        // must be logged and skipped without spoiling the others.
        return HookAnswer::status(
            200, "{\"code\":0,\"enable_hls\":\"1\",\"enable_mp4\":false,\"mp4_max_second\":7,\"extra\":{\"a\":1}}");
    });
    // Captures only the first publish, so that exactly one line about "extra" can be expected.
    auto log = LogCapture::install();
    Answer<std::pair<std::string, ProtocolOption>> answers;
    NOTICE_EMIT(
        BroadcastMediaPublishArgs, Broadcast::kBroadcastMediaPublish, MediaOriginType::rtmp_push, info,
        [&](const std::string &err, const ProtocolOption &opt) {
            answers.put({err, opt});
        },
        peer);
    ASSERT_TRUE(answers.wait());
    log->uninstall();
    EXPECT_EQ(answers.at(0).first, "");
    EXPECT_TRUE(answers.at(0).second.enable_hls);
    EXPECT_FALSE(answers.at(0).second.enable_mp4);
    EXPECT_EQ(answers.at(0).second.mp4_max_second, 7u);
    EXPECT_EQ(log->containing("Json is not convertible to string, key: extra, value: ").size(), 1u) << log->all();

    auto req = receiver.requests("/on_publish").at(0);
    expectRequestAndPeer(req);
    EXPECT_EQ(req.json["originType"].asInt(), static_cast<int>(MediaOriginType::rtmp_push));
    EXPECT_EQ(req.json["originTypeStr"].asString(), "rtmp_push");

    // Same event and same responder, but this stream name selects the reply with code -2, which
    // must reach the publisher as an error text.
    MediaInfo refused("rtmp://127.0.0.1/live/refused");
    NOTICE_EMIT(
        BroadcastMediaPublishArgs, Broadcast::kBroadcastMediaPublish, MediaOriginType::rtmp_push, refused,
        [&](const std::string &err, const ProtocolOption &opt) {
            answers.put({err, opt});
        },
        peer);
    ASSERT_TRUE(answers.wait(2));
    // msg is shown in its JSON form, hence the quotes around the text; the shell login test below
    // gets null in the same place.
    EXPECT_EQ(answers.at(1).first, "[auth failed]: code:-2 msg:\"not you\"");
}

TEST_F(HookEvents, RtspRealmAndPassword) {
    // The stream "down" gets status 500 from both RTSP hooks, so one responder serves the
    // successful and the failed case of each.
    receiver.setResponder([](const HookRequest &req) {
        if (req.json["stream"].asString() == "down") {
            return HookAnswer::status(500, "");
        }
        if (req.path == "/on_rtsp_realm") {
            return HookAnswer::status(200, "{\"code\":0,\"realm\":\"cams\"}");
        }
        return HookAnswer::status(200, "{\"code\":0,\"encrypted\":true,\"passwd\":\"0123abcd\"}");
    });
    Answer<std::string> realms;
    NOTICE_EMIT(
        BroadcastOnGetRtspRealmArgs, Broadcast::kBroadcastOnGetRtspRealm, info,
        [&](const std::string &r) { realms.put(r); }, peer);
    MediaInfo down("rtsp://127.0.0.1/live/down");
    NOTICE_EMIT(
        BroadcastOnGetRtspRealmArgs, Broadcast::kBroadcastOnGetRtspRealm, down,
        [&](const std::string &r) { realms.put(r); }, peer);
    ASSERT_TRUE(realms.wait(2));
    // The two replies may arrive in either order, so they are compared as a set. "cams" comes from
    // the hook's reply and "unAuthedRealm" from the failed one.
    std::set<std::string> got{realms.at(0), realms.at(1)};
    EXPECT_EQ(got, (std::set<std::string>{"cams", "unAuthedRealm"}));
    for (auto &r : receiver.requests("/on_rtsp_realm")) {
        // The request for "down" has another stream and no parameters, so the common check would
        // fail on it.
        if (r.json["stream"].asString() == "cam1") {
            expectRequestAndPeer(r);
        }
    }

    Answer<std::pair<bool, std::string>> passwords;
    // Shared by all the password requests below. Its answers pile up in one list, which is why the
    // waits go 1, 2, 4 and the indexes run on.
    auto invoker = [&](bool encrypted, const std::string &pwd) { passwords.put({encrypted, pwd}); };
    // Under the realm of a failed realm hook no password is asked for.
    NOTICE_EMIT(BroadcastOnRtspAuthArgs, Broadcast::kBroadcastOnRtspAuth, info, "unAuthedRealm", "bob", true, invoker,
                peer);
    ASSERT_TRUE(passwords.wait(1));
    EXPECT_FALSE(passwords.at(0).first);
    EXPECT_EQ(passwords.at(0).second.size(), 12u);
    // Checked after the answer has come, so the generated password was given without a request to
    // the hook.
    EXPECT_EQ(receiver.count("/on_rtsp_auth"), 0u);

    NOTICE_EMIT(BroadcastOnRtspAuthArgs, Broadcast::kBroadcastOnRtspAuth, info, "cams", "bob", true, invoker, peer);
    ASSERT_TRUE(passwords.wait(2));
    // The encrypted flag and the password are handed on just as the hook replied.
    EXPECT_EQ(passwords.at(1), std::make_pair(true, std::string("0123abcd")));
    auto req = receiver.requests("/on_rtsp_auth").at(0);
    expectRequestAndPeer(req);
    EXPECT_EQ(req.json["user_name"].asString(), "bob");
    EXPECT_EQ(req.json["must_no_encrypt"].asBool(), true);
    EXPECT_EQ(req.json["realm"].asString(), "cams");

    // Sent twice so that the two fallback passwords can be compared. Both requests fail, so it
    // does not matter which answer comes first.
    NOTICE_EMIT(BroadcastOnRtspAuthArgs, Broadcast::kBroadcastOnRtspAuth, down, "cams", "bob", false, invoker, peer);
    NOTICE_EMIT(BroadcastOnRtspAuthArgs, Broadcast::kBroadcastOnRtspAuth, down, "cams", "bob", false, invoker, peer);
    ASSERT_TRUE(passwords.wait(4));
    EXPECT_FALSE(passwords.at(2).first);
    EXPECT_EQ(passwords.at(2).second.size(), 12u);
    EXPECT_NE(passwords.at(2).second, passwords.at(3).second);
}

TEST_F(HookEvents, ShellLoginGoesToTheReceiverButNotToTheLog) {
    // Accepts "root" and refuses any other user, so the same password gives one success and one
    // failure, and both log paths are covered.
    receiver.setResponder(
        [](const HookRequest &req) { return HookAnswer::code(req.json["user_name"].asString() == "root" ? 0 : -1); });
    auto log = LogCapture::install();
    Answer<std::string> answers;
    NOTICE_EMIT(
        BroadcastShellLoginArgs, Broadcast::kBroadcastShellLogin, "root", "Sh3ll-pass",
        [&](const std::string &err) { answers.put(err); }, peer);
    // The second login is raised only after the first answer is in, which fixes root's answer at
    // index 0 and guest's at index 1.
    ASSERT_TRUE(answers.wait());
    NOTICE_EMIT(
        BroadcastShellLoginArgs, Broadcast::kBroadcastShellLogin, "guest", "Sh3ll-pass",
        [&](const std::string &err) { answers.put(err); }, peer);
    ASSERT_TRUE(answers.wait(2));
    log->uninstall();
    EXPECT_EQ(answers.at(0), "");
    EXPECT_EQ(answers.at(1), "[auth failed]: code:-1 msg:null");
    ASSERT_EQ(receiver.count("/on_shell_login"), 2u);
    for (auto &req : receiver.requests("/on_shell_login")) {
        EXPECT_EQ(req.json["passwd"].asString(), "Sh3ll-pass");
        EXPECT_EQ(req.json["ip"].asString(), "10.1.2.3");
    }
    EXPECT_EQ(log->all().find("Sh3ll-pass"), std::string::npos) << log->all();
    // Shows that the failed hook was logged while the capture was on. Without this, the password
    // check above would also pass on an empty log.
    EXPECT_FALSE(log->containing("ms,failed[auth failed]").empty()) << log->all();
}

// The numbers are chosen to expose narrowing: 5000000000 and 6000000000 do not fit in 32 bits, and
// the ssrc 4000000000 fits in 32 bits only when unsigned, as the signed maximum is 2147483647.
TEST_F(HookEvents, ReportBodies) {
    RecordInfo rec;
    rec.vhost = DEFAULT_VHOST;
    rec.app = "live";
    rec.stream = "cam1";
    rec.start_time = 1700000000;
    rec.file_size = 5000000000ull;
    // 12.5 is exact in binary, so passing through a float or a double loses nothing.
    rec.time_len = 12.5;
    rec.folder = "/rec/live/cam1/2024-01-01/";
    rec.file_name = "10-00-00-0.mp4";
    // The folder ends with a slash, so plain joining gives the full path.
    rec.file_path = rec.folder + rec.file_name;
    rec.url = "live/cam1/2024-01-01/10-00-00-0.mp4";
    NOTICE_EMIT(BroadcastRecordMP4Args, Broadcast::kBroadcastRecordMP4, rec);
    NOTICE_EMIT(BroadcastRecordTsArgs, Broadcast::kBroadcastRecordTs, rec);
    auto muxer = std::make_shared<MultiMediaSourceMuxer>(MediaTuple{DEFAULT_VHOST, "live", "cam2", ""});
    NOTICE_EMIT(BroadcastSendRtpStoppedArgs, Broadcast::kBroadcastSendRtpStopped, *muxer, "1234",
                SockException(Err_timeout, "rtp send timeout"));
    NOTICE_EMIT(BroadcastRtpServerTimeoutArgs, Broadcast::KBroadcastRtpServerTimeout, 30000, "stream9", 1, true,
                4000000000u);
    NOTICE_EMIT(BroadcastFlowReportArgs, Broadcast::kBroadcastFlowReport, info, 6000000000ull, 42, false, peer);
    // Five events were raised above. Their requests may arrive in any order, so all are awaited
    // first and then looked up by path.
    ASSERT_TRUE(receiver.waitCount("", 5));

    for (auto path : {"/on_record_mp4", "/on_record_ts"}) {
        auto j = receiver.requests(path).at(0).json;
        EXPECT_EQ(j["start_time"].asUInt64(), 1700000000u);
        EXPECT_EQ(j["file_size"].asUInt64(), 5000000000ull);
        EXPECT_DOUBLE_EQ(j["time_len"].asDouble(), 12.5);
        EXPECT_EQ(j["file_path"].asString(), rec.file_path);
        EXPECT_EQ(j["file_name"].asString(), rec.file_name);
        EXPECT_EQ(j["folder"].asString(), rec.folder);
        EXPECT_EQ(j["url"].asString(), rec.url);
        EXPECT_EQ(j["stream"].asString(), "cam1");
    }
    auto rtp = receiver.requests("/on_send_rtp_stopped").at(0).json;
    EXPECT_EQ(rtp["stream"].asString(), "cam2");
    EXPECT_EQ(rtp["ssrc"].asString(), "1234");
    EXPECT_EQ(rtp["msg"].asString(), "rtp send timeout");
    EXPECT_EQ(rtp["err"].asInt(), static_cast<int>(Err_timeout));
    // Only the presence of the origin fields is checked, as the test sets no origin on the muxer.
    EXPECT_TRUE(rtp.isMember("originType") && rtp.isMember("originTypeStr") && rtp.isMember("originUrl"));
    auto timeout = receiver.requests("/on_rtp_server_timeout").at(0).json;
    EXPECT_EQ(timeout["local_port"].asInt(), 30000);
    EXPECT_EQ(timeout["stream_id"].asString(), "stream9");
    EXPECT_EQ(timeout["tcp_mode"].asInt(), 1);
    EXPECT_EQ(timeout["re_use_port"].asBool(), true);
    EXPECT_EQ(timeout["ssrc"].asUInt(), 4000000000u);
    auto flow = receiver.requests("/on_flow_report").at(0);
    expectRequestAndPeer(flow);
    EXPECT_EQ(flow.json["totalBytes"].asUInt64(), 6000000000ull);
    EXPECT_EQ(flow.json["duration"].asUInt64(), 42u);
    EXPECT_EQ(flow.json["player"].asBool(), false);
}

TEST_F(HookEvents, MissingAndIdleStreams) {
    // The stream name chooses the reply: "fail" gets a 404, "close" gets close=true and any other
    // name close=false. Both the not-found and the no-reader events below use it.
    receiver.setResponder([](const HookRequest &req) {
        auto stream = req.json["stream"].asString();
        if (stream == "fail") {
            return HookAnswer::status(404, "");
        }
        Json::Value v;
        v["code"] = 0;
        v["close"] = stream == "close";
        return HookAnswer::json(v);
    });
    // One counter per stream, so that a close given to the wrong request shows up.
    std::atomic<int> closed_close{0}, closed_keep{0}, closed_fail{0}, closed_edge{0};
    for (auto c : {std::make_pair("close", &closed_close), std::make_pair("keep", &closed_keep),
                   std::make_pair("fail", &closed_fail)}) {
        MediaInfo req(std::string("rtmp://127.0.0.1/live/") + c.first);
        // The lambda copies this pointer because the answer can come after the loop variables are
        // gone; the counter it points to lives in the test body.
        auto counter = c.second;
        NOTICE_EMIT(BroadcastNotFoundStreamArgs, Broadcast::kBroadcastNotFoundStream, req, peer,
                    [counter]() { ++*counter; });
    }
    // The stream is still "close", so a request to the hook would end it as well; the count of
    // three requests further down is what proves none was sent.
    MediaInfo edge("rtmp://127.0.0.1/live/close?edge=1&vhost=v");
    NOTICE_EMIT(BroadcastNotFoundStreamArgs, Broadcast::kBroadcastNotFoundStream, edge, peer, [&]() { ++closed_edge; });
    // An edge's request is ended at once, without asking.
    EXPECT_EQ(closed_edge.load(), 1);
    ASSERT_TRUE(receiver.waitCount("/on_stream_not_found", 3));
    ASSERT_TRUE(waitFor([&]() { return closed_close.load() == 1; }));
    // "keep" and "fail" must not be closed, and that can't be waited for; the pause gives a wrong
    // close or an extra request time to appear.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(closed_keep.load(), 0);
    EXPECT_EQ(closed_fail.load(), 0);
    EXPECT_EQ(receiver.count("/on_stream_not_found"), 3u);

    auto log = LogCapture::install();
    // Both sources share this listener, so a wrong close of "keep" would raise the count to 2.
    auto listener = std::make_shared<CloseListener>();
    auto idle = std::make_shared<Source>("rtmp", "close");
    idle->setListener(listener);
    auto kept = std::make_shared<Source>("rtmp", "keep");
    kept->setListener(listener);
    NOTICE_EMIT(BroadcastStreamNoneReaderArgs, Broadcast::kBroadcastStreamNoneReader, *idle);
    NOTICE_EMIT(BroadcastStreamNoneReaderArgs, Broadcast::kBroadcastStreamNoneReader, *kept);
    ASSERT_TRUE(receiver.waitCount("/on_stream_none_reader", 2));
    ASSERT_TRUE(waitFor([&]() { return listener->closes.load() == 1; }));
    std::this_thread::sleep_for(300ms);
    log->uninstall();
    EXPECT_EQ(listener->closes.load(), 1);
    EXPECT_EQ(log->containing("无人观看主动关闭流:").size(), 1u) << log->all();
    // Either source's request may be the first one here, so only the fields they have in common
    // are checked.
    auto body = receiver.requests("/on_stream_none_reader").at(0).json;
    EXPECT_EQ(body["schema"].asString(), "rtmp");
    EXPECT_EQ(body["app"].asString(), "live");
}

TEST_F(HookEvents, StreamChangesOfTheChosenSchemas) {
    // Blanks and slashes both separate the names, also at the ends of the list, so this chooses
    // "rtmp" and "hls.fmp4". Names must match as a whole: "hls" and "fmp4" are parts of a chosen
    // name and still give no report.
    config.set(Hook::kStreamChangedSchemas, " rtmp /hls.fmp4/ ");
    // Keeps the sources alive after the loop, as the first one is used again for the unregister
    // event.
    std::vector<std::shared_ptr<Source>> sources;
    for (auto schema : {"rtmp", "hls", "hls.fmp4", "fmp4"}) {
        sources.push_back(std::make_shared<Source>(schema, "s1"));
        NOTICE_EMIT(BroadcastMediaChangedArgs, Broadcast::kBroadcastMediaChanged, true, *sources.back());
    }
    NOTICE_EMIT(BroadcastMediaChangedArgs, Broadcast::kBroadcastMediaChanged, false, *sources[0]);
    ASSERT_TRUE(receiver.waitCount("/on_stream_changed", 3));
    // Three reports are already in; the pause lets a report for an unchosen schema arrive, which
    // would make the count below fail.
    std::this_thread::sleep_for(300ms);
    auto reqs = receiver.requests("/on_stream_changed");
    ASSERT_EQ(reqs.size(), 3u);
    // Arrival order is open, so each report becomes a tag such as "rtmp+" or "rtmp-", and a
    // multiset is used because it would also show a repeated one.
    std::multiset<std::string> seen;
    for (auto &r : reqs) {
        seen.insert(r.json["schema"].asString() + (r.json["regist"].asBool() ? "+" : "-"));
        if (r.json["regist"].asBool()) {
            EXPECT_TRUE(r.json.isMember("createStamp") && r.json.isMember("totalReaderCount") &&
                        r.json.isMember("originTypeStr"))
                << r.body;
        } else {
            // An unregister report has these fields and no others. JsonCpp returns member names
            // sorted, so the expected list has to be in alphabetical order.
            EXPECT_EQ(r.json.getMemberNames(), (std::vector<std::string>{"app", "hook_index", "mediaServerId", "regist",
                                                                         "schema", "stream", "vhost"}));
        }
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"rtmp+", "rtmp-", "hls.fmp4+"}));
}

TEST_F(HookEvents, ServerReports) {
    // The started report goes out on installation, so the fixture's listeners are removed first
    // and installed again once the URLs and the interval are set.
    unInstallWebHook();
    ConfigOverride reports{{Hook::kOnServerStarted, receiver.url("/started")},
                           {Hook::kOnServerKeepalive, receiver.url("/keepalive")},
                           {Hook::kOnServerExited, receiver.url("/exited")},
                           {Hook::kAliveInterval, "0.300000"}};
    installWebHook();
    ASSERT_TRUE(receiver.waitCount("/started", 1));
    auto started = receiver.requests("/started").at(0).json;
    {
        // The whole configuration is read here, so the shared lock keeps writers that use the same
        // mutex out. It has its own scope to be released before the waits below.
        std::shared_lock<std::shared_mutex> lck(configMutex());
        for (auto &kv : mINI::Instance()) {
            // The body is flat: a key such as "hook.alive_interval" is one member name, not a
            // nested path. A missing key reads as null, is not a string and fails here.
            ASSERT_TRUE(started[kv.first].isString()) << kv.first;
            EXPECT_EQ(started[kv.first].asString(), static_cast<const std::string &>(kv.second)) << kv.first;
        }
    }
    EXPECT_EQ(started["hook.alive_interval"].asString(), "0.300000");

    ASSERT_TRUE(receiver.waitCount("/keepalive", 2));
    auto keepalive = receiver.requests("/keepalive").at(0).json;
    EXPECT_TRUE(keepalive["data"].isObject());
    EXPECT_TRUE(keepalive["data"].isMember("Socket")) << keepalive.toStyledString();

    unInstallWebHook();
    // A keepalive already under way when the listeners are removed may still arrive, so one more
    // is allowed.
    auto count = receiver.count("/keepalive");
    // More than three intervals of 0.3 seconds, so a timer still running would go past the one
    // allowed request.
    std::this_thread::sleep_for(1s);
    EXPECT_LE(receiver.count("/keepalive"), count + 1);
    auto settled = receiver.count("/keepalive");
    // Over two further intervals, after the late request has had its time; from here the count
    // must stand still.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(receiver.count("/keepalive"), settled);

    // Called with the listeners removed: the exit report must still be sent, and it carries no
    // fields beyond the index and the server id.
    onProcessExited();
    ASSERT_TRUE(receiver.waitCount("/exited", 1));
    EXPECT_EQ(receiver.requests("/exited").at(0).json.getMemberNames(),
              (std::vector<std::string>{"hook_index", "mediaServerId"}));
    // Restores the installed state that TearDown expects to undo.
    installWebHook();
}
