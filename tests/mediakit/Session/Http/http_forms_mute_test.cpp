// A stream published without audio gets a silent AAC track in every form when
// "protocol.add_mute_audio" is on: ffprobe lists it over RTMP, HTTP-FLV, fMP4, TS, HLS (TS and
// fMP4 segments) and RTSP, and
// ffmpeg decodes it to digital silence. Real audio that turns up later takes its place.
#include "tests/mediakit/Session/Http/http_forms_fixture.h"

#include <algorithm>
#include <future>
#include <thread>

#include "mediakit/Codec/AAC.h"
#include "mediakit/Session/Rtsp/RtspSession.h"
#include "mediakit/Wire/Flv/FlvContainer.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"

using namespace formstest;
using namespace mediakit;

namespace {

// 4 s of the usual test picture, no audio.
const std::string &videoOnlyClip() {
    static std::string path =
        rtmptest::makeClip("h264_only.flv", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 "
                                            "-preset veryfast -g 25 -pix_fmt yuv420p -f flv");
    return path;
}

// The same picture with 48 kHz stereo AAC, which tells apart from the silent track (44.1 kHz mono).
const std::string &stereoClip() {
    static std::string path = rtmptest::makeClip(
        "h264_aac48s.flv", "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                           "-t 4 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 96k -f flv");
    return path;
}

struct MuteFormCase {
    const char *name;
    const char *schema; // the source that serves it
    const char *path;   // HTTP path pattern with the stream name; "rtmp:" or "rtsp:": that protocol's play
};

const MuteFormCase kMuteForms[] = {
    {"RTMP", "rtmp", "rtmp:"},
    {"HTTP-FLV", "rtmp", "/live/%s.live.flv"},
    {"fMP4", "fmp4", "/live/%s.live.mp4"},
    {"TS", "ts", "/live/%s.live.ts"},
    {"HLS", "hls", "/live/%s/hls.m3u8"},
    {"HLS-fMP4", "hls.fmp4", "/live/%s/hls.fmp4.m3u8"},
    {"RTSP", "rtsp", "rtsp:"},
};

// ffmpeg's input options for a URL.
std::string inputOptions(const std::string &url) {
    return url.rfind("rtsp:", 0) == 0 ? "-rtsp_transport tcp -timeout 15000000" : "-rw_timeout 15000000";
}

struct StreamList {
    int video = 0;
    int audio = 0;
    std::string audio_codec;
    int sample_rate = 0;
    int channels = 0;
    std::string text;
};

StreamList probeStreams(const std::string &url) {
    StreamList out;
    rtmptest::runCapture("ffprobe -v error " + inputOptions(url) +
                             " -show_entries "
                             "stream=index,codec_type,codec_name,sample_rate,channels -of compact=p=0 '" +
                             url + "' 2>/dev/null",
                         &out.text, 60);
    // MPEG-TS lists its streams once more under their program.
    std::set<std::string> seen;
    for (auto &line : toolkit::split(out.text, "\n")) {
        std::string l(line);
        if (l.empty() || !seen.insert(l).second) {
            continue;
        }
        if (l.find("codec_type=video") != std::string::npos) {
            ++out.video;
        } else if (l.find("codec_type=audio") != std::string::npos) {
            ++out.audio;
            for (auto &field : toolkit::split(l, "|")) {
                std::string f(field);
                if (f.rfind("codec_name=", 0) == 0) {
                    out.audio_codec = f.substr(11);
                } else if (f.rfind("sample_rate=", 0) == 0) {
                    out.sample_rate = atoi(f.c_str() + 12);
                } else if (f.rfind("channels=", 0) == 0) {
                    out.channels = atoi(f.c_str() + 9);
                }
            }
        }
    }
    return out;
}

// One second of the first audio stream, decoded to 16-bit samples (empty when nothing decoded).
std::string decodeAudio(const std::string &url, const std::string &name) {
    const std::string file = rtmptest::tempPath("mute_" + name + "_" + std::to_string(::getpid()) + ".pcm");
    ::unlink(file.c_str());
    rtmptest::runCapture("ffmpeg -nostdin -v error -y " + inputOptions(url) + " -i '" + url +
                             "' -map 0:a:0 -t 1 -f s16le -acodec pcm_s16le '" + file + "' >/dev/null 2>&1",
                         nullptr, 60);
    std::string pcm = rtmptest::loadFile(file);
    ::unlink(file.c_str());
    return pcm;
}

class MuteAudioTest : public FormsTest {
protected:
    void SetUp() override {
        FormsTest::SetUp();
        _config.set(Protocol::kEnableHlsFmp4, "1");
        _rtsp = std::make_shared<toolkit::TcpServer>();
        _rtsp->start<RtspSession>(0, "127.0.0.1");
    }
    void TearDown() override {
        _rtsp.reset();
        FormsTest::TearDown();
    }

    std::string urlOf(const MuteFormCase &form, const std::string &stream) const {
        if (std::string(form.path) == "rtmp:") {
            return _rtmp.url(stream);
        }
        if (std::string(form.path) == "rtsp:") {
            return "rtsp://127.0.0.1:" + std::to_string(_rtsp->getPort()) + "/live/" + stream;
        }
        char buf[256];
        snprintf(buf, sizeof(buf), form.path, stream.c_str());
        return httpUrl(buf);
    }

    // Each form probed (and with `decode`, its audio decoded) at once, one thread per form.
    struct FormResult {
        StreamList streams;
        std::string pcm;
    };
    std::vector<FormResult> readForms(const std::string &stream, bool decode) {
        std::vector<std::future<FormResult>> running;
        for (auto &form : kMuteForms) {
            const std::string url = urlOf(form, stream);
            const std::string name = form.name;
            running.push_back(std::async(std::launch::async, [url, name, decode]() {
                FormResult r;
                r.streams = probeStreams(url);
                if (decode) {
                    r.pcm = decodeAudio(url, name);
                }
                return r;
            }));
        }
        std::vector<FormResult> out;
        for (auto &f : running) {
            out.push_back(f.get());
        }
        return out;
    }

    void waitForms(const std::string &stream) {
        for (auto &form : kMuteForms) {
            ASSERT_TRUE(waitRegistered(form.schema, stream, 30000)) << form.schema;
        }
    }

    toolkit::TcpServer::Ptr _rtsp;

    std::unique_ptr<rtmptest::Child> publishVideoOnly(const std::string &stream) {
        return std::make_unique<rtmptest::Child>("exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i '" +
                                                 videoOnlyClip() + "' -c copy -f flv '" + _rtmp.url(stream) +
                                                 "' >/dev/null 2>&1");
    }
};

TEST_F(MuteAudioTest, EveryFormOfAVideoOnlyStreamCarriesSilentAac) {
    _config.set(Protocol::kAddMuteAudio, "1");
    auto ffmpeg = publishVideoOnly("mute");
    waitForms("mute");
    auto results = readForms("mute", true);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(kMuteForms[i].name);
        auto &r = results[i];
        EXPECT_EQ(r.streams.video, 1) << r.streams.text;
        EXPECT_EQ(r.streams.audio, 1) << r.streams.text;
        EXPECT_EQ(r.streams.audio_codec, "aac") << r.streams.text;
        EXPECT_EQ(r.streams.sample_rate, 44100) << r.streams.text;
        // At least half a second of samples, every one of them zero.
        EXPECT_GE(r.pcm.size(), 44100u);
        EXPECT_EQ(r.pcm.find_first_not_of('\0'), std::string::npos) << "the silent track decodes to sound";
    }
    // The muxer holds the silent track beside the video.
    auto src = find("rtmp", "mute");
    ASSERT_TRUE(src);
    auto tracks = src->getMuxer()->getTracks(true);
    ASSERT_EQ(tracks.size(), 2u);
    auto aac = std::dynamic_pointer_cast<AACTrack>(tracks[1]);
    ASSERT_TRUE(aac);
    EXPECT_EQ(aac->getConfig(), makeAacConfig(44100, 1));
    EXPECT_GT(aac->getFrames(), 20u);
}

TEST_F(MuteAudioTest, OptionOffLeavesVideoOnly) {
    _config.set(Protocol::kAddMuteAudio, "0");
    auto ffmpeg = publishVideoOnly("nomute");
    waitForms("nomute");
    auto results = readForms("nomute", false);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(kMuteForms[i].name);
        EXPECT_EQ(results[i].streams.video, 1) << results[i].streams.text;
        EXPECT_EQ(results[i].streams.audio, 0) << results[i].streams.text;
    }
    auto src = find("rtmp", "nomute");
    ASSERT_TRUE(src);
    EXPECT_EQ(src->getMuxer()->getTracks(false).size(), 1u);
}

