// RTMP server with real clients: ffmpeg publishes, ffprobe and ffmpeg play, over RTMP and RTMPS.
#include "tests/mediakit/Session/Rtmp/rtmp_fixture.h"

#include "mediakit/Codec/Track.h"

using namespace mediakit;
using namespace rtmptest;

namespace {

bool has(const std::string &text, const std::string &line) {
    return text.find(line + "\n") != std::string::npos;
}

// The clip's picture and tone as ffprobe reports them.
void expectClipStreams(const std::string &probed) {
    EXPECT_TRUE(has(probed, "codec_name=h264")) << probed;
    EXPECT_TRUE(has(probed, "width=320")) << probed;
    EXPECT_TRUE(has(probed, "height=240")) << probed;
    EXPECT_TRUE(has(probed, "codec_name=aac")) << probed;
    EXPECT_TRUE(has(probed, "sample_rate=44100")) << probed;
    // Exactly the two streams: a data message before the media would show up as a third
    // ("codec_type=data", no codec).
    size_t streams = 0;
    for (size_t at = probed.find("codec_type="); at != std::string::npos; at = probed.find("codec_type=", at + 1)) {
        ++streams;
    }
    EXPECT_EQ(streams, 2u) << probed;
    EXPECT_TRUE(has(probed, "codec_type=video")) << probed;
    EXPECT_TRUE(has(probed, "codec_type=audio")) << probed;
}

} // namespace

class RtmpPlayTest : public ::testing::Test {
protected:
    // These cases expect a stream to end with its publisher.
    ConfigGuard config{{{mediakit::Protocol::kContinuePushMS, "0"}}};
    Servers servers;
};

