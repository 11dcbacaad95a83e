// Deadlines of the RTMP session's stages: "connect" after the handshake, publish or play after
// "connect", and an answer to the admission check of a publish or play. A client that keeps the
// connection busy with harmless traffic does not escape them.
#include "tests/mediakit/Session/Rtmp/rtmp_fixture.h"

#include <mutex>
#include <thread>

#include "toolkit/Util/logger.h"

// Listeners are written with the broadcasts' full parameter lists and use only some of them.
#pragma GCC diagnostic ignored "-Wunused-parameter"

using namespace mediakit;
using namespace rtmptest;

namespace {

class Lines : public toolkit::LogChannel {
public:
    Lines() : toolkit::LogChannel("rtmp-deadline-lines", toolkit::LWarn) {}
    void write(const toolkit::Logger &, const toolkit::LogContextPtr &ctx) override {
        std::lock_guard<std::mutex> lck(mtx);
        texts.push_back(ctx->str());
    }
    bool contains(const std::string &part) {
        std::lock_guard<std::mutex> lck(mtx);
        for (auto &t : texts) {
            if (t.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::mutex mtx;
    std::vector<std::string> texts;
};

// Sends a ping request every 200 ms (traffic the session answers, no command) until closed.
bool busyUntilClosed(TestClient &client, int limit_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!client.sendMessage(*makePingRequestPacket(1)) || client.waitClosed(200)) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(RtmpDeadlines, EachStageHasItsDeadline) {
    ConfigGuard cfg({{Rtmp::kKeepAliveSecond, "60"}, {Rtmp::kConnectSecond, "1"}, {Rtmp::kCommandSecond, "1"}});
    Servers servers;
    auto lines = std::make_shared<Lines>();
    toolkit::Logger::Instance().add(lines);

    {
        SCOPED_TRACE("no connect after the handshake");
        TestClient client;
        ASSERT_TRUE(client.open(servers.port));
        ASSERT_TRUE(client.handshake());
        EXPECT_TRUE(busyUntilClosed(client, 12000));
        EXPECT_TRUE(waitFor([&] { return lines->contains("no rtmp connect within 1 s"); }));
    }
    {
        SCOPED_TRACE("no publish or play after connect");
        TestClient client;
        ASSERT_TRUE(client.connect(servers.port));
        EXPECT_TRUE(busyUntilClosed(client, 12000));
        EXPECT_TRUE(waitFor([&] { return lines->contains("no rtmp publish or play within 1 s of connect"); }));
    }
    {
        SCOPED_TRACE("a publish check that is never answered");
        std::vector<Broadcast::PublishAuthInvoker> kept;
        std::mutex kept_mtx;
        char tag;
        toolkit::NoticeCenter::Instance().addListener(&tag, Broadcast::kBroadcastMediaPublish,
                                                      [&](BroadcastMediaPublishArgs) {
                                                          std::lock_guard<std::mutex> lck(kept_mtx);
                                                          kept.push_back(invoker);
                                                      });
        TestClient client;
        ASSERT_TRUE(client.connect(servers.port));
        client.sendCommand(makeCreateStreamBody(2));
        client.sendCommand(makePublishBody(3, "never-admitted"), 1);
        EXPECT_TRUE(busyUntilClosed(client, 12000));
        EXPECT_TRUE(waitFor([&] { return lines->contains("rtmp publish not admitted within 1 s"); }));
        toolkit::NoticeCenter::Instance().delListener(&tag);
        std::lock_guard<std::mutex> lck(kept_mtx);
        EXPECT_EQ(kept.size(), 1u);
    }
    toolkit::Logger::Instance().del(lines->name());
}
