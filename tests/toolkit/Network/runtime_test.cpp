// The runtime's stop order: sessions through their close path while the pollers still run, then the
// higher layers' steps, then the threads, then the event bus. Each test case runs in a process of
// its own (ctest), so stopping the process-wide objects here touches no other case.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Network/Runtime.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/NoticeCenter.h"

using namespace toolkit;
using namespace nettest;

namespace {

std::mutex g_runtime_mtx;
std::vector<std::string> g_order;
std::atomic<int> g_sessions{0};

void record(const std::string &what) {
    std::lock_guard<std::mutex> lck(g_runtime_mtx);
    g_order.push_back(what);
}

class StopSession : public Session {
public:
    explicit StopSession(const Socket::Ptr &sock) : Session(sock) { ++g_sessions; }
    void onRecv(const Buffer::Ptr &) override {}
    void onError(const SockException &err) override {
        // The close path runs on the session's own poller, which is still running.
        EXPECT_TRUE(getPoller()->isCurrentThread());
        record(std::string("session closed: ") + err.what());
    }
    void onManager() override {}
};

} // namespace

TEST(Runtime, StopsSessionsThenLayersThenThreadsThenTheBus) {
    auto server = std::make_shared<TcpServer>();
    server->start<StopSession>(0, "127.0.0.1");
    const int fd = connectTcp("127.0.0.1", server->getPort());
    ASSERT_GE(fd, 0);
    // The session is built before the server registers it; the stop walks the registry.
    ASSERT_TRUE(waitFor([]() { return g_sessions.load() == 1 && SessionMap::Instance().size() == 1; }));

    int tag = 0;
    NoticeCenter::Instance().addListener(&tag, "runtime_test.event", []() {});
    Runtime::Instance().addStopStep("first", []() { record("step first"); });
    Runtime::Instance().addStopStep("second", []() {
        // Steps still have running pollers.
        EXPECT_GT(EventPollerPool::Instance().getExecutorSize(), 0u);
        record("step second");
    });

    ASSERT_FALSE(Runtime::Instance().stopped());
    Runtime::Instance().stop();
    EXPECT_TRUE(Runtime::Instance().stopped());

    std::lock_guard<std::mutex> lck(g_runtime_mtx);
    EXPECT_EQ(g_order, (std::vector<std::string>{"session closed: process stops", "step second", "step first"}));
    // The client sees its connection end.
    EXPECT_TRUE(waitClosed(fd));
    ::close(fd);
    EXPECT_EQ(EventPollerPool::Instance().getExecutorSize(), 0u) << "the pollers are stopped and joined";
    EXPECT_EQ(NoticeCenter::Instance().listenerCount("runtime_test.event"), 0u);

    // A second stop, and steps added after the stop, do nothing.
    Runtime::Instance().addStopStep("late", []() { record("late"); });
    Runtime::Instance().stop();
    EXPECT_EQ(g_order.size(), 3u);
    server.reset();
}
