#pragma once
// Test input for the muxers: media made with the ffmpeg program, read back into frames the way a publisher hands
// them over (one Annex-B NAL unit per video frame, raw AAC), and ffprobe/ffmpeg checks of what was muxed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "mediakit/Codec/Factory.h"
#include "mediakit/Codec/Frame.h"
#include "mediakit/Codec/NalUtil.h"
#include "mediakit/Codec/Track.h"
#include "tests/support/media_clips.h"

namespace fmtest {

inline std::string run(const std::string &cmd, int *status = nullptr) {
    return mediaclips::runCommand(cmd, status);
}

using mediaclips::readFile;
using mediaclips::writeFile;

// A directory of this process, removed at exit; sub() gives a fresh sub directory.
struct TempDir {
    static mediaclips::ProcessTempDir &instance() {
        static mediaclips::ProcessTempDir dir("qx_formats_test");
        return dir;
    }
};

// Test inputs; all small, 25 fps, AAC 44.1 kHz stereo.
// H264Wide: 640x360, 2 s, video only, for a mid-stream change of picture size.
enum class Input { H264Aac, H265Aac, H264Only, AacOnly, H264Wide };

inline const char *inputName(Input in) {
    switch (in) {
    case Input::H264Aac:
        return "h264_aac";
    case Input::H265Aac:
        return "h265_aac";
    case Input::H264Only:
        return "h264_only";
    case Input::AacOnly:
        return "aac_only";
    case Input::H264Wide:
        return "h264_wide";
    }
    return "?";
}

constexpr double kInputSeconds = 4.0;

// Makes the input once per process; "" (with a failure) when ffmpeg fails.
inline std::string inputFile(Input in) {
    const std::string video_src = "-f lavfi -i testsrc=size=320x240:rate=25:duration=4 ";
    const std::string audio_src = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 ";
    // x264's veryfast preset keeps B-frames (3) so decode and presentation order differ.
    const std::string x264 = "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 ";
    const std::string x265 = "-c:v libx265 -preset ultrafast -pix_fmt yuv420p "
                             "-x265-params keyint=25:min-keyint=25:scenecut=0:bframes=2:log-level=error ";
    const std::string aac = "-c:a aac -b:a 96k -ac 2 ";
    std::string args;
    switch (in) {
    case Input::H264Aac:
        args = video_src + audio_src + x264 + aac;
        break;
    case Input::H265Aac:
        args = video_src + audio_src + x265 + aac + "-tag:v hvc1 ";
        break;
    case Input::H264Only:
        args = video_src + x264;
        break;
    case Input::AacOnly:
        args = audio_src + aac;
        break;
    case Input::H264Wide:
        args = "-f lavfi -i testsrc=size=640x360:rate=25:duration=2 " + x264;
        break;
    }
    return mediaclips::makeClip(TempDir::instance().path() + "/" + inputName(in) + ".mp4", args, inputName(in));
}

// Frames of a file in demuxing order, with fresh tracks that learn their parameters from in-band config frames.
struct Media {
    std::vector<mediakit::Track::Ptr> tracks;
    std::vector<mediakit::Frame::Ptr> frames;
    size_t video_pictures = 0;
    size_t audio_frames = 0;

