// The description of a media source: the frame-rate rule, the loss rate read only on the source's
// own poller with the carry-over of the last rate, and the members per track kind.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "mediakit/Codec/Track.h"
#include "src/WebApi/MediaApi.h"
#include "toolkit/Poller/EventPollerPool.h"

using namespace mediakit;
using namespace toolkit;

namespace {

// A video track whose parameters say a frame rate (or none); its GOP figures come from frames.
class FakeVideo : public VideoTrack {
public:
    explicit FakeVideo(float fps) { setVideoInfo(640, 360, fps); }
    CodecId getCodecId() const override { return CodecH264; }
    bool ready() const override { return true; }
    Track::Ptr clone() const override { return std::make_shared<FakeVideo>(getVideoFps()); }

protected:
    bool inputFrame_l(const Frame::Ptr &) override { return true; }
};

// Feeds pictures so the track counts a group of `gop` pictures over `interval_ms`.
void feedGop(const Track::Ptr &track, int gop, uint64_t interval_ms) {
    const std::string idr("\x00\x00\x00\x01\x65\x88", 6), p("\x00\x00\x00\x01\x41\x9a", 6);
    for (int i = 0; i < gop; ++i) {
        track->inputFrame(FrameImp::create(CodecH264, i == 0 ? idr : p, i * interval_ms / gop, 0, 4));
    }
    track->inputFrame(FrameImp::create(CodecH264, idr, interval_ms, 0, 4));
}

class Listener : public MediaSourceEvent {
public:
    std::vector<Track::Ptr> tracks;
    std::map<TrackType, float> loss;
    EventPoller::Ptr poller = EventPollerPool::Instance().getPoller();

    std::vector<std::shared_ptr<Track>> getMediaTracks(MediaSource &, bool) const override { return tracks; }
    float getLossRate(MediaSource &, TrackType type) override {
        auto it = loss.find(type);
        return it == loss.end() ? -1 : it->second;
    }
    EventPoller::Ptr getOwnerPoller(MediaSource &) override { return poller; }
};

struct Fixture {
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::shared_ptr<MediaSource> src;
    Fixture() {
        MediaTuple tuple;
        tuple.vhost = "__defaultVhost__";
        tuple.app = "live";
        tuple.stream = "json";
        src = std::make_shared<MediaSource>("rtmp", tuple);
        src->setListener(listener);
    }
    Json::Value onOwnPoller() {
        Json::Value out;
        listener->poller->sync([&]() { out = makeMediaSourceJson(*src); });
        return out;
    }
};

} // namespace

TEST(MediaSourceJson, FrameRateFromTheTrackOrFromItsGroupOfPictures) {
    struct Case {
        float fps;
        int gop;
        uint64_t interval_ms;
        double expect;
    } cases[] = {
        {0, 50, 2000, 25},      // no signalled rate: pictures per key interval
        {29.97f, 30, 1001, 30}, // a signalled rate, rounded
        {1, 10, 1000, 10},      // 1 or less counts as unknown
        {0, 0, 0, 0},           // nothing known
        {24.5f, 0, 0, 25},      // halves round away from zero
    };
    for (auto &c : cases) {
        Fixture f;
        auto video = std::make_shared<FakeVideo>(c.fps);
        if (c.gop) {
            feedGop(video, c.gop, c.interval_ms);
        }
        f.listener->tracks = {video};
        auto json = makeMediaSourceJson(*f.src);
        ASSERT_EQ(json["tracks"].size(), 1u);
        EXPECT_EQ(json["tracks"][0]["fps"].asDouble(), c.expect) << "fps " << c.fps << " gop " << c.gop;
        EXPECT_TRUE(json["tracks"][0]["fps"].isDouble());
        if (c.gop) {
            EXPECT_EQ(json["tracks"][0]["gop_size"].asInt(), c.gop);
            EXPECT_EQ(json["tracks"][0]["gop_interval_ms"].asInt(), (int)c.interval_ms);
        }
    }
}

TEST(MediaSourceJson, LossOnlyOnTheOwnPollerWithTheLastRateCarriedOver) {
    Fixture f;
    f.listener->tracks = {std::make_shared<FakeVideo>(25), std::make_shared<AACTrack>(44100, 2)};
    f.listener->loss = {{TrackVideo, 0.5f}};
    // Off the owner poller: no loss members at all.
    auto off = makeMediaSourceJson(*f.src);
    ASSERT_EQ(off["tracks"].size(), 2u);
    EXPECT_FALSE(off["tracks"][0].isMember("loss"));
    EXPECT_FALSE(off["tracks"][1].isMember("loss"));
    // On it: the audio track reports nothing (-1) and shares the video track's rate.
    auto on = f.onOwnPoller();
    EXPECT_FLOAT_EQ(on["tracks"][0]["loss"].asFloat(), 0.5f);
    EXPECT_FLOAT_EQ(on["tracks"][1]["loss"].asFloat(), 0.5f);
    // Nothing known anywhere: -1.
    f.listener->loss.clear();
    auto unknown = f.onOwnPoller();
    EXPECT_FLOAT_EQ(unknown["tracks"][0]["loss"].asFloat(), -1.0f);
}

TEST(MediaSourceJson, MembersOfTheSourceAndOfEachTrackKind) {
    Fixture f;
    auto json = makeMediaSourceJson(*f.src);
    // No tracks: no "tracks" member; no origin connection: null.
    EXPECT_FALSE(json.isMember("tracks"));
    EXPECT_TRUE(json["originSock"].isNull());
    EXPECT_EQ(json["originTypeStr"].asString(), "unknown");
    EXPECT_EQ(json["originUrl"].asString(), "rtmp://__defaultVhost__/live/json");
    EXPECT_EQ(json["isRecordingMP4"].asBool(), false);
    EXPECT_TRUE(json["createStamp"].isIntegral());

    f.listener->tracks = {std::make_shared<FakeVideo>(25), std::make_shared<AACTrack>(48000, 1)};
    json = makeMediaSourceJson(*f.src);
    auto video = json["tracks"][0].getMemberNames(), audio = json["tracks"][1].getMemberNames();
    EXPECT_EQ(std::set<std::string>(video.begin(), video.end()),
              (std::set<std::string>{"codec_id", "codec_id_name", "ready", "codec_type", "frames", "width", "height",
                                     "key_frames", "fps", "gop_size", "gop_interval_ms"}));
    EXPECT_EQ(std::set<std::string>(audio.begin(), audio.end()),
              (std::set<std::string>{"codec_id", "codec_id_name", "ready", "codec_type", "frames", "sample_rate",
                                     "channels", "sample_bit"}));
    EXPECT_EQ(json["tracks"][1]["sample_rate"].asInt(), 48000);
    EXPECT_EQ(json["tracks"][1]["codec_type"].asInt(), 1);
    EXPECT_EQ(json["tracks"][0]["width"].asInt(), 640);

    Json::Value tuple;
    tuple["vhost"] = "old";
    tuple["other"] = 1;
    dumpMediaTuple(f.src->getMediaTuple(), tuple);
    EXPECT_EQ(tuple["vhost"].asString(), "__defaultVhost__");
    EXPECT_EQ(tuple["stream"].asString(), "json");
    EXPECT_EQ(tuple["other"].asInt(), 1);
}
