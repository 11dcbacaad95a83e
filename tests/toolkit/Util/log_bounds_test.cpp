// What a flood of log lines may cost: the asynchronous writer's queue is bounded and says how many
// lines it dropped; repeated lines of one session and per-peer notices are rate-limited.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Util/LogThrottle.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace {

// Holds the writer thread in its first write until released, then keeps every text.
class GateChannel : public LogChannel {
public:
    GateChannel() : LogChannel("gate", LTrace) {}
    void write(const Logger &, const LogContextPtr &ctx) override {
        std::unique_lock<std::mutex> lk(mtx);
        cv.wait(lk, [&] { return open; });
        texts.push_back(ctx->str());
    }
    void release() {
        std::lock_guard<std::mutex> lk(mtx);
        open = true;
        cv.notify_all();
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lk(mtx);
        return texts;
    }
    std::mutex mtx;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> texts;
};

class LogBoundsTest : public ::testing::Test {
protected:
    void TearDown() override {
        Logger::Instance().setWriter(nullptr);
        Logger::Instance().del("gate");
        Logger::Instance().setLevel(LTrace);
    }
};

} // namespace

// The channel is stuck; 100,000 lines of 200 bytes (about 70 MB with their records) arrive. The
// queue keeps what fits its 64 KB and counts the rest; once the channel moves again the queued
// lines come out, then one line with the exact count of the dropped ones, then new lines again.
TEST_F(LogBoundsTest, FullQueueDropsAndCountsLines) {
    auto gate = std::make_shared<GateChannel>();
    Logger::Instance().add(gate);
    auto writer = std::make_shared<AsyncLogWriter>(64 * 1024);
    Logger::Instance().setWriter(writer);

    const std::string payload(200, 'x');
    const int total = 100000;
    for (int i = 0; i < total; ++i) {
        InfoL << "line " << i << " " << payload;
    }
    const uint64_t dropped = writer->droppedCount();
    // At most 64 KB of records were queued: each costs more than its 200-byte text.
    const uint64_t maxQueued = 64 * 1024 / (AsyncLogWriter::kRecordOverhead + 200) + 1;
    EXPECT_GE(dropped, (uint64_t)total - maxQueued - 1);
    EXPECT_LT(dropped, (uint64_t)total);

    gate->release();
    ASSERT_TRUE(nettest::waitFor([&] {
        auto texts = gate->take();
        return !texts.empty() && texts.back().find("log lines dropped") != std::string::npos;
    }));
    InfoL << "after the flood";
    ASSERT_TRUE(nettest::waitFor([&] { return gate->take().back() == "after the flood"; }));

    // The lines that came out are the first ones, in order; the notes between them add up to the
    // dropped count (a note is written after each batch that saw drops).
    auto texts = gate->take();
    ASSERT_EQ(texts.back(), "after the flood");
    texts.pop_back();
    uint64_t noted = 0;
    size_t next = 0;
    const std::regex note("^([0-9]+) log lines dropped$");
    for (const auto &text : texts) {
        std::smatch m;
        if (std::regex_match(text, m, note)) {
            noted += std::stoull(m[1]);
            continue;
        }
        ASSERT_EQ(text, "line " + std::to_string(next) + " " + payload);
        ++next;
    }
    EXPECT_EQ(noted, dropped);
    EXPECT_EQ(next + noted, (uint64_t)total);
}

// Below the logger's level a line's operands are not even evaluated.
TEST_F(LogBoundsTest, LinesBelowTheLevelDoNotEvaluateTheirOperands) {
    auto gate = std::make_shared<GateChannel>();
    gate->release();
    Logger::Instance().add(gate);
    Logger::Instance().setLevel(LInfo);
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return std::string("costly");
    };
    TraceL << costly();
    DebugL << costly();
    EXPECT_EQ(evaluated, 0);
    InfoL << costly();
    EXPECT_EQ(evaluated, 1);
}

TEST(LogRepeatLimiter, BurstPerWindowAndCountOfTheRest) {
    LogRepeatLimiter limiter(3, 200);
    const auto start = std::chrono::steady_clock::now();
    int allowed = 0;
    for (int i = 0; i < 50; ++i) {
        allowed += limiter.allow() ? 1 : 0;
    }
    EXPECT_EQ(allowed, 3);
    EXPECT_EQ(limiter.suppressed(), 47u);
    // After the window the next line passes and tells what was left out, once.
    ASSERT_TRUE(
        nettest::waitFor([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(250); }));
    EXPECT_TRUE(limiter.allow());
    EXPECT_EQ(limiter.suffix(), " (47 similar lines not logged)");
    EXPECT_EQ(limiter.suffix(), "");
}

TEST(PeerNotice, OncePerPeerAndReasonPerInterval) {
    const std::string reason = "test reason " + std::to_string(getpid());
    EXPECT_TRUE(PeerNotice::allow("192.0.2.1", reason, 300));
    EXPECT_FALSE(PeerNotice::allow("192.0.2.1", reason, 300));
    // Another peer, or another reason, is its own line.
    EXPECT_TRUE(PeerNotice::allow("192.0.2.2", reason, 300));
    EXPECT_TRUE(PeerNotice::allow("192.0.2.1", reason + " b", 300));
    EXPECT_TRUE(nettest::waitFor([&] { return PeerNotice::allow("192.0.2.1", reason, 300); }, 5000));
}

// Sessions on several pollers ask at the same moment: each peer still gets one line.
TEST(PeerNotice, ConcurrentAsksGetOneLinePerPeer) {
    const std::string reason = "concurrent reason " + std::to_string(getpid());
    constexpr int kThreads = 8;
    constexpr int kPeers = 2000;
    std::atomic<int> ready{0};
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            for (int p = 0; p < kPeers; ++p) {
                allowed += PeerNotice::allow("198.51.100." + std::to_string(p), reason) ? 1 : 0;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(allowed.load(), kPeers);
}
