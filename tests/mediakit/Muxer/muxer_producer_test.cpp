// The stream muxer fed by producers of either kind: tracks and frames (any producer), or RTMP
// messages that pass into the "rtmp" form as they are. Forms come from the registration list.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mediakit/Codec/AAC.h"
#include "mediakit/Forms/Fmp4/FMP4MediaSource.h"
#include "mediakit/Forms/Rtmp/RtmpMediaSource.h"
#include "mediakit/Forms/Rtmp/RtmpMuxer.h"
#include "mediakit/Forms/Rtmp/RtmpPassthrough.h"
#include "mediakit/Muxer/MediaForms.h"
#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Record/Recorder.h"
#include "mediakit/Wire/Rtmp/RtmpCodec.h"
#include "tests/mediakit/Record/record_fixture.h"
#include "tests/mediakit/Wire/format_fixture.h"
#include "toolkit/Poller/EventPollerPool.h"

using namespace mediakit;

namespace {

ProtocolOption allForms() {
    ProtocolOption o;
    o.enable_rtmp = o.enable_fmp4 = o.enable_ts = o.enable_hls = o.enable_hls_fmp4 = true;
    o.rtmp_demand = o.fmp4_demand = o.ts_demand = o.hls_demand = false;
    o.enable_mp4 = false;
    o.enable_audio = true;
    o.modify_stamp = 0;
    o.auto_close = false;
    return o;
}

MediaTuple tupleOf(const std::string &stream) {
    MediaTuple t;
    t.vhost = "__defaultVhost__";
    t.app = "live";
    t.stream = stream;
    return t;
}

std::set<std::string> registeredSchemas(const MediaTuple &t) {
    std::set<std::string> out;
    for (auto &form : mediaForms()) {
        if (auto src = MediaSource::find(form.schema, t.vhost, t.app, t.stream)) {
            out.insert(src->getSchema());
        }
    }
    return out;
}

std::set<std::string> allSchemas() {
    std::set<std::string> out;
    for (auto &form : mediaForms()) out.insert(form.schema);
    return out;
}

class MuxerProducerTest : public ::testing::Test {
protected:
    void SetUp() override {
        _media = fmtest::loadMedia(fmtest::inputFile(fmtest::Input::H264Aac));
        ASSERT_EQ(_media.tracks.size(), 2u);
        _poller = toolkit::EventPollerPool::Instance().getPoller();
    }

    // Tracks and frames, as a pulled stream or a file reader hands them over.
    void feedFrames(const MultiMediaSourceMuxer::Ptr &muxer) {
        _poller->sync([&]() {
            for (auto &t : _media.tracks) ASSERT_TRUE(muxer->addTrack(t->clone()));
            muxer->addTrackCompleted();
            for (auto &f : _media.frames) muxer->inputFrame(f);
            muxer->flush();
        });
    }

    fmtest::Media _media;
    toolkit::EventPoller::Ptr _poller;
};

} // namespace

TEST_F(MuxerProducerTest, FramesFromAnyProducerReachEveryListedForm) {
    const auto tuple = tupleOf("frames_producer");
    MultiMediaSourceMuxer::Ptr muxer;
    _poller->sync([&]() { muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, allForms()); });
    feedFrames(muxer);

    EXPECT_EQ(registeredSchemas(tuple), allSchemas());
    for (auto &form : mediaForms()) {
        auto src = MediaSource::find(form.schema, tuple.vhost, tuple.app, tuple.stream);
        ASSERT_TRUE(src) << form.schema;
        EXPECT_EQ(src->getMuxer(), muxer) << form.schema;
        EXPECT_EQ(src->getTracks(true).size(), 2u) << form.schema;
    }
    // The "rtmp" form encodes the frames itself when nobody feeds it natively.
    auto rtmp =
        std::dynamic_pointer_cast<RtmpMediaSource>(MediaSource::find("rtmp", tuple.vhost, tuple.app, tuple.stream));
    ASSERT_TRUE(rtmp);
    EXPECT_GT(rtmp->packetsWritten(), 0u);
    EXPECT_TRUE(rtmp->getConfig()->hasVideo());
    EXPECT_TRUE(rtmp->getConfig()->hasAudio());

    _poller->sync([&]() { muxer.reset(); });
    EXPECT_TRUE(registeredSchemas(tuple).empty());
}

