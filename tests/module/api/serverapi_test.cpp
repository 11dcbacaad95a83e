// Server and configuration routes over real HTTP: reply shapes, changing the configuration, the
// route list, and the delayed restart (in a child process).
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "facade_host.h"

using namespace qxtest;

namespace {

class ServerApi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.start()) << host.log.text(); }
    void TearDown() override { host.stop(); }

    // The configuration as getServerConfig answers it.
    std::map<std::string, std::string> serverConfig() {
        // A name that occurs twice in the reply keeps its last value.
        std::map<std::string, std::string> out;
        for (const auto &item : xmlElements(host.api("getServerConfig").body)) {
            out[item.first] = item.second;
        }
        return out;
    }
    // Returns the number in the reply's single "changed" element. Any other reply gives -1, so an
    // error is not mistaken for 0, which means that nothing was changed.
    int setConfig(const std::string &query) {
        auto reply = host.api("setServerConfig", query);
        auto items = xmlElements(reply.body);
        return items.size() == 1 && items[0].first == "changed" ? std::stoi(items[0].second) : -1;
    }
    // Adds a comment line to the configuration file: it survives only while nothing rewrites it.
    void markFile() { writeFile(config.path, readFile(config.path) + "; marker\n"); }
    // Used as a pair with markFile: mark, send the request, then look. This detects a rewrite even
    // when the settings written are the same as before.
    bool fileMarked() { return readFile(config.path).find("; marker") != std::string::npos; }

    // Must stay above host, which is constructed from it. Tests also read the ports, the secret
    // and the file on disk through it.
    HostConfig config;
    Host host{config};
};

// The names have to be distinct and as many as the size checked in
// StatisticHoldsTheSixteenCounters, because that test relies on both.
const char *kStatisticNames[] = {"MediaSource",      "MultiMediaSourceMuxer",
                                 "TcpServer",        "TcpSession",
                                 "UdpServer",        "UdpSession",
                                 "TcpClient",        "Socket",
                                 "FrameImp",         "Frame",
                                 "Buffer",           "BufferRaw",
                                 "BufferLikeString", "BufferList",
                                 "RtpPacket",        "RtmpPacket"};

} // namespace

TEST_F(ServerApi, ThreadLoadsAsJson) {
    for (const char *route : {"getThreadsLoad", "getWorkThreadsLoad"}) {
        SCOPED_TRACE(route);
        auto reply = host.api(route);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
        auto json = reply.json();
        EXPECT_EQ(json["code"].asInt(), 0);
        ASSERT_TRUE(json["data"].isArray()) << reply.body;
        // One thread per CPU this process may use; the network pollers at most 8.
        cpu_set_t cpus;
        // Asks for the CPUs this process is allowed to use, not those installed, so the expected
        // count also holds under a CPU limit set by affinity.
        ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
        const unsigned allowed = std::max(1, CPU_COUNT(&cpus));
        // With 12 CPUs allowed, getThreadsLoad must list 8 entries and getWorkThreadsLoad 12; with
        // 4 allowed, both list 4.
        EXPECT_EQ(json["data"].size(), std::string(route) == "getThreadsLoad" ? std::min(allowed, 8u) : allowed);
        for (const auto &item : json["data"]) {
            EXPECT_TRUE(item["load"].isInt());
            EXPECT_TRUE(item["delay"].isInt());
            // Together with the two type checks this shows that an entry holds "load" and "delay"
            // and nothing else.
            EXPECT_EQ(item.size(), 2u);
        }
    }
}

TEST_F(ServerApi, StatisticHoldsTheSixteenCounters) {
    auto reply = host.api("getStatistic");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    auto json = reply.json();
    // Unlike the thread load routes, this reply has no "code" beside its "data".
    EXPECT_FALSE(json.isMember("code"));
    ASSERT_EQ(json.size(), 1u) << reply.body;
    const auto &data = json["data"];
    ASSERT_EQ(data.size(), 16u) << reply.body;
    // Sixteen distinct names found among sixteen members leave no room for an unlisted counter. A
    // missing name reads as null, which is not a UInt64, so it fails by name.
    for (const char *name : kStatisticNames) {
        EXPECT_TRUE(data[name].isUInt64()) << name;
    }
    // A lower bound, not an exact count: the service test expects at least 7 even with both RTMP
    // listeners switched off.
    EXPECT_GE(data["TcpServer"].asUInt64(), 7u);
    // This request's own connection.
    EXPECT_GE(data["TcpSession"].asUInt64(), 1u);
}

