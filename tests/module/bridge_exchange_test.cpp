// The bridge's exchange with the host: requests handed to a host callback, answers posted back on
// a service thread, taken by WaitVAAck; the acknowledgement dispatch and the progress formulas.
#include "src/qxZlmkVa.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qx/log/x_log.h"
#include "qx/osal/qx_executor.h"
#include "qx/osal/qx_time.h"

// Its own stand-ins of the service thread and the host, apart from the bridge fixture's.
namespace exchangetest {

using namespace qx::zlmk;
using namespace std::chrono_literals;
using qx::osal::get_tickcount32;
using Msg = std::shared_ptr<t_zlmk_msg_base>;

namespace {

// The predicate is tested before the clock, so a condition that already holds passes at any limit,
// and it is tested once more after the last sleep. The steady clock keeps changes of the system
// time out of the limit.
template <typename Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string currentThreadName() {
    // Zeroed so that a failed lookup gives an empty string. Linux names hold at most 15
    // characters, so 32 bytes are enough.
    char buf[32] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    return buf;
}

long long msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Stand-in of the module's service thread: the host's answers reach the bridge from here, one at
// a time in posting order.
class ServiceThread : public qx::osal::qx_executor {
public:
    ServiceThread() : qx_executor("qx_zlmk", false) {}
    // The thread is stopped here, while the overrides and `_pending` still exist. Left to the base
    // destructor, a late handler could touch members already gone.
    ~ServiceThread() override {
        Quit();
        Join();
    }
    bool OnThreadInit() override { return true; }
    void OnThreadExit() override {}
    void OnTimer(const void *, void *) override {}

    // The host posts `msg` back `delay` from now.
    void postAck(Msg msg, std::chrono::milliseconds delay = 0ms) {
        // Counted before the timer is armed and released only after PostMsgAck has returned.
        // idle() is therefore true only when every answer posted so far has reached the bridge,
        // with no gap in which a waiting answer goes unseen.
        ++_pending;
        // The handler holds a copy of this pointer, which keeps the timer alive after postAck
        // returns. Without it the timer would be destroyed here, which cancels the wait and runs
        // the handler early.
        auto timer = std::make_shared<asio::steady_timer>(GetIoContext(), delay);
        // The error code is ignored: a cancelled wait would still deliver its answer and lower the
        // count, so nobody waits on idle() in vain.
        timer->async_wait([this, timer, msg](const std::error_code &) {
            qxZlmkVa::getInstance()->PostMsgAck(msg);
            --_pending;
        });
    }
    bool idle() const { return _pending.load() == 0; }

private:
    std::atomic<int> _pending{0};
};

// A tiny device host: records what it is sent and answers like the device would.
struct TestHost {
    // Guards the two lists, which grow in step: entry i of `threads` is the thread that sent entry
    // i of `received`.
    std::mutex mtx;
    std::vector<Msg> received;
    std::vector<std::thread::id> threads;
    // How the host answers a request (on the requesting thread, like the real callback).
    std::function<void(const Msg &)> answer;

    void onMessage(const Msg &msg) {
        std::function<void(const Msg &)> a;
        {
            std::lock_guard<std::mutex> lk(mtx);
            received.push_back(msg);
            threads.push_back(std::this_thread::get_id());
            // Copied under the lock but called after it is released, so an answer may call count()
            // or send another request without locking the same mutex twice.
            a = answer;
        }
        if (a) {
            a(msg);
        }
    }
    // Takes the lock because a sender on another thread may be appending at this moment.
    size_t count() {
        std::lock_guard<std::mutex> lk(mtx);
        return received.size();
    }
};

// The callback receives only the message and no context pointer, so the current hosts have to be
// reachable as globals.
TestHost *g_host = nullptr;
TestHost *g_otherHost = nullptr;
void hostCallback(std::shared_ptr<t_zlmk_msg_base> msg) {
    // There is no null check: the pointer must be set for as long as this callback is installed.
    // SetUp and TearDown keep that order.
    g_host->onMessage(msg);
}
void otherHostCallback(std::shared_ptr<t_zlmk_msg_base> msg) {
    g_otherHost->onMessage(msg);
}

std::shared_ptr<t_zlmk_yuv_snap> snapAnswer(uint32_t channel) {
    auto snap = std::make_shared<t_zlmk_yuv_snap>();
    snap->channel = channel;
    snap->image = std::make_shared<tagZlmkYuvImage>();
    snap->image->width = 4;
    snap->image->height = 2;
    snap->image->frame = std::make_shared<qx::asio::qx_frame>();
    // 4 x 2 x 3 / 2 = 12 bytes, the length the first test expects to get back.
    snap->image->frame->Resize(4 * 2 * 3 / 2);
    return snap;
}

class BridgeExchange : public ::testing::Test {
protected:
    // One service thread serves the whole suite. Tests share it, so each has to leave it idle.
    static void SetUpTestSuite() {
        service = new ServiceThread();
        service->Run();
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }

