// Service start-up and shutdown as a host sees them: listeners, the configuration file, the
// secret repair, the failure path, log routing, and a hundred starts and stops in one process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>

#include "facade_host.h"
#include "qx/zlmk/qxZlmkCtx.h"
#include "qx/zlmk/qx_zlmk_web.h"

using namespace qxtest;

namespace {

const std::string kBuiltinSecret = "7e1a9d02-4c6f-4b3e-9f81-2a6d0c5be473";

bool printable(const std::string &s) {
    for (unsigned char c : s) {
        if (!isprint(c)) {
            return false;
        }
    }
    return true;
}

// The object counters the module reports, by name.
std::map<std::string, uint64_t> statistic(Host &host) {
    std::map<std::string, uint64_t> out;
    auto data = host.api("getStatistic").json()["data"];
    for (const auto &name : data.getMemberNames()) {
        out[name] = data[name].asUInt64();
    }
    return out;
}

} // namespace

TEST(ServiceStart, OpensEveryListenerAndClosesThemAtStop) {
    HostConfig config;
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    // The configuration in use, as the library exports it.
    EXPECT_EQ(g_ini_file, config.path);
    EXPECT_EQ(API::kSecret, "api.secret");
    EXPECT_EQ(mediakit::Rtmp::kPort, "rtmp.port");
    EXPECT_EQ(mediakit::Rtsp::kPort, "rtsp.port");
    EXPECT_TRUE(canConnect(config.rtmpPort));
    EXPECT_TRUE(canConnect(config.rtmpsPort));
    EXPECT_TRUE(canConnect(config.httpsPort));
    auto reply = host.api("getApiList");
    EXPECT_EQ(reply.status, 200);
    // A thread starts with its creator's name: the bridge thread counts as "qx_zlmk" until it
    // has named itself.
    EXPECT_TRUE(waitFor([]() { return threadsNamed("qx_zlmk_psdk") == 1; }, 5s));
    EXPECT_EQ(threadsNamed("qx_zlmk"), 1);
    host.stop();
    EXPECT_FALSE(canConnect(config.httpPort));
    EXPECT_FALSE(canConnect(config.rtmpPort));
    EXPECT_FALSE(canConnect(config.rtmpsPort));
    EXPECT_FALSE(canConnect(config.httpsPort));
    EXPECT_TRUE(waitFor([]() { return threadsNamed("qx_zlmk") + threadsNamed("qx_zlmk_psdk") == 0; }, 5s));
}

// A listener that cannot open its port fails the start after a pause of about a second: no API,
// no bridge thread; what opened before the failure stays open until the stop.
TEST(ServiceStart, PortTakenFailsTheStartWithoutApi) {
    enum Blocked { Rtmp, Rtmps, HttpPort };
    struct Case {
        Blocked blocked;
        bool rtmpOpen;
        bool rtmpsOpen;
    } cases[] = {{Rtmp, false, false}, {Rtmps, true, false}, {HttpPort, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blocked);
        HostConfig config;
        uint16_t port = c.blocked == Rtmp ? config.rtmpPort : c.blocked == Rtmps ? config.rtmpsPort : config.httpPort;
        PortBlocker blocker(port);
        ASSERT_TRUE(blocker.ok());
        Host host(config);
        auto t0 = Clock::now();
        EXPECT_FALSE(host.start());
        // The service thread reports the failed start once StartService has returned.
        ASSERT_TRUE(host.log.waitFor("executor qx_zlmk: OnThreadInit failed"));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_GE(ms, 950);
        EXPECT_LT(ms, 10000);
        std::string log = host.log.text();
        EXPECT_NE(log.find(std::string(kStartFailed) + ": "), std::string::npos);
        EXPECT_EQ(log.find(kStarted), std::string::npos);
        EXPECT_TRUE(waitFor([]() { return threadsNamed("qx_zlmk_psdk") == 0; }, 2s)) << "the API was installed";
        if (c.blocked != HttpPort) {
            EXPECT_FALSE(canConnect(config.httpPort));
        }
        EXPECT_EQ(canConnect(config.rtmpPort), c.rtmpOpen || c.blocked == Rtmp);
        EXPECT_EQ(canConnect(config.rtmpsPort), c.rtmpsOpen || c.blocked == Rtmps);
        host.stop();
        if (c.blocked != Rtmp) {
            EXPECT_FALSE(canConnect(config.rtmpPort));
        }
    }
}

TEST(ServiceStart, RtmpPortZeroOpensNeitherRtmpListener) {
    HostConfig config;
    config.extra["rtmp.port"] = "0";
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    EXPECT_FALSE(canConnect(config.rtmpsPort));
    EXPECT_EQ(host.api("getApiList").status, 200);
    auto stats = statistic(host);
    EXPECT_GE(stats["TcpServer"], 7u);
    host.stop();
}

