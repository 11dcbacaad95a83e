// Web hooks of the running module, driven as a host drives it: ffmpeg publishing and players on
// loopback while a receiver written here answers the hooks (admits, refuses, asks for recording, or
// never answers), and the module as its own receiver through its "/index/hook/" routes.
#include <gtest/gtest.h>

#include "../../support/hook_receiver.h"
#include "device_fixture.h"

using namespace devtest;
using testsupport::HookAnswer;
using testsupport::HookReceiver;
using testsupport::HookRequest;

namespace {

// A failed parse is not reported, because neither the result nor an error text is kept. Callers
// compare two parsed values, which makes spacing and key order irrelevant, so the expected text
// has to be valid JSON.
Json::Value parse(const std::string &text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, nullptr);
    return v;
}

// The module with its hooks pointed at `receiver`.
class HookModule : public ::testing::Test {
protected:
    void SetUp() override { testClip(); }
    // Runs after a failed ASSERT as well. A test may already have stopped the module itself, so
    // this can be the second stop.
    void TearDown() override { dev.stop(); }

    // Only edits the configuration, so it has to run before start(). A test that wants another
    // value for one hook sets it after this call. `base` carries no trailing slash, as one is
    // added before each name.
    void pointHooksAt(const std::string &base) {
        dev.config.extra["hook.enable"] = "1";
        dev.config.extra["hook.retry"] = "0";
        for (auto name : {"on_publish", "on_play", "on_flow_report", "on_stream_changed", "on_record_mp4",
                          "on_stream_none_reader", "on_server_started", "on_server_exited"}) {
            dev.config.extra[std::string("hook.") + name] = base + "/" + name;
        }
    }
    // Kept out of SetUp() so that each test can finish its configuration first.
    bool start() { return dev.start(); }

    // Waits until the stream's FLV form answers 200.
    bool playable(const std::string &stream, std::chrono::milliseconds limit = 20s) {
        // Every poll is a real play request, so with hooks on it can reach the receiver like any
        // other player. Tests that look at play or flow requests have to allow for these extra
        // ones.
        return waitFor([&]() { return dev.status("/live/" + stream + ".live.flv") == 200; }, limit);
    }

    // Declared before `dev` and so destroyed after it: the hooks the module sends while it goes
    // down still find a receiver.
    HookReceiver receiver;
    DeviceModule dev;
};

} // namespace

TEST_F(HookModule, ARefusedPublisherNeverRegisters) {
    pointHooksAt(receiver.url(""));
    // Only the publish hook gets a non-zero code. The others are admitted, so whatever stops the
    // stream comes from this one reply.
    receiver.setResponder([](const HookRequest &req) {
        if (req.path == "/on_publish") {
            return HookAnswer::status(200, "{\"code\":-1,\"msg\":\"no publishing here\"}");
        }
        return HookAnswer::code(0);
    });
    ASSERT_TRUE(start()) << dev.log.text();
    auto push = pushClip(dev.rtmpUrl("refused"));
    // ffmpeg gives up with an error of its own.
    int rc = push->wait(30000);
    // -1 stands for a process still running when the 30 seconds are over, and 0 for a normal end.
    // Both would mean that the refusal did not reach ffmpeg.
    EXPECT_NE(rc, -1) << "ffmpeg kept publishing a refused stream";
    EXPECT_NE(rc, 0);
    // Fatal on purpose: the at(0) below needs at least one request.
    ASSERT_GE(receiver.count("/on_publish"), 1u);
    auto body = receiver.requests("/on_publish").at(0).json;
    EXPECT_EQ(body["app"].asString(), "live");
    EXPECT_EQ(body["stream"].asString(), "refused");
    EXPECT_EQ(body["originTypeStr"].asString(), "rtmp_push");
    EXPECT_EQ(body["ip"].asString(), "127.0.0.1");
    // Other streams may be reported, and no report at all passes too. Just the refused name must
    // not appear.
    for (auto &r : receiver.requests("/on_stream_changed")) {
        EXPECT_NE(r.json["stream"].asString(), "refused") << r.body;
    }
    EXPECT_EQ(dev.status("/live/refused.live.flv"), 404);
}

