// FFmpeg sources and snapshots through the API: a file pulled into the local RTMP port, one ffmpeg
// per destination, no ffmpeg left after delete, OnExit or the host's death; snapshots that are
// real pictures, reused within their expiry, and errors answered within the limit.
#include "proxy_fixture.h"
#include <cerrno>
#include <cstring>

#include "../../support/emulator.h"

using namespace proxytest;

namespace {

class FFmpegApi : public ::testing::Test {
protected:
    void SetUp() override {
        config.extra["ffmpeg.log"] = config.dir.path() + "/ffmpeg/ffmpeg.log";
        config.extra["api.snapRoot"] = config.dir.path() + "/snap/";
        config.extra["api.defaultSnap"] = "";
        // A template that would run another program than the configured ffmpeg.
        config.extra["ffmpeg.evil"] = "/usr/bin/touch " + config.dir.path() + "/pwned %s %s %s";
        ASSERT_TRUE(host.start()) << host.log.text();
    }
    void TearDown() override { host.stop(); }

    std::string localRtmp(const std::string &stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/" + stream;
    }
    size_t ffmpegLogs() {
        size_t n = 0;
        if (DIR *d = opendir((config.dir.path() + "/ffmpeg").c_str())) {
            while (dirent *e = readdir(d)) {
                n += std::string(e->d_name).find("ffmpeg.log.") == 0 ? 1 : 0;
            }
            closedir(d);
        }
        return n;
    }

    HostConfig config;
    Host host{config};
};

} // namespace

TEST_F(FFmpegApi, PullsAFileIntoTheLocalServer) {
    const std::string dst = localRtmp("ffsrc");
    const std::string query = "src_url=" + clip() + "&dst_url=" + dst + "&timeout_ms=20000";
    auto reply = apiSlow(config, "addFFmpegSource", query).json();
    ASSERT_EQ(reply["data"]["key"].asString(), md5(dst)) << reply.toStyledString();
    EXPECT_TRUE(probeHasVideo(dst));
    // A second start for the same destination: the same key, still one ffmpeg.
    reply = apiSlow(config, "addFFmpegSource", query).json();
    EXPECT_EQ(reply["data"]["key"].asString(), md5(dst));
    EXPECT_EQ(processesWith({"ffmpeg", dst}).size(), 1u);

    auto del = host.api("delFFmpegSource", "key=" + md5(dst));
    EXPECT_NE(del.body.find("<flag>true</flag>"), std::string::npos) << del.body;
    EXPECT_TRUE(waitFor([&] { return processesWith({"ffmpeg", dst}).empty(); }, 10s));
    del = host.api("delFFmpegSource", "key=" + md5(dst));
    EXPECT_NE(del.body.find("<flag>false</flag>"), std::string::npos);

    // A source ffmpeg cannot read: its exit code, not a time-out.
    reply = apiSlow(config, "addFFmpegSource",
                    "src_url=" + config.dir.path() + "/missing.mp4&dst_url=" + localRtmp("bad") + "&timeout_ms=4000")
                .json();
    EXPECT_EQ(reply["code"].asInt(), -1);
    EXPECT_EQ(reply["msg"].asString().rfind("ffmpeg已经退出,exit code = ", 0), 0u) << reply.toStyledString();
    EXPECT_NE(reply["msg"].asString(), "ffmpeg已经退出,exit code = 0");

    // Arguments ffmpeg would take for options or split, and a missing argument.
    for (const std::string &bad : {std::string("-i%20/etc/passwd"), std::string("a%20b"), std::string("-y")}) {
        reply = apiSlow(config, "addFFmpegSource", "src_url=" + bad + "&dst_url=" + localRtmp("x") + "&timeout_ms=1000")
                    .json();
        EXPECT_EQ(reply["code"].asInt(), -1) << bad;
        reply = apiSlow(config, "addFFmpegSource", "src_url=" + clip() + "&dst_url=" + bad + "&timeout_ms=1000").json();
        EXPECT_EQ(reply["code"].asInt(), -1) << bad;
    }
    EXPECT_TRUE(processesWith({"ffmpeg", "/etc/passwd"}).empty());
    auto miss = host.api("addFFmpegSource", "src_url=x");
    EXPECT_NE(miss.body.find("miss param:\"src_url\",\"dst_url\",\"timeout_ms\""), std::string::npos) << miss.body;
}

