// The facade as a host drives it: calls before start, acknowledgements on the service thread,
// stopping twice, restarting, and a start that fails.
#include <gtest/gtest.h>

#include "facade_host.h"

using namespace qxtest;
using namespace qx::zlmk;

namespace {

// A message the bridge only logs: "ZLMK: ...PostMsgACK INVALID... error <result>".
std::shared_ptr<t_zlmk_msg_base> loggedOnlyMessage(int result) {
    auto msg = std::make_shared<t_zlmk_get_history_video_list>();
    msg->result = result;
    return msg;
}

std::string invalidLine(int result) {
    return "ZLMK: ...PostMsgACK INVALID... error <" + std::to_string(result) + ">";
}

} // namespace

TEST(Facade, CallsBeforeOnInitDoNothing) {
    StderrCapture log;
    {
        qxZlmk module;
        module.SetCallback(&TinyHost::callback);
        module.PostOnMsgAck(loggedOnlyMessage(701));
        module.PostOnMsgAck(nullptr);
        module.OnExit();
        EXPECT_EQ(threadsNamed("qx_zlmk"), 0);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.text().find("PostMsgACK"), std::string::npos);
}

// Acknowledgements reach the bridge on the service thread in posting order, and each stays alive
// until it has been handed on, though the host dropped its reference at once.
TEST(Facade, AcknowledgementsArriveInOrderAndOutliveTheHostsReference) {
    HostConfig config;
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    size_t from = host.log.size();
    std::weak_ptr<t_zlmk_msg_base> watched;
    for (int result = 711; result <= 715; ++result) {
        auto msg = loggedOnlyMessage(result);
        if (result == 715) {
            watched = msg;
        }
        host.module().PostOnMsgAck(msg);
    }
    host.module().PostOnMsgAck(nullptr);
    ASSERT_TRUE(host.log.waitFor(invalidLine(715), from));
    std::string log = host.log.text();
    size_t last = from;
    for (int result = 711; result <= 715; ++result) {
        size_t at = log.find(invalidLine(result), from);
        ASSERT_NE(at, std::string::npos) << result;
        EXPECT_GT(at, last) << result << " out of order";
        last = at;
        // Logged on the service thread.
        size_t begin = log.rfind('\n', at);
        EXPECT_NE(log.substr(begin + 1, at - begin).find("[qx_zlmk]"), std::string::npos);
    }
    EXPECT_TRUE(waitFor([&]() { return watched.expired(); }, 5s));
    host.stop();
}

TEST(Facade, OnInitIsTrueEvenWhenTheStartFails) {
    HostConfig config;
    PortBlocker blocker(config.rtmpPort);
    config.write();
    StderrCapture log;
    qxZlmk module;
    TinyHostBinding binding(module);
    EXPECT_TRUE(module.OnInit());
    ASSERT_TRUE(log.waitFor(kStartFailed));
    EXPECT_TRUE(waitFor([]() { return threadsNamed("qx_zlmk") == 1; }, 5s));
    module.OnExit();
}

// OnExit twice and then the destructor: the service stops once and nothing breaks.
TEST(Facade, RepeatedStopIsHarmless) {
    HostConfig config;
    config.write();
    StderrCapture log;
    {
        qxZlmk module;
        TinyHostBinding binding(module);
        module.OnInit();
        ASSERT_TRUE(log.waitFor(kStarted));
        module.OnExit();
        EXPECT_FALSE(canConnect(config.httpPort));
        module.OnExit();
        // Still accepted, and dropped: there is no service any more.
        module.PostOnMsgAck(loggedOnlyMessage(721));
    }
    EXPECT_TRUE(waitFor([]() { return threadsNamed("qx_zlmk") == 0; }, 5s));
    // The toolkit's lines reach the log through its asynchronous writer: wait for the line, then
    // give a second one time to show up.
    const std::string closed = "TCP server on [::]:" + std::to_string(config.httpPort) + " closed";
    ASSERT_TRUE(log.waitFor(closed));
    std::this_thread::sleep_for(200ms);
    std::string text = log.text();
    EXPECT_EQ(countOf(text, closed), 1u);
    EXPECT_EQ(text.find(invalidLine(721)), std::string::npos);
}

// The same facade started again after a stop; and started again while running, which stops the
// earlier service first (it holds the ports the new one needs).
TEST(Facade, RestartOnTheSameFacade) {
    HostConfig config;
    config.write();
    StderrCapture log;
    qxZlmk module;
    TinyHostBinding binding(module);
    module.OnInit();
    ASSERT_TRUE(log.waitFor(kStarted));
    module.OnExit();

    // A message posted while stopped belongs to the stopped service and is dropped with it.
    auto late = loggedOnlyMessage(731);
    std::weak_ptr<t_zlmk_msg_base> lateWatch = late;
    module.PostOnMsgAck(late);
    late.reset();

    size_t from = log.size();
    module.OnInit();
    ASSERT_TRUE(log.waitFor(kStarted, from));
    EXPECT_EQ(httpGet(config.httpPort, config.api("getApiList")).status, 200);
    EXPECT_TRUE(lateWatch.expired());

    from = log.size();
    EXPECT_TRUE(module.OnInit());
    ASSERT_TRUE(log.waitFor(kStarted, from));
    EXPECT_EQ(log.text().find(kStartFailed), std::string::npos);
    // The earlier thread has been joined; it may linger in /proc for a moment.
    EXPECT_TRUE(waitFor([]() { return threadsNamed("qx_zlmk") == 1; }, 5s));
    EXPECT_EQ(httpGet(config.httpPort, config.api("getApiList")).status, 200);
    module.OnExit();
    EXPECT_EQ(log.text().find(invalidLine(731)), std::string::npos);
}