    mediakit::Track::Ptr track(mediakit::TrackType type) const {
        for (auto &t : tracks) {
            if (t->getTrackType() == type) return t;
        }
        return nullptr;
    }
};

// `offset_ms` is added to every timestamp (after making the earliest one 0); with `wrap32` the result is cut to
// 32 bits as RTMP carries it. With `params_once`, video parameter sets are passed only in front of the first key
// picture, as some cameras do.
inline Media loadMedia(const std::string &path, uint64_t offset_ms = 0, bool params_once = false, bool wrap32 = false) {
    using namespace mediakit;
    Media media;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return media;
    }
    avformat_find_stream_info(fmt, nullptr);
    struct In {
        CodecId codec = CodecInvalid;
        AVBSFContext *bsf = nullptr;
        AVRational tb{1, 1000};
    };
    std::vector<In> ins(fmt->nb_streams);
    int64_t min_dts = INT64_MAX;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream *st = fmt->streams[i];
        In &in = ins[i];
        in.tb = st->time_base;
        const char *bsf_name = nullptr;
        if (st->codecpar->codec_id == AV_CODEC_ID_H264) {
            in.codec = CodecH264;
            bsf_name = "h264_mp4toannexb";
            media.tracks.push_back(std::make_shared<H264Track>());
        } else if (st->codecpar->codec_id == AV_CODEC_ID_HEVC) {
            in.codec = CodecH265;
            bsf_name = "hevc_mp4toannexb";
            media.tracks.push_back(std::make_shared<H265Track>());
        } else if (st->codecpar->codec_id == AV_CODEC_ID_AAC) {
            in.codec = CodecAAC;
            std::string asc(reinterpret_cast<const char *>(st->codecpar->extradata), st->codecpar->extradata_size);
            media.tracks.push_back(std::make_shared<AACTrack>(asc));
        }
        if (bsf_name) {
            const AVBitStreamFilter *f = av_bsf_get_by_name(bsf_name);
            av_bsf_alloc(f, &in.bsf);
            avcodec_parameters_copy(in.bsf->par_in, st->codecpar);
            in.bsf->time_base_in = st->time_base;
            av_bsf_init(in.bsf);
        }
    }
    struct Raw {
        CodecId codec;
        std::string data;
        int64_t dts, pts; // ms
    };
    std::vector<Raw> raws;
    AVPacket *pkt = av_packet_alloc();
    auto take = [&](In &in, AVPacket *p) {
        int64_t dts = av_rescale_q(p->dts == AV_NOPTS_VALUE ? p->pts : p->dts, in.tb, AVRational{1, 1000});
        int64_t pts = av_rescale_q(p->pts == AV_NOPTS_VALUE ? p->dts : p->pts, in.tb, AVRational{1, 1000});
        min_dts = std::min(min_dts, dts);
        raws.push_back(Raw{in.codec, std::string(reinterpret_cast<const char *>(p->data), p->size), dts, pts});
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        In &in = ins[pkt->stream_index];
        if (in.codec == CodecInvalid) {
        } else if (!in.bsf) {
            take(in, pkt);
        } else if (av_bsf_send_packet(in.bsf, pkt) == 0) {
            AVPacket *out = av_packet_alloc();
            while (av_bsf_receive_packet(in.bsf, out) == 0) {
                take(in, out);
                av_packet_unref(out);
            }
            av_packet_free(&out);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    for (auto &in : ins) av_bsf_free(&in.bsf);
    avformat_close_input(&fmt);

    bool params_sent = false;
    for (auto &r : raws) {
        uint64_t dts = static_cast<uint64_t>(r.dts - min_dts) + offset_ms;
        uint64_t pts = static_cast<uint64_t>(r.pts - min_dts) + offset_ms;
        if (wrap32) {
            dts &= 0xFFFFFFFFULL;
            pts &= 0xFFFFFFFFULL;
        }
        if (r.codec == CodecAAC) {
            media.frames.push_back(FrameImp::create(CodecAAC, r.data, dts, pts, 0));
            ++media.audio_frames;
            continue;
        }
        ++media.video_pictures;
        bool has_key = false;
        std::vector<FrameImp::Ptr> nals;
        splitAnnexB(r.data.data(), r.data.size(), [&](const char *p, size_t n, size_t prefix) {
            if (!prefix) return;
            std::string nal("\x00\x00\x00\x01", 4);
            nal.append(p + prefix, n - prefix);
            auto f = FrameImp::create(r.codec, std::move(nal), dts, pts, 4);
            has_key = has_key || f->keyFrame();
            nals.push_back(f);
        });
        for (auto &f : nals) {
            if (f->configFrame() && params_once && params_sent) continue;
            media.frames.push_back(f);
        }
        if (has_key) params_sent = true;
    }
    return media;
}

// Passes every frame through its track (which learns parameter sets) to `sink`.
inline void feed(const Media &media, const std::function<void(const mediakit::Frame::Ptr &)> &sink,
                 size_t first_frame = 0) {
    std::map<mediakit::TrackType, mediakit::Track::Ptr> by_type;
    std::vector<mediakit::FrameWriterInterface::Ptr> delegates;
    for (auto &t : media.tracks) {
        by_type[t->getTrackType()] = t;
        delegates.push_back(t->addDelegate([&sink](const mediakit::Frame::Ptr &f) {
            sink(f);
            return true;
        }));
    }
    for (size_t i = first_frame; i < media.frames.size(); ++i) {
        auto &f = media.frames[i];
        auto it = by_type.find(f->getTrackType());
        if (it != by_type.end()) it->second->inputFrame(f);
    }
    for (size_t i = 0; i < media.tracks.size(); ++i) media.tracks[i]->delDelegate(delegates[i].get());
}

// ---- checks with ffprobe / ffmpeg ----

// `ffprobe -of flat` key/values, e.g. "streams.stream.0.codec_name" -> "h264".
inline std::map<std::string, std::string> probe(const std::string &path, const std::string &extra = "") {
    std::map<std::string, std::string> kv;
    std::string out = run("ffprobe -v error " + extra +
                          " -show_entries stream=codec_name,codec_type,width,height,profile,level:format=duration,"
                          "nb_streams -of flat '" +
                          path + "' 2>/dev/null");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        kv[line.substr(0, eq)] = v;
    }
    return kv;
}

