// The idle check on the bridge thread: live channels (any of 1 to 15) and the playback that have
// had no player for 30000 ticks are stopped at the next check, counted from the last check that
// saw a player, not from the start. The platform clock runs 600 times faster in a child process
// of this binary, so that the idle time passes within one 5 s check.
#include "tests/module/bridge_fixture.h"
#include "tests/support/emulator.h"

#include <climits>

using namespace bridgetest;
using namespace qx::zlmk;

namespace {

const char *const kChildEnv = "QX_BRIDGE_IDLE_CHILD";

std::string selfPath() {
    char buf[PATH_MAX] = {0};
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

class BridgeIdleInChild : public BridgeTest {
protected:
    void SetUp() override {
        if (!getenv(kChildEnv)) {
            GTEST_SKIP() << "runs as the child of BridgeIdle.UnwatchedPushesStopAfterTheIdleTime";
        }
        BridgeTest::SetUp();
    }
    void TearDown() override {
        if (getenv(kChildEnv)) {
            BridgeTest::TearDown();
        }
    }
    bool stopped(uint32_t id, uint32_t channel) {
        for (auto &c : host->ctrls()) {
            if (c.id == id && c.channel == channel && c.ctrl == E_ZLMK_VIDEO_CTRL_STOP) {
                return true;
            }
        }
        return false;
    }
};

} // namespace

TEST(BridgeIdle, UnwatchedPushesStopAfterTheIdleTime) {
    const std::string self = selfPath();
    ASSERT_FALSE(self.empty());
    std::string out;
    const int rc = runCapture("env " + std::string(kChildEnv) + "=1 QX_OSAL_CLOCK_SPEED=600 " +
                                  testsupport::emulatorShellPrefix() + shellQuote(self) +
                                  " --gtest_filter=BridgeIdleInChild.* 2>&1",
                              &out, 120);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(BridgeIdleInChild, StopsLiveAndPlaybackNobodyWatches) {
    // The platform clock runs fast here: the bridge's 5000 ms waits last a few real
    // milliseconds, so the host answers at once and the streams are up before they are asked for.
    ASSERT_GT(qx::osal::get_tick_speed(), 100.0);
    host->answerChannelsAtOnce = true;
    host->silentChannels = {3, 9};
    host->startPushing("live/3", servers->pushUrl("3"));
    host->startPushing("live/9", servers->pushUrl("9"));
    ASSERT_TRUE(waitFor([] { return MediaServers::registered("3") && MediaServers::registered("9"); }, 15000));

    std::map<std::string, std::string> urls;
    ASSERT_EQ(va->PlayRealVideo(3, 0, 1, urls), 0);
    ASSERT_EQ(va->PlayRealVideo(9, 0, 1, urls), 0); // above 7: watched over as well
    {
        // A playback, as its start leaves it.
        std::lock_guard<std::mutex> lk(va->_mtx);
        va->historyChannelMask = 1u << 1;
        va->playbackWatchTick = qx::osal::get_tickcount32(10);
    }
    FlvPlayer player(servers->httpPort(), "3");
    ASSERT_TRUE(waitFor([&] { return players("3") == 1 && player.bytes() > 0; }));

    va->Run(); // the check runs every 5 s on the bridge thread
    ASSERT_TRUE(waitFor([&] { return stopped(2, 9); }, 15000));
    EXPECT_TRUE(waitFor([&] { return stopped(5, 1); }, 2000));
    // Started long before this check too, but watched: kept.
    EXPECT_FALSE(stopped(2, 3));
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->liveChannelMask, 1u << 3);
        EXPECT_EQ(va->historyChannelMask, 0u);
    }
    EXPECT_TRUE(waitFor([] { return !MediaServers::registered("9"); }));

    const uint32_t left = qx::osal::get_tickcount32(10);
    player.close();
    ASSERT_TRUE(waitFor([] { return players("3") == 0; }));
    ASSERT_TRUE(waitFor([&] { return stopped(2, 3); }, 15000));
    const uint32_t after = qx::osal::get_tickcount32(10) - left;
    EXPECT_GE(after, qxZlmkVa::kIdleTicks);
    // At the next check: well within two check periods of ticks.
    EXPECT_LT(after, (uint32_t)(2 * 5 * 100 * qx::osal::get_tick_speed()) + qxZlmkVa::kIdleTicks);
    EXPECT_TRUE(waitFor([] { return !MediaServers::registered("3"); }));
    va->Quit();
    va->Join();
}
