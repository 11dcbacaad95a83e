// What the RTMP chunk demuxer's payload copy costs on ingest, and what keeping messages as slices
// of the received buffer would save and pin instead.
//
// The stream: 20 s of a ~2 Mbit/s camera stream (25 fps, a 60 kB key frame every 2 s, 9 kB other
// pictures, 43 AAC frames of 372 bytes a second), chunked at the publisher's chunk size (the
// argument), and received one message per read as a paced publisher's writes arrive on loopback
// (never more than the socket's 64 KiB read).
//
//   Demux/<chunk size>        the demuxer as the session runs it (payloads copied into messages)
//   PayloadCopy/<chunk size>  only the part slicing could save: one right-sized body allocation
//                             and copy per message
//
// Counters: cpu_us_per_stream_s (CPU per second of stream), sliceable_pct (share of payload bytes
// whose message lies whole in one read and one chunk, so a slice could hold it), pinned_kib_2s and
// held_kib_2s (read storage such slices would keep alive over a 2 s picture cache, against the
// payload bytes of the same messages: every slice pins the 64 KiB storage of its read).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "mediakit/Wire/Rtmp/RtmpChunk.h"

using namespace mediakit;

namespace {

constexpr int kSeconds = 20;
constexpr size_t kReadStorage = 64 * 1024;

struct Stream {
    std::vector<std::string> reads; // one per message, as received
    uint64_t payload_bytes = 0;
    uint64_t sliceable_bytes = 0;
    uint64_t sliceable_reads = 0;
    size_t messages = 0;
};

Stream makeStream(size_t chunk_size) {
    RtmpChunkMuxer mux(chunk_size);
    Stream s;
    // Audio every 23.2 ms, video every 40 ms, in time order.
    int video = 0, audio = 0;
    for (;;) {
        const double tv = video * 40.0, ta = audio * 1024000.0 / 44100.0;
        if (tv >= kSeconds * 1000.0 && ta >= kSeconds * 1000.0) {
            break;
        }
        const bool is_video = tv <= ta;
        const size_t size = is_video ? (video % 50 == 0 ? 60000 : 9000) : 372;
        std::string body(size, is_video ? 'v' : 'a');
        std::string out;
        mux.append(out, is_video ? 6 : 4, is_video ? MSG_VIDEO : MSG_AUDIO, uint32_t(is_video ? tv : ta), 1,
                   body.data(), body.size());
        // A paced writer's message arrives in reads of at most the read storage.
        for (size_t at = 0; at < out.size(); at += kReadStorage) {
            s.reads.push_back(out.substr(at, kReadStorage));
        }
        s.payload_bytes += size;
        if (size <= chunk_size && out.size() <= kReadStorage) {
            s.sliceable_bytes += size;
            ++s.sliceable_reads;
        }
        ++s.messages;
        (is_video ? video : audio)++;
    }
    return s;
}

void report(benchmark::State &state, const Stream &s) {
    state.counters["cpu_us_per_stream_s"] = benchmark::Counter(
        double(state.iterations()) * kSeconds / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["sliceable_pct"] = 100.0 * double(s.sliceable_bytes) / double(s.payload_bytes);
    state.counters["held_kib_2s"] = double(s.sliceable_bytes) / 1024.0 * 2 / kSeconds;
    state.counters["pinned_kib_2s"] = double(s.sliceable_reads) * (kReadStorage / 1024) * 2 / kSeconds;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.payload_bytes));
}

void Demux(benchmark::State &state) {
    const Stream s = makeStream(size_t(state.range(0)));
    for (auto _ : state) {
        RtmpChunkDemuxer demuxer;
        demuxer.setChunkSize(size_t(state.range(0)));
        size_t got = 0;
        for (auto &read : s.reads) {
            demuxer.inputAll(read.data(), read.size(), [&](RtmpPacket::Ptr pkt) {
                benchmark::DoNotOptimize(pkt->data());
                ++got;
            });
        }
        if (got != s.messages) {
            state.SkipWithError("messages lost");
            break;
        }
    }
    report(state, s);
}

void PayloadCopy(benchmark::State &state) {
    const Stream s = makeStream(size_t(state.range(0)));
    std::vector<size_t> sizes;
    for (int video = 0; video < kSeconds * 25; ++video) {
        sizes.push_back(video % 50 == 0 ? 60000 : 9000);
    }
    for (int audio = 0; audio * 1024000.0 / 44100.0 < kSeconds * 1000.0; ++audio) {
        sizes.push_back(372);
    }
    static const std::string source(60000, 'x');
    for (auto _ : state) {
        for (size_t size : sizes) {
            std::string body;
            body.reserve(size);
            body.append(source.data(), size);
            benchmark::DoNotOptimize(body.data());
        }
    }
    report(state, s);
}

} // namespace

// The demuxer's default chunk size, a common publisher chunk size, and one that holds whole pictures.
BENCHMARK(Demux)->Arg(128)->Arg(4096)->Arg(60000)->Unit(benchmark::kMicrosecond);
BENCHMARK(PayloadCopy)->Arg(128)->Arg(4096)->Arg(60000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