TEST_F(MuxerProducerTest, RtmpMessagesPassIntoTheRtmpFormAsTheyAreAndDecodedIntoTheOthers) {
    // RTMP messages of the clip, as a publisher sends them.
    std::vector<RtmpPacket::Ptr> messages;
    {
        RtmpFrameEncoder enc([&](const RtmpPacket::Ptr &pkt) { messages.push_back(pkt); });
        for (auto &t : _media.tracks) {
            if (t->getCodecId() == CodecAAC) enc.setAacConfig(t->getExtraData());
            if (auto a = std::dynamic_pointer_cast<AudioTrack>(t)) enc.setAudioChannels(a->getAudioChannel());
        }
        fmtest::feed(_media, [&](const Frame::Ptr &f) { enc.inputFrame(f); });
        enc.flush();
    }
    size_t media_messages = 0;
    std::vector<std::string> bodies;
    for (auto &m : messages) {
        if (!m->isConfigFrame()) ++media_messages;
        bodies.push_back(m->_body);
    }
    ASSERT_GT(media_messages, 100u);

    const auto tuple = tupleOf("rtmp_producer");
    MultiMediaSourceMuxer::Ptr muxer;
    std::unique_ptr<RtmpPassthrough> input;
    _poller->sync([&]() {
        muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, allForms());
        auto form = std::dynamic_pointer_cast<RtmpMuxer>(muxer->takeOverForm("rtmp"));
        ASSERT_TRUE(form);
        input = std::make_unique<RtmpPassthrough>(tuple, allForms(), muxer, form);
        for (auto &m : messages) EXPECT_TRUE(input->inputRtmp(m));
        muxer->flush();
    });

    EXPECT_EQ(registeredSchemas(tuple), allSchemas());
    auto rtmp =
        std::dynamic_pointer_cast<RtmpMediaSource>(MediaSource::find("rtmp", tuple.vhost, tuple.app, tuple.stream));
    ASSERT_TRUE(rtmp);
    // Each message once, untouched: the form was not fed the decoded frames as well.
    EXPECT_EQ(rtmp->packetsWritten(), media_messages);
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i]->_body, bodies[i]) << i;
    // The decoded tracks reached the muxer and the other forms.
    EXPECT_EQ(muxer->getTracks(true).size(), 2u);
    auto fmp4 = MediaSource::find("fmp4", tuple.vhost, tuple.app, tuple.stream);
    ASSERT_TRUE(fmp4);
    EXPECT_EQ(fmp4->getTracks(true).size(), 2u);

    _poller->sync([&]() {
        input.reset();
        muxer.reset();
    });
    EXPECT_TRUE(registeredSchemas(tuple).empty());
}

TEST_F(MuxerProducerTest, FormsFollowTheOptions) {
    struct Case {
        const char *name;
        bool rtmp, fmp4, ts, hls, rtsp, hls_fmp4;
    } cases[] = {
        {"none", false, false, false, false, false, false},
        {"rtmp only", true, false, false, false, false, false},
        {"http forms", false, true, true, false, false, false},
        {"hls only", false, false, false, true, false, false},
        {"hls.fmp4 only", false, false, false, false, false, true},
        {"rtsp only", false, false, false, false, true, false},
        {"all", true, true, true, true, true, true},
    };
    int n = 0;
    for (auto &c : cases) {
        auto option = allForms();
        option.enable_rtmp = c.rtmp;
        option.enable_fmp4 = c.fmp4;
        option.enable_ts = c.ts;
        option.enable_hls = c.hls;
        option.enable_rtsp = c.rtsp;
        option.enable_hls_fmp4 = c.hls_fmp4;
        std::set<std::string> want;
        if (c.rtmp) want.insert("rtmp");
        if (c.fmp4) want.insert("fmp4");
        if (c.ts) want.insert("ts");
        if (c.hls) want.insert("hls");
        if (c.rtsp) want.insert("rtsp");
        if (c.hls_fmp4) want.insert("hls.fmp4");

        const auto tuple = tupleOf("options_" + std::to_string(n++));
        MultiMediaSourceMuxer::Ptr muxer;
        _poller->sync([&]() { muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, option); });
        feedFrames(muxer);
        EXPECT_EQ(registeredSchemas(tuple), want) << c.name;
        for (auto &form : mediaForms()) {
            EXPECT_EQ(muxer->getForm(form.schema) != nullptr, want.count(form.schema) == 1)
                << c.name << " " << form.schema;
        }
        // A form that is off cannot be taken over.
        EXPECT_EQ(muxer->takeOverForm("rtmp") != nullptr, c.rtmp) << c.name;
        _poller->sync([&]() { muxer.reset(); });
    }
}