    // The bridge is a singleton and keeps its state from test to test. New hosts, an empty queue
    // and reset progress fields give each test the same start.
    void SetUp() override {
        va = qxZlmkVa::getInstance();
        host.reset(new TestHost());
        other.reset(new TestHost());
        g_host = host.get();
        g_otherHost = other.get();
        drain();
        // Taken only after drain(), and held to the end because the service thread also changes
        // these fields when it delivers reports.
        std::lock_guard<std::mutex> lk(va->_mtx);
        va->exportTick = 0;
        va->exportPercent = 0;
        va->exportRate = 30;
        va->mediaTick = 0;
        va->mediaPercent = 0;
        va->mediaRate = 0;
    }
    void TearDown() override {
        // No late answer of this test may reach the next one.
        EXPECT_TRUE(waitFor([] { return service->idle(); }));
        // The order matters. Waiting for idle comes first, so nothing new can enter the queue
        // after the drain. The callback goes before the host pointers, because it would
        // dereference them.
        va->SetMsgCB(nullptr);
        drain();
        g_host = nullptr;
        g_otherHost = nullptr;
    }
    // Runs until the queue reports empty, which is final only while no answers are still being
    // posted.
    void drain() {
        Msg m;
        while (va->ackQueue.try_dequeue(m)) {
        }
    }