// Index of the first stream of the type ("video"/"audio") in a probe result, -1 when absent.
inline int streamIndex(const std::map<std::string, std::string> &kv, const std::string &type) {
    for (int i = 0; i < 8; ++i) {
        auto it = kv.find("streams.stream." + std::to_string(i) + ".codec_type");
        if (it == kv.end()) break;
        if (it->second == type) return i;
    }
    return -1;
}

inline std::string streamField(const std::map<std::string, std::string> &kv, int index, const std::string &key) {
    auto it = kv.find("streams.stream." + std::to_string(index) + "." + key);
    return it == kv.end() ? std::string() : it->second;
}

inline double probeDuration(const std::map<std::string, std::string> &kv) {
    auto it = kv.find("format.duration");
    return it == kv.end() || it->second == "N/A" ? -1 : atof(it->second.c_str());
}

// Whatever `ffmpeg -v error` says while decoding the whole file (empty when it decodes clean), with the exit code.
inline std::string decodeErrors(const std::string &path, const std::string &extra = "") {
    int rc = 0;
    std::string out = run("ffmpeg -nostdin -v error " + extra + " -i '" + path + "' -f null - 2>&1", &rc);
    if (out.size() > 1500) out = out.substr(0, 1500) + "\n...";
    if (rc != 0) out += "\n(exit " + std::to_string(rc) + ")";
    return out;
}

struct Packet {
    int stream = 0;
    double pts = 0, dts = 0;
    bool key = false;
};

// Packets of the first stream of a type, in file order.
inline std::vector<Packet> probePackets(const std::string &path, const std::string &type,
                                        const std::string &extra = "") {
    std::vector<Packet> pkts;
    std::string sel = type == "video" ? "v:0" : "a:0";
    std::string out = run("ffprobe -v error " + extra + " -select_streams " + sel +
                          " -show_entries packet=pts_time,dts_time,flags -of csv=p=0 '" + path + "' 2>/dev/null");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        Packet p;
        char flags[16] = {0};
        char pts[32] = {0}, dts[32] = {0};
        // "pts,dts,flags"
        std::vector<std::string> parts;
        std::stringstream ls(line);
        std::string part;
        while (std::getline(ls, part, ',')) parts.push_back(part);
        if (parts.size() < 3) continue;
        snprintf(pts, sizeof(pts), "%s", parts[0].c_str());
        snprintf(dts, sizeof(dts), "%s", parts[1].c_str());
        snprintf(flags, sizeof(flags), "%s", parts[2].c_str());
        p.pts = atof(pts);
        p.dts = parts[1] == "N/A" ? p.pts : atof(dts);
        p.key = flags[0] == 'K';
        pkts.push_back(p);
    }
    return pkts;
}

} // namespace fmtest