// A publisher that announces video only and starts sending audio after a while: the silent track
// gives way to the real one, on the open connection of a player and in every form read afresh.
TEST_F(MuteAudioTest, RealAudioArrivingLaterReplacesTheSilentTrack) {
    _config.set(Protocol::kAddMuteAudio, "1");
    const auto content = rtmptest::readFlv(stereoClip());
    ASSERT_FALSE(content.packets.empty());
    RtmpPacket::Ptr audio_config;
    uint32_t clip_ms = 0;
    for (auto &pkt : content.packets) {
        if (pkt->isAudio() && pkt->isConfigFrame() && !audio_config) {
            audio_config = pkt;
        }
        clip_ms = std::max(clip_ms, pkt->_time_stamp);
    }
    ASSERT_TRUE(audio_config);
    clip_ms += 40;

    rtmptest::TestClient publisher;
    ASSERT_TRUE(publisher.connect(_rtmp.port));
    ASSERT_EQ(publisher.publish("late"), "NetStream.Publish.Start");
    RtmpMetaInfo info;
    info.video = CodecH264;
    info.width = 320;
    info.height = 240;
    info.fps = 25;
    publisher.sendMessage(*RtmpPacket::create(5, MSG_DATA, 0, 1, makeMetaDataBody(makeMetaData(info))));

    // The clip in real time, in a loop; audio only once it is let in, its configuration first.
    std::atomic<bool> with_audio{false}, stop{false};
    std::thread pusher([&]() {
        const auto start = std::chrono::steady_clock::now();
        bool sent_config = false;
        for (uint32_t offset = 0; !stop; offset += clip_ms) {
            for (auto &pkt : content.packets) {
                if (stop) {
                    return;
                }
                const uint32_t stamp = offset + pkt->_time_stamp;
                if (pkt->isAudio()) {
                    if (!with_audio) {
                        continue;
                    }
                    if (!sent_config) {
                        sent_config = true;
                        if (!publisher.sendMedia(*audio_config, stamp)) {
                            return;
                        }
                    }
                }
                std::this_thread::sleep_until(start + std::chrono::milliseconds(stamp));
                if (!publisher.sendMedia(*pkt, stamp)) {
                    return;
                }
            }
        }
    });
    struct Join {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, pusher};

    ASSERT_TRUE(waitRegistered("rtmp", "late", 30000));
    auto muxer = find("rtmp", "late")->getMuxer();
    ASSERT_TRUE(muxer);
    auto audioTrack = [&]() -> AACTrack::Ptr {
        for (auto &t : muxer->getTracks(true)) {
            if (auto aac = std::dynamic_pointer_cast<AACTrack>(t)) {
                return aac;
            }
        }
        return nullptr;
    };
    ASSERT_TRUE(waitFor([&]() { return audioTrack() && audioTrack()->getFrames() > 10; }, 30000));
    const auto silent = audioTrack();
    EXPECT_EQ(silent->getConfig(), makeAacConfig(44100, 1));

    // A player that joins while the track is silent, and stays on.
    LiveClient flv(_port, "/live/late.live.flv");
    ASSERT_TRUE(flv.connected());
    ASSERT_TRUE(flv.pump(30000, [&]() { return flv.body.size() > 20000; }));
    with_audio = true;
    ASSERT_TRUE(waitFor(
        [&]() {
            auto t = audioTrack();
            return t && t != silent && t->getAudioSampleRate() == 48000 && t->getAudioChannel() == 2;
        },
        30000));

    // The player's stream: silent frames under the silent configuration, then the real
    // configuration and real frames; pictures keep their order throughout.
    struct AudioTag {
        bool config;
        std::string payload;
    };
    std::vector<AudioTag> audio;
    bool video_in_order = true;
    auto parse = [&]() {
        audio.clear();
        video_in_order = true;
        uint32_t last_video = 0;
        FlvDemuxer demux;
        demux.inputAll(flv.body.data(), flv.body.size(), [&](RtmpPacket::Ptr pkt) {
            if (pkt->isAudio() && pkt->size() >= 2 && (uint8_t(pkt->data()[0]) >> 4) == 10) {
                audio.push_back({pkt->data()[1] == 0, std::string(pkt->data() + 2, pkt->size() - 2)});
            } else if (pkt->isVideo()) {
                video_in_order &= pkt->_time_stamp >= last_video;
                last_video = pkt->_time_stamp;
            }
        });
    };
    const std::string real_config = std::string(audio_config->data() + 2, audio_config->size() - 2);
    auto realFramesSeen = [&]() {
        parse();
        size_t after = 0;
        bool real = false;
        for (auto &tag : audio) {
            real |= tag.config && tag.payload == real_config;
            after += real && !tag.config;
        }
        return after >= 10;
    };
    ASSERT_TRUE(flv.pump(30000, realFramesSeen));
    ASSERT_TRUE(realFramesSeen());
    EXPECT_TRUE(video_in_order);
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(audio[0].config);
    EXPECT_EQ(audio[0].payload, makeAacConfig(44100, 1));
    const std::string silent_frame = makeSilentAacFrame(1);
    size_t silent_frames = 0;
    bool real = false;
    for (auto &tag : audio) {
        if (tag.config) {
            real = tag.payload == real_config;
            continue;
        }
        if (real) {
            EXPECT_NE(tag.payload, silent_frame) << "a silent frame after the real audio began";
        } else {
            EXPECT_EQ(tag.payload, silent_frame);
            ++silent_frames;
        }
    }
    EXPECT_GT(silent_frames, 0u);

    // HLS marks the change for its players.
    HlsClient hls(_port, "mute-test");
    EXPECT_TRUE(
        waitFor([&]() { return hls.get("/live/late/hls.m3u8").body.find("#EXT-X-DISCONTINUITY") != std::string::npos; },
                30000));

    // Every form read afresh lists the real track. HLS lists segments from before the change for a
    // few seconds: each form is probed until it shows the real track or the time is up.
    std::vector<std::future<StreamList>> running;
    for (auto &form : kMuteForms) {
        const std::string url = urlOf(form, "late");
        running.push_back(std::async(std::launch::async, [url]() {
            StreamList last;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            do {
                last = probeStreams(url);
                if (last.audio == 1 && last.sample_rate == 48000 && last.channels == 2) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            } while (std::chrono::steady_clock::now() < deadline);
            return last;
        }));
    }
    for (size_t i = 0; i < running.size(); ++i) {
        SCOPED_TRACE(kMuteForms[i].name);
        auto streams = running[i].get();
        EXPECT_EQ(streams.video, 1) << streams.text;
        EXPECT_EQ(streams.audio, 1) << streams.text;
        EXPECT_EQ(streams.audio_codec, "aac") << streams.text;
        EXPECT_EQ(streams.sample_rate, 48000) << streams.text;
        EXPECT_EQ(streams.channels, 2) << streams.text;
    }
}

} // namespace
