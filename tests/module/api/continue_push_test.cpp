// A publisher that restarts: its stream stays registered for "protocol.continue_push_ms" with its
// players attached, and a new publisher of the same name takes it over; the players continue on
// their open connections with timestamps that keep rising. With the option 0 they end at the cut.
#include <gtest/gtest.h>

#include <signal.h>

#include "media_fixture.h"

using namespace mediatest;

namespace {

// Video timestamps of an FLV file, in file order, read back by ffprobe.
std::vector<long> videoStamps(const std::string &file) {
    std::string out;
    devtest::runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=dts -of csv=p=0 " +
                            shellQuote(file) + " 2>/dev/null",
                        &out, 60);
    std::vector<long> stamps;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line != "N/A") {
            stamps.push_back(std::stol(line));
        }
    }
    return stamps;
}

std::string decodeErrors(const std::string &file) {
    std::string out;
    devtest::runCommand("ffmpeg -hide_banner -v error -i " + shellQuote(file) + " -f null - 2>&1", &out, 120);
    return out;
}

} // namespace

TEST(ContinuePush, PlayersKeepTheirConnectionsAcrossAPublisherRestart) {
    MediaModule m;
    m.config.extra["protocol.continue_push_ms"] = "10000";
    ASSERT_TRUE(m.host.start()) << m.host.log.text();
    const std::string url = m.rtmpUrl("live/cam");
    auto publisher = devtest::pushClip(url);
    ASSERT_TRUE(m.waitFrames("live", "cam", 30)) << m.host.log.text();

    // An HTTP-FLV player, and an RTMP player copying into a file.
    FlvTagReader flv(m.config.httpPort, "/live/cam.live.flv");
    const std::string saved = m.config.dir.path() + "/rtmp_player.flv";
    Child rtmp_player("exec ffmpeg -hide_banner -loglevel error -rw_timeout 20000000 -i " + shellQuote(url) +
                      " -c copy -t 9 -f flv " + shellQuote(saved) + " >/dev/null 2>&1");
    ASSERT_TRUE(waitFor([&]() { return flv.tags().size() > 50; }, 20s)) << m.host.log.text();
    std::this_thread::sleep_for(2s);

    // The publisher dies; two seconds later it comes back.
    publisher.reset();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(m.online("live", "cam")) << "the stream did not wait for its publisher";
    EXPECT_FALSE(flv.ended());
    const size_t before = flv.tags().size();
    publisher = devtest::pushClip(url);
    ASSERT_TRUE(waitFor([&]() { return flv.tags().size() > before + 75; }, 20s)) << m.host.log.text();
    EXPECT_FALSE(flv.ended());
    EXPECT_EQ(rtmp_player.wait(40000), 0) << "the RTMP player did not finish its copy";

    // Timestamps never go back, for either player.
    uint32_t last = 0;
    size_t video = 0;
    for (const auto &tag : flv.tags()) {
        if (tag.type != 9) {
            continue;
        }
        EXPECT_GE(tag.stamp, last) << "HTTP-FLV video stamp went back at tag " << video;
        last = std::max(last, tag.stamp);
        ++video;
    }
    EXPECT_GT(video, 100u);
    const auto stamps = videoStamps(saved);
    ASSERT_GT(stamps.size(), 150u) << "the RTMP player's file is short";
    for (size_t i = 1; i < stamps.size(); ++i) {
        ASSERT_GE(stamps[i], stamps[i - 1]) << "RTMP player's video dts went back at packet " << i;
    }
    EXPECT_EQ(decodeErrors(saved), "");
    EXPECT_NE(m.host.log.text().find("continues the stream of the one that ended"), std::string::npos);
}

TEST(ContinuePush, WithoutTheOptionPlayersEndAtTheCut) {
    MediaModule m; // continue_push_ms 0
    ASSERT_TRUE(m.host.start()) << m.host.log.text();
    const std::string url = m.rtmpUrl("live/cam");
    auto publisher = devtest::pushClip(url);
    ASSERT_TRUE(m.waitFrames("live", "cam", 30)) << m.host.log.text();
    FlvTagReader flv(m.config.httpPort, "/live/cam.live.flv");
    ASSERT_TRUE(waitFor([&]() { return flv.tags().size() > 20; }, 20s));
    publisher.reset();
    EXPECT_TRUE(waitFor([&]() { return flv.ended(); }, 10s));
    EXPECT_TRUE(waitFor([&]() { return !m.online("live", "cam"); }, 10s));
}

TEST(ContinuePush, AStreamThatNobodyTakesOverEndsAfterTheTime) {
    MediaModule m;
    m.config.extra["protocol.continue_push_ms"] = "1500";
    ASSERT_TRUE(m.host.start()) << m.host.log.text();
    auto publisher = devtest::pushClip(m.rtmpUrl("live/cam"));
    ASSERT_TRUE(m.waitFrames("live", "cam", 30)) << m.host.log.text();
    FlvTagReader flv(m.config.httpPort, "/live/cam.live.flv");
    ASSERT_TRUE(waitFor([&]() { return flv.tags().size() > 20; }, 20s));
    publisher.reset();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(m.online("live", "cam"));
    EXPECT_TRUE(waitFor([&]() { return flv.ended(); }, 10s));
    EXPECT_FALSE(m.online("live", "cam"));
    EXPECT_TRUE(m.host.log.waitFor("no new publisher of"));
}
