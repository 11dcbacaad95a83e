// Media and session routes over real HTTP with a stream published by ffmpeg: the description of
// every form with its tracks, the players of every form, the sessions by port, kicking one
// player, closing the stream, and the argument errors.
#include "media_fixture.h"

using namespace mediatest;

namespace {

// Runs one server per test and drives it from outside: ffmpeg publishes over RTMP, players connect
// on loopback, and the assertions read what the HTTP routes answer. A test that needs media calls
// publish() first, then attaches its players, and polls with waitFor, since registration, player
// lists and disconnects reach the API with a delay. Clients are matched to server entries by port:
// the local port of a client socket is the peer_port the server reports.
class MediaApi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m.host.start()) << m.host.log.text(); }
    // The clients go first and the server last, so ffmpeg and the players are ended by the test
    // and not by a server vanishing under them. A test that never published leaves both members
    // empty, and clearing them is then harmless.
    void TearDown() override {
        players.clear();
        pusher.reset();
        m.host.stop();
    }
    // Returns once the stream is online and 30 frames are in. At 25 fps with a key frame each
    // second that is more than one whole group of 25, so fields such as gop_size have something to
    // measure. The return type is void because the ASSERT macros leave their function with a bare
    // return.
    void publish(const std::string &stream = "cam") {
        pusher = devtest::pushClip(m.rtmpUrl("live/" + stream));
        ASSERT_TRUE(waitFor([&]() { return m.online("live", stream); }, 30s)) << m.host.log.text();
        ASSERT_TRUE(m.waitFrames("live", stream, 30));
    }

    // Declared first so that it is destroyed last, after the child processes that talk to it.
    MediaModule m;
    std::unique_ptr<Child> pusher;
    std::vector<std::unique_ptr<Child>> players;
};

// A set makes the comparison independent of member order. Compared for equality, it fails on an
// extra field as well as on a missing one.
std::set<std::string> memberNames(const Json::Value &obj) {
    auto names = obj.getMemberNames();
    return std::set<std::string>(names.begin(), names.end());
}

} // namespace

TEST_F(MediaApi, DescribesEveryFormWithItsTracks) {
    publish();
    // Every form registers once it has media; HLS once its first segment is cut.
    std::string list;
    // HLS is the form to wait for because it comes last. The list of the successful poll is kept,
    // so the checks below all look at one snapshot in which the other forms must already be
    // present.
    ASSERT_TRUE(waitFor(
        [&]() {
            list = m.xml("getMediaList", "app=live&stream=cam");
            return list.find("<schema>hls</schema>") != std::string::npos;
        },
        30s))
        << list;
    for (const char *schema : {"rtmp", "fmp4", "ts", "hls"}) {
        EXPECT_NE(list.find(std::string("<schema>") + schema + "</schema>"), std::string::npos) << schema << list;
    }
    EXPECT_NE(list.find("<width>320</width>"), std::string::npos) << list;
    EXPECT_NE(list.find("<sample_rate>44100</sample_rate>"), std::string::npos) << list;
    // Filtered by app: another app lists nothing, and then the reply has no data member.
    auto none = m.xml("getMediaList", "app=nosuchapp");
    EXPECT_EQ(none.find("<data>"), std::string::npos) << none;
    EXPECT_FALSE(MediaModule::isError(none)) << none;

    auto info = m.mediaInfo("live", "cam");
    ASSERT_EQ(info["code"].asInt(), 0) << info.toStyledString();
    // The whole field set is pinned: a field added to the reply fails here until it is listed, and
    // so does one that is dropped.
    EXPECT_EQ(memberNames(info),
              (std::set<std::string>{"code", "schema", "vhost", "app", "stream", "createStamp", "aliveSecond",
                                     "bytesSpeed", "readerCount", "totalReaderCount", "originType", "originTypeStr",
                                     "originUrl", "isRecordingMP4", "isRecordingHLS", "originSock", "tracks"}));
    EXPECT_EQ(info["schema"].asString(), "rtmp");
    EXPECT_EQ(info["vhost"].asString(), "__defaultVhost__");
    EXPECT_EQ(info["originType"].asInt(), 1);
    EXPECT_EQ(info["originTypeStr"].asString(), "rtmp_push");
    EXPECT_EQ(info["isRecordingMP4"].asBool(), false);
    // originSock is the publisher's connection seen from the server, so its local port is the RTMP
    // listening port and the peer is ffmpeg on loopback.
    EXPECT_EQ(info["originSock"]["local_port"].asInt(), m.config.rtmpPort);
    EXPECT_EQ(info["originSock"]["peer_ip"].asString(), "127.0.0.1");
    // Fatal, because the loop below would pass without checking anything if the track list were
    // empty.
    ASSERT_EQ(info["tracks"].size(), 2u) << info.toStyledString();
    const std::set<std::string> common = {"codec_id", "codec_id_name", "ready", "codec_type", "loss", "frames"};
    for (auto &track : info["tracks"]) {
        auto names = memberNames(track);
        // Type 0 is the video track. Each kind carries the common fields plus its own, so a video
        // field on the audio track, or the reverse, breaks the equality.
        if (track["codec_type"].asInt() == 0) {
            auto expect = common;
            expect.insert({"width", "height", "key_frames", "fps", "gop_size", "gop_interval_ms"});
            EXPECT_EQ(names, expect);
            EXPECT_EQ(track["codec_id_name"].asString(), "H264");
            EXPECT_EQ(track["width"].asInt(), 320);
            EXPECT_EQ(track["height"].asInt(), 240);
            EXPECT_EQ(track["fps"].asDouble(), 25.0);
            // A key frame each second; where the looped clip joins, ffmpeg's timestamps wobble a little.
            EXPECT_NEAR(track["gop_size"].asInt(), 25, 1);
            // The tolerances accept 24 to 26 frames and 900 to 1100 ms.
            EXPECT_NEAR(track["gop_interval_ms"].asInt(), 1000, 100);
            EXPECT_TRUE(track["ready"].asBool());
        } else {
            auto expect = common;
            expect.insert({"sample_rate", "channels", "sample_bit"});
            EXPECT_EQ(names, expect);
            EXPECT_EQ(track["codec_id_name"].asString(), "AAC");
            EXPECT_EQ(track["sample_rate"].asInt(), 44100);
            EXPECT_EQ(track["channels"].asInt(), 1);
            EXPECT_EQ(track["sample_bit"].asInt(), 16);
        }
    }
}

