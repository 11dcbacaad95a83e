// The RTMP client against our own server: URLs, both handshake forms, RTMPS, play and publish,
// and the ways a start fails (refused, silent, garbage-sending and refusing servers).
#include "tests/mediakit/Session/Rtmp/rtmp_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>

#include "mediakit/Session/Rtmp/RtmpClient.h"

using namespace mediakit;
using namespace rtmptest;
using toolkit::SockException;

namespace {

// The client's callbacks fill this through a reference, on another thread than the test's, hence
// the promises and atomics. Declare it before the client, so that it outlives the client pointer.
// Each promise takes a single value: a second report of a result or a shutdown would make
// set_value throw.
struct Outcome {
    std::promise<SockException> result;
    std::promise<SockException> shutdown;
    std::atomic<int> video{0};
    std::atomic<int> audio{0};
    std::atomic<bool> meta{false};
    std::atomic<bool> config_first{false};
};

// Uses up the future, so it works once per promise. The time-out is itself an error, so a caller
// that expects a failure has to compare the text, as FailedStarts does, to tell a missing report
// from a reported one.
SockException waitResult(std::future<SockException> &f, int seconds = 20) {
    if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        return SockException(toolkit::Err_other, "no result reported");
    }
    return f.get();
}

RtmpClient::Ptr startPlayer(const std::string &url, Outcome &out, bool complex = true, float start_sec = 10) {
    // Callbacks and limits are set before start, so that they are in place for the first event.
    auto client = RtmpClient::create(RtmpClient::Mode::kPlay, url);
    client->setHandshakeComplex(complex);
    client->setTimeouts(start_sec, 5);
    client->setOnResult([&out](const SockException &ex) { out.result.set_value(ex); });
    client->setOnShutdown([&out](const SockException &ex) { out.shutdown.set_value(ex); });
    client->setOnMetaData([&out](const AMFValue &meta) { out.meta = meta.isObject(); });
    client->setOnMedia([&out](const RtmpPacket::Ptr &pkt) {
        if (pkt->isVideo()) {
            // The post-increment yields the old count, so only the very first video packet decides
            // config_first; a stream that opens with an ordinary frame leaves it false.
            if (out.video++ == 0) {
                out.config_first = pkt->isConfigFrame();
            }
        } else {
            ++out.audio;
        }
    });
    client->start(url);
    return client;
}

// A listening socket that accepts and then does `behaviour` with each connection.
class RawServer {
public:
    // The port in addr stays 0, so the system picks a free one and getsockname reads it back into
    // port. Listening starts before the constructor returns, so a client may connect at once.
    explicit RawServer(std::function<void(int fd)> behaviour) : _behaviour(std::move(behaviour)) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::listen(_fd, 8);
        // Started last, when the socket and every member are ready for the loop.
        _thread = std::thread([this]() {
            while (true) {
                int c = ::accept(_fd, nullptr, nullptr);
                if (c < 0) {
                    return;
                }
                // Accepted sockets stay open until the destructor. A behaviour that does nothing
                // therefore gives a connected but mute server, not one that hangs up.
                _clients.push_back(c);
                // Runs on the accepting thread, so the next connection is not accepted until this
                // returns.
                _behaviour(c);
            }
        });
    }
    ~RawServer() {
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        // Shutting the socket down makes the blocked accept fail, which ends the loop. The join
        // has to come before the clients are closed, because the thread appends to _clients
        // without a lock.
        _thread.join();
        for (int c : _clients) {
            ::close(c);
        }
    }
    uint16_t port = 0;

private:
    int _fd;
    std::function<void(int)> _behaviour;
    std::thread _thread;
    std::vector<int> _clients;
};

} // namespace