TEST_F(HookModule, APublishHookReplyTurnsMp4RecordingOn) {
    pointHooksAt(receiver.url(""));
    // Files are cut after about two seconds, so the first record hook arrives while ffmpeg is
    // still publishing and the test need not wait for the end of the clip.
    dev.config.extra["protocol.mp4_max_second"] = "2";
    receiver.setResponder([](const HookRequest &req) {
        if (req.path == "/on_publish") {
            return HookAnswer::status(200, "{\"code\":0,\"enable_mp4\":true}");
        }
        return HookAnswer::code(0);
    });
    ASSERT_TRUE(start()) << dev.log.text();
    auto push = pushClip(dev.rtmpUrl("recorded"));
    ASSERT_TRUE(receiver.waitCount("/on_record_mp4", 1, 60s)) << dev.log.text();
    push.reset();
    auto rec = receiver.requests("/on_record_mp4").at(0).json;
    EXPECT_EQ(rec["stream"].asString(), "recorded");
    const std::string path = rec["file_path"].asString();
    // The two parts are joined without a separator, so the reported folder has to end in one.
    EXPECT_EQ(path, rec["folder"].asString() + rec["file_name"].asString());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), rec["file_size"].asUInt64());
    std::string out;
    // ffprobe measures the finished file independently of the module. The output options leave the
    // bare number, without section or key names, so that atof can read it.
    ASSERT_EQ(
        runCommand("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + shellQuote(path), &out), 0)
        << out;
    // A reported 2.1 against a measured 2.0 passes. Text that is no number reads as 0 and would
    // need a time_len of at most 1.0, which the next check rejects.
    EXPECT_NEAR(atof(out.c_str()), rec["time_len"].asDouble(), 1.0) << out;
    EXPECT_GT(rec["time_len"].asDouble(), 1.0);
}

TEST_F(HookModule, APlayRefusalStopsRtmpAndFlvPlayersAndFlowReportsCountBytes) {
    pointHooksAt(receiver.url(""));
    receiver.setResponder([](const HookRequest &req) {
        // The query of the play URL arrives in `params`, so "?deny=1" is refused while the same
        // stream without it is admitted.
        if (req.path == "/on_play" && req.json["params"].asString().find("deny") != std::string::npos) {
            return HookAnswer::status(200, "{\"code\":-1,\"msg\":\"not for you\"}");
        }
        return HookAnswer::code(0);
    });
    ASSERT_TRUE(start()) << dev.log.text();
    auto push = pushClip(dev.rtmpUrl("show"));
    ASSERT_TRUE(playable("show")) << dev.log.text();

    // The refusal of an RTMP player shows only as a probe without output. The HTTP player gets a
    // status and the hook's code in the body.
    EXPECT_EQ(probe(dev.rtmpUrl("show") + "?deny=1", 20), "");
    auto refused = httpGet(dev.config.httpPort, "/live/show.live.flv?deny=1");
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("[auth failed]: code:-1"), std::string::npos) << refused.body;
    EXPECT_NE(probe(dev.rtmpUrl("show")).find("codec_name=h264"), std::string::npos);

    receiver.clear();
    size_t read = 0;
    {
        // The inner block ends the player: its flow report is due once the reader is destroyed, so
        // the wait for it has to come after the block.
        FlvReader reader(dev.config.httpPort, "/live/show.live.flv?who=reader");
        ASSERT_TRUE(waitFor([&]() { return reader.bytes() > 200000; }, 30s));
        // Taken before the connection closes, so it is a lower bound for what the module counted
        // as sent.
        read = reader.bytes();
    }
    // The publisher and earlier probes may report as well, so the request is picked by this
    // reader's own query.
    ASSERT_TRUE(waitFor([&]() {
        for (auto &r : receiver.requests("/on_flow_report")) {
            if (r.json["params"].asString() == "who=reader") {
                return true;
            }
        }
        return false;
    }));
    for (auto &r : receiver.requests("/on_flow_report")) {
        if (r.json["params"].asString() == "who=reader") {
            EXPECT_TRUE(r.json["player"].asBool());
            // With 200001 bytes read, a total from 200001 to 16977217 is accepted.
            EXPECT_GE(r.json["totalBytes"].asUInt64(), read);
            // What was sent and not read is at most what the socket buffers hold.
            EXPECT_LE(r.json["totalBytes"].asUInt64(), read + 16u * 1024 * 1024);
            EXPECT_EQ(r.json["stream"].asString(), "show");
        }
    }
}

