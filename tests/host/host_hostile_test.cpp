// qxzlmk-host against hostile clients and a careless configuration, as a separate process: a flood
// of zero bytes on an RTMP connection, a flood of refused RTSP requests, a thousand connections
// that trickle their request heads, a configuration full of bad values and garbage, and a CPU set
// given by taskset.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <set>
#include <thread>

#include "host_process.h"

using namespace hosttest;

namespace {

const std::string kHostileSecret = "hostile-test-secret-0123456789abcdef";

// VmRSS of a process, in kB.
long rssKb(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return atol(line.c_str() + 6);
        }
    }
    return -1;
}

int connectFrom(const char *local, uint16_t port, bool nonBlocking = false) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, local, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src)) != 0) {
        ::close(fd);
        return -1;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof(dst));
    if (rc != 0 && !(nonBlocking && errno == EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Reads what is there within `ms`; false once the peer closed.
bool drain(int fd, int ms, std::string *out = nullptr) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        if (n > 0 && out) {
            out->append(buf, (size_t)n);
        }
        ms = 0;
    }
    return true;
}

// An RTMP connection up to an answered "connect", made by hand: a plain handshake and one AMF0
// command in a single chunk.
bool rtmpConnect(int fd) {
    std::string c0c1(1 + 1536, '\0');
    c0c1[0] = 3;
    for (size_t i = 9; i < c0c1.size(); ++i) {
        c0c1[i] = (char)(i * 7);
    }
    if (!sendAll(fd, c0c1.data(), c0c1.size())) {
        return false;
    }
    std::string s012;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (s012.size() < 1 + 2 * 1536 && Clock::now() < deadline) {
        if (!drain(fd, 200, &s012)) {
            return false;
        }
    }
    if (s012.size() < 1 + 2 * 1536) {
        return false;
    }
    const std::string c2 = s012.substr(1, 1536);
    std::string body;
    auto amfString = [&](const std::string &s) {
        body += (char)0x02;
        body += (char)(s.size() >> 8);
        body += (char)(s.size() & 0xff);
        body += s;
    };
    amfString("connect");
    body += std::string("\x00\x3f\xf0\x00\x00\x00\x00\x00\x00", 9); // transaction id 1
    body += (char)0x03;
    for (auto kv : {std::make_pair("app", "live"), std::make_pair("tcUrl", "rtmp://127.0.0.1/live")}) {
        body += (char)0;
        body += (char)strlen(kv.first);
        body += kv.first;
        amfString(kv.second);
    }
    body += std::string("\x00\x00\x09", 3);
    std::string chunk;
    chunk += (char)0x03;           // fmt 0, chunk stream 3
    chunk += std::string(3, '\0'); // timestamp
    chunk += (char)0;              // length (24 bits)
    chunk += (char)(body.size() >> 8);
    chunk += (char)(body.size() & 0xff);
    chunk += (char)0x14;           // AMF0 command
    chunk += std::string(4, '\0'); // message stream 0
    chunk += body;                 // below the 128-byte chunk size
    if (body.size() > 128 || !sendAll(fd, c2.data(), c2.size()) || !sendAll(fd, chunk.data(), chunk.size())) {
        return false;
    }
    std::string answer;
    deadline = Clock::now() + std::chrono::seconds(10);
    while (answer.find("_result") == std::string::npos && Clock::now() < deadline) {
        if (!drain(fd, 200, &answer)) {
            return false;
        }
    }
    return answer.find("_result") != std::string::npos;
}