TEST_F(MuxerProducerTest, RecordersComeFromTheirList) {
    EXPECT_TRUE(findRecorderType(Recorder::type_hls));
    EXPECT_TRUE(findRecorderType(Recorder::type_mp4));
    EXPECT_FALSE(findRecorderType(7));
    EXPECT_FALSE(findRecorderType(-1));

    const auto tuple = tupleOf("recorder_types");
    MultiMediaSourceMuxer::Ptr muxer;
    _poller->sync([&]() { muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, allForms()); });
    feedFrames(muxer);
    auto &sender = MediaSource::NullMediaSource();
    EXPECT_FALSE(muxer->setupRecord(sender, 7, true, "", 0));
    EXPECT_FALSE(muxer->isRecording(sender, 7));
    EXPECT_FALSE(muxer->isRecording(sender, Recorder::type_mp4));
    // Stopping what does not run is refused.
    EXPECT_FALSE(muxer->setupRecord(sender, Recorder::type_mp4, false, "", 0));
    _poller->sync([&]() { muxer.reset(); });
}

namespace {

// Keeps the timestamps of the frames a stream hands its sinks.
class StampSink : public MediaSinkInterface {
public:
    bool addTrack(const Track::Ptr &) override { return true; }
    void resetTracks() override {}
    bool inputFrame(const Frame::Ptr &frame) override {
        std::lock_guard<std::mutex> lck(_mtx);
        _dts.push_back(frame->dts());
        _pts_minus_dts.push_back(int64_t(frame->pts()) - int64_t(frame->dts()));
        return true;
    }
    std::vector<uint64_t> dts() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _dts;
    }
    std::vector<int64_t> offsets() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _pts_minus_dts;
    }

private:
    std::mutex _mtx;
    std::vector<uint64_t> _dts;
    std::vector<int64_t> _pts_minus_dts;
};

} // namespace

// "modify_stamp" applies to frames of any producer, before any form shares them: a producer whose
// clock starts far from 0 (a camera up for days, a pulled stream) starts at 0 with mode 1 and keeps
// its stamps with mode 0; composition offsets survive.
TEST_F(MuxerProducerTest, ModifyStampRevisesFramesOfAnyProducer) {
    constexpr uint64_t kBase = 86400000ull * 3; // three days of a producer's clock
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        auto option = allForms();
        option.modify_stamp = mode;
        const auto tuple = tupleOf("stamps_" + std::to_string(mode));
        MultiMediaSourceMuxer::Ptr muxer;
        auto sink = std::make_shared<StampSink>();
        std::vector<int64_t> in_offsets;
        _poller->sync([&]() {
            muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, option);
            muxer->addSink(sink);
            for (auto &t : _media.tracks) ASSERT_TRUE(muxer->addTrack(t->clone()));
            muxer->addTrackCompleted();
            for (auto &f : _media.frames) {
                auto shifted = std::make_shared<FrameRestamped>(f, f->dts() + kBase, f->pts() + kBase);
                in_offsets.push_back(int64_t(f->pts()) - int64_t(f->dts()));
                muxer->inputFrame(shifted);
            }
            muxer->flush();
        });
        auto dts = sink->dts();
        ASSERT_FALSE(dts.empty());
        const uint64_t lowest = *std::min_element(dts.begin(), dts.end());
        if (mode == 0) {
            EXPECT_GE(lowest, kBase);
        } else {
            EXPECT_LT(lowest, 1000u);
        }
        EXPECT_EQ(sink->offsets(), in_offsets);
        _poller->sync([&]() { muxer.reset(); });
    }
}

namespace {

// What a stream hands a sink, in order: tracks, restarts, and per frame its kind, stamp and bytes.
class TraceSink : public MediaSinkInterface {
public:
    struct Item {
        TrackType type;
        uint64_t dts;
        const char *data;
        std::string bytes;
    };
    bool addTrack(const Track::Ptr &track) override {
        tracks.push_back(track);
        return true;
    }
    void resetTracks() override {
        ++resets;
        tracks.clear();
    }
    bool inputFrame(const Frame::Ptr &frame) override {
        if (!frame->configFrame()) {
            items.push_back(
                {frame->getTrackType(), frame->dts(), frame->data(), std::string(frame->data(), frame->size())});
        }
        return true;
    }
    std::vector<Track::Ptr> tracks;
    int resets = 0;
    std::vector<Item> items;
};

} // namespace

