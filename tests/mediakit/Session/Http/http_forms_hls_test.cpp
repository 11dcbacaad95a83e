// Live HLS viewers: a client that keeps fetching is one player (by its cookie, or by address and
// User-Agent without cookies), counted by the "hls" source, checked once and reported once.
#include "mediakit/Session/Http/HlsViewers.h"
#include "tests/mediakit/Session/Http/http_forms_fixture.h"

using namespace formstest;
using namespace mediakit;

namespace {

class HttpHlsTest : public FormsTest {
protected:
    HlsMediaSource::Ptr hls(const std::string &stream) {
        return std::dynamic_pointer_cast<HlsMediaSource>(find("hls", stream));
    }

    // Clients fetch in turn every 300 ms for `ms`.
    static void keepFetching(std::vector<HlsClient *> clients, const std::string &dir, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            for (auto *c : clients) {
                c->poll(dir);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
};

TEST_F(HttpHlsTest, TwoViewersAreTwoPlayersUntilTheyStop) {
    auto ffmpeg = publish("two");
    ASSERT_TRUE(waitRegistered("hls", "two"));
    auto src = hls("two");
    ASSERT_TRUE(src);
    HlsClient a(_port, "test-player"), b(_port, "test-player");
    keepFetching({&a, &b}, "/live/two/", 2500);

    // Each kept the cookie it was given on its first answer.
    EXPECT_TRUE(HlsViewers::validPlayerId(a.cookie().substr(a.cookie().find('=') + 1))) << a.cookie();
    EXPECT_NE(a.cookie(), b.cookie());
    EXPECT_EQ(src->readerCount(), 2);
    EXPECT_GE(src->totalReaderCount(), 2);
    EXPECT_EQ(_events.countPlayed("hls/two"), 2u);
    EXPECT_GT(a.bytes(), 0u);
    EXPECT_GT(b.bytes(), 0u);

    std::promise<std::list<std::any>> players;
    src->getPlayerList([&](const std::list<std::any> &list) { players.set_value(list); },
                       [](const std::shared_ptr<toolkit::SockInfo> &p) { return std::any(p->get_peer_ip()); });
    auto list = players.get_future().get();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::any_cast<std::string>(list.front()), "127.0.0.1");

    // Both stop fetching: after the idle time both plays end, each with its segment bytes.
    ASSERT_TRUE(waitFor([&]() { return src->readerCount() == 0; }, HlsMediaSource::playerIdleMs() + 5000));
    ASSERT_TRUE(waitFor([&]() { return _events.flowsOf("hls", "two").size() == 2; }));
    auto flows = _events.flowsOf("hls", "two");
    ASSERT_EQ(flows.size(), 2u);
    std::multiset<uint64_t> reported{flows[0].bytes, flows[1].bytes};
    std::multiset<uint64_t> fetched{a.bytes(), b.bytes()};
    EXPECT_EQ(reported, fetched);
    EXPECT_TRUE(flows[0].player && flows[1].player);
    EXPECT_EQ(flows[0].peer, "127.0.0.1");

    // Coming back later is a new play.
    a.poll("/live/two/");
    EXPECT_EQ(src->readerCount(), 1);
    EXPECT_EQ(_events.countPlayed("hls/two"), 3u);
}

TEST_F(HttpHlsTest, ClientsWithoutCookiesAreTrackedByAddressAndAgent) {
    auto ffmpeg = publish("nocookie");
    ASSERT_TRUE(waitRegistered("hls", "nocookie"));
    auto src = hls("nocookie");
    HlsClient a(_port, "agent-one", false), b(_port, "agent-two", false), a2(_port, "agent-one", false);
    keepFetching({&a, &b}, "/live/nocookie/", 1500);
    EXPECT_EQ(src->readerCount(), 2);
    EXPECT_EQ(_events.countPlayed("hls/nocookie"), 2u);
    // Same address and agent, no cookie: the same player.
    a2.poll("/live/nocookie/");
    EXPECT_EQ(src->readerCount(), 2);
    EXPECT_EQ(_events.countPlayed("hls/nocookie"), 2u);
}

TEST_F(HttpHlsTest, AnswersAndHeaders) {
    auto ffmpeg = publish("heads");
    ASSERT_TRUE(waitRegistered("hls", "heads"));
    HlsClient c(_port, "test-player");
    auto pl = c.get("/live/heads/hls.m3u8?token=1");
    ASSERT_EQ(pl.status, 200);
    EXPECT_EQ(pl["Content-Type"], "application/vnd.apple.mpegurl");
    EXPECT_EQ(pl["Cache-Control"], "no-cache");
    const std::string set = pl["Set-Cookie"];
    EXPECT_EQ(set.rfind(std::string(HttpHlsServer::kCookieName) + "=", 0), 0u) << set;
    EXPECT_NE(set.find("Path=/live/heads/"), std::string::npos) << set;
    EXPECT_EQ(pl.body.rfind("#EXTM3U", 0), 0u) << pl.body;
    EXPECT_NE(pl.body.find("#EXT-X-TARGETDURATION:"), std::string::npos) << pl.body;

    std::string name;
    for (auto &line : toolkit::split(pl.body, "\n")) {
        std::string l = toolkit::trim(std::string(line));
        if (!l.empty() && l[0] != '#') {
            name = l;
        }
    }
    ASSERT_FALSE(name.empty());
    auto seg = c.get("/live/heads/" + name);
    ASSERT_EQ(seg.status, 200);
    EXPECT_EQ(seg["Content-Type"], "video/mp2t");
    EXPECT_TRUE(seg["Set-Cookie"].empty()) << "the cookie is set once";
    ASSERT_GT(seg.body.size(), 188u);
    EXPECT_EQ(seg.body.size() % 188, 0u);
    EXPECT_EQ(static_cast<uint8_t>(seg.body[0]), 0x47);

    EXPECT_EQ(c.get("/live/heads/999999.ts").status, 404);
    // A cookie the server never gave is not taken (a new one is set).
    httptest::HttpClient raw(_port);
    auto forged = raw.request(httptest::get("/live/heads/hls.m3u8", "Cookie: hls_player=../../etc\r\n"));
    ASSERT_TRUE(forged.ok);
    EXPECT_EQ(forged.status, 200);
    EXPECT_EQ(forged["Set-Cookie"].find("../"), std::string::npos);
    EXPECT_FALSE(forged["Set-Cookie"].empty());
    // One play per client; the play check saw the query.
    EXPECT_EQ(_events.countPlayed("hls/heads"), 2u);
}

TEST_F(HttpHlsTest, RefusedViewerGetsNothing) {
    auto ffmpeg = publish("guarded");
    ASSERT_TRUE(waitRegistered("hls", "guarded"));
    auto src = hls("guarded");
    refusePlays("no entry");
    HlsClient c(_port, "test-player");
    auto pl = c.get("/live/guarded/hls.m3u8");
    EXPECT_EQ(pl.status, 403);
    EXPECT_EQ(pl.body, "no entry");
    EXPECT_TRUE(pl["Set-Cookie"].empty());
    // Asking for a segment directly does not get around the check.
    EXPECT_EQ(c.get("/live/guarded/0.ts").status, 403);
    EXPECT_EQ(src->readerCount(), 0);
    // Each refused play event is balanced by an empty flow report.
    EXPECT_EQ(_events.countPlayed("hls/guarded"), 2u);
    auto flows = _events.flowsOf("hls", "guarded");
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0].bytes, 0u);