// One "data" element holding every key; the values are those in force.
TEST_F(ServerApi, ServerConfigIsOneElementWithEveryKey) {
    auto reply = host.api("getServerConfig");
    EXPECT_EQ(reply.header("content-type"), "application/xml; charset=UTF-8");
    // The 31 characters run up to the first letter of the first key, which pins the inner "data"
    // element, its line breaks and its indentation.
    EXPECT_EQ(reply.body.compare(0, 31, "<response>\n  <data>\n<data>\n  <a"), 0) << reply.body.substr(0, 80);
    // The outer and the inner opening tag; closing tags do not match because of their slash.
    EXPECT_EQ(countOf(reply.body, "<data>"), 2u);
    const std::string tail = "</data>\n  </data>\n</response>\n";
    EXPECT_EQ(reply.body.compare(reply.body.size() - tail.size(), tail.size(), tail), 0);
    auto conf = serverConfig();
    EXPECT_EQ(conf["api.apiDebug"], "1");
    EXPECT_EQ(conf["api.secret"], config.secret);
    EXPECT_EQ(conf["api.snapRoot"], config.file()["api.snapRoot"]);
    EXPECT_EQ(conf["api.defaultSnap"], config.file()["api.defaultSnap"]);
    EXPECT_EQ(conf["http.port"], std::to_string(config.httpPort));
    EXPECT_EQ(conf["general.flowThreshold"], "0");
    auto file = config.file();
    // Checked in one direction only: each key in the answer must be in the file, while the file
    // may hold keys that the answer lacks.
    for (const auto &kv : conf) {
        EXPECT_TRUE(file.count(kv.first)) << kv.first;
    }
}

TEST_F(ServerApi, ApiListInByteOrderWithAndWithoutSecret) {
    // The second target carries no secret, yet must give a list that passes the same checks.
    for (const std::string &target : {config.api("getApiList"), std::string("/index/")}) {
        SCOPED_TRACE(target);
        auto reply = host.get(target);
        EXPECT_EQ(reply.status, 200);
        std::vector<std::string> paths;
        for (const auto &item : xmlElements(reply.body)) {
            EXPECT_EQ(item.first, "data");
            paths.push_back(item.second);
        }
        // std::string compares byte by byte and a prefix sorts first, so "/index/" comes before
        // "/index/api/getApiList".
        EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
        // Only these routes are required, so further ones may be added without touching the test.
        for (const char *path :
             {"/index/", "/index/api/getApiList", "/index/api/getServerConfig", "/index/api/getStatistic",
              "/index/api/getThreadsLoad", "/index/api/getWorkThreadsLoad", "/index/api/restartServer",
              "/index/api/setServerConfig"}) {
            EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
        }
    }
}

// A change is counted, reaches every cache through one reload broadcast, and rewrites the file;
// the debug log then stops.
TEST_F(ServerApi, SetConfigChangesCachesAndFile) {
    markFile();
    // Taken before the request, so the searches below see the whole effect of this change and none
    // of the older log text.
    size_t from = host.log.size();
    EXPECT_EQ(setConfig("api.apiDebug=0"), 1);
    EXPECT_FALSE(fileMarked());
    EXPECT_EQ(config.file()["api.apiDebug"], "0");
    ASSERT_TRUE(host.log.waitFor("reload config:api.apiDebug=0", from));
    // Leaves time for a second broadcast to show up; without the pause, a count of 1 could merely
    // mean that the second had not arrived yet.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countOf(host.log.text().substr(from), "reload config:api.apiDebug=0"), 1u);

    // A new offset, because requests made before the change were logged while debugging was still
    // on. The getServerConfig call on the next line is the one that must leave no trace.
    from = host.log.size();
    EXPECT_EQ(serverConfig()["api.apiDebug"], "0");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(host.log.text().find("http api debug", from), std::string::npos) << "logged though switched off";

    // Two keys in one request, one of them in a form body.
    auto reply = httpRequest(config.httpPort, "POST", config.api("setServerConfig", "api.apiDebug=1"),
                             {{"Content-Type", "application/x-www-form-urlencoded"}}, "api.snapRoot=%2Ftmp%2Fsnap2%2F");
    // One key came in the query and the other in the body, so a count of 2 shows that both places
    // are read. The body's %2F must be decoded, giving "/tmp/snap2/" below.
    EXPECT_NE(reply.body.find("<changed>2</changed>"), std::string::npos) << reply.body;
    auto file = config.file();
    EXPECT_EQ(file["api.apiDebug"], "1");
    EXPECT_EQ(file["api.snapRoot"], "/tmp/snap2/");
}