// A video-only stream with add_mute_audio gets a silent AAC track whose frames share one buffer and
// follow the video clock; a real audio track added later takes its place and every sink starts over.
TEST_F(MuxerProducerTest, SilentAudioFollowsTheVideoAndGivesWayToRealAudio) {
    auto video = fmtest::loadMedia(fmtest::inputFile(fmtest::Input::H264Only));
    ASSERT_EQ(video.tracks.size(), 1u);
    auto option = allForms();
    option.add_mute_audio = true;
    const auto tuple = tupleOf("mute_audio");
    MultiMediaSourceMuxer::Ptr muxer;
    auto sink = std::make_shared<TraceSink>();
    _poller->sync([&]() {
        muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, option);
        muxer->addSink(sink);
        ASSERT_TRUE(muxer->addTrack(video.tracks[0]->clone()));
        muxer->addTrackCompleted();
        for (auto &f : video.frames) muxer->inputFrame(f);
        muxer->flush();
    });
    ASSERT_EQ(muxer->getTracks(false).size(), 2u);
    ASSERT_EQ(sink->tracks.size(), 2u);
    auto silent = std::dynamic_pointer_cast<AACTrack>(sink->tracks[1]);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->getConfig(), makeAacConfig(44100, 1));
    for (auto &form : {"fmp4", "ts", "rtmp"}) {
        auto src = MediaSource::find(form, tuple.vhost, tuple.app, tuple.stream);
        ASSERT_TRUE(src) << form;
        EXPECT_EQ(src->getTracks(true).size(), 2u) << form;
    }

    const std::string silent_frame = makeSilentAacFrame(1);
    const char *shared = nullptr;
    size_t audio = 0;
    uint64_t last_video = 0, first_video = 0, last_audio = 0;
    bool any_video = false;
    for (auto &item : sink->items) {
        if (item.type == TrackVideo) {
            if (!any_video) first_video = item.dts;
            any_video = true;
            last_video = std::max(last_video, item.dts);
            continue;
        }
        ASSERT_TRUE(any_video) << "silence before the first picture";
        EXPECT_EQ(item.bytes, silent_frame);
        // One buffer for every frame.
        if (!shared) shared = item.data;
        EXPECT_EQ(item.data, shared) << "frame " << audio;
        // Stamps from the frame count at 44.1 kHz, starting with the first picture, never past
        // the picture they came with.
        EXPECT_EQ(item.dts, first_video + (audio * 1024 * 1000 + 22050) / 44100) << "frame " << audio;
        EXPECT_LE(item.dts, last_video) << "frame " << audio;
        last_audio = item.dts;
        ++audio;
    }
    ASSERT_GT(audio, 20u);
    // Nothing missing either: the last silent frame is within one frame of the last picture.
    EXPECT_LT(last_video - last_audio, 24u);

    // Real audio turns up: it replaces the silent track, every sink starts over with the real tracks.
    auto with_audio = fmtest::loadMedia(fmtest::inputFile(fmtest::Input::H264Aac), last_video + 40);
    auto real = with_audio.track(TrackAudio);
    ASSERT_TRUE(real);
    auto fmp4 =
        std::dynamic_pointer_cast<FMP4MediaSource>(MediaSource::find("fmp4", tuple.vhost, tuple.app, tuple.stream));
    ASSERT_TRUE(fmp4);
    const auto init_before = fmp4->getInitSegment();
    sink->items.clear();
    _poller->sync([&]() {
        ASSERT_TRUE(muxer->addTrack(real->clone()));
        for (auto &f : with_audio.frames) muxer->inputFrame(f);
        muxer->flush();
    });
    EXPECT_EQ(sink->resets, 1);
    ASSERT_EQ(sink->tracks.size(), 2u);
    EXPECT_EQ(sink->tracks[0]->getCodecId(), CodecH264);
    EXPECT_EQ(sink->tracks[1]->getCodecId(), CodecAAC);
    EXPECT_NE(sink->tracks[1], silent);
    const auto tracks = muxer->getTracks(false);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(std::count(tracks.begin(), tracks.end(), silent), 0);
    size_t real_frames = 0;
    for (auto &item : sink->items) {
        if (item.type == TrackAudio) {
            EXPECT_NE(item.bytes, silent_frame);
            ++real_frames;
        }
    }
    EXPECT_GT(real_frames, 20u);
    // The fMP4 form made a new initialisation segment for the new track list.
    ASSERT_TRUE(fmp4->getInitSegment());
    EXPECT_NE(fmp4->getInitSegment(), init_before);

    // A producer that starts over (a new publisher) without audio gets the silent track again.
    _poller->sync([&]() {
        muxer->resetTracks();
        EXPECT_TRUE(muxer->getTracks(false).empty());
        ASSERT_TRUE(muxer->addTrack(video.tracks[0]->clone()));
        muxer->addTrackCompleted();
    });
    EXPECT_EQ(muxer->getTracks(false).size(), 2u);
    _poller->sync([&]() { muxer.reset(); });
    EXPECT_TRUE(registeredSchemas(tuple).empty());
}

