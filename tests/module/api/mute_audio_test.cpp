// "protocol.add_mute_audio" set in the module's configuration: a camera that pushes video only is
// served with a silent AAC track, as the stream API and a player see it.
#include <gtest/gtest.h>

#include "media_fixture.h"

using namespace mediatest;

TEST(MuteAudio, VideoOnlyPushIsServedWithSilentAac) {
    MediaModule m;
    m.config.extra["protocol.add_mute_audio"] = "1";
    ASSERT_TRUE(m.host.start()) << m.host.log.text();
    Child publisher("exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i " +
                    shellQuote(devtest::testClip()) + " -c copy -an -f flv " + shellQuote(m.rtmpUrl("live/cam")) +
                    " >/dev/null 2>&1");
    ASSERT_TRUE(m.waitFrames("live", "cam", 30)) << m.host.log.text();

    auto info = m.mediaInfo("live", "cam");
    ASSERT_EQ(info["tracks"].size(), 2u) << info.toStyledString();
    bool aac = false;
    for (auto &t : info["tracks"]) {
        aac |= t["codec_id_name"].asString() == "AAC" && t["sample_rate"].asInt() == 44100;
    }
    EXPECT_TRUE(aac) << info.toStyledString();
    const auto streams = devtest::probe(m.httpUrl("/live/cam.live.flv"));
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
}