// Nothing to change: "changed" 0, and the file is not touched.
TEST_F(ServerApi, SetConfigWithoutChange) {
    // Each query must leave the store as it is. The key in capitals asks for 0 while 1 is in
    // force, so it would count as a change if key names ignored case.
    struct Case {
        const char *name;
        std::string query;
    } cases[] = {
        {"same value", "api.apiDebug=1"},
        {"unknown key", "nosuch.key=1"},
        {"key in another case", "API.APIDEBUG=0"},
        {"no arguments", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Marked again for each case, so a rewrite in one case does not make the later ones fail
        // too.
        markFile();
        EXPECT_EQ(setConfig(c.query), 0);
        EXPECT_TRUE(fileMarked());
    }
    // Shows that the unknown key was not added to the store and that the key in capitals did not
    // reach api.apiDebug.
    auto conf = serverConfig();
    EXPECT_FALSE(conf.count("nosuch.key"));
    EXPECT_EQ(conf["api.apiDebug"], "1");
}

TEST_F(ServerApi, SetConfigRefusesTheFFmpegProgram) {
    std::string before = serverConfig()["ffmpeg.bin"];
    // An empty value would make the comparison after the refused request prove little.
    ASSERT_FALSE(before.empty());
    markFile();
    size_t from = host.log.size();
    // A refused key counts as unchanged, so the reply says 0 and only the log tells why.
    EXPECT_EQ(setConfig("ffmpeg.bin=/bin/sh"), 0);
    ASSERT_TRUE(
        host.log.waitFor("ZLMK Configuration named ffmpeg.bin is not allowed to be set by setServerConfig api.", from));
    EXPECT_EQ(serverConfig()["ffmpeg.bin"], before);
    EXPECT_TRUE(fileMarked());
}

// A value outside its key's range is refused like the file's would be: the key keeps its value,
// a warning names the key, the value and the reason, and the other keys of the request still change.
TEST_F(ServerApi, SetConfigRefusesValuesOutsideTheirRange) {
    auto before = serverConfig();
    markFile();
    size_t from = host.log.size();
    // Three bad values (below the range, zero, not a number) and one good one make a count of 1.
    // The good one counts only because hls.segNum is not already 4.
    EXPECT_EQ(setConfig("general.maxSendQueueBytes=-1&rtmp.chunkSize=0&http.keepAliveSecond=abc&hls.segNum=4"), 1);
    // The first text pins the stated range as well, the other two only key, value and refusal.
    // Each search starts from the same offset, so the order of the warnings does not matter.
    for (const char *line : {"setting general.maxSendQueueBytes=\"-1\" refused (outside 65536 to 268435456)",
                             "setting rtmp.chunkSize=\"0\" refused", "setting http.keepAliveSecond=\"abc\" refused"}) {
        EXPECT_TRUE(host.log.waitFor(line, from)) << line;
    }
    auto after = serverConfig();
    for (const char *key : {"general.maxSendQueueBytes", "rtmp.chunkSize", "http.keepAliveSecond"}) {
        EXPECT_EQ(after[key], before[key]) << key;
    }
    EXPECT_EQ(after["hls.segNum"], "4");
    EXPECT_EQ(config.file()["hls.segNum"], "4");
}

// Changes arriving at once on several connections (several pollers): every one is answered as a
// change, and the store, the answer of getServerConfig and the file agree on one of the values.
TEST_F(ServerApi, ConcurrentChangesLeaveOneConsistentValue) {
    const std::string key = "api.defaultSnap";
    // Each writer and round gives a different text, for example
    // "/tmp/www/concurrent-change-writer-2-round-7.png". A repeated value could be answered with 0
    // and would spoil the count of changes.
    auto value = [](int writer, int round) {
        return "/tmp/www/concurrent-change-writer-" + std::to_string(writer) + "-round-" + std::to_string(round) +
               ".png";
    };
    constexpr int kWriters = 4, kRounds = 25;
    std::atomic<int> answered{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // The writer number is captured by value because the loop goes on changing w. The rest is
        // captured by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, w]() {
            for (int r = 0; r < kRounds; ++r) {
                if (setConfig(key + "=" + value(w, r)) == 1) {
                    ++answered;
                }
            }
        });
    }
    for (auto &t : writers) {
        t.join();
    }
    // 4 writers with 25 rounds each make 100 requests, and each must have been answered with
    // exactly one change.
    EXPECT_EQ(answered.load(), kWriters * kRounds);
    const std::string now = serverConfig()[key];
    bool known = false;
    // A writer sends its next round only after the previous reply, so the final value has to be
    // some writer's round 24. An earlier round would mean that an older change had overwritten a
    // newer one.
    for (int w = 0; w < kWriters; ++w) {
        known = known || now == value(w, kRounds - 1);
    }
    EXPECT_TRUE(known) << now;
    // The file must end on the same value as the store, so file writes may not overtake each other
    // either.
    EXPECT_EQ(config.file()[key], now);
}

