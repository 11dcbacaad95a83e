// Pull proxies that cannot work: refused and unknown URLs, huge URLs, origins that send garbage
// or stall; each answers its error in time, and a hundred of them leave no object or thread
// behind. And the edge mode: a second module pulls a stream it lacks from its origins.
#include "proxy_fixture.h"

#include <netinet/in.h>

using namespace proxytest;

namespace {

// Accepts connections and either sends garbage or says nothing.
class BadOrigin {
public:
    // The listener is complete before the thread starts: addr leaves the port at 0, so the system
    // picks a free one, and getsockname reads it back for the test to put in its URL. The thread
    // starts in the constructor body, when _clients too is already constructed.
    explicit BadOrigin(bool garbage) : _garbage(garbage) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::listen(_fd, 64);
        _thread = std::thread([this]() {
            while (true) {
                // Blocks until a client comes; the destructor's shutdown makes it fail, which is
                // the loop's only way out.
                int c = ::accept(_fd, nullptr, nullptr);
                if (c < 0) {
                    return;
                }
                // Kept open until the destructor, so a silent origin leaves its client waiting
                // instead of showing it a closed connection. Only this thread touches the list
                // while it runs, so it needs no lock.
                _clients.push_back(c);
                if (_garbage) {
                    // 1 + 3072 bytes is the length of an RTMP server's handshake (1 + 1536 +
                    // 1536), and 3 is the protocol's version byte; the 20000 bytes of 0xee then
                    // arrive where chunks are expected.
                    std::string junk(1 + 3072, '\x03');
                    junk += std::string(20000, '\xee');
                    (void)!::send(c, junk.data(), junk.size(), MSG_NOSIGNAL);
                }
            }
        });
    }
    // The order matters: shutdown wakes the blocked accept, which closing the descriptor alone
    // need not do; join ends the thread's use of _clients, and only then are the accepted sockets
    // closed.
    ~BadOrigin() {
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _thread.join();
        for (int c : _clients) {
            ::close(c);
        }
    }
    uint16_t port = 0;

private:
    bool _garbage;
    int _fd;
    std::thread _thread;
    std::vector<int> _clients;
};

class ProxyFailures : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, while TearDown still runs.
    void SetUp() override { ASSERT_TRUE(host.start()) << host.log.text(); }
    void TearDown() override { host.stop(); }

    // Both url and extra go into the query as they are, so url must hold no ampersand of its own
    // and a non-empty extra must begin with one.
    Json::Value addProxy(const std::string &stream, const std::string &url, const std::string &extra = "") {
        return apiSlow(config, "addStreamProxy",
                       "vhost=__defaultVhost__&app=live&stream=" + stream + "&url=" + url + extra)
            .json();
    }
    // A snapshot of object counts, kept as a map so that two snapshots compare with ==. A name
    // absent from the reply reads as 0.
    std::map<std::string, uint64_t> counters() {
        std::map<std::string, uint64_t> out;
        auto data = host.api("getStatistic").json()["data"];
        for (const char *name : {"TcpClient", "Socket", "MediaSource", "MultiMediaSourceMuxer"}) {
            out[name] = data[name].asUInt64();
        }
        return out;
    }

    HostConfig config;
    // Built from config, so config must stay declared before it.
    Host host{config};
};

} // namespace

TEST_F(ProxyFailures, EachAnswersItsErrorInTime) {
    uint16_t refused = freePort();
    BadOrigin garbage(true);
    BadOrigin stall(false);
    struct Case {
        const char *name;
        std::string url;
        std::string extra;
    } cases[] = {
        {"refused", "rtmp://127.0.0.1:" + std::to_string(refused) + "/live/x", ""},
        {"unknown scheme", "gopher://127.0.0.1/live/x", ""},
        {"no scheme", "just-a-name", ""},
        {"huge", "rtmp://127.0.0.1:" + std::to_string(refused) + "/live/" + std::string(6000, 'a'), ""},
        {"garbage", "rtmp://127.0.0.1:" + std::to_string(garbage.port) + "/live/x", "&timeout_sec=3"},
        {"stall", "rtmp://127.0.0.1:" + std::to_string(stall.port) + "/live/x", "&timeout_sec=2"},
        {"unresolvable", "rtmp://no-such-host.invalid/live/x", "&timeout_sec=3"},
    };
    // Advanced inside the addProxy call, so the lookup after it names the stream just tried with i
    // - 1: the first case adds fail0 and then asks for fail0.
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Clock::now();
        auto reply = addProxy("fail" + std::to_string(i++), c.url, c.extra);
        EXPECT_EQ(reply["code"].asInt(), -1) << reply.toStyledString();
        EXPECT_FALSE(reply["msg"].asString().empty());
        // The cases that set timeout_sec ask for at most 3 s; the bound leaves room for a slow
        // machine but still catches a pull that hangs.
        EXPECT_LT(Clock::now() - start, 15s);
        // The failed proxy is gone from the registry.
        auto info = host.api("getProxyInfo", "key=__defaultVhost__/live/fail" + std::to_string(i - 1));
        EXPECT_NE(info.body.find("can not find the proxy"), std::string::npos) << info.body;
    }
    // Only stream and url are missing, yet the message lists all four required names.
    auto miss = host.api("addStreamProxy", "vhost=v&app=a");
    EXPECT_NE(miss.body.find("miss param:\"vhost\",\"app\",\"stream\",\"url\""), std::string::npos) << miss.body;
    auto missPush = host.api("addStreamPusherProxy", "vhost=v");
    EXPECT_NE(missPush.body.find("miss param:\"schema\", \"vhost\", \"app\", \"stream\", \"dst_url\""),
              std::string::npos)
        << missPush.body;
}

