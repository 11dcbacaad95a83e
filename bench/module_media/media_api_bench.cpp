// The cost of the media routes' answers and of recorded-file playback.
//
//   BM_GetMediaListAnswer  builds what "/index/api/getMediaList" answers (every registered form of
//                          100 streams with H.264 + AAC tracks, 1000 RTMP readers across them):
//                          the descriptions and their XML text, on a request thread.
//   BM_Mp4PlaybackCpu      plays a recorded MP4 file as N streams in real time through the
//                          libavformat plugin into every form, and reports the process CPU time
//                          per stream-second (counter cpu_ms_per_stream_s).
//
//   bench_media_api_bench [--benchmark_filter=...]
//
// Frames for the streams come from an ffmpeg-made clip read through the plugin, so every form sees
// real H.264 and AAC.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mediakit/Av/AvFrames.h"
#include "mediakit/Av/AvLoader.h"
#include "mediakit/Core/config.h"
#include "mediakit/Forms/Rtmp/RtmpMediaSource.h"
#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Proxy/MP4Reader.h"
#include "qx/zlmk/qx_zlmk_xml.h"
#include "src/WebApi/MediaApi.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/mINI.h"

using namespace mediakit;
using namespace toolkit;

namespace {

// Creates the scratch directory on first use and returns the same one afterwards. mkdtemp writes
// the unique name back into tmpl, which is why tmpl is a writable array and is returned on
// success; if it fails, /tmp itself is used.
const std::string &workDir() {
    static const std::string dir = []() {
        char tmpl[] = "/tmp/media_api_bench_XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        return d;
    }();
    return dir;
}

// 10 s of 640x360 H.264 at 25 fps (a key frame each second) with AAC, made once.
const std::string &clip() {
    // The static initialiser runs the encoder once per process, so both benchmarks share one file.
    // The path below workDir()/rec has the same shape as the playback URLs of BM_Mp4PlaybackCpu,
    // which makes this directory the record root there.
    static const std::string path = []() {
        std::string p = workDir() + "/rec/record/live/cam/2026-01-01/10-00-00-0.mp4";
        std::string cmd = "mkdir -p " + workDir() +
                          "/rec/record/live/cam/2026-01-01 && ffmpeg -nostdin -v error -y "
                          "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=sample_rate=44100 -t 10 "
                          "-c:v libx264 -preset veryfast -g 25 -bf 0 -pix_fmt yuv420p -c:a aac " +
                          p;
        // A failed encode is only reported here. The path is returned all the same, and it is the
        // later open of the clip that fails.
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "could not make the clip\n");
        }
        return p;
    }();
    return path;
}

// Stands in for a player's socket, so that each reader has an identity without a real connection.
// The port is the distinguishing part: it is also the identifier.
struct FakePlayer : public SockInfo {
    uint16_t port;
    explicit FakePlayer(uint16_t p) : port(p) {}
    std::string get_local_ip() override { return "127.0.0.1"; }
    uint16_t get_local_port() override { return 1935; }
    std::string get_peer_ip() override { return "127.0.0.1"; }
    uint16_t get_peer_port() override { return port; }
    std::string getIdentifier() const override { return std::to_string(port); }
};

// 100 streams fed two seconds of the clip, 1000 readers on their RTMP forms.
struct Streams {
    std::vector<MultiMediaSourceMuxer::Ptr> muxers;
    std::vector<std::shared_ptr<FakePlayer>> players;
    std::vector<std::shared_ptr<void>> readers;

    // Builds the whole load in the constructor: demux once, then feed the same packets to every
    // muxer and attach the readers. If the clip can't be opened, all three vectors stay empty and
    // the readers counter shows 0.
    Streams() {
        setenv("QXZLMK_AV_PLUGIN", QX_AV_PLUGIN_PATH, 1);
        std::string err;
        auto input = av::AvLoader::createInput(&err);
        if (!input || input->open(clip(), {}, 10000, err) != av::kAvOk) {
            fprintf(stderr, "clip not readable: %s\n", err.c_str());
            return;
        }
        auto infos = input->tracks();
        std::vector<av::AvPacket> packets;
        av::AvPacket pkt;
        // Stops at the first packet of either track at 2000 ms or later, or when a read fails.
        // With a key frame each second, two seconds hold two groups of pictures.
        while (input->read(pkt, 5000, err) == av::kAvOk && pkt.dts_ms < 2000) {
            packets.push_back(pkt);
        }
        auto poller = EventPollerPool::Instance().getPoller();
        // Streams are built, fed and given readers on one poller's thread. sync() returns only
        // when the lambda is done, so capturing the locals by reference is fine.
        poller->sync([&]() {
            for (int i = 0; i < 100; ++i) {
                MediaTuple tuple;
                tuple.vhost = DEFAULT_VHOST;
                tuple.app = "live";
                tuple.stream = "bench" + std::to_string(i);
                ProtocolOption option;
                // Recording is off, so that feeding the streams doesn't also write MP4 files.
                option.enable_mp4 = false;
                auto muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, option);
                for (auto &info : infos) {
                    muxer->addTrack(av::makeTrack(info));
                }
                // Must follow the last addTrack and come before the first frame: it tells the
                // muxer not to wait for more tracks.
                muxer->addTrackCompleted();
                // Each packet is copied on purpose. The copy is moved into the frame, so the
                // vector stays whole for the next of the 100 muxers.
                for (auto p : packets) {
                    muxer->inputFrame(av::makeFrame(infos[p.track], std::move(p)));
                }
                muxers.push_back(muxer);
            }
            // i % 100 spreads the readers evenly, ten to a stream: readers 7, 107, 207 and so on
            // up to 907 share bench7. Ports run from 20000 to 20999, which fits in 16 bits and
            // keeps the players distinct.
            for (int i = 0; i < 1000; ++i) {
                auto rtmp = std::dynamic_pointer_cast<RtmpMediaSource>(
                    MediaSource::find("rtmp", DEFAULT_VHOST, "live", "bench" + std::to_string(i % 100)));
                if (!rtmp) {
                    // A stream without an RTMP form gets no reader, so the number attached can be
                    // below 1000. The benchmark therefore reports the size of readers, not the
                    // constant.
                    continue;
                }
                auto player = std::make_shared<FakePlayer>(uint16_t(20000 + i));
                auto reader = rtmp->attachReader(poller, true);
                reader->setPlayer(player);
                players.push_back(player);
                readers.push_back(reader);
            }
        });
    }
};

