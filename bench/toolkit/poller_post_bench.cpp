// Poller task throughput: posts per second into one poller from several threads, into
// the whole pool, and inline runs on the poller's own thread.
#include <benchmark/benchmark.h>

#include <atomic>

#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Poller/EventPollerPool.h"

using namespace toolkit;

namespace {
EventPoller::Ptr &target() {
    static auto poller = EventPoller::create("bench poller");
    return poller;
}
std::atomic<uint64_t> g_ran{0};
} // namespace

// Several producer threads into one poller; the time includes running every task.
static void BM_PostOnePoller(benchmark::State &state) {
    auto &poller = target();
    for (auto _ : state) {
        poller->async([]() { g_ran.fetch_add(1, std::memory_order_relaxed); }, false);
    }
    poller->sync([] {});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostOnePoller)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Producers spreading tasks over every poller of the pool.
static void BM_PostPool(benchmark::State &state) {
    auto &pool = EventPollerPool::Instance();
    std::vector<EventPoller::Ptr> pollers;
    pool.for_each([&](const EventPoller::Ptr &p) { pollers.push_back(p); });
    size_t i = (size_t)state.thread_index();
    for (auto _ : state) {
        pollers[i++ % pollers.size()]->async([]() { g_ran.fetch_add(1, std::memory_order_relaxed); }, false);
    }
    for (auto &p : pollers) {
        p->sync([] {});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostPool)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// async() from the poller's own thread runs inline.
static void BM_AsyncInline(benchmark::State &state) {
    auto &poller = target();
    int64_t n = 0;
    for (auto _ : state) {
        poller->sync([&]() {
            for (int i = 0; i < 1000; ++i) {
                poller->async([&]() { ++n; });
            }
        });
    }
    benchmark::DoNotOptimize(n);
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AsyncInline);

// Delayed tasks scheduled and run (0 ms delay).
static void BM_DelayTask(benchmark::State &state) {
    auto &poller = target();
    for (auto _ : state) {
        std::atomic<int> left{1000};
        for (int i = 0; i < 1000; ++i) {
            poller->doDelayTask(0, [&]() -> uint64_t {
                left.fetch_sub(1, std::memory_order_relaxed);
                return 0;
            });
        }
        while (left.load() > 0) {
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DelayTask)->UseRealTime();

BENCHMARK_MAIN();