// Without the HTTP listener the API is still installed (bridge thread running), only unreachable.
TEST(ServiceStart, HttpPortZeroStillInstallsTheApi) {
    HostConfig config;
    config.extra["http.port"] = "0";
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    EXPECT_FALSE(canConnect(config.httpPort));
    EXPECT_FALSE(canConnect(config.httpsPort)) << "HTTPS is offered beside HTTP only";
    EXPECT_TRUE(canConnect(config.rtmpPort));
    EXPECT_TRUE(waitFor([]() { return threadsNamed("qx_zlmk_psdk") == 1; }, 5s));
    host.stop();
}

// A port outside 0 to 65535 is a bad value like any other: its default replaces it, with a warning
// naming key, value and default, and the file is rewritten with the default. (A port that is read
// but not listened on, so that the default cannot collide with another server of this machine.)
TEST(ServiceStart, PortOutsideItsRangeGetsItsDefault) {
    HostConfig config;
    config.extra["shell.port"] = "70000";
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    EXPECT_NE(
        host.log.text().find("setting shell.port=\"70000\" is invalid (outside 0 to 65535); using the default 9000"),
        std::string::npos)
        << host.log.text();
    EXPECT_EQ(config.file()["shell.port"], "9000");
    host.stop();
}

// An empty or built-in secret is replaced at start by 32 printable characters, stored in the
// file only: never in the log, and the old value no longer opens the API. Any other value stays.
TEST(ServiceStart, SecretRepair) {
    struct Case {
        const char *name;
        std::string secret;
        bool replaced;
    } cases[] = {{"empty", "", true}, {"built-in", kBuiltinSecret, true}, {"short", "ab", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostConfig config;
        config.secret = c.secret;
        Host host(config);
        ASSERT_TRUE(host.start()) << host.log.text();
        std::string stored = config.file()["api.secret"];
        if (c.replaced) {
            EXPECT_EQ(stored.size(), 32u);
            EXPECT_TRUE(printable(stored)) << stored;
            EXPECT_NE(stored, kBuiltinSecret);
            EXPECT_NE(
                host.log.text().find("\"api.secret\" has been replaced with a random value, saved to " + config.path),
                std::string::npos);
        } else {
            EXPECT_EQ(stored, c.secret);
        }
        config.secret = stored;
        EXPECT_EQ(host.api("getApiList").status, 200);
        EXPECT_NE(host.api("getApiList").body.find("<data>/index/</data>"), std::string::npos);
        if (c.replaced) {
            auto refused = host.get("/index/api/getApiList?secret=" + kBuiltinSecret);
            EXPECT_EQ(refused.body.find("<data>"), std::string::npos) << refused.body;
            auto empty = host.get("/index/api/getApiList?secret=");
            EXPECT_NE(empty.body.find("miss param:\"secret\""), std::string::npos) << empty.body;
        }
        host.stop();
        if (c.replaced) {
            {
                std::string lg = host.log.text();
                size_t at = lg.find(stored);
                EXPECT_EQ(at, std::string::npos)
                    << "secret in the log: " << (at == std::string::npos ? "" : lg.substr(lg.rfind('\n', at) + 1, 300));
            }
        }
    }
}

// A secret missing from the file: the first start of a fresh process (the store still holds the
// built-in value) repairs it, and the file then holds every key in force.
TEST(ServiceStart, FreshProcessWithoutSecretWritesCompleteFile) {
    if (childArg()) {
        GTEST_SKIP() << "runs in its own process";
    }
    EXPECT_EQ(runSelf("ServiceInChild.FileWithoutSecret", {{kChildVar, "1"}}), 0);
}

TEST(ServiceInChild, FileWithoutSecret) {
    if (!childArg()) {
        GTEST_SKIP() << "runs only when started by ServiceStart.FreshProcessWithoutSecretWritesCompleteFile";
    }
    HostConfig config;
    config.secret = "\x01";
    config.extra["general.flowThreshold"] = "4096";
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    auto file = config.file();
    std::string secret = file["api.secret"];
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_NE(secret, kBuiltinSecret);
    EXPECT_EQ(file["general.flowThreshold"], "0");

    struct stat st {};
    ASSERT_EQ(stat(config.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    config.secret = secret;
    auto reply = host.api("getServerConfig");
    auto items = xmlElements(reply.body);
    ASSERT_GT(items.size(), 50u) << reply.body;
    for (const auto &item : items) {
        EXPECT_TRUE(file.count(item.first)) << item.first << " missing from the file";
    }
    host.stop();
    EXPECT_EQ(host.log.text().find(secret), std::string::npos) << "secret in the log";
}

// Every start rewrites the file with every key the module and its libraries registered, the
// flow threshold forced to 0; values of the file are kept, unknown keys too.
TEST(ServiceStart, FileHoldsEveryKeyAfterStart) {
    HostConfig config;
    config.extra["general.flowThreshold"] = "1024";
    config.extra["custom.note"] = "kept";
    config.extra["rtmp.chunkSize"] = "8192";
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    auto file = config.file();
    EXPECT_EQ(file["general.flowThreshold"], "0");
    EXPECT_EQ(file["custom.note"], "kept");
    EXPECT_EQ(file["rtmp.chunkSize"], "8192");
    for (const char *key :
         {"api.apiDebug", "api.secret", "api.snapRoot", "api.defaultSnap", "http.port", "http.sslport", "shell.port",
          "rtsp.port", "rtsp.sslport", "rtmp.port", "rtmp.sslport", "rtp_proxy.port", "ffmpeg.bin"}) {
        EXPECT_TRUE(file.count(key)) << key;
    }
    auto items = xmlElements(host.api("getServerConfig").body);
    ASSERT_FALSE(items.empty());
    for (const auto &item : items) {
        EXPECT_TRUE(file.count(item.first)) << item.first << " missing from the file";
    }
    host.stop();
}

// The media library's records reach the device log as "ZLMK <text>": error at 300, warning at
// 400, everything else at 600.
TEST(ServiceStart, LibraryLogReachesTheDeviceLog) {
    struct Case {
        int level;
        const char *severity;
    } cases[] = {{0, "INFO "}, {1, "INFO "}, {2, "INFO "}, {3, "WARN "}, {4, "ERROR"}};
    StderrCapture log;
    for (const auto &c : cases) {
        std::string text = "hook record " + std::to_string(c.level);
        qx::zlmk::zlmkLogHook(c.level, "someFunction", 42, text.c_str());
        std::string line = std::string(c.severity) + " [";
        ASSERT_TRUE(log.waitFor("someFunction:42 ZLMK " + text));
        std::string all = log.text();
        size_t at = all.find("someFunction:42 ZLMK " + text);
        size_t begin = all.rfind('\n', at);
        std::string whole = all.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
        EXPECT_NE(whole.find(line), std::string::npos) << whole;
    }

    // Secret values a library line quotes never reach the device log.
    qx::zlmk::zlmkLogHook(2, "quoting", 7,
                          "GET /x?secret=s3cr3t&Password=pw1&keep=1 {\"token\" : \"tk1\", \"name\":\"n\"} "
                          "api.secret=as1;next");
    ASSERT_TRUE(log.waitFor("quoting:7 ZLMK "));
    std::string quoted = log.text().substr(log.text().find("quoting:7 ZLMK "));
    quoted = quoted.substr(0, quoted.find('\n'));
    EXPECT_EQ(quoted, "quoting:7 ZLMK GET /x?secret=******&Password=******&keep=1 {\"token\" : \"******\", "
                      "\"name\":\"n\"} api.secret=******;next");

    // Through the running service: a library warning and a library debug record.
    HostConfig config;
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    httpRequest(config.httpPort, "POST", config.api("getApiList"), {{"Content-Type", "text/plain"}}, "x=1");
    ASSERT_TRUE(host.log.waitFor("ZLMK invalid Content-Type:text/plain"));
    ASSERT_TRUE(host.log.waitFor("http api debug"));
    std::string all = host.log.text();
    auto lineOf = [&](const std::string &what) {
        size_t at = all.find(what);
        size_t begin = all.rfind('\n', at);
        return all.substr(begin + 1, all.find('\n', at) - begin - 1);
    };
    EXPECT_NE(lineOf("ZLMK invalid Content-Type:text/plain").find("WARN "), std::string::npos);
    EXPECT_NE(lineOf("http api debug").find("INFO "), std::string::npos);
    host.stop();
}

// Start and stop a hundred times in one process: the same ports open every time, and no thread,
// listener or counted object is left behind.
TEST(ServiceStart, HundredStartsAndStopsLeakNothing) {
    HostConfig config;
    Host host(config);
    // The first run creates what lives for the process: pollers, the log writer.
    ASSERT_TRUE(host.start()) << host.log.text();
    auto first = statistic(host);
    host.stop();
    const int threads = settledThreadCount();

    std::map<std::string, uint64_t> last;
    for (int i = 1; i < 100; ++i) {
        ASSERT_TRUE(host.start()) << "start " << i << "\n" << host.log.text();
        if (i == 99) {
            last = statistic(host);
        }
        host.stop();
        ASSERT_FALSE(canConnect(config.httpPort)) << "stop " << i;
        ASSERT_FALSE(canConnect(config.rtmpPort)) << "stop " << i;
    }
    // A joined thread may linger in /proc for a moment.
    waitFor([&]() { return threadCount() <= threads; }, 5s);
    EXPECT_EQ(threadCount(), threads);
    EXPECT_TRUE(waitFor([]() { return threadsNamed("qx_zlmk") + threadsNamed("qx_zlmk_psdk") == 0; }, 5s));
    ASSERT_EQ(first.size(), 16u);
    for (const auto &kv : first) {
        EXPECT_EQ(last[kv.first], kv.second) << kv.first;
    }
    EXPECT_FALSE(canConnect(config.rtmpPort));
    EXPECT_FALSE(canConnect(config.rtmpsPort));
}