    static ServiceThread *service;
    qxZlmkVa *va = nullptr;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<TestHost> other;
};
ServiceThread *BridgeExchange::service = nullptr;

} // namespace

TEST_F(BridgeExchange, RequestGoesToTheHostAndItsAnswerComesBack) {
    va->SetMsgCB(hostCallback);
    // The host answers channel discovery by posting back the very object it was given.
    host->answer = [](const Msg &m) {
        auto num = std::dynamic_pointer_cast<t_zlmk_msg_get_video_num>(m);
        // A failed ASSERT leaves only this lambda: no answer is posted, and the wait in the test
        // body then times out.
        ASSERT_TRUE(num);
        // Bits 0 and 14 give 0x0001 + 0x4000 = 0x4001, the mask checked below.
        num->channelMask = (1u << 0) | (1u << 14);
        num->result = 0;
        service->postAck(m, 50ms);
    };
    auto request = std::make_shared<t_zlmk_msg_get_video_num>();
    ASSERT_TRUE(va->SendToHost(request));
    ASSERT_EQ(host->count(), 1u);
    EXPECT_EQ(host->threads[0], std::this_thread::get_id()); // synchronous, on the requesting thread
    // Pointer identity: the host sees the request object itself, so what it writes there shows up
    // in the caller's copy.
    EXPECT_EQ(host->received[0].get(), request.get());

    Msg answer = va->WaitVAAck(5000);
    ASSERT_TRUE(answer);
    // The same object makes the full round trip, through the host, the service thread and the
    // queue.
    EXPECT_EQ(answer.get(), request.get());
    EXPECT_EQ(request->channelMask, 0x4001u);

    // A snapshot answered with a new object of the same class, carrying the picture.
    host->answer = [](const Msg &m) {
        auto req = std::dynamic_pointer_cast<t_zlmk_yuv_snap>(m);
        ASSERT_TRUE(req);
        service->postAck(snapAnswer(req->channel), 20ms);
    };
    auto snapReq = std::make_shared<t_zlmk_yuv_snap>();
    snapReq->channel = 3;
    ASSERT_TRUE(va->SendToHost(snapReq));
    auto snap = std::dynamic_pointer_cast<t_zlmk_yuv_snap>(va->WaitVAAck(5000));
    ASSERT_TRUE(snap);
    // A different object this time, so a caller has to read the result from the answer and not
    // from its request.
    EXPECT_NE(snap.get(), snapReq.get());
    EXPECT_EQ(snap->channel, 3u);
    ASSERT_TRUE(snap->image && snap->image->frame);
    EXPECT_EQ(snap->image->frame->length, 12u);
}

TEST_F(BridgeExchange, WithoutCallbackNothingIsSent) {
    EXPECT_FALSE(va->SendToHost(std::make_shared<t_zlmk_msg_get_video_num>()));
    EXPECT_EQ(host->count(), 0u);
}

// Only one callback is installed at a time. After the switch the first host stays at 1 request
// while the other gets both snapshots.
TEST_F(BridgeExchange, SecondCallbackReplacesTheFirst) {
    va->SetMsgCB(hostCallback);
    ASSERT_TRUE(va->SendToHost(std::make_shared<t_zlmk_msg_get_video_num>()));
    va->SetMsgCB(otherHostCallback);
    ASSERT_TRUE(va->SendToHost(std::make_shared<t_zlmk_yuv_snap>()));
    ASSERT_TRUE(va->SendToHost(std::make_shared<t_zlmk_yuv_snap>()));
    EXPECT_EQ(host->count(), 1u);
    EXPECT_EQ(other->count(), 2u);
    EXPECT_EQ(other->received[0]->GetMsgId(), E_ZLMK_MSG_YUV_SNAP);
}

TEST_F(BridgeExchange, ZeroLimitReturnsAtOnceAndLeavesTheAnswerQueued) {
    va->PostMsgAck(snapAnswer(1));
    // The approximate size is exact here, as no other thread is using the queue.
    ASSERT_EQ(va->ackQueue.size_approx(), 1u);
    // A limit of 0 does not even look at the queue: the answer is there and the result is still
    // null. The call with 100 then takes it.
    EXPECT_FALSE(va->WaitVAAck(0));
    EXPECT_EQ(va->ackQueue.size_approx(), 1u);
    EXPECT_TRUE(va->WaitVAAck(100));
}

TEST_F(BridgeExchange, NoAnswerTimesOutAfterTheFullLimit) {
    auto start = std::chrono::steady_clock::now();
    // The limit is checked against the bridge's own tick count; the unsigned difference stays
    // right when the counter wraps.
    const uint32_t t0 = get_tickcount32(1);
    EXPECT_FALSE(va->WaitVAAck(5000));
    EXPECT_GE(get_tickcount32(1) - t0, 5000u);
    // A little below 5000 because this is another clock. The wide upper bound allows for a loaded
    // machine.
    EXPECT_GE(msSince(start), 4900);
    EXPECT_LT(msSince(start), 30000);
}

TEST_F(BridgeExchange, AnswerJustBeforeTheLimitIsTaken) {
    // The answer arrives halfway through the 3000 ms wait, so the waiter is already blocked and
    // must be woken by it.
    service->postAck(snapAnswer(5), 1500ms);
    auto answer = std::dynamic_pointer_cast<t_zlmk_yuv_snap>(va->WaitVAAck(3000));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->channel, 5u);
}

// Answers are not matched to requests: one that comes after its request gave up is taken by the
// next request that waits, and that request's own answer waits for the one after.
TEST_F(BridgeExchange, LateAnswerIsTakenByTheNextWaiter) {
    va->SetMsgCB(hostCallback);
    std::atomic<int> asked{0};
    host->answer = [&asked](const Msg &m) {
        auto req = std::dynamic_pointer_cast<t_zlmk_yuv_snap>(m);
        ASSERT_TRUE(req);
        // First request answered late, second promptly.
        service->postAck(snapAnswer(req->channel), asked++ == 0 ? 1000ms : 50ms);
    };

    auto first = std::make_shared<t_zlmk_yuv_snap>();
    first->channel = 1;
    ASSERT_TRUE(va->SendToHost(first));
    EXPECT_FALSE(va->WaitVAAck(200)); // gave up before the host answered
    // The stale answer must be queued before the second request is sent. That fixes the queue
    // order as 1, then 2; otherwise the prompt second answer could overtake it.
    ASSERT_TRUE(waitFor([this] { return va->ackQueue.size_approx() == 1; }));

    auto second = std::make_shared<t_zlmk_yuv_snap>();
    second->channel = 2;
    ASSERT_TRUE(va->SendToHost(second));
    auto taken = std::dynamic_pointer_cast<t_zlmk_yuv_snap>(va->WaitVAAck(5000));
    ASSERT_TRUE(taken);
    // The waiter asked for channel 2 and got 1. A caller that cares has to compare the channel
    // itself.
    EXPECT_EQ(taken->channel, 1u); // the first request's stale answer

    auto next = std::dynamic_pointer_cast<t_zlmk_yuv_snap>(va->WaitVAAck(5000));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->channel, 2u);
}

