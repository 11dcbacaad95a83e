// CPU cost of muxing one live stream (H.264 ~2 Mbit/s 1280x720 25 fps + AAC 128 kbit/s, 10 s) into fMP4, MPEG-TS
// and in-memory HLS. Frames are made once with the ffmpeg program and held in memory, so only muxing is timed.
//
//   build/<dir>/bench_formats_bench [--benchmark_filter=...]
//
// Counters: media_s_per_cpu_s = seconds of media muxed per CPU second (its inverse is the CPU share one stream
// costs); out_MBps = output bytes per CPU second. The HLS run also reports the first segment's delay in stream time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "mediakit/Codec/NalUtil.h"
#include "mediakit/Codec/Track.h"
#include "mediakit/Wire/Mp4/Fmp4Muxer.h"
#include "mediakit/Wire/Hls/HlsMaker.h"
#include "mediakit/Wire/Ts/TsMuxer.h"

using namespace mediakit;

namespace {

// Must match the duration=10 given to both ffmpeg inputs in load(): report() turns this number
// into a rate, so changing only one of the two puts media_s_per_cpu_s out by the same factor.
constexpr double kMediaSeconds = 10.0;

// The frames stand in demuxing order, audio and video mixed, and are shared read-only by the
// benchmarks. Each early return in load() leaves ok false, so a benchmark has to test it before
// touching the tracks.
struct Stream {
    Track::Ptr video;
    Track::Ptr audio;
    std::vector<Frame::Ptr> frames;
    bool ok = false;
};

// Makes the input with ffmpeg and reads it into single-NAL Annex-B video frames and raw AAC frames; the tracks
// learn their parameters on the way.
Stream load() {
    Stream s;
    char dir[] = "/tmp/qx_formats_bench_XXXXXX";
    // mkdtemp writes the final name over the X's, so dir has to be a writable array and not a
    // pointer to a literal.
    if (!mkdtemp(dir)) return s;
    std::string path = std::string(dir) + "/in.mp4";
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 "
                      "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 "
                      "-c:v libx264 -preset veryfast -b:v 2M -maxrate 2M -bufsize 2M -g 50 -pix_fmt yuv420p "
                      "-c:a aac -b:a 128k '" +
                      path + "'";
    if (system(cmd.c_str()) != 0) return s;

    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return s;
    avformat_find_stream_info(fmt, nullptr);
    // Indexed by stream number. Entries stay null for streams that are not H.264, which is how the
    // read loop drops packets of unknown streams.
    std::vector<AVBSFContext *> bsfs(fmt->nb_streams, nullptr);
    std::vector<CodecId> codecs(fmt->nb_streams, CodecInvalid);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        auto *par = fmt->streams[i]->codecpar;
        if (par->codec_id == AV_CODEC_ID_H264) {
            codecs[i] = CodecH264;
            s.video = std::make_shared<H264Track>();
            // MP4 stores NAL units with length prefixes and keeps the parameter sets in the
            // extradata; this filter turns them into start-code form. Its input parameters and
            // time base have to be filled in before av_bsf_init.
            av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsfs[i]);
            avcodec_parameters_copy(bsfs[i]->par_in, par);
            bsfs[i]->time_base_in = fmt->streams[i]->time_base;
            av_bsf_init(bsfs[i]);
        } else if (par->codec_id == AV_CODEC_ID_AAC) {
            codecs[i] = CodecAAC;
            // Raw AAC frames from MP4 carry no ADTS header, so the track gets its configuration
            // from the extradata instead.
            s.audio = std::make_shared<AACTrack>(
                std::string(reinterpret_cast<const char *>(par->extradata), par->extradata_size));
        }
    }
    const int64_t shift = 1000; // keeps B-frame decode times of the first pictures positive
    auto add = [&](unsigned index, AVPacket *p) {
        AVRational tb = fmt->streams[index]->time_base;
        // The shift is added before the cast because a negative time would wrap to a huge unsigned
        // value: a dts of -80 ms becomes 920. Both dts and pts move by the same amount, so their
        // distance is kept.
        uint64_t dts = static_cast<uint64_t>(av_rescale_q(p->dts, tb, AVRational{1, 1000}) + shift);
        uint64_t pts = static_cast<uint64_t>(av_rescale_q(p->pts, tb, AVRational{1, 1000}) + shift);
        if (codecs[index] == CodecAAC) {
            auto f = FrameImp::create(CodecAAC, reinterpret_cast<const char *>(p->data), p->size, dts, pts, 0);
            s.audio->inputFrame(f);
            s.frames.push_back(f);
            return;
        }
        splitAnnexB(reinterpret_cast<const char *>(p->data), p->size, [&](const char *d, size_t n, size_t prefix) {
            if (!prefix) return;
            // The explicit length is needed because the literal begins with a zero byte. Each NAL
            // gets a 4-byte start code whatever its input had, which agrees with the prefix size
            // of 4 passed to FrameImp::create.
            std::string nal("\x00\x00\x00\x01", 4);
            nal.append(d + prefix, n - prefix);
            auto f = FrameImp::create(CodecH264, std::move(nal), dts, pts, 4);
            s.video->inputFrame(f);
            s.frames.push_back(f);
        });
    };
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        unsigned i = static_cast<unsigned>(pkt->stream_index);
        if (codecs[i] == CodecAAC) {
            add(i, pkt);
        } else if (bsfs[i] && av_bsf_send_packet(bsfs[i], pkt) == 0) {
            AVPacket *out = av_packet_alloc();
            // One packet sent may yield none or several, so the filter is drained before the next
            // send. A successful send takes over the packet's data, leaving pkt blank for the
            // unref below.
            while (av_bsf_receive_packet(bsfs[i], out) == 0) {
                add(i, out);
                av_packet_unref(out);
            }
            av_packet_free(&out);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    for (auto *b : bsfs) av_bsf_free(&b);
    avformat_close_input(&fmt);
    std::string rm = std::string("rm -rf '") + dir + "'";
    if (system(rm.c_str()) != 0) {
    }
    s.ok = s.video && s.audio && s.video->ready() && s.audio->ready() && !s.frames.empty();
    return s;
}

