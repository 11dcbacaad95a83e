// The module with "protocol.enable_hls_fmp4" on: a client that keeps fetching
// "/live/cam/hls.fmp4.m3u8" and its segments is a player of the "hls.fmp4" source, seen by the
// media API (player list, reader counts of the source and of the whole stream) while it plays, and
// gone once it stopped.
#include "media_fixture.h"

using namespace mediatest;

namespace {

// Reloads the playlist and fetches each new segment (and the initialisation segment) about every
// 300 ms on a thread of its own, keeping the cookie it is given, as a browser player does.
class Fmp4HlsViewer {
public:
    Fmp4HlsViewer(uint16_t port, std::string dir) : _port(port), _dir(std::move(dir)) {
        _thread = std::thread([this]() { run(); });
    }
    ~Fmp4HlsViewer() { stop(); }
    void stop() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    size_t segments() const { return _segments.load(); }
    int lastStatus() const { return _status.load(); }

private:
    HttpReply get(const std::string &name) {
        std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", "module-test"}};
        if (!_cookie.empty()) {
            headers.emplace_back("Cookie", _cookie);
        }
        auto r = httpGet(_port, _dir + name, headers);
        auto set = r.header("set-cookie");
        if (!set.empty()) {
            _cookie = set.substr(0, set.find(';'));
        }
        return r;
    }
    void run() {
        std::set<std::string> seen;
        while (!_stop) {
            auto pl = get("hls.fmp4.m3u8");
            _status = pl.status;
            if (pl.status == 200) {
                std::istringstream in(pl.body);
                std::string line;
                while (std::getline(in, line)) {
                    std::string name;
                    const std::string map = "#EXT-X-MAP:URI=\"";
                    if (line.compare(0, map.size(), map) == 0) {
                        name = line.substr(map.size(), line.find('"', map.size()) - map.size());
                    } else if (!line.empty() && line[0] != '#') {
                        name = line;
                    }
                    if (name.empty() || seen.count(name)) {
                        continue;
                    }
                    if (get(name).status == 200) {
                        seen.insert(name);
                        ++_segments;
                    }
                }
            }
            for (int i = 0; i < 15 && !_stop; ++i) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }

    uint16_t _port;
    std::string _dir;
    std::string _cookie;
    std::atomic<bool> _stop{false};
    std::atomic<size_t> _segments{0};
    std::atomic<int> _status{0};
    std::thread _thread;
};

} // namespace

TEST(HlsFmp4Module, AViewerIsCountedAndListedWhileItPlays) {
    MediaModule m;
    m.config.extra["protocol.enable_hls_fmp4"] = "1";
    m.config.extra["hls.segDur"] = "1";
    ASSERT_TRUE(m.host.start()) << m.host.log.text();
    auto pusher = devtest::pushClip(m.rtmpUrl("live/cam"));
    ASSERT_TRUE(waitFor([&]() { return m.online("live", "cam", "hls.fmp4"); }, 30s)) << m.host.log.text();
    auto list = m.xml("getMediaList", "app=live&stream=cam");
    EXPECT_NE(list.find("<schema>hls.fmp4</schema>"), std::string::npos) << list;

    const std::string query = "schema=hls.fmp4&vhost=__defaultVhost__&app=live&stream=cam";
    Json::Value players;
    {
        Fmp4HlsViewer viewer(m.config.httpPort, "/live/cam/");
        ASSERT_TRUE(waitFor(
            [&]() {
                std::this_thread::sleep_for(100ms);
                players = m.json("getMediaPlayerList", query);
                return players["data"].size() == 1 && viewer.segments() >= 3;
            },
            30s))
            << players.toStyledString() << " viewer status " << viewer.lastStatus();
        EXPECT_EQ(players["data"][0]["peer_ip"].asString(), "127.0.0.1");
        auto info = m.mediaInfo("live", "cam", "hls.fmp4");
        EXPECT_EQ(info["schema"].asString(), "hls.fmp4");
        EXPECT_EQ(info["readerCount"].asInt(), 1) << info.toStyledString();
        EXPECT_GE(m.mediaInfo("live", "cam")["totalReaderCount"].asInt(), 1);
    }
    // Stopped fetching: after the idle time (2 segments + 3 s) it is no player any more.
    ASSERT_TRUE(waitFor(
        [&]() {
            std::this_thread::sleep_for(100ms);
            players = m.json("getMediaPlayerList", query);
            return players["code"].asInt() == 0 && players["data"].empty() &&
                   m.mediaInfo("live", "cam", "hls.fmp4")["readerCount"].asInt() == 0;
        },
        30s))
        << players.toStyledString();
}