// Several requests waiting at once each get one answer; a waiter that loses the race for an
// answer goes on waiting for the next instead of failing early.
TEST_F(BridgeExchange, ConcurrentWaitersEachTakeOneAnswer) {
    constexpr int kWaiters = 8;
    // Repeated because the race between waiters depends on scheduling, and a single round could
    // miss it.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Sized up front, so each thread writes its own element and nothing reallocates. The
        // elements are read only after the joins.
        std::vector<Msg> got(kWaiters);
        std::atomic<int> started{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&, i] {
                ++started;
                got[i] = va->WaitVAAck(5000);
            });
        }
        ASSERT_TRUE(waitFor([&] { return started.load() == kWaiters; }));
        // `started` is raised before WaitVAAck is entered, so the count alone does not show that
        // the threads are blocked. The short sleep gives them time to get there.
        std::this_thread::sleep_for(15ms);
        std::vector<Msg> answers;
        for (int i = 0; i < kWaiters; ++i) {
            answers.push_back(snapAnswer(100 + i));
            // Delays of 0, 1, 2, 0, 1, 2, 0, 1 ms make answers arrive in clusters, with several
            // waiters competing for each.
            service->postAck(answers.back(), std::chrono::milliseconds(i % 3));
        }
        for (auto &t : waiters) {
            t.join();
        }
        std::set<t_zlmk_msg_base *> distinct;
        for (const auto &m : got) {
            EXPECT_TRUE(m);
            distinct.insert(m.get());
        }
        // Eight different pointers mean no answer was handed out twice. With the queue empty as
        // well, none was left behind.
        EXPECT_EQ(distinct.size(), (size_t)kWaiters);
        EXPECT_EQ(va->ackQueue.size_approx(), 0u);
    }
}

TEST_F(BridgeExchange, OnlyAnswersReachTheQueueAndEveryIdIsLogged) {
    struct Case {
        uint32_t id;
        bool queued;
        const char *line; // besides the common "ZLMK: ... PostMsgACK <id>"; nullptr: none
    };
    // Only 1, 4 and 6 are queued for a waiter. 7, 8 and 10 are logged by name but not queued, and
    // the other ids up to 11 are logged as invalid. From 12 on, only the common line appears.
    const Case cases[] = {
        {0, false, "ZLMK: ...PostMsgACK INVALID... error <7>"},
        {1, true, "ZLMK: get video num <7>"},
        {2, false, "ZLMK: ...PostMsgACK INVALID... error <7>"},
        {3, false, "ZLMK: ...PostMsgACK INVALID... error <7>"},
        {4, true, "ZLMK: get history list <7>"},
        {5, false, "ZLMK: ...PostMsgACK INVALID... error <7>"},
        {6, true, "ZLMK: snap yuv <7>"},
        {7, false, "ZLMK: export video <7>"},
        {8, false, "ZLMK: export video ack <7>"},
        {9, false, "ZLMK: ...PostMsgACK INVALID... error <7>"},
        {10, false, "ZLMK: download media data ack <7>"},
        {11, false, "ZLMK: ...PostMsgACK INVALID... error <7>"},
        {12, false, nullptr},
        {4000000000u, false, nullptr},
    };
    // Saved because the level is global; it is put back at the end of the test.
    const int level = x_log_get_level();
    x_log_set_level(QX_LOG_SEVERITY_INFO);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // A plain base object is enough, since queueing goes by the identifier and not by the
        // class. The cast lets values outside the known ids through too.
        auto msg = std::make_shared<t_zlmk_msg_base>((e_ZLMK_MSG_ID)c.id);
        msg->result = 7;
        ::testing::internal::CaptureStderr();
        va->PostMsgAck(msg);
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("ZLMK: ... PostMsgACK <" + std::to_string(c.id) + ">"), std::string::npos) << log;
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            // The common line itself starts with "ZLMK: ", so the search begins behind it and
            // finds only a second line.
            EXPECT_EQ(log.find("ZLMK: ", log.find("PostMsgACK") + 1), std::string::npos) << log;
        }
        // Also empties the queue, so each case starts with nothing waiting.
        Msg taken = va->WaitVAAck(30);
        EXPECT_EQ((bool)taken, c.queued);
        if (taken) {
            EXPECT_EQ(taken.get(), msg.get());
        }
    }
    ::testing::internal::CaptureStderr();
    // A null message is dropped before anything is logged.
    va->PostMsgAck(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    x_log_set_level(level);
}