// The option is off by default, and audio turned off leaves no room for silence either.
TEST_F(MuxerProducerTest, NoSilentAudioWhenTheOptionOrAudioIsOff) {
    EXPECT_FALSE(ProtocolOption().add_mute_audio);
    auto video = fmtest::loadMedia(fmtest::inputFile(fmtest::Input::H264Only));
    struct Case {
        bool mute, audio;
    } cases[] = {{false, true}, {true, false}};
    int n = 0;
    for (auto c : cases) {
        auto option = allForms();
        option.add_mute_audio = c.mute;
        option.enable_audio = c.audio;
        const auto tuple = tupleOf("no_mute_" + std::to_string(n++));
        MultiMediaSourceMuxer::Ptr muxer;
        _poller->sync([&]() {
            muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, option);
            ASSERT_TRUE(muxer->addTrack(video.tracks[0]->clone()));
            muxer->addTrackCompleted();
            for (auto &f : video.frames) muxer->inputFrame(f);
        });
        EXPECT_EQ(muxer->getTracks(false).size(), 1u) << c.mute << c.audio;
        _poller->sync([&]() { muxer.reset(); });
    }
}

// An MP4 recording of a video-only stream with add_mute_audio holds the silent track beside the
// picture, and it decodes to silence for the length of the recording.
TEST_F(MuxerProducerTest, RecordingOfAVideoOnlyStreamCarriesTheSilentTrack) {
    auto video = fmtest::loadMedia(fmtest::inputFile(fmtest::Input::H264Only));
    auto option = allForms();
    option.add_mute_audio = true;
    option.enable_mp4 = true;
    option.mp4_save_path = fmtest::TempDir::instance().sub("mute_record") + "/";
    rectest::RecordEvents events(Broadcast::kBroadcastRecordMP4);
    const auto tuple = tupleOf("mute_record");
    _poller->sync([&]() {
        auto muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, option);
        ASSERT_TRUE(muxer->addTrack(video.tracks[0]->clone()));
        muxer->addTrackCompleted();
        for (auto &f : video.frames) muxer->inputFrame(f);
        muxer->flush();
    });
    rectest::waitWriters();
    auto infos = events.infos();
    ASSERT_EQ(infos.size(), 1u);
    const std::string file = infos[0].file_path;
    auto kv = fmtest::probe(file);
    const int a = fmtest::streamIndex(kv, "audio");
    ASSERT_GE(a, 0) << "no audio stream in " << file;
    EXPECT_EQ(fmtest::streamField(kv, a, "codec_name"), "aac");
    EXPECT_GE(fmtest::streamIndex(kv, "video"), 0);
    EXPECT_EQ(fmtest::decodeErrors(file), "");
    const std::string pcm_path = file + ".pcm";
    fmtest::run("ffmpeg -nostdin -v error -y -i '" + file + "' -map 0:a:0 -f s16le -acodec pcm_s16le '" + pcm_path +
                "' 2>&1");
    const std::string pcm = mediaclips::readFile(pcm_path);
    // Nearly the clip's length of samples (the last picture's span is not covered), all zero.
    EXPECT_GT(pcm.size(), size_t((fmtest::kInputSeconds - 0.2) * 44100 * 2));
    EXPECT_EQ(pcm.find_first_not_of('\0'), std::string::npos);
}