TEST_F(MediaApi, ListsThePlayersOfEveryFormAndKicksOne) {
    publish();
    const std::string query = "schema=rtmp&vhost=__defaultVhost__&app=live&stream=cam";
    // An RTMP player, an HTTP-FLV player and an HLS viewer of the stream.
    players.push_back(std::make_unique<Child>("exec ffmpeg -hide_banner -loglevel error -i " +
                                              shellQuote(m.rtmpUrl("live/cam")) +
                                              " -c copy -f null - >/dev/null 2>&1"));
    FlvTagReader flv(m.config.httpPort, "/live/cam.live.flv");
    ASSERT_TRUE(waitFor([&]() { return flv.tagCount() > 5; }, 20s));
    // HTTP fMP4 and HTTP-TS players (the reader only holds their connections).
    FlvTagReader fmp4(m.config.httpPort, "/live/cam.live.mp4"), ts(m.config.httpPort, "/live/cam.live.ts");
    ASSERT_TRUE(waitFor([&]() { return fmp4.status() == 200 && ts.status() == 200; }, 20s));
    uint16_t hls_port = 0;
    ASSERT_TRUE(waitFor(
        [&]() {
            int fd = connectLoopback(m.config.httpPort);
            // The port must be read while the socket is open. Each retry overwrites it, so the
            // value that remains belongs to the request that got the playlist. That connection is
            // closed again before the player list is asked for, yet the list must still show its
            // port: an HLS viewer outlasts the connection it came on.
            hls_port = localPortOf(fd);
            // An HTTP/1.0 request without keep-alive lets the server close after the reply, so the
            // read loop ends on recv returning 0. If it stays open, the 10 s poll limit ends the
            // loop instead.
            std::string req = "GET /live/cam/hls.m3u8 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default
            // SIGPIPE would kill the whole test process.
            send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            std::string reply;
            char buf[4096];
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 10000) > 0) {
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    break;
                }
                reply.append(buf, size_t(n));
            }
            close(fd);
            return reply.compare(0, 12, "HTTP/1.1 200") == 0 || reply.compare(0, 12, "HTTP/1.0 200") == 0;
        },
        30s));

    // The publisher is an RTMP session too, so its type name also contains "Rtmp". Its port is
    // noted to keep it out of the player count.
    const uint16_t publisher_port = m.mediaInfo("live", "cam")["originSock"]["peer_port"].asInt();
    Json::Value list;
    std::set<int> ports;
    int rtmp_players = 0;
    ASSERT_TRUE(waitFor(
        [&]() {
            list = m.json("getMediaPlayerList", query);
            // Both results start afresh on each poll. Otherwise the single RTMP player would be
            // counted again each time and the test for exactly one could not hold after a second
            // round.
            ports.clear();
            rtmp_players = 0;
            for (auto &p : list["data"]) {
                ports.insert(p["peer_port"].asInt());
                if (p["typeid"].asString().find("Rtmp") != std::string::npos &&
                    p["peer_port"].asInt() != publisher_port) {
                    ++rtmp_players;
                }
            }
            return ports.count(flv.localPort()) && ports.count(hls_port) && ports.count(fmp4.localPort()) &&
                   ports.count(ts.localPort()) && rtmp_players == 1;
        },
        20s))
        << list.toStyledString() << " flv " << flv.localPort() << " hls " << hls_port;
    EXPECT_EQ(list["code"].asInt(), 0);
    for (auto &p : list["data"]) {
        EXPECT_EQ(memberNames(p),
                  (std::set<std::string>{"peer_ip", "peer_port", "local_port", "local_ip", "identifier", "typeid"}));
    }

    // The sessions on the RTMP port are the publisher and the RTMP player, nothing else.
    auto rtmp_sessions = sessions(m, "local_port=" + std::to_string(m.config.rtmpPort));
    // Exactly two: the HTTP, fMP4, TS and HLS clients are connected to another port and must not
    // pass the filter.
    ASSERT_EQ(rtmp_sessions.size(), 2u);
    for (auto &s : rtmp_sessions) {
        EXPECT_EQ(s.local_port, m.config.rtmpPort);
        EXPECT_NE(s.type.find("RtmpSession"), std::string::npos) << s.type;
    }
    // A filter that does not parse reads 0: every session.
    EXPECT_GT(sessions(m, "local_port=abc").size(), rtmp_sessions.size());

    // Kicking the HTTP-FLV player ends its connection and nobody else's.
    std::string flv_id;
    // The API kicks by id, while the test knows its player by port, so the id is looked up through
    // the peer port.
    for (auto &s : sessions(m)) {
        if (s.peer_port == flv.localPort()) {
            flv_id = s.id;
        }
    }
    ASSERT_FALSE(flv_id.empty());
    auto kicked = m.xml("kick_session", "id=" + flv_id);
    EXPECT_FALSE(MediaModule::isError(kicked)) << kicked;
    EXPECT_TRUE(waitFor([&]() { return flv.ended(); }, 15s));
    // The kick must be confined to its target, so the other player, the publisher and the stream
    // are looked at after the FLV reader has seen its end.
    EXPECT_TRUE(players[0]->running());
    EXPECT_TRUE(pusher->running());
    EXPECT_TRUE(m.online("live", "cam"));
    // The same id a second time finds nothing, which shows that the session has left the server's
    // list and not just lost its socket.
    EXPECT_NE(m.xml("kick_session", "id=" + flv_id).find("can not find the target"), std::string::npos);

    // Closing the stream ends the publisher and the RTMP player.
    auto closed = m.json("close_stream", query + "&force=1");
    EXPECT_EQ(closed["code"].asInt(), 0) << closed.toStyledString();
    EXPECT_EQ(closed["result"].asInt(), 0);
    EXPECT_EQ(closed["msg"].asString(), "success");
    // wait gives -1 while the process still runs, so any other value means that ffmpeg has exited.
    EXPECT_NE(pusher->wait(20000), -1) << "the publisher still runs";
    EXPECT_NE(players[0]->wait(20000), -1) << "the RTMP player still runs";
}