TEST_F(BridgeExchange, ProgressRateFormula) {
    struct Case {
        uint32_t gain, elapsed, previous, rate;
    };
    // The rate is gain x 1000 / elapsed in whole numbers: 100 over 3 ticks gives 100000 / 3 =
    // 33333. In the last case 5000000 x 1000 = 5000000000 exceeds 32 bits and wraps to 5000000000
    // - 4294967296 = 705032704.
    const Case cases[] = {
        {30, 10000, 9, 3},
        {20, 10000, 9, 2},
        {100, 3, 9, 33333},
        {0, 500, 9, 0},
        {1, 2000, 9, 0},             // below one per mille per tick rounds down
        {50, 0, 7, 7},               // same tick as the last report: no new speed, the old one stays
        {5000000, 1, 0, 705032704u}, // unsigned 32-bit arithmetic throughout
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qxZlmkVa::ProgressRate(c.gain, c.elapsed, c.previous), c.rate) << c.gain << " over " << c.elapsed;
    }
}

TEST_F(BridgeExchange, ExportProgressReports) {
    auto report = [this](int32_t progress) {
        auto ack = std::make_shared<t_zlmk_export_history_video_ack>();
        ack->progress = progress;
        va->PostMsgAck(ack);
    };
    uint32_t t0;
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        // A last report 7000 ticks ago: 30 x 1000 / 7000 gives a rate of 4, unless the test is
        // held up.
        t0 = get_tickcount32(10) - 7000;
        va->exportTick = t0;
    }
    // The bridge reads the clock itself, so its reading is known only to lie between `before` and
    // `after`. The longer span gives the lowest possible rate and the shorter one the highest.
    const uint32_t before = get_tickcount32(10);
    report(30);
    const uint32_t after = get_tickcount32(10);
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->exportPercent, 30);
        // The whole reported percent over the time since the last report.
        EXPECT_GE(va->exportRate, 30u * 1000 / (after - t0));
        EXPECT_LE(va->exportRate, 30u * 1000 / (before - t0));
        EXPECT_GE(va->exportTick - before, 0u);
        // Unsigned on purpose: a tick older than `before` would wrap to a huge value and fail
        // here.
        EXPECT_LE(va->exportTick - before, after - before);
    }

    // Zero counts as a failure just like a negative value. The percent is set to 40 each time, so
    // the -1 must come from this report.
    for (int32_t failed : {0, -3}) {
        {
            std::lock_guard<std::mutex> lk(va->_mtx);
            va->exportPercent = 40;
        }
        report(failed);
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->exportPercent, -1) << failed;
    }

    // Another class under the export identifier marks the export as failed.
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        va->exportPercent = 40;
    }
    // The identifier says progress report but the object has no progress field, so there is
    // nothing to read and the bridge stores -1.
    va->PostMsgAck(std::make_shared<t_zlmk_msg_base>(E_ZLMK_MSG_EXPORT_HISTORY_VIDEO_ACK));
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->exportPercent, -1);
        va->exportPercent = 40;
    }

    // Export status: only a non-zero result changes anything.
    auto status = std::make_shared<t_zlmk_export_history_video>();
    va->PostMsgAck(status);
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->exportPercent, 40);
    }
    // The same object is posted again with only the result changed, so that field alone accounts
    // for the -1.
    status->result = 2;
    va->PostMsgAck(status);
    std::lock_guard<std::mutex> lk(va->_mtx);
    EXPECT_EQ(va->exportPercent, -1);
}