TEST_F(HookModule, PendingHooksHoldNothingElse) {
    pointHooksAt(receiver.url(""));
    // The limit has to outlast the checks made while the reports are held, yet end well within the
    // 60 seconds allowed for their release below.
    dev.config.extra["hook.timeoutSec"] = "20";
    // Publishes and plays are not asked about; flow reports go to a receiver that never answers.
    dev.config.extra["hook.on_publish"] = "";
    dev.config.extra["hook.on_play"] = "";
    receiver.setResponder([](const HookRequest &req) {
        return req.path == "/on_flow_report" ? HookAnswer::hold() : HookAnswer::code(0);
    });
    ASSERT_TRUE(start()) << dev.log.text();
    auto push = pushClip(dev.rtmpUrl("busy"));
    ASSERT_TRUE(playable("busy")) << dev.log.text();
    FlvReader watcher(dev.config.httpPort, "/live/busy.live.flv");
    ASSERT_TRUE(waitFor([&]() { return watcher.bytes() > 0; }));

    // Fifty players come and go: fifty flow reports wait for the silent receiver.
    for (int i = 0; i < 50; ++i) {
        // Each request returns before the next begins, so the players come one after another. The
        // number in the query keeps their URLs apart.
        EXPECT_EQ(dev.status("/live/busy.live.flv?n=" + std::to_string(i)), 200);
    }
    // held() falls again when requests end, so it tells how many wait now. It can exceed fifty
    // because the polls of playable() are players too.
    ASSERT_TRUE(waitFor([&]() { return receiver.held() >= 50; }, 30s)) << receiver.held();
    // Measured only once the reports are waiting, so the growth checked below happens during the
    // wait.
    size_t before = watcher.bytes();
    // While they wait: the watcher goes on receiving, a new publisher starts and is played.
    auto second = pushClip(dev.rtmpUrl("fresh"));
    EXPECT_TRUE(playable("fresh", 30s));
    EXPECT_TRUE(waitFor([&]() { return watcher.bytes() > before + 20000; }, 30s));
    // Checked last: had the hooks timed out earlier, the checks above would say nothing about
    // pending ones.
    EXPECT_GE(receiver.held(), 50) << "the silent hooks ended before the checks were done";
    // Then they end at their time limit.
    EXPECT_TRUE(waitFor([&]() { return receiver.held() == 0; }, 60s))
        << receiver.held() << " held of " << receiver.count("/on_flow_report");
    EXPECT_TRUE(dev.log.waitFor("[network err]:", 0, 30s));
}

TEST_F(HookModule, NoSecretLeavesTheModuleButInTheStartReport) {
    pointHooksAt(receiver.url(""));
    // Puts the getServerConfig exchange below into the log, which gives the final search for the
    // secret something to examine.
    dev.config.extra["api.apiDebug"] = "1";
    ASSERT_TRUE(start()) << dev.log.text();
    ASSERT_TRUE(receiver.waitCount("/on_server_started", 1));
    auto started = receiver.requests("/on_server_started").at(0).json;
    // The start report is the one place where the secret is expected. Its values are all compared
    // as strings, numbers included.
    EXPECT_EQ(started["api.secret"].asString(), dev.config.secret);
    EXPECT_EQ(started["hook.enable"].asString(), "1");
    EXPECT_EQ(started["hook.alive_interval"].asString(), "30.000000");
    EXPECT_EQ(started["http.port"].asString(), std::to_string(dev.config.httpPort));

    auto push = pushClip(dev.rtmpUrl("quiet"));
    ASSERT_TRUE(playable("quiet")) << dev.log.text();
    EXPECT_EQ(dev.get(dev.config.api("getServerConfig")).status, 200);
    // The publisher goes first and the module second, so hooks caused by the end of the stream are
    // among the requests examined below.
    push.reset();
    dev.stop();
    ASSERT_TRUE(receiver.waitCount("/on_server_exited", 1));
    // jsoncpp returns member names sorted, so this exact list also rules out any additional field,
    // such as a configuration value.
    EXPECT_EQ(receiver.requests("/on_server_exited").at(0).json.getMemberNames(),
              (std::vector<std::string>{"hook_index", "mediaServerId"}));
    for (auto &r : receiver.requests()) {
        if (r.path != "/on_server_started") {
            EXPECT_EQ(r.body.find(dev.config.secret), std::string::npos) << r.path << "\n" << r.body;
        }
    }
    EXPECT_EQ(dev.log.text().find(dev.config.secret), std::string::npos);
}