class HostHostile : public ::testing::Test {
protected:
    void SetUp() override {
        _work = std::string(QX_BINARY_DIR) + "/host_test";
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        _case = _work + "/cases/" + info->name() + "-" + std::to_string(getpid());
        fs::remove_all(_case);
        fs::create_directories(_case + "/www");
        _http_port = freePort();
        _rtmp_port = freePort();
        _rtmps_port = freePort();
        ASSERT_TRUE(_http_port && _rtmp_port && _rtmps_port);
        // Room for a thousand connections here and in the host (it inherits the limit).
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    void TearDown() override {
        if (_host.pid() > 0) {
            _host.stop(SIGINT);
        }
        if (!HasFailure()) {
            fs::remove_all(_case);
        }
    }

    std::string baseConfig() const {
        return "[device]\ninterfaces=lo\n[http]\nport=" + std::to_string(_http_port) + "\nrootPath=" + _case +
               "/www\n[rtmp]\nport=" + std::to_string(_rtmp_port) + "\nsslport=" + std::to_string(_rtmps_port) +
               "\n[api]\nsecret=" + kHostileSecret + "\napiDebug=0\n[hook]\nenable=0\n";
    }
    std::string configPath() const { return _case + "/qxZlmkConfig.ini"; }

    void startHost(const std::string &config, const std::vector<std::string> &prefix = {}) {
        writeFile(configPath(), config);
        std::vector<std::string> args = {"--config", configPath(), "--channels", "1"};
        ASSERT_TRUE(_host.start(args, _work, _case + "/host.log", prefix)) << _host.log();
        ASSERT_TRUE(_host.waitUntilServing()) << _host.log();
    }
    std::string url(const std::string &pathAndQuery) const {
        return "http://127.0.0.1:" + std::to_string(_http_port) + pathAndQuery;
    }
    long logSize() const { return (long)fs::file_size(_case + "/host.log"); }
    // A live-instance counter of getStatistic, or -1.
    long counter(const std::string &name) const {
        HttpReply r = httpGet(url("/index/api/getStatistic?secret=" + kHostileSecret));
        std::smatch m;
        if (r.status != 200 || !std::regex_search(r.body, m, std::regex("\"" + name + "\"\\s*:\\s*([0-9]+)"))) {
            return -1;
        }
        return atol(m[1].str().c_str());
    }

    std::string _work;
    std::string _case;
    unsigned short _http_port = 0;
    unsigned short _rtmp_port = 0;
    unsigned short _rtmps_port = 0;
    HostProcess _host;
};

} // namespace