TEST_F(ProxyFailures, AHundredFailuresLeaveNothingBehind) {
    uint16_t refused = freePort();
    // One failure before the baseline, so that whatever a first pull creates and keeps is already
    // counted; the pause gives that pull's own objects time to go.
    addProxy("warmup", "rtmp://127.0.0.1:" + std::to_string(refused) + "/live/x");
    std::this_thread::sleep_for(500ms);
    auto before = counters();
    int threads = threadCount();
    for (int i = 0; i < 100; ++i) {
        auto reply = addProxy("many" + std::to_string(i), "rtmp://127.0.0.1:" + std::to_string(refused) + "/live/x");
        ASSERT_EQ(reply["code"].asInt(), -1) << i << reply.toStyledString();
    }
    // Objects may go a little after the reply, so the counts are polled for up to 10 s, but they
    // must match exactly: a single kept TcpClient fails the test. The message is built only on
    // failure, from fresh counts.
    EXPECT_TRUE(waitFor([&] { return counters() == before; }, 10s)) << [&] {
        std::string out;
        for (auto &kv : counters()) {
            out += kv.first + "=" + std::to_string(kv.second) + " (was " + std::to_string(before[kv.first]) + ") ";
        }
        return out;
    }();
    EXPECT_TRUE(waitFor([&] { return threadCount() == threads; }, 10s)) << threadCount() << " vs " << threads;
}

// The edge side of the next test, in a process of its own (one module per process).
TEST(OriginPullEdge, ServesTheOriginsStream) {
    const char *origins = getenv("QXTEST_ORIGINS");
    // In an ordinary run the variable is unset and the test passes without doing anything; the
    // next test sets it for the child process.
    if (!origins) {
        return;
    }
    HostConfig config;
    config.extra["cluster.origin_url"] = origins;
    config.extra["cluster.timeout_sec"] = "20";
    Host host(config);
    ASSERT_TRUE(host.start());
    // Nobody publishes live/orig to this module, so video at its own RTMP port must have come from
    // an origin in the list.
    std::string url = "rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/orig";
    EXPECT_TRUE(probeHasVideo(url, 40)) << host.log.text();
}

TEST(OriginPull, AnEdgeServesAStreamOnlyItsOriginHas) {
    HostConfig config;
    Host origin(config);
    ASSERT_TRUE(origin.start());
    Child publisher(loopPublishCmd("rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/orig"));
    // The stream must be up before the edge starts, or the live origin would have nothing to give
    // either.
    ASSERT_TRUE(probeHasVideo("rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/orig"));
    uint16_t dead = freePort();
    // A dead origin, one refused for its format, then the live one.
    std::string origins = "rtmp://127.0.0.1:" + std::to_string(dead) +
                          "/%s/%s;rtmp://127.0.0.1:" + std::to_string(dead) +
                          "/%d/%s;rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/%s/%s";
    // The child's exit code carries its test result. The variable and test names must match those
    // above: without the variable the child returns early and also exits 0.
    EXPECT_EQ(runSelf("OriginPullEdge.ServesTheOriginsStream", {{"QXTEST_ORIGINS", origins}}, 90s), 0);
}

// The receiver's answers to missing streams: a pull of its sample source, answered when it ends.
TEST_F(ProxyFailures, MissingStreamReceiverRoutes) {
    // Here only schema is missing; the ffmpeg route below does not ask for schema and is called
    // without stream.
    auto miss = host.get("/index/hook/on_stream_not_found?vhost=v&app=live&stream=s");
    EXPECT_NE(miss.body.find("miss param:\"vhost\",\"app\",\"stream\", \"schema\""), std::string::npos) << miss.body;
    miss = host.get("/index/hook/on_stream_not_found_ffmpeg?vhost=v&app=live");
    EXPECT_NE(miss.body.find("miss param:\"vhost\",\"app\",\"stream\""), std::string::npos) << miss.body;
    // No secret needed; the sample source is not reachable here, so both answer their failure.
    auto reply = httpRequest(config.httpPort, "GET",
                             "/index/hook/on_stream_not_found?vhost=__defaultVhost__&app=live&stream=s&schema=rtmp", {},
                             "", 30s);
    // The failure travels in the JSON code, while the HTTP status stays 200.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["code"].asInt(), -1) << reply.body;
    reply = httpRequest(config.httpPort, "GET",
                        "/index/hook/on_stream_not_found_ffmpeg?vhost=__defaultVhost__&app=live&stream=f", {}, "", 30s);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["code"].asInt(), -1) << reply.body;
    EXPECT_NE(reply.json()["msg"].asString().find("ffmpeg"), std::string::npos) << reply.body;
}