// The hooks are not pointed anywhere here: the test posts to the routes directly and plays the
// part of the sending module.
TEST_F(HookModule, TheReceiverRoutesAnswerAsAPermissiveReceiver) {
    ASSERT_TRUE(start()) << dev.log.text();
    const auto json = std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}};
    struct Case {
        const char *route;
        const char *body;
        const char *expect; // the reply, as JSON
    };
    // Most replies are a bare code 0. The RTSP login route returns the user name as the password,
    // so "u1" gives "u1", and the route for streams without readers asks for the stream to be
    // closed.
    const Case cases[] = {
        {"on_publish", "{}", "{\"code\":0,\"enable_hls\":true,\"enable_mp4\":false}"},
        {"on_play", "{\"stream\":\"x\"}", "{\"code\":0}"},
        {"on_flow_report", "{}", "{\"code\":0}"},
        {"on_rtsp_realm", "{}", "{\"code\":0,\"realm\":\"jhgrzluaaq_ahcpr\"}"},
        {"on_rtsp_auth", "{\"user_name\":\"u1\"}", "{\"code\":0,\"encrypted\":false,\"passwd\":\"u1\"}"},
        {"on_stream_changed", "{}", "{\"code\":0}"},
        {"on_record_mp4", "{}", "{\"code\":0}"},
        {"on_shell_login", "{}", "{\"code\":0}"},
        {"on_stream_none_reader", "{}", "{\"code\":0,\"close\":true}"},
        {"on_send_rtp_stopped", "{}", "{\"code\":0}"},
        {"on_server_started", "{}", "{\"code\":0}"},
        {"on_server_keepalive", "{}", "{\"code\":0}"},
        {"on_rtp_server_timeout", "{\"local_port\":1}", "{\"code\":0}"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.route);
        auto reply = httpRequest(dev.config.httpPort, "POST", std::string("/index/hook/") + c.route, json, c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.header("content-type").find("application/json"), std::string::npos);
        // The whole value is compared, so an extra or missing field fails, while formatting does
        // not matter.
        EXPECT_EQ(parse(reply.body), parse(c.expect)) << reply.body;
    }
    auto access = httpGet(dev.config.httpPort, "/index/hook/on_http_access?params=a%3D1");
    EXPECT_EQ(access.status, 200);
    // This route answers in XML, and the list of pairs fixes the order of the elements as well as
    // their values.
    EXPECT_EQ(xmlElements(access.body),
              (std::vector<std::pair<std::string, std::string>>{{"err", ""}, {"path", ""}, {"second", "600"}}))
        << access.body;
    // An argument error still has status 200; only the XML body tells it from a normal JSON reply.
    auto missing = httpRequest(dev.config.httpPort, "POST", "/index/hook/on_rtsp_auth", json, "{}");
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.body, errorXml("miss param:\"user_name\"")) << missing.body;
    // The body is valid JSON, so the content type alone causes the refusal. The message says that
    // the interface supports only requests in JSON format.
    auto not_json =
        httpRequest(dev.config.httpPort, "POST", "/index/hook/on_play", {{"Content-Type", "text/plain"}}, "{}");
    EXPECT_EQ(not_json.body, errorXml("该接口只支持json格式的请求")) << not_json.body;
}