// 10 MB of zero bytes after "connect" parse as some 870,000 empty messages. The session is closed
// as garbage after a few of them; the host's memory and its log stay where they were.
TEST_F(HostHostile, ZeroByteFloodAfterConnectIsClosedWithoutCost) {
    startHost(baseConfig());
    // Let the start settle (the async log writer, the pollers' first allocations).
    ASSERT_EQ(httpGet(url("/index/heart")).status, 200);
    const long rssBefore = rssKb(_host.pid());
    const long logBefore = logSize();
    const long packetsBefore = counter("RtmpPacket");
    ASSERT_GE(packetsBefore, 0);

    int fd = connectFrom("127.0.0.1", _rtmp_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(rtmpConnect(fd)) << _host.log();
    const std::string zeros(64 * 1024, '\0');
    size_t sent = 0;
    bool closed = false;
    while (sent < 10u * 1024 * 1024) {
        if (!sendAll(fd, zeros.data(), zeros.size())) {
            closed = true;
            break;
        }
        sent += zeros.size();
        if (!drain(fd, 0)) {
            closed = true;
            break;
        }
    }
    if (!closed) {
        closed = waitFor([&] { return !drain(fd, 100); }, 30);
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "the session took " << sent << " bytes of zeros and stayed open";
    EXPECT_TRUE(
        waitFor([&] { return _host.log().find("only empty or unknown rtmp messages") != std::string::npos; }, 30))
        << _host.log();

    ASSERT_EQ(httpGet(url("/index/heart")).status, 200);
    const long rssAfter = rssKb(_host.pid());
    EXPECT_LT(rssAfter - rssBefore, 20 * 1024) << "RSS " << rssBefore << " kB -> " << rssAfter << " kB";
    EXPECT_LT(logSize() - logBefore, 1024 * 1024);
    // Nothing of the session is left behind.
    EXPECT_TRUE(waitFor([&] { return counter("RtmpPacket") <= packetsBefore; }, 30));
    RecordProperty("rss_growth_kb", (int)(rssAfter - rssBefore));
    RecordProperty("log_growth_bytes", (int)(logSize() - logBefore));
}

// A thousand connections (from four loopback addresses, below the per-peer limit) send one byte of
// a request head a second. Each is closed once its head has taken longer than the head deadline;
// meanwhile an HTTP-FLV player keeps its byte rate and the API answers.
TEST_F(HostHostile, ThousandSlowHeadersAreClosedWhilePlayerAndApiGoOn) {
    constexpr int kHeadSecond = 3;
    startHost(baseConfig() + "[http]\nheadSecond=" + std::to_string(kHeadSecond) + "\n");
    HttpReply start = httpGet(url("/index/start_stream?channel=1&streamtype=0"));
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string flv = xmlElement(start.body, "FlvUrl");
    ASSERT_FALSE(flv.empty()) << start.body;

    // The player's byte rate over `seconds`, by curl.
    auto playerRate = [&](int seconds) {
        RunResult r =
            runProgram({"curl", "-s", "-m", std::to_string(seconds), "-o", "/dev/null", "-w", "%{size_download}", flv},
                       "", seconds + 30);
        return atof(r.out.c_str()) / seconds;
    };
    // The push starts with the first request; its first seconds are not typical.
    ASSERT_TRUE(waitFor([&] { return playerRate(2) > 0; }, 60)) << _host.log();
    const double baseline = playerRate(4);
    ASSERT_GT(baseline, 0);
    const long sessionsBefore = counter("TcpSession");
    ASSERT_GT(sessionsBefore, 0);

    struct Slow {
        int fd;
        size_t sent = 0;
        Clock::time_point opened;
        Clock::time_point closedAt{};
        bool closed = false;
    };
    const std::string head = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: trickle\r\nX-Pad: "
                             "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
    std::vector<Slow> slow;
    const char *sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (int i = 0; i < 1000; ++i) {
        int fd = connectFrom(sources[i % 4], _http_port, true);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << strerror(errno);
        slow.push_back({fd, 0, Clock::now()});
    }

    std::atomic<bool> stop{false};
    double during = 0;
    std::thread player([&] { during = playerRate(6); });
    std::atomic<int> apiOk{0}, apiTotal{0};
    std::thread api([&] {
        while (!stop) {
            ++apiTotal;
            if (httpGet(url("/index/heart"), 5).status == 200) {
                ++apiOk;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });

    // One byte a second on every open connection; note when each is closed.
    const auto limit = Clock::now() + std::chrono::seconds(kHeadSecond + 30);
    size_t open = slow.size();
    while (open > 0 && Clock::now() < limit) {
        for (auto &s : slow) {
            if (s.closed) {
                continue;
            }
            char buf[256];
            ssize_t n = ::recv(s.fd, buf, sizeof(buf), MSG_DONTWAIT);
            bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN);
            if (!gone && s.sent < head.size()) {
                ssize_t w = ::send(s.fd, head.data() + s.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w == 1) {
                    ++s.sent;
                } else if (w < 0 && errno != EAGAIN && errno != ENOTCONN) {
                    gone = true;
                }
            }
            if (gone) {
                s.closed = true;
                s.closedAt = Clock::now();
                ::close(s.fd);
                --open;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    player.join();
    stop = true;
    api.join();

    EXPECT_EQ(open, 0u) << "connections still open after " << kHeadSecond + 30 << " s";
    // The server's sessions are back to the player's and this request's.
    EXPECT_TRUE(waitFor([&] { return counter("TcpSession") <= sessionsBefore; }, 30))
        << counter("TcpSession") << " sessions, " << sessionsBefore << " before";
    double longest = 0;
    for (auto &s : slow) {
        if (!s.closed) {
            ::close(s.fd);
            continue;
        }
        longest = std::max(longest, std::chrono::duration<double>(s.closedAt - s.opened).count());
        // Closed by the head deadline, not because the head got through.
        EXPECT_LT(s.sent, head.size());
    }
    // The deadline, the two-second housekeeping period and this loop's one-second steps.
    EXPECT_LT(longest, kHeadSecond + 2 + 2 + 5) << "the last slow connection lasted " << longest << " s";
    EXPECT_GT(during, baseline * 0.5) << "player " << during << " B/s during the flood, " << baseline << " before";
    EXPECT_EQ(apiOk.load(), apiTotal.load()) << "API answers during the flood";
    EXPECT_GT(apiTotal.load(), 0);
    RecordProperty("player_bytes_per_second_before", (int)baseline);
    RecordProperty("player_bytes_per_second_during", (int)during);
    RecordProperty("longest_slow_connection_ms", (int)(longest * 1000));
    // One line per peer address and minute, not one per connection.
    const std::string log = _host.log();
    size_t lines = 0;
    for (size_t at = log.find("HTTP request head not complete"); at != std::string::npos;
         at = log.find("HTTP request head not complete", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, 4u) << "logged per connection";
}

// A megabyte of requests the RTSP server refuses (DESCRIBE of a URL that is not rtsp), one
// connection after another, each sending more than a run the server takes: every connection is
// closed after its run, its lines are a short burst, and meanwhile an RTSP player and the API are
// served; the host's memory and its log stay where they were.
TEST_F(HostHostile, RefusedRtspRequestFloodIsClosedWithoutCost) {
    const unsigned short rtspPort = freePort();
    ASSERT_TRUE(rtspPort);
    startHost(baseConfig() + "[rtsp]\nport=" + std::to_string(rtspPort) + "\nsslport=" + std::to_string(freePort()) +
              "\n");
    HttpReply start = httpGet(url("/index/start_stream?channel=1&streamtype=0"));
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/live/1";
    // Video packets an RTSP player reads in `seconds` of the stream.
    auto playerPackets = [&](int seconds) {
        RunResult r = runProgram({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "15000000",
                                  "-read_intervals", "%+" + std::to_string(seconds), "-select_streams", "v",
                                  "-count_packets", "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", rtsp},
                                 "", seconds + 60);
        return r.exitCode == 0 ? atol(r.out.c_str()) : -1;
    };
    // The push starts with the first request.
    ASSERT_TRUE(waitFor([&] { return playerPackets(1) > 0; }, 60)) << _host.log();
    ASSERT_EQ(httpGet(url("/index/heart")).status, 200);
    const long rssBefore = rssKb(_host.pid());
    const long logBefore = logSize();
    const long sessionsBefore = counter("TcpSession");
    ASSERT_GT(sessionsBefore, 0);

    std::atomic<bool> stop{false};
    long played = 0;
    std::thread player([&] { played = playerPackets(4); });
    std::atomic<int> apiOk{0}, apiTotal{0};
    std::thread api([&] {
        while (!stop) {
            ++apiTotal;
            if (httpGet(url("/index/heart"), 5).status == 200) {
                ++apiOk;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });

    // Groups of 16 requests (the server lets 32 wait), each sent once the one before is answered,
    // until the server ends the connection: past the run of 256 refusals it takes from one peer.
    std::string group;
    for (int i = 1; i <= 16; ++i) {
        group += "DESCRIBE http://127.0.0.1/live/1 RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
    }
    size_t sent = 0;
    // Sends groups until the server ends the connection (true) or 40 groups went through.
    auto floodOne = [&](int fd) {
        for (int groups = 0; groups < 40; ++groups) {
            if (!sendAll(fd, group.data(), group.size())) {
                return true;
            }
            sent += group.size();
            std::string answers;
            bool closed = false;
            waitFor(
                [&] {
                    if (!drain(fd, 100, &answers)) {
                        closed = true;
                        return true;
                    }
                    size_t n = 0;
                    for (size_t at = answers.find("RTSP/1.0 400"); at != std::string::npos;
                         at = answers.find("RTSP/1.0 400", at + 1)) {
                        ++n;
                    }
                    return n >= 16;
                },
                30);
            if (closed) {
                return true;
            }
        }
        return false;
    };
    int connections = 0, closedByServer = 0;
    while (sent < 1024u * 1024) {
        int fd = connectFrom("127.0.0.1", rtspPort);
        ASSERT_GE(fd, 0) << strerror(errno);
        ++connections;
        closedByServer += floodOne(fd);
        ::close(fd);
    }
    stop = true;
    api.join();
    player.join();

    EXPECT_EQ(closedByServer, connections) << "connections the server kept open";
    EXPECT_GT(played, 0) << "the RTSP player during the flood";
    EXPECT_EQ(apiOk.load(), apiTotal.load()) << "API answers during the flood";
    EXPECT_TRUE(waitFor([&] { return counter("TcpSession") <= sessionsBefore; }, 30))
        << counter("TcpSession") << " sessions, " << sessionsBefore << " before";
    auto occurrences = [](const std::string &log, const std::string &what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    // One end line a connection; the log is written behind the server's threads.
    const std::string ended = "ended: only refused rtsp requests (257 in a row)";
    EXPECT_TRUE(waitFor([&] { return occurrences(_host.log(), ended) >= (size_t)connections; }, 30));
    ASSERT_EQ(httpGet(url("/index/heart")).status, 200);
    const long rssAfter = rssKb(_host.pid());
    const long logGrowth = logSize() - logBefore;
    EXPECT_LT(rssAfter - rssBefore, 20 * 1024) << "RSS " << rssBefore << " kB -> " << rssAfter << " kB";
    EXPECT_LT(logGrowth, 1024 * 1024);
    const std::string log = _host.log();
    EXPECT_EQ(occurrences(log, ended), (size_t)connections) << log;
    // A burst of five per ten-second window of a connection, which lasts one window or two at most.
    EXPECT_LE(occurrences(log, "rtsp DESCRIBE of a bad URL"), 10u * connections);
    RecordProperty("rtsp_flood_connections", connections);
    RecordProperty("rtsp_flood_rss_growth_kb", (int)(rssAfter - rssBefore));
    RecordProperty("rtsp_flood_log_growth_bytes", (int)logGrowth);
    RecordProperty("rtsp_player_video_packets_during", (int)played);
}

// Bad values of every numeric family, unusable ports and garbage lines: each bad key gets its
// default with one warning naming it, its value and the default; the garbage is counted and not
// written back; and the server serves.
TEST_F(HostHostile, BadSettingsGetTheirDefaultsAndTheFileIsCleaned) {
    struct Bad {
        const char *section;
        const char *key;
        const char *value;
        const char *fallback;
    };
    const Bad bad[] = {
        {"general", "maxSendQueueBytes", "-1", "2097152"},
        {"general", "gopCacheMaxBytes", "1e400", "4194304"},
        {"rtmp", "chunkSize", "4294967296", "4096"},
        {"rtmp", "keepAliveSecond", "-15", "15"},
        {"rtsp", "port", "99999999999", "554"},
        {"shell", "port", "-1", "9000"},
        {"http", "keepAliveSecond", "0", "15"},
        {"http", "maxReqSize", "abc", "40960"},
        {"protocol", "mp4_max_second", "-3600", "3600"},
        {"hls", "segNum", "1.5", "3"},
        {"record", "sampleMS", "0", "500"},
        {"rtp_proxy", "timeoutSec", "1e9", "15"},
        {"api", "apiDebug", "7", "1"},
    };
    std::string config = baseConfig();
    for (const auto &b : bad) {
        config += std::string("[") + b.section + "]\n" + b.key + "=" + b.value + "\n";
    }
    // Garbage: a binary blob, a line that is no setting, a value that is not UTF-8.
    config += std::string("\x7f"
                          "ELF\x02\x01\x01\x00\x00\x00 binary\n",
                          18) +
              "this line is not a setting\n" + "[general]\nmediaServerId=\xff\xfe\xfd\n";
    startHost(config);

    const std::string log = _host.log();
    for (const auto &b : bad) {
        const std::string line = std::string("setting ") + b.section + "." + b.key + "=\"" + b.value + "\" is invalid";
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        const size_t at = log.find(line);
        if (at != std::string::npos) {
            const std::string rest = log.substr(at, log.find('\n', at) - at);
            EXPECT_NE(rest.find(std::string("using the default ") + b.fallback), std::string::npos) << rest;
        }
    }
    EXPECT_NE(log.find("3 lines dropped"), std::string::npos) << log;

    // The server serves: the API answers, with the defaults in force.
    HttpReply heart = httpGet(url("/index/heart"));
    EXPECT_EQ(heart.status, 200);
    HttpReply conf = httpGet(url("/index/api/getServerConfig?secret=" + kHostileSecret));
    ASSERT_EQ(conf.status, 200);
    for (const auto &b : bad) {
        EXPECT_EQ(xmlElement(conf.body, std::string(b.section) + "." + b.key), b.fallback) << b.key;
    }

    // The rewritten file holds the defaults and nothing of the garbage.
    const std::string file = readFile(configPath());
    for (const auto &b : bad) {
        EXPECT_NE(file.find(std::string("\n") + b.key + "=" + b.fallback + "\n"), std::string::npos) << b.key;
        EXPECT_EQ(file.find(std::string(b.key) + "=" + b.value + "\n"), std::string::npos) << b.key;
    }
    EXPECT_EQ(file.find("ELF"), std::string::npos);
    EXPECT_EQ(file.find("not a setting"), std::string::npos);
    EXPECT_EQ(file.find('\xff'), std::string::npos);
    for (unsigned char c : file) {
        EXPECT_TRUE(c == '\n' || c == '\t' || c >= 0x20) << "control byte " << (int)c << " in the rewritten file";
    }
}

// Under taskset the pollers are pinned within the given CPUs, one per CPU; with pinning switched
// off each may run on any of them.
TEST_F(HostHostile, PollersStayWithinTheCpusTheProcessWasGiven) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &mine)) {
            cpus.push_back(c);
        }
    }
    ASSERT_GE(cpus.size(), 2u) << "the test needs two CPUs";
    // CPUs 2 and 3 where this machine lets us have them, otherwise the last two we may use.
    std::set<int> given;
    if (CPU_ISSET(2, &mine) && CPU_ISSET(3, &mine)) {
        given = {2, 3};
    } else {
        given = {cpus[cpus.size() - 2], cpus.back()};
    }
    const std::string list = std::to_string(*given.begin()) + "," + std::to_string(*given.rbegin());

    // The CPUs each poller thread may run on, from /proc.
    auto pollerCpus = [&](pid_t pid) {
        std::vector<std::set<int>> out;
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        for (const auto &task : fs::directory_iterator(dir)) {
            const std::string comm = readFile(task.path().string() + "/comm");
            if (comm.rfind("event poller", 0) != 0) {
                continue;
            }
            std::istringstream in(readFile(task.path().string() + "/status"));
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                    std::set<int> set;
                    std::string ranges = line.substr(18);
                    for (auto &part : std::vector<std::string>{ranges}) {
                        std::stringstream ss(part);
                        std::string item;
                        while (std::getline(ss, item, ',')) {
                            int a = 0, b = 0;
                            if (sscanf(item.c_str(), "%d-%d", &a, &b) == 2) {
                                for (int c = a; c <= b; ++c) {
                                    set.insert(c);
                                }
                            } else {
                                set.insert(atoi(item.c_str()));
                            }
                        }
                    }
                    out.push_back(set);
                }
            }
        }
        return out;
    };

    for (bool pinned : {true, false}) {
        SCOPED_TRACE(pinned ? "pinned" : "not pinned");
        startHost(baseConfig() + "[general]\npollerAffinity=" + (pinned ? "1" : "0") + "\n", {"taskset", "-c", list});
        auto threads = pollerCpus(_host.pid());
        // One poller per CPU the process may use.
        EXPECT_EQ(threads.size(), given.size()) << _host.log();
        std::set<int> used;
        for (const auto &set : threads) {
            for (int c : set) {
                EXPECT_TRUE(given.count(c)) << "a poller may run on CPU " << c << ", outside " << list;
            }
            if (pinned) {
                EXPECT_EQ(set.size(), 1u);
                used.insert(set.begin(), set.end());
            } else {
                EXPECT_EQ(set, given);
            }
        }
        if (pinned) {
            EXPECT_EQ(used, given) << "each poller on its own CPU";
        }
        EXPECT_EQ(httpGet(url("/index/heart")).status, 200);
        EXPECT_EQ(_host.stop(SIGINT), 0) << _host.log();
    }
}