TEST_F(FFmpegApi, NoFFmpegOutlivesTheService) {
    const std::string dst = localRtmp("ffexit");
    auto reply =
        apiSlow(config, "addFFmpegSource", "src_url=" + clip() + "&dst_url=" + dst + "&timeout_ms=20000").json();
    ASSERT_EQ(reply["data"]["key"].asString(), md5(dst)) << reply.toStyledString();
    ASSERT_EQ(processesWith({"ffmpeg", dst}).size(), 1u);
    host.stop();
    EXPECT_TRUE(waitFor([&] { return processesWith({"ffmpeg", dst}).empty(); }, 10s));
}

// The host side of the next test: starts an FFmpeg source, says so, and waits to be killed.
TEST(FFmpegApiInChild, StartAndWait) {
    const char *dst = getenv("QXTEST_FFMPEG_DST");
    if (!dst) {
        return;
    }
    HostConfig config;
    config.rtmpPort = (uint16_t)atoi(getenv("QXTEST_FFMPEG_PORT"));
    Host host(config);
    ASSERT_TRUE(host.start());
    auto reply = apiSlow(config, "addFFmpegSource", "src_url=" + clip() + "&dst_url=" + dst + "&timeout_ms=20000");
    writeFile(getenv("QXTEST_FFMPEG_READY"), reply.body);
    std::this_thread::sleep_for(120s);
}