TEST_F(MediaApi, CloseWithoutForceKeepsAWatchedStreamAndCloseStreamsCounts) {
    publish();
    FlvTagReader flv(m.config.httpPort, "/live/cam.live.flv");
    // The stream must have a watcher before the close is tried, because the refusal below depends
    // on one.
    ASSERT_TRUE(waitFor([&]() { return flv.tagCount() > 5; }, 20s));
    auto refused = m.json("close_stream", "schema=rtmp&vhost=__defaultVhost__&app=live&stream=cam");
    EXPECT_EQ(refused["code"].asInt(), -1);
    EXPECT_EQ(refused["result"].asInt(), -1);
    EXPECT_EQ(refused["msg"].asString(), "close failed");
    EXPECT_TRUE(m.online("live", "cam"));

    // Without a schema the request matches the stream in each of its forms, so at least two are
    // hit. Lower bounds are used since the number of forms depends on timing: HLS joins only after
    // its first segment.
    auto counts = xmlElements(m.xml("close_streams", "app=live&stream=cam&force=1"));
    // Looking up a name the reply did not hold yields an empty string, which atoi reads as 0, so a
    // missing counter fails the bounds below.
    std::map<std::string, std::string> c(counts.begin(), counts.end());
    EXPECT_GE(atoi(c["count_hit"].c_str()), 2);
    EXPECT_GE(atoi(c["count_closed"].c_str()), 1);
    EXPECT_NE(pusher->wait(20000), -1);
    EXPECT_TRUE(waitFor([&]() { return flv.ended(); }, 15s));
}