const Stream &stream() {
    // The static makes ffmpeg run once, on the first call and ahead of that benchmark's timed
    // loop. A failed load is kept too and not tried again.
    static Stream s = load();
    return s;
}

// Takes the bytes of one iteration, not a sum: the counter flag multiplies by the iteration count
// and divides by CPU time. With 100 iterations in 2 CPU seconds, 10 s of media gives 10 * 100 / 2
// = 500.
void report(benchmark::State &state, size_t bytes) {
    state.counters["media_s_per_cpu_s"] =
        benchmark::Counter(kMediaSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["out_MBps"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Fmp4(benchmark::State &state) {
    const Stream &s = stream();
    if (!s.ok) {
        state.SkipWithError("input could not be made");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        // Reset on each pass, so that after the loop it holds the output of exactly one pass, as
        // report() expects.
        bytes = 0;
        Fmp4Muxer muxer([&](const Fmp4Muxer::Buffer &b, bool, bool) { bytes += b->size(); },
                        static_cast<uint32_t>(state.range(0)));
        muxer.addTrack(s.video);
        muxer.addTrack(s.audio);
        for (auto &f : s.frames) muxer.inputFrame(f);
        // Flushing inside the timed loop makes the muxer hand over what it still holds, so the
        // tail is both timed and counted.
        muxer.flush();
    }
    report(state, bytes);
}
BENCHMARK(BM_Fmp4)->Arg(0)->Arg(Fmp4Muxer::kDefaultFragmentMs)->ArgName("fragment_ms")->Unit(benchmark::kMillisecond);

void BM_Ts(benchmark::State &state) {
    const Stream &s = stream();
    if (!s.ok) {
        state.SkipWithError("input could not be made");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        TsMuxer muxer([&](const TsMuxer::Buffer &b, uint64_t, bool) { bytes += b->size(); });
        muxer.addTrack(s.video);
        muxer.addTrack(s.audio);
        for (auto &f : s.frames) muxer.inputFrame(f);
        muxer.flush();
    }
    report(state, bytes);
}
BENCHMARK(BM_Ts)->Unit(benchmark::kMillisecond);

void BM_Hls(benchmark::State &state) {
    const Stream &s = stream();
    if (!s.ok) {
        state.SkipWithError("input could not be made");
        return;
    }
    size_t bytes = 0;
    int64_t first_delay = -1;
    for (auto _ : state) {
        bytes = 0;
        HlsMaker::Options opt;
        // The clip has a key frame every 50 frames at 25 fps, thus every 2 s, the same as this
        // segment length.
        opt.segment_duration = 2.0f;
        opt.playlist_size = 3;
        HlsMaker maker(opt);
        // Bytes are summed as segments are added, so those that later drop out of the three-entry
        // playlist still count.
        maker.setOnSegmentAdded([&](const HlsMaker::Segment::Ptr &seg) { bytes += seg->data->size(); });
        maker.addTrack(s.video);
        maker.addTrack(s.audio);
        for (auto &f : s.frames) maker.inputFrame(f);
        maker.flush();
        first_delay = maker.firstSegmentDelayMs();
        benchmark::DoNotOptimize(maker.getPlaylist());
    }
    report(state, bytes);
    state.counters["first_segment_delay_ms"] = static_cast<double>(first_delay);
}
BENCHMARK(BM_Hls)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
