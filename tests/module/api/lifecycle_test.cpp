// The module started and stopped many times in one process, each time with a publisher and players
// connected when it stops: every live-instance counter ends where it began. The default run is
// short; QX_LIFECYCLE_CYCLES=100 makes the long one (and runs it under the sanitizer presets).
#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>

#include "device_fixture.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace {

int cycleCount() {
    const char *env = getenv("QX_LIFECYCLE_CYCLES");
    const int n = env ? atoi(env) : 0;
    return n > 0 ? n : 4;
}

// A live HTTP player: asks for the stream, then reads what comes.
class LivePlayer {
public:
    LivePlayer(uint16_t port, const std::string &path) {
        _fd = connectLoopback(port);
        if (_fd >= 0) {
            const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (::send(_fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
                close();
            }
        }
    }
    ~LivePlayer() { close(); }

    // Reads until `bytes` arrived or the connection ended; true when they arrived.
    bool receive(size_t bytes, std::chrono::milliseconds limit) {
        return pump(limit, [&]() { return _received >= bytes; });
    }
    // True when the server closed the connection within the limit.
    bool ended(std::chrono::milliseconds limit) {
        pump(limit, []() { return false; });
        return _eof;
    }

private:
    bool pump(std::chrono::milliseconds limit, const std::function<bool()> &done) {
        const auto end = Clock::now() + limit;
        char buf[16384];
        while (_fd >= 0 && !_eof && !done() && Clock::now() < end) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            ssize_t n = ::recv(_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                _eof = true;
                break;
            }
            _received += size_t(n);
        }
        return done();
    }
    void close() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

    int _fd = -1;
    size_t _received = 0;
    bool _eof = false;
};

// The live-instance counters of the statistics route.
std::map<std::string, uint64_t> counters(Host &host) {
    std::map<std::string, uint64_t> out;
    auto data = host.api("getStatistic").json()["data"];
    for (auto &name : data.getMemberNames()) {
        out[name] = data[name].asUInt64();
    }
    return out;
}

std::string describe(const std::map<std::string, uint64_t> &m) {
    std::string s;
    for (auto &kv : m) s += kv.first + "=" + std::to_string(kv.second) + " ";
    return s;
}

// One start, a publisher and players, and a stop with all of them connected.
void runCycle(Host &host, HostConfig &config, const std::string &stream) {
    ASSERT_TRUE(host.start());
    auto publisher = devtest::pushClip("rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/" + stream);
    // An RTMP player too, besides the HTTP forms.
    devtest::Child rtmp_player("exec ffmpeg -hide_banner -loglevel error -rw_timeout 20000000 -i rtmp://127.0.0.1:" +
                               std::to_string(config.rtmpPort) + "/live/" + stream +
                               " -c copy -f null - >/dev/null 2>&1");
    LivePlayer flv(config.httpPort, "/live/" + stream + ".live.flv");
    LivePlayer fmp4(config.httpPort, "/live/" + stream + ".live.mp4");
    LivePlayer ts(config.httpPort, "/live/" + stream + ".live.ts");
    ASSERT_TRUE(flv.receive(20000, 20s));
    ASSERT_TRUE(fmp4.receive(20000, 20s));
    ASSERT_TRUE(ts.receive(20000, 20s));
    EXPECT_TRUE(waitFor([&]() { return counters(host).at("MultiMediaSourceMuxer") == 1; }, 10s));

    host.stop();
    EXPECT_TRUE(flv.ended(10s));
    EXPECT_TRUE(fmp4.ended(10s));
    EXPECT_TRUE(ts.ended(10s));
    EXPECT_NE(rtmp_player.wait(15000), -1) << "the RTMP player did not see the end";
    EXPECT_NE(publisher->wait(15000), -1) << "the publisher did not see the end";
}

} // namespace

TEST(Lifecycle, StartStopCyclesWithPublisherAndPlayersLeaveNoInstanceBehind) {
    HostConfig config;
    Host host(config);
    // A first cycle makes what the process makes once (shared constant buffers of the players).
    runCycle(host, config, "warmup");
    if (HasFatalFailure()) return;

    // Counted at an idle start: the listeners and what the statistics request itself uses (asked
    // twice, so that what a first request makes once is in the figures).
    ASSERT_TRUE(host.start());
    counters(host);
    const auto before = counters(host);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(before.at("MultiMediaSourceMuxer"), 0u) << describe(before);
    host.stop();

    const int cycles = cycleCount();
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        runCycle(host, config, "cycle" + std::to_string(i));
        if (HasFatalFailure()) return;
    }

    ASSERT_TRUE(host.start());
    std::map<std::string, uint64_t> after;
    // Objects of the last cycle may still be released on the pollers for a moment.
    const bool settled = waitFor(
        [&]() {
            after = counters(host);
            return after == before;
        },
        15s);
    EXPECT_TRUE(settled) << "before: " << describe(before) << "\nafter:  " << describe(after);
    host.stop();
}

// The process-wide stop is for a host leaving main; asked while a module runs it is ignored, and
// the module (and a later start) keeps working.
TEST(Lifecycle, ProcessExitWhileAModuleRunsIsIgnored) {
    HostConfig config;
    Host host(config);
    ASSERT_TRUE(host.start());
    qx::zlmk::qxZlmk::OnProcessExit();
    EXPECT_EQ(host.api("getStatistic").json()["code"].asInt(), 0);
    host.stop();
    ASSERT_TRUE(host.start());
    EXPECT_EQ(host.api("getStatistic").json()["code"].asInt(), 0);
    host.stop();
}