TEST_F(MediaApi, MissingArgumentsAndMissingTargets) {
    // The texts are compared to the letter, including the spaces after the commas that
    // getMediaPlayerList has and the other routes do not. The first rows leave out arguments; the
    // later ones are complete but name a stream or session that does not exist.
    struct Case {
        const char *route;
        const char *query;
        const char *text;
    } cases[] = {
        {"isMediaOnline", "schema=rtmp&vhost=v&app=a", "miss param:\"schema\",\"vhost\",\"app\",\"stream\""},
        {"getMediaPlayerList", "schema=rtmp", "miss param:\"schema\", \"vhost\", \"app\", \"stream\""},
        {"getMediaInfo", "", "miss param:\"schema\",\"vhost\",\"app\",\"stream\""},
        {"close_stream", "app=a", "miss param:\"schema\",\"vhost\",\"app\",\"stream\""},
        {"kick_session", "", "miss param:\"id\""},
        {"getMediaInfo", "schema=rtmp&vhost=__defaultVhost__&app=live&stream=none", "can not find the stream"},
        {"getMediaPlayerList", "schema=rtmp&vhost=__defaultVhost__&app=live&stream=none", "can not find the stream"},
        {"close_stream", "schema=rtmp&vhost=__defaultVhost__&app=live&stream=none", "can not find the stream"},
        {"kick_session", "id=nosuchsession", "can not find the target"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.route) + "?" + c.query);
        auto reply = m.host.api(c.route, c.query);
        // Errors are reported in the body; the HTTP status stays 200 for them.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "application/xml; charset=UTF-8");
        // With the surrounding tags in the search string, the message must match as a whole and
        // not as part of a longer one.
        EXPECT_NE(reply.body.find(std::string("<msg>") + c.text + "</msg>"), std::string::npos) << reply.body;
    }
    // isMediaOnline answers false for a stream that only exists as a recording, and opens nothing.
    auto offline =
        m.xml("isMediaOnline", "schema=rtmp&vhost=__defaultVhost__&app=record&stream=live/x/2020-01-01/a.mp4");
    EXPECT_EQ(offline.find("can not"), std::string::npos) << offline;
    EXPECT_FALSE(m.online("record", "live/x/2020-01-01/a.mp4"));
}

TEST_F(MediaApi, KickSessionsWithoutFilterCountsTheAskingConnection) {
    auto reply = m.host.api("kick_sessions");
    // The asking connection is shut down too, possibly before its answer is out.
    if (reply.status == 200) {
        auto items = xmlElements(reply.body);
        ASSERT_EQ(items.size(), 1u) << reply.body;
        EXPECT_EQ(items[0].first, "count_hit");
        EXPECT_GE(atoi(items[0].second.c_str()), 1);
    }
    // Kicked by peer address only what matches.
    auto none = xmlElements(m.xml("kick_sessions", "peer_ip=10.9.8.7"));
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].second, "0");
}

// Many API readers while many players come and go: every answer whole, nothing crashes.
TEST_F(MediaApi, ConcurrentListsWhilePlayersComeAndGo) {
    publish();
    std::atomic<int> bad{0}, done{0};
    // 200 players in all, four at a time, alternating HTTP-FLV and HTTP fMP4.
    std::vector<std::thread> churn;
    for (int c = 0; c < 4; ++c) {
        churn.emplace_back([&, c]() {
            for (int i = 0; i < 50; ++i) {
                // The parity of i + c decides: thread 0 begins with fMP4 and thread 1 with FLV, so
                // both kinds of player tend to be connected at once.
                FlvTagReader flv(m.config.httpPort, (i + c) % 2 ? "/live/cam.live.flv" : "/live/cam.live.mp4");
                // The result is ignored on purpose. A tag, an end, any status or 2 s is enough,
                // and then the reader's destruction at the end of the round is the player leaving.
                waitFor([&]() { return flv.tagCount() > 0 || flv.ended() || flv.status() != 0; }, 2s);
            }
        });
    }
    std::vector<std::thread> askers;
    for (int t = 0; t < 10; ++t) {
        askers.emplace_back([&, t]() {
            for (int i = 0; i < 50; ++i) {
                // Ten threads of 50 rounds make 500 requests, half for the media list and half for
                // the sessions. Adding t makes neighbouring threads start with different routes.
                const bool list = (i + t) % 2 == 0;
                auto reply = m.host.api(list ? "getMediaList" : "getAllSession");
                // A reply cut short lacks the closing tag, and one that is empty or mixed up fails
                // on its first ten characters, the length of the opening tag.
                const bool whole = reply.status == 200 && reply.body.compare(0, 10, "<response>") == 0 &&
                                   reply.body.find("</response>") != std::string::npos &&
                                   reply.body.find("<Result>") == std::string::npos;
                if (!whole) {
                    ++bad;
                }
                ++done;
            }
        });
    }
    // The threads hold references to locals of this test, so all of them are joined before the
    // counters are read and the function returns.
    for (auto &t : askers) {
        t.join();
    }
    for (auto &t : churn) {
        t.join();
    }
    EXPECT_EQ(done.load(), 500);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(m.online("live", "cam"));
}
