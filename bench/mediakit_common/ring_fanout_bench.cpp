// Fan-out cost of one source's ring: one writer, readers spread over several pollers, every packet
// delivered to every reader. Reported per packet written and per reader-packet delivered.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mediakit/Source/RingBuffer.h"

using namespace mediakit;
using namespace toolkit;

namespace {

using Packet = std::shared_ptr<const std::string>;
using Ring = RingBuffer<Packet>;

std::vector<EventPoller::Ptr> &pollers() {
    static std::vector<EventPoller::Ptr> s_pollers = []() {
        std::vector<EventPoller::Ptr> v;
        for (int i = 0; i < 4; ++i) {
            v.push_back(EventPoller::create("fanout reader " + std::to_string(i)));
        }
        return v;
    }();
    return s_pollers;
}

} // namespace

// Arg 0: readers; arg 1: packets written back to back (one batch for the pollers when they are busy).
static void BM_RingFanOut(benchmark::State &state) {
    const int readers = static_cast<int>(state.range(0));
    const int burst = static_cast<int>(state.range(1));
    RingOptions options;
    options.max_backlog = 1 << 16;
    auto ring = Ring::create(
        "bench", [](const Packet &p) { return p->size(); }, options);
    std::atomic<uint64_t> delivered{0};
    std::vector<std::shared_ptr<Ring::Reader>> handles(readers);
    for (int i = 0; i < readers; ++i) {
        auto &poller = pollers()[i % pollers().size()];
        poller->sync([&, i]() {
            handles[i] = ring->attach(poller);
            handles[i]->setReadCB([&delivered](const Packet &) { delivered.fetch_add(1, std::memory_order_relaxed); });
        });
    }
    auto packet = std::make_shared<const std::string>(1400, 'x');
    uint64_t written = 0;
    // Each iteration writes 256 packets in bursts and waits until every reader has all of them, so
    // the time is the whole fan-out (writer and readers), and no poller backlog ever overflows.
    for (auto _ : state) {
        for (int i = 0; i < 256; i += burst) {
            for (int j = 0; j < burst; ++j) {
                ring->write(packet, written++ % 50 == 0);
            }
        }
        const uint64_t target = written * readers;
        while (delivered.load(std::memory_order_relaxed) < target) {
            std::this_thread::yield();
        }
    }
    const uint64_t expected = written * readers;
    state.SetItemsProcessed(static_cast<int64_t>(written));
    state.counters["reader_packets/s"] = benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
    state.counters["posts/packet"] = static_cast<double>(ring->postCount()) / static_cast<double>(written);
    handles.clear();
    for (auto &p : pollers()) {
        p->sync([]() {});
    }
}
BENCHMARK(BM_RingFanOut)
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({1000, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