// The recorded-video rate uses the whole reported percent; this one uses only the rise since the
// last report, 30 - 10 = 20.
TEST_F(BridgeExchange, MediaProgressReportsUseTheGainSinceTheLastReport) {
    auto report = [this](int32_t progress) {
        auto ack = std::make_shared<t_zlmk_download_media_data_ack>();
        ack->progress = progress;
        va->PostMsgAck(ack);
    };
    uint32_t t0;
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        t0 = get_tickcount32(10) - 10000;
        va->mediaTick = t0;
        va->mediaPercent = 10;
    }
    uint32_t before = get_tickcount32(10);
    report(30);
    uint32_t after = get_tickcount32(10);
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->mediaPercent, 30);
        EXPECT_GE(va->mediaRate, 20u * 1000 / (after - t0)); // (30 - 10) x 1000 / 10000 = 2
        EXPECT_LE(va->mediaRate, 20u * 1000 / (before - t0));
        EXPECT_LE(va->mediaTick - before, after - before);
        // A lower report than the last one.
        va->mediaPercent = 50;
        va->mediaTick = get_tickcount32(10) - 100;
    }
    report(30);
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->mediaPercent, 30);
        EXPECT_EQ(va->mediaRate, 0u);
    }
    report(0);
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->mediaPercent, -1);
        va->mediaPercent = 20;
    }
    // As with the recorded video, an object without a progress field under this identifier ends in
    // -1.
    va->PostMsgAck(std::make_shared<t_zlmk_msg_base>(E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA_ACK));
    std::lock_guard<std::mutex> lk(va->_mtx);
    EXPECT_EQ(va->mediaPercent, -1);
}

TEST_F(BridgeExchange, PortsAreStoredInOrder) {
    // Two different values, so swapped arguments would show.
    va->SetPort(1935, 80);
    std::lock_guard<std::mutex> lk(va->_mtx);
    EXPECT_EQ(va->rtmpPort, 1935u);
    EXPECT_EQ(va->httpPort, 80u);
}

// The state is shared by request threads, the service thread and the bridge thread (run under
// ThreadSanitizer to see the locking hold).
TEST_F(BridgeExchange, StateIsSafeAcrossThreads) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (unsigned i = 0; !stop; ++i) {
            va->SetPort(1935 + i % 2, 80);
            // Alternates between two valid callbacks and never installs null, so once the first is
            // set each send finds a host.
            va->SetMsgCB(i % 2 ? hostCallback : otherHostCallback);
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            // The result is ignored: sends made before the other thread installs a callback may
            // fail.
            va->SendToHost(std::make_shared<t_zlmk_msg_get_video_num>());
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto media = std::make_shared<t_zlmk_download_media_data_ack>();
        // Runs through 1 to 100 and never reaches 0, which would be taken as a failed export.
        media->progress = i % 100 + 1;
        service->postAck(media);
        auto video = std::make_shared<t_zlmk_export_history_video_ack>();
        video->progress = i % 100 + 1;
        service->postAck(video);
    }
    EXPECT_TRUE(waitFor([] { return service->idle(); }));
    // The sender may not have been scheduled yet on a busy machine: let it reach a host first.
    EXPECT_TRUE(waitFor([&] { return host->count() + other->count() > 0; }));
    stop = true;
    // Both threads have to end before the callback is cleared, or the first could install one
    // again and the second could call into hosts that TearDown is about to drop.
    for (auto &t : threads) {
        t.join();
    }
    va->SetMsgCB(nullptr);
    EXPECT_GT(host->count() + other->count(), 0u);
}

TEST_F(BridgeExchange, ThreadStartsTheTimerAndStopsIt) {
    // Two runs show that the bridge thread can be started again after Quit and Join.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(va->Run());
        // The timer handle may be set only after Run() has returned, so the test waits for it.
        ASSERT_TRUE(waitFor([this] {
            std::lock_guard<std::mutex> lk(va->_mtx);
            return va->timerHandle != nullptr;
        }));
        std::mutex m;
        std::condition_variable cv;
        std::string name;
        // Runs on the bridge's own thread, the only place where its name can be read this way.
        asio::post(va->GetIoContext(), [&] {
            std::lock_guard<std::mutex> lk(m);
            name = currentThreadName();
            // Notifies while holding the lock, so the waiter cannot go on and destroy `cv` before
            // this call is finished.
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lk(m);
            // The predicate covers a handler that ran before the wait began; its notification
            // alone would have been missed.
            ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !name.empty(); }));
        }
        EXPECT_EQ(name, "qx_zlmk_psdk");
        va->Quit();
        // Join returns only when the thread has ended, so the cleared timer handle can be checked
        // right away, without polling.
        va->Join();
        EXPECT_FALSE(va->IsRunning());
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->timerHandle, nullptr);
    }
}

} // namespace exchangetest