// The answer comes at once; about a second later the process gets SIGINT, and a process that
// survives it ends three seconds after that with status 0.
TEST(ServerApiRestart, SignalThenExit) {
    // The child runs this same test program; the guard keeps it from starting a further child.
    if (childArg()) {
        GTEST_SKIP() << "runs in its own process";
    }
    TempDir dir;
    auto t0 = Clock::now();
    int status = runSelf("ServerApiInChild.Restart", {{kChildVar, dir.path()}}, 30s);
    auto ended = Clock::now();
    EXPECT_EQ(status, 0);

    // A missing or empty file gives -1, which the assertions below turn into a clear failure.
    auto readNs = [&](const char *name) {
        std::string text = readFile(dir.path() + "/" + name);
        return text.empty() ? -1LL : std::stoll(text);
    };
    long long answered = readNs("answered");
    long long signalled = -1;
    std::string raw = readFile(dir.path() + "/signalled");
    // The handler writes the raw bytes of a long long, not text. Each SIGINT would add another 8
    // bytes, so exactly 8 means one complete signal record; any other size leaves -1.
    if (raw.size() == sizeof(long long)) {
        memcpy(&signalled, raw.data(), sizeof(signalled));
    }
    ASSERT_GT(answered, 0);
    ASSERT_GT(signalled, 0) << "no SIGINT";
    EXPECT_EQ(readFile(dir.path() + "/reply"), "服务器将在一秒后自动重启");
    // The times are compared across two processes, and one of them comes from
    // clock_gettime(CLOCK_MONOTONIC). This works only while Clock counts from the same origin.
    long long endNs = std::chrono::duration_cast<std::chrono::nanoseconds>(ended.time_since_epoch()).count();
    double toSignal = (signalled - answered) / 1e6;
    double toExit = (endNs - signalled) / 1e6;
    // In milliseconds. The bound is below the nominal 1000 because the child takes its "answered"
    // time after the reply has arrived, when the delay is already running. The upper bounds leave
    // room for a busy machine.
    EXPECT_GT(toSignal, 800);
    EXPECT_LT(toSignal, 5000);
    // Nominally 3000. The end is taken after runSelf has returned, so it includes the time the
    // process needs to finish.
    EXPECT_GT(toExit, 2800);
    EXPECT_LT(toExit, 15000);
    EXPECT_LT(ended - t0, 30s);
}

namespace {
// Global because a signal handler is given no argument of the test's own. It has to be open before
// the handler is installed.
int g_signalFd = -1;
// Records the time and returns, so the process survives the signal and the later exit can be
// measured. It keeps to calls that POSIX permits inside a signal handler, which rules out streams
// and string formatting.
void onInterrupt(int) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 500000000 ns become 12500000000.
    long long ns = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    ssize_t n = write(g_signalFd, &ns, sizeof(ns));
    (void)n;
}
} // namespace

TEST(ServerApiInChild, Restart) {
    // The directory comes from the parent through kChildVar; the files "signalled", "reply" and
    // "answered" in it carry the results back.
    const char *dir = childArg();
    if (!dir) {
        GTEST_SKIP() << "runs only when started by ServerApiRestart.SignalThenExit";
    }
    g_signalFd = open((std::string(dir) + "/signalled").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    struct sigaction sa {};
    // The default action of SIGINT would end the process at once, and the exit three seconds later
    // would never be seen.
    sa.sa_handler = onInterrupt;
    sigaction(SIGINT, &sa, nullptr);

    HostConfig config;
    Host host(config);
    ASSERT_TRUE(host.start());
    auto reply = host.api("restartServer");
    // Taken straight after the reply, before the file writes, so that their time does not shorten
    // the measured gap to the signal.
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    auto items = xmlElements(reply.body);
    // An unexpected reply is stored whole, so the parent's comparison shows what came instead.
    writeFile(std::string(dir) + "/reply", items.size() == 1 && items[0].first == "msg" ? items[0].second : reply.body);
    writeFile(std::string(dir) + "/answered", std::to_string(now));
    // The module ends this process.
    std::this_thread::sleep_for(20s);
    // Reached only if the module has not ended the process within 20 seconds, well past the
    // expected four. The failure makes the exit status nonzero, which the parent checks, and it
    // comes before the parent's 30 second limit.
    ADD_FAILURE() << "still running";
}