TEST(FFmpegApiKill, NoFFmpegOutlivesAKilledHost) {
    // Orphans come to this process, which reaps them. qemu-user refuses the call: there they go to
    // init instead, and the check below (no living ffmpeg) is the same.
    const bool reaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    if (!reaper) {
        ASSERT_FALSE(testsupport::emulatorPrefix().empty()) << "cannot become a child subreaper: " << strerror(errno);
    }
    TempDir dir;
    uint16_t port = freePort();
    const std::string dst = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/killed";
    const std::string ready = dir.path() + "/ready";
    std::vector<std::string> words =
        testsupport::underEmulator({"/proc/self/exe", "--gtest_filter=FFmpegApiInChild.StartAndWait"});
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> vars = {"QXTEST_FFMPEG_DST=" + dst, "QXTEST_FFMPEG_PORT=" + std::to_string(port),
                                     "QXTEST_FFMPEG_READY=" + ready};
    for (char **e = environ; *e; ++e) {
        vars.push_back(*e);
    }
    std::vector<char *> envp;
    for (auto &v : vars) {
        envp.push_back(&v[0]);
    }
    envp.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    EXPECT_TRUE(waitFor([&] { return readFile(ready).find(md5(dst)) != std::string::npos; }, 40s)) << readFile(ready);
    EXPECT_EQ(processesWith({"ffmpeg", dst}).size(), 1u);
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    // Orphans that came to this process (a subreaper): reap them while waiting.
    EXPECT_TRUE(waitFor(
        [&] {
            while (::waitpid(-1, &status, WNOHANG) > 0) {
            }
            return processesWith({"ffmpeg", dst}).empty();
        },
        10s));
    if (reaper) {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
}

TEST_F(FFmpegApi, SnapshotsOfAStream) {
    Child publisher(loopPublishCmd(localRtmp("snapsrc")));
    ASSERT_TRUE(probeHasVideo(localRtmp("snapsrc")));
    const std::string query = "url=" + localRtmp("snapsrc") + "&timeout_sec=15&expire_sec=60";
    auto first = httpRequest(config.httpPort, "GET", config.api("getSnap", query), {}, "", 30s);
    ASSERT_EQ(first.status, 200);
    ASSERT_GT(first.body.size(), 100u);
    EXPECT_EQ(first.body.substr(0, 2), "\xFF\xD8") << first.header("content-type");
    EXPECT_EQ(first.header("content-type"), "image/jpeg");
    std::string path = config.dir.path() + "/snap.jpg";
    writeFile(path, first.body);
    std::string size;
    runCapture("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + path + "'", &size, 20);
    EXPECT_EQ(size, "320,240\n");

    size_t runs = ffmpegLogs();
    auto second = httpRequest(config.httpPort, "GET", config.api("getSnap", query), {}, "", 30s);
    EXPECT_EQ(second.body, first.body) << "within expire_sec the same picture";
    EXPECT_EQ(ffmpegLogs(), runs) << "and no ffmpeg run for it";

    // An unreachable URL: ffmpeg's own words, as text, within the limit.
    uint16_t closed = freePort();
    auto start = Clock::now();
    auto failed = httpRequest(config.httpPort, "GET",
                              config.api("getSnap", "url=rtmp://127.0.0.1:" + std::to_string(closed) +
                                                        "/live/none&timeout_sec=3&expire_sec=1"),
                              {}, "", 30s);
    EXPECT_LT(Clock::now() - start, 12s);
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.header("content-type").rfind("text/plain", 0), 0u) << failed.header("content-type");
    EXPECT_NE(failed.body.find("#### pid="), std::string::npos) << failed.body;
    auto miss = host.api("getSnap", "url=x");
    EXPECT_NE(miss.body.find("miss param:\"url\", \"timeout_sec\", \"expire_sec\""), std::string::npos);
}

// "ffmpeg.restart_sec": the pull is stopped after that period and started again on a later tick
// (at least 20 s after the stop), and the stream plays again.
TEST(FFmpegRestart, RestartsAfterTheConfiguredPeriod) {
    HostConfig config;
    config.extra["ffmpeg.restart_sec"] = "2";
    config.extra["ffmpeg.log"] = config.dir.path() + "/ffmpeg/ffmpeg.log";
    config.extra["protocol.continue_push_ms"] = "0";
    Host host(config);
    ASSERT_TRUE(host.start());
    const std::string dst = "rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/restarted";
    // A source that lasts: the looping clip through the module itself would be a cycle, so a
    // long file.
    auto reply =
        apiSlow(config, "addFFmpegSource", "src_url=" + longClip() + "&dst_url=" + dst + "&timeout_ms=20000").json();
    ASSERT_EQ(reply["data"]["key"].asString(), md5(dst)) << reply.toStyledString();
    auto first = processesWith({"ffmpeg", dst});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(waitFor([&] { return processesWith({"ffmpeg", dst}).empty(); }, 15s)) << "stopped after 2 s";
    EXPECT_TRUE(waitFor(
        [&] {
            auto now = processesWith({"ffmpeg", dst});
            return now.size() == 1 && now[0] != first[0];
        },
        40s))
        << "started again";
    EXPECT_TRUE(probeHasVideo(dst));
}

// Templates that do not begin with the program are refused: the default runs instead, and the API
// cannot set one.
TEST_F(FFmpegApi, TemplatesMustRunTheConfiguredProgram) {
    for (const char *key : {"ffmpeg.evil", "no.such_key"}) {
        SCOPED_TRACE(key);
        const std::string dst = localRtmp(std::string("tmpl_") + (key[0] == 'f' ? "a" : "b"));
        auto reply = apiSlow(config, "addFFmpegSource",
                             "src_url=" + clip() + "&dst_url=" + dst + "&timeout_ms=20000&ffmpeg_cmd_key=" + key)
                         .json();
        EXPECT_EQ(reply["data"]["key"].asString(), md5(dst)) << reply.toStyledString();
        EXPECT_EQ(processesWith({"ffmpeg", dst}).size(), 1u);
        host.api("delFFmpegSource", "key=" + md5(dst));
    }
    struct stat st;
    EXPECT_NE(::stat((config.dir.path() + "/pwned").c_str(), &st), 0) << "the other program never ran";
    host.api("setServerConfig", "ffmpeg.cmd=/usr/bin/touch%20x%20%25s%20%25s%20%25s");
    auto conf = host.api("getServerConfig").body;
    EXPECT_EQ(conf.find("/usr/bin/touch x %s"), std::string::npos) << conf;
    EXPECT_NE(conf.find("%s -re -i %s"), std::string::npos);
}