// The first path segment is the app and all the rest, slashes and query included, is the stream:
// "/app/a/b?x=1&y=2" gives "app" and "a/b?x=1&y=2". A missing port becomes 1935, or 443 for rtmps.
// The refused URLs lack a stream or host, have a port that is 0, above 65535 or not a number,
// carry a user name, use another scheme or contain a line break.
TEST(RtmpUrl, Parse) {
    struct Case {
        const char *url;
        bool ok;
        bool ssl;
        const char *host;
        uint16_t port;
        const char *app;
        const char *stream;
        // The port is written out even where the URL left it to the default, and an IPv6 address
        // keeps the brackets that host drops.
        const char *tc_url;
    } cases[] = {
        {"rtmp://127.0.0.1/live/1", true, false, "127.0.0.1", 1935, "live", "1", "rtmp://127.0.0.1:1935/live"},
        {"rtmp://host:19350/app/a/b?x=1&y=2", true, false, "host", 19350, "app", "a/b?x=1&y=2",
         "rtmp://host:19350/app"},
        {"rtmps://h/live/s", true, true, "h", 443, "live", "s", "rtmps://h:443/live"},
        {"rtmp://[::1]:1936/live/s", true, false, "::1", 1936, "live", "s", "rtmp://[::1]:1936/live"},
        {"rtmp://127.0.0.1/live", false, false, "", 0, "", "", ""},
        {"rtmp://127.0.0.1/live/", false, false, "", 0, "", "", ""},
        {"rtmp:///live/s", false, false, "", 0, "", "", ""},
        {"rtmp://h:0/live/s", false, false, "", 0, "", "", ""},
        {"rtmp://h:70000/live/s", false, false, "", 0, "", "", ""},
        {"rtmp://h:12x/live/s", false, false, "", 0, "", "", ""},
        {"rtmp://user:pw@h/live/s", false, false, "", 0, "", "", ""},
        {"http://h/live/s", false, false, "", 0, "", "", ""},
        {"rtmp://h/live/s\r\nX", false, false, "", 0, "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        RtmpUrl url;
        std::string err;
        ASSERT_EQ(url.parse(c.url, err), c.ok) << err;
        if (!c.ok) {
            // A refusal has to explain itself; the other fields are not looked at after one.
            EXPECT_FALSE(err.empty());
            continue;
        }
        EXPECT_EQ(url.ssl, c.ssl);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.app, c.app);
        EXPECT_EQ(url.stream, c.stream);
        EXPECT_EQ(url.tc_url, c.tc_url);
    }
}

class RtmpClientTest : public ::testing::Test {
protected:
    // The end of a publisher ends its stream here (nothing waits for a new one).
    ConfigGuard config{{{mediakit::Protocol::kContinuePushMS, "0"}}};
    // Declared after config, so the servers start with the setting in place and are gone before it
    // is restored.
    Servers servers;
};