void BM_GetMediaListAnswer(benchmark::State &state) {
    // Static, because the library may call this function several times while it looks for an
    // iteration count. The streams are built once, before the timed loop, and their readers stay
    // attached.
    static Streams streams;
    size_t sources = 0, bytes = 0;
    for (auto _ : state) {
        Json::Value val;
        // The JSON tree is built anew in each iteration, so the time covers both describing the
        // sources and turning the tree into XML. One stream adds an entry for each of its
        // registered forms.
        MediaSource::for_each_media(
            [&](const MediaSource::Ptr &media) { val["data"].append(makeMediaSourceJson(*media)); });
        auto xml = jsonToXml(val, "response");
        sources = val["data"].size();
        bytes = xml.size();
        benchmark::DoNotOptimize(xml);
    }
    state.counters["sources"] = double(sources);
    state.counters["readers"] = double(streams.readers.size());
    state.counters["answer_bytes"] = double(bytes);
}
BENCHMARK(BM_GetMediaListAnswer)->Unit(benchmark::kMillisecond);

// User plus system time of all threads of the process so far. Only the difference of two calls is
// meaningful, and it includes the poller threads where the playback work is done.
double cpuSeconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_Mp4PlaybackCpu(benchmark::State &state) {
    // Set here as well as in Streams, since a filter can run this benchmark without the other one.
    setenv("QXZLMK_AV_PLUGIN", QX_AV_PLUGIN_PATH, 1);
    const int streams = int(state.range(0));
    const std::string file = clip();
    mINI::Instance()[Protocol::kMP4SavePath] = workDir() + "/rec";
    // Ten minutes, far longer than the 8 s measured, so streams without viewers aren't closed
    // while they are being timed.
    mINI::Instance()[General::kStreamNoneReaderDelayMS] = 600000;
    // Code that keeps a cached copy of a setting reads it again on this broadcast. Without it the
    // two values above could go unnoticed.
    NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
    for (auto _ : state) {
        // Hard links give each stream a file of its own name.
        std::vector<MediaInfo> infos;
        for (int i = 0; i < streams; ++i) {
            std::string name = workDir() + "/rec/record/live/cam/2026-01-01/s" + std::to_string(i) + ".mp4";
            // The run with 10 streams finds s0.mp4 already there from the run with 1. link() then
            // fails, and the existing name still leads to the same clip, so the result isn't
            // needed.
            link(file.c_str(), name.c_str());
            infos.emplace_back("rtmp://127.0.0.1/record/live/cam/2026-01-01/s" + std::to_string(i) + ".mp4");
        }
        // Taken after the links and URLs are ready, so their cost stays out of the figure. Opening
        // the files in playRecord is included.
        const double cpu0 = cpuSeconds();
        for (auto &info : infos) {
            MP4Reader::playRecord(info);
        }
        // Shorter than the 10 s clip, so playback doesn't reach the end of the file inside the
        // measured window.
        const double seconds = 8;
        std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000)));
        const double cpu = cpuSeconds() - cpu0;
        // CPU milliseconds divided by streams times seconds. For example, 10 streams that use 0.4
        // s of CPU in 8 s give 400 / 80 = 5 ms per stream-second.
        state.counters["cpu_ms_per_stream_s"] = cpu * 1000 / (streams * seconds);
        // Read before the streams are closed. A value below the requested number means that some
        // didn't start or ended early, and the CPU figure is then too low.
        state.counters["streams_running"] = double(MP4Reader::count());
        for (auto &info : infos) {
            if (auto src = MediaSource::find(info.vhost, info.app, info.stream)) {
                src->close(true);
            }
        }
        // Waits until the last reader is gone, so that the next run doesn't count CPU time or
        // readers left over from this one.
        while (MP4Reader::count() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}
// One iteration already takes 8 s of wall time, so the count is fixed at 1 instead of being
// calibrated.
BENCHMARK(BM_Mp4PlaybackCpu)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