    refusePlays("");
    EXPECT_EQ(c.get("/live/guarded/hls.m3u8").status, 200);
    EXPECT_EQ(src->readerCount(), 1);
}

TEST_F(HttpHlsTest, PlayersEndWithTheStream) {
    auto ffmpeg = publish("ending");
    ASSERT_TRUE(waitRegistered("hls", "ending"));
    HlsClient a(_port, "test-player");
    ASSERT_GT(a.poll("/live/ending/"), 0u);
    EXPECT_EQ(hls("ending")->readerCount(), 1);
    ffmpeg.reset();
    ASSERT_TRUE(waitFor([&]() { return !find("hls", "ending"); }, 15000));
    ASSERT_TRUE(waitFor([&]() { return _events.flowsOf("hls", "ending").size() == 1; }));
    EXPECT_EQ(_events.flowsOf("hls", "ending")[0].bytes, a.bytes());
}

TEST_F(HttpHlsTest, OnDemandPausesWithoutRequestsAndWakesOnTheNext) {
    httptest::ConfigOverride cfg{{Protocol::kHlsDemand, "1"}};
    auto ffmpeg = publish("lazy");
    ASSERT_TRUE(waitRegistered("hls", "lazy"));
    auto src = hls("lazy");
    // Nobody asks: once the idle time has passed, muxing stops and the playlist goes.
    ASSERT_TRUE(waitFor([&]() { return src->getPlaylist().empty(); }, HlsMediaSource::playerIdleMs() + 5000));
    EXPECT_TRUE(find("hls", "lazy")) << "a paused form stays registered";
    // A viewer wakes it and waits for the first segment of the new run.
    HlsClient c(_port, "test-player");
    auto pl = c.get("/live/lazy/hls.m3u8");
    ASSERT_EQ(pl.status, 200);
    EXPECT_NE(pl.body.find("#EXT-X-MEDIA-SEQUENCE:0"), std::string::npos) << pl.body;
    EXPECT_GT(c.poll("/live/lazy/"), 0u);
}

} // namespace