TEST_F(HookModule, TheModuleIsItsOwnReceiver) {
    pointHooksAt("http://127.0.0.1:" + std::to_string(dev.config.httpPort) + "/index/hook");
    // HLS only because the publish route asks for it.
    dev.config.extra["protocol.enable_hls"] = "0";
    ASSERT_TRUE(start()) << dev.log.text();
    auto push = pushClip(dev.rtmpUrl("loop"));
    // Admitted by its own publish route, which also asks for HLS.
    ASSERT_TRUE(playable("loop", 30s)) << dev.log.text();
    EXPECT_NE(probe(dev.flvUrl("loop")).find("codec_name=h264"), std::string::npos);
    // The playlist may appear later than the FLV form, hence a wait of its own.
    EXPECT_TRUE(waitFor([&]() { return dev.status("/live/loop/hls.m3u8") == 200; }, 30s));
    // No hook failed on the way.
    EXPECT_EQ(dev.log.text().find("ms,failed"), std::string::npos) << dev.log.text();
}

TEST_F(HookModule, RtspLoginsAreDecidedByTheHooks) {
    pointHooksAt(receiver.url(""));
    const uint16_t rtsp_port = freePort();
    dev.config.extra["rtsp.port"] = std::to_string(rtsp_port);
    dev.config.extra["rtsp.sslport"] = "0";
    // The RTSP form registers once the tracks are known; a player may wait for it.
    dev.config.extra["general.maxStreamWaitMS"] = "10000";
    // pointHooksAt() leaves out the two RTSP login hooks, so they are set here with their full
    // URLs.
    dev.config.extra["hook.on_rtsp_realm"] = receiver.url("/on_rtsp_realm");
    dev.config.extra["hook.on_rtsp_auth"] = receiver.url("/on_rtsp_auth");
    receiver.setResponder([](const HookRequest &req) {
        if (req.path == "/on_rtsp_realm") {
            // The realm of "locked" cannot be told: nobody gets in.
            return req.json["stream"].asString() == "open" ? HookAnswer::status(200, "{\"code\":0,\"realm\":\"cams\"}")
                                                           : HookAnswer::status(500, "");
        }
        if (req.path == "/on_rtsp_auth") {
            Json::Value v;
            v["code"] = 0;
            v["encrypted"] = false;
            // The password follows from the name: "alice" has to log in with "pw-alice", sent as
            // plain text because `encrypted` is false.
            v["passwd"] = "pw-" + req.json["user_name"].asString();
            return HookAnswer::json(v);
        }
        return HookAnswer::code(0);
    });
    ASSERT_TRUE(start()) << dev.log.text();
    auto open = pushClip(dev.rtmpUrl("open"));
    auto locked = pushClip(dev.rtmpUrl("locked"));
    // Both streams are confirmed over FLV first, so a failed RTSP probe below is not due to a
    // missing stream.
    ASSERT_TRUE(playable("open")) << dev.log.text();
    ASSERT_TRUE(playable("locked")) << dev.log.text();
    auto rtsp = [&](const std::string &login, const std::string &stream) {
        return "rtsp://" + login + "@127.0.0.1:" + std::to_string(rtsp_port) + "/live/" + stream;
    };
    EXPECT_NE(probe(rtsp("alice:pw-alice", "open")).find("codec_name=h264"), std::string::npos) << dev.log.text();
    // Wrong password under a good realm, then the right password under a failed one: each probe
    // has a single reason to be turned away.
    EXPECT_EQ(probe(rtsp("alice:wrong", "open"), 20), "");
    EXPECT_EQ(probe(rtsp("alice:pw-alice", "locked"), 20), "");
    bool asked = false;
    for (auto &r : receiver.requests("/on_rtsp_auth")) {
        asked = true;
        EXPECT_EQ(r.json["user_name"].asString(), "alice");
        EXPECT_EQ(r.json["realm"].asString(), "cams");
        EXPECT_EQ(r.json["stream"].asString(), "open") << "a password was asked under the failed realm";
    }
    // The loop above would also pass with no requests, so this makes sure that the password hook
    // was really used.
    EXPECT_TRUE(asked);
}