// Plays what ffmpeg publishes, with either handshake form and over RTMPS; the end of the publisher
// ends the play.
TEST_F(RtmpClientTest, PlaysWhatFfmpegPublishes) {
    // The stream ends with its publisher (it is not kept for a successor).
    ConfigGuard keep({{Protocol::kContinuePushMS, "0"}});
    // The 4 s clip plays once and loops four more times, about 20 s in real time, which has to
    // last for all the plays below. With exec the shell turns into ffmpeg, so stopping the child
    // stops ffmpeg itself.
    Child publisher("exec ffmpeg -hide_banner -loglevel error -re -stream_loop 4 -i '" + h264FlvClip() +
                    "' -c copy -f flv '" + servers.url("cplay") + "' >/dev/null 2>&1");
    ASSERT_TRUE(waitFor([] { return findRtmp("cplay") != nullptr; }, 20000));
    struct Case {
        const char *name;
        bool complex;
        bool ssl;
    } cases[] = {{"digest", true, false}, {"plain", false, false}, {"rtmps", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out;
        auto result = out.result.get_future();
        auto client = startPlayer(c.ssl ? servers.sslUrl("cplay") : servers.url("cplay"), out, c.complex);
        auto ex = waitResult(result);
        // A SockException tests true when it holds an error, so false means that the play started.
        ASSERT_FALSE(ex) << ex.what();
        // Both counts must pass 30; for video at 25 fps that is a little over a second of stream.
        EXPECT_TRUE(waitFor([&] { return out.video > 30 && out.audio > 30; }, 15000));
        EXPECT_TRUE(out.meta);
        EXPECT_TRUE(out.config_first) << "a new player starts with the sequence headers";
        EXPECT_TRUE(client->started());
        // Ends this play while its Outcome is still alive; the next case gets a new one.
        client->teardown();
    }

    Outcome out;
    auto result = out.result.get_future();
    // The result must be a success before the publisher is stopped, so that what arrives here is
    // the end of a running play and not a failed start.
    auto shutdown = out.shutdown.get_future();
    auto client = startPlayer(servers.url("cplay"), out);
    ASSERT_FALSE(waitResult(result));
    publisher.stop();
    auto ex = waitResult(shutdown);
    EXPECT_TRUE(ex) << "the publisher's end ends the play";
}

// Publishes a clip's messages; the server registers the stream with the clip's tracks and
// every packet.
TEST_F(RtmpClientTest, PublishesToTheServer) {
    const auto &content = h264Content();
    ASSERT_FALSE(content.packets.empty());
    std::promise<SockException> result;
    auto future = result.get_future();
    auto client = RtmpClient::create(RtmpClient::Mode::kPublish, servers.url("cpub"));
    client->setOnResult([&](const SockException &ex) { result.set_value(ex); });
    client->start(servers.url("cpub"));
    ASSERT_FALSE(waitResult(future));
    std::atomic<size_t> sent{0};
    // The sending runs on the client's own poller thread. sync returns when the lambda is done, so
    // the count checked below is final.
    client->getPoller()->sync([&]() {
        client->publishMetaData(content.meta);
        for (auto &pkt : content.packets) {
            sent += client->publishMedia(pkt) ? 1 : 0;
        }
    });
    EXPECT_EQ(sent, content.packets.size());
    ASSERT_TRUE(waitFor([] { return findRtmp("cpub") != nullptr; }));
    auto src = findRtmp("cpub");
    // The source does not count sequence headers as written packets, so they are taken off: a clip
    // with one video and one audio header among N messages must reach N - 2.
    size_t media = content.packets.size();
    for (auto &pkt : content.packets) {
        media -= pkt->isConfigFrame() ? 1 : 0;
    }
    EXPECT_TRUE(waitFor([&] { return src->packetsWritten() == media; })) << src->packetsWritten() << " of " << media;
    EXPECT_TRUE(src->getConfig()->hasVideo());
    EXPECT_TRUE(src->getConfig()->hasAudio());
    EXPECT_TRUE(src->getMetaData().isObject());
    client->teardown();
    // A continue-push time of 0 lets the stream go with its publisher, so the default wait is
    // enough.
    EXPECT_TRUE(waitFor([] { return findRtmp("cpub") == nullptr; })) << "the publisher's end unregisters the stream";
}

// Every failed start is reported once, as an error, within the limit.
TEST_F(RtmpClientTest, FailedStarts) {
    uint16_t refused;
    {
        // Opened and closed again just to obtain a port on which nothing listens any more.
        RawServer closed([](int) {});
        refused = closed.port;
    }
    RawServer silent([](int) {});
    RawServer garbage([](int fd) {
        std::string junk(4096, '\x07');
        (void)!::write(fd, junk.data(), junk.size());
    });
    // A server that answers the handshake with S0 of version 3, then random bytes as chunks.
    RawServer noise([](int fd) {
        // S0 is one byte, S1 and S2 are 1536 each: 3073 bytes in all, zero but for the version.
        std::string s(1 + 1536 * 2, '\x00');
        s[0] = 3;
        (void)!::write(fd, s.data(), s.size());
        std::string junk(8192, '\xff');
        (void)!::write(fd, junk.data(), junk.size());
    });
    struct Case {
        const char *name;
        std::string url;
        // Marks the cases that end by waiting; only for them is the elapsed time checked.
        bool timeout;
    } cases[] = {
        {"refused", "rtmp://127.0.0.1:" + std::to_string(refused) + "/live/x", false},
        {"silent", "rtmp://127.0.0.1:" + std::to_string(silent.port) + "/live/x", true},
        {"garbage", "rtmp://127.0.0.1:" + std::to_string(garbage.port) + "/live/x", false},
        {"noise", "rtmp://127.0.0.1:" + std::to_string(noise.port) + "/live/x", false},
        {"bad url", "rtmp://127.0.0.1:1/", false},
        {"not published", servers.url("nothing_here"), true},
    };
    // With 1 s the server's wait for a missing stream ends before the client's own start limit of
    // 2 s.
    ConfigGuard wait({{General::kMaxStreamWaitTimeMS, "1000"}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out;
        auto result = out.result.get_future();
        auto start = std::chrono::steady_clock::now();
        auto client = startPlayer(c.url, out, true, 2);
        auto ex = waitResult(result, 15);
        EXPECT_TRUE(ex);
        // Without this check the time-out of waitResult, also an error, would pass for a reported
        // failure.
        EXPECT_NE(std::string(ex.what()), "no result reported");
        if (c.timeout) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        }
        EXPECT_FALSE(client->started());
    }
}