// ffmpeg publishes the FLV and the MP4 clip over RTMP and RTMPS; ffprobe reads each back over both.
TEST_F(RtmpPlayTest, FfmpegPublishesAndFfprobeReadsBack) {
    struct Case {
        const char *name;
        std::string clip;
        bool ssl_publish;
    } cases[] = {
        {"flv_rtmp", h264FlvClip(), false},
        {"mp4_rtmps", h264Mp4Clip(), true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = std::string("clip_") + c.name;
        // The clip five times over (20 s): both probes read the stream while it is live, however
        // long a loaded machine takes to start them.
        const std::string url = c.ssl_publish ? servers.sslUrl(stream) : servers.url(stream);
        Child publisher("exec ffmpeg -hide_banner -loglevel error -re -stream_loop 4 -i '" + c.clip +
                        "' -c copy -f flv '" + url + "' >/dev/null 2>&1");
        ASSERT_TRUE(waitFor([&] { return findRtmp(stream) != nullptr; })) << "the stream never registered";

        // The stream's muxer knows the tracks and their parameters.
        auto src = findRtmp(stream);
        ASSERT_TRUE(src->getMuxer());
        EXPECT_EQ(src->getOriginType(), MediaOriginType::rtmp_push);
        ASSERT_TRUE(waitFor([&] { return src->getTracks(true).size() == 2; }));
        for (auto &track : src->getTracks(true)) {
            if (auto video = std::dynamic_pointer_cast<VideoTrack>(track)) {
                EXPECT_EQ(video->getCodecId(), CodecH264);
                EXPECT_EQ(video->getVideoWidth(), 320);
                EXPECT_EQ(video->getVideoHeight(), 240);
            } else if (auto audio = std::dynamic_pointer_cast<AudioTrack>(track)) {
                EXPECT_EQ(audio->getCodecId(), CodecAAC);
                EXPECT_EQ(audio->getAudioSampleRate(), 44100);
            }
        }

        expectClipStreams(probe(servers.url(stream)));
        expectClipStreams(probe(servers.sslUrl(stream)));
        EXPECT_EQ(publisher.wait(60000), 0) << "the publisher did not finish cleanly";
        EXPECT_TRUE(waitFor([&] { return findRtmp(stream) == nullptr; })) << "the stream outlived its publisher";
    }
}

// A player that asks before the publisher exists is served once it arrives.
TEST_F(RtmpPlayTest, PlayerBeforePublisherIsServed) {
    std::string probed;
    std::thread player([&] { probed = probe(servers.url("late")); });
    // The player is waiting for the stream.
    ASSERT_TRUE(waitFor([&] { return toolkit::SessionMap::Instance().size() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(findRtmp("late"), nullptr);
    Child publisher(publishCmd(h264FlvClip(), servers.url("late")));
    player.join();
    expectClipStreams(probed);
}

// A stream that never comes ends the wait with "NetStream.Play.StreamNotFound".
TEST_F(RtmpPlayTest, MissingStreamEndsAfterTheWait) {
    ConfigGuard cfg({{General::kMaxStreamWaitTimeMS, "300"}});
    TestClient client;
    ASSERT_TRUE(client.connect(servers.port));
    EXPECT_EQ(client.play("never"), "NetStream.Play.StreamNotFound");
    EXPECT_TRUE(client.waitClosed(5000));
}

// A player gets metadata, sequence headers and the cached group of pictures first: its first
// video message is a key frame, preceded by the stream's configuration.
TEST_F(RtmpPlayTest, LatePlayerStartsWithConfigurationAndKeyFrame) {
    TestClient publisher;
    ASSERT_TRUE(publisher.connect(servers.port));
    ASSERT_EQ(publisher.publish("gop"), "NetStream.Publish.Start");
    auto &content = h264Content();
    // Metadata, then a bit more than one second of the clip (so the cache holds a whole GOP).
    publisher.sendMessage(*RtmpPacket::create(5, MSG_DATA, 0, 1, makeMetaDataBody(content.meta)));
    size_t n = 0;
    for (auto &pkt : content.packets) {
        if (pkt->_time_stamp > 1500) {
            break;
        }
        publisher.sendMedia(*pkt, pkt->_time_stamp);
        ++n;
    }
    ASSERT_TRUE(waitFor([&] {
        auto src = findRtmp("gop");
        return src && src->packetsWritten() + 2 >= n;
    }));

    TestClient player;
    ASSERT_TRUE(player.connect(servers.port));
    ASSERT_EQ(player.play("gop"), "NetStream.Play.Reset");
    auto got = player.media(6, 5000);
    ASSERT_GE(got.size(), 3u);
    // Sequence headers first (both kinds), then the key frame that opens the cached GOP.
    size_t i = 0;
    bool video_cfg = false, audio_cfg = false;
    for (; i < got.size() && got[i]->isConfigFrame(); ++i) {
        (got[i]->isVideo() ? video_cfg : audio_cfg) = true;
    }
    EXPECT_TRUE(video_cfg);
    EXPECT_TRUE(audio_cfg);
    ASSERT_LT(i, got.size());
    EXPECT_TRUE(got[i]->isVideoKeyFrame());
    EXPECT_GE(got[i]->_time_stamp, 1000u) << "the player should start at the last key frame, not the first";
    bool meta = false;
    for (auto &d : player.dataMessages()) {
        std::vector<AMFValue> values;
        AMFValue m;
        meta = meta || (parseDataMessage(*d, values) && getMetaData(values, m) && m["width"].asNumber() == 320);
    }
    EXPECT_TRUE(meta) << "onMetaData missing";

    // The bytes are the publisher's: the key frame body is the clip's.
    bool same = false;
    for (auto &pkt : content.packets) {
        if (pkt->_time_stamp == got[i]->_time_stamp && pkt->isVideo()) {
            same = pkt->_body == got[i]->_body;
        }
    }
    EXPECT_TRUE(same);
}

// With a merge window, packets go out in lists; when the publisher pauses, what the window holds
// still reaches the players (after the same span of wall time), and the order is kept.
TEST_F(RtmpPlayTest, MergedWritesReachPlayersWhenThePublisherPauses) {
    ConfigGuard cfg({{General::kMergeWriteMS, "300"}});
    TestClient publisher, player;
    ASSERT_TRUE(publisher.connect(servers.port));
    ASSERT_EQ(publisher.publish("merged"), "NetStream.Publish.Start");
    auto &content = h264Content();
    ASSERT_EQ(pushClip(publisher, content, 0, 10), 10u);
    ASSERT_TRUE(waitFor([&] { return findRtmp("merged") != nullptr; }));
    ASSERT_TRUE(player.connect(servers.port));
    ASSERT_EQ(player.play("merged"), "NetStream.Play.Reset");
    std::vector<RtmpPacket::Ptr> sent(content.packets.begin() + 10, content.packets.begin() + 70);
    for (auto &pkt : sent) {
        ASSERT_TRUE(publisher.sendMedia(*pkt, pkt->_time_stamp));
    }
    // The publisher stays connected but sends nothing more.
    auto got = player.mediaUntilQuiet(1500, 8000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()->_time_stamp, sent.back()->_time_stamp) << "the tail of the stream was held back";
    for (size_t i = 1; i < got.size(); ++i) {
        if (got[i]->isVideo() && got[i - 1]->isVideo()) {
            EXPECT_LE(got[i - 1]->_time_stamp, got[i]->_time_stamp);
        }
    }
}
