// Live-instance counters of the toolkit's counted classes go up with each object and
// back down when it is gone (also for objects released on their poller later).
#include <gtest/gtest.h>

#include <functional>

#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Network/UdpServer.h"

using namespace toolkit;

namespace {
// Smallest concrete session the counters and the server template can use. Its callbacks are empty
// because no traffic is sent here; what matters is that the object is constructed and destroyed.
class IdleSession : public Session {
public:
    using Session::Session;
    void onRecv(const Buffer::Ptr &) override {}
    void onError(const SockException &) override {}
    void onManager() override {}
};
class IdleClient : public TcpClient {
public:
    using TcpClient::TcpClient;
    void onConnect(const SockException &) override {}
    void onRecv(const Buffer::Ptr &) override {}
    void onError(const SockException &) override {}
};
class IdleUdp : public UdpSession {
public:
    using UdpSession::UdpSession;
    void onRecv(const Buffer::Ptr &) override {}
    void onError(const SockException &) override {}
};
} // namespace

TEST(ObjectStatistic, CountedClassesFollowTheirObjects) {
    struct Case {
        const char *name;
        std::function<size_t()> count;
        // A shared_ptr<void> keeps the deleter of the type it was made from, so one signature fits
        // every row and the right destructor still runs on release.
        std::function<std::shared_ptr<void>()> make;
        // How far one call of make moves the counter.
        size_t per_object;
    } cases[] = {
        {"Buffer", [] { return ObjectStatistic<Buffer>::count(); }, [] { return std::make_shared<BufferString>("x"); },
         1},
        {"BufferRaw", [] { return ObjectStatistic<BufferRaw>::count(); }, [] { return BufferRaw::create(10); }, 1},
        {"BufferLikeString", [] { return ObjectStatistic<BufferLikeString>::count(); },
         [] { return std::make_shared<BufferLikeString>("abc"); }, 1},
        {"BufferList", [] { return ObjectStatistic<BufferList>::count(); },
         [] { return std::make_shared<BufferList>(); }, 1},
        {"Socket", [] { return ObjectStatistic<Socket>::count(); }, [] { return Socket::createSocket(); }, 1},
        {"TcpSession", [] { return ObjectStatistic<TcpSession>::count(); },
         [] { return std::make_shared<IdleSession>(Socket::createSocket()); }, 1},
        {"TcpServer", [] { return ObjectStatistic<TcpServer>::count(); },
         [] {
             // Port 0 lets the kernel choose a free port, so the test can't collide with a port
             // already in use.
             auto server = std::make_shared<TcpServer>();
             server->start<IdleSession>(0, "127.0.0.1");
             return server;
         },
         1},
        {"TcpClient", [] { return ObjectStatistic<TcpClient>::count(); }, [] { return std::make_shared<IdleClient>(); },
         1},
        {"UdpServer", [] { return ObjectStatistic<UdpServer>::count(); },
         [] {
             auto server = std::make_shared<UdpServer>();
             server->start<IdleUdp>(0, "127.0.0.1");
             return server;
         },
         1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Counts are compared with a baseline, not with zero, because other objects of the class
        // may already be alive in the process. With a baseline of 3, two new objects must give 5,
        // and the count must then return to 3.
        auto before = c.count();
        {
            // Both objects have to stay alive until the count is read, so they are held in named
            // variables; the closing brace releases them.
            auto a = c.make();
            auto b = c.make();
            EXPECT_EQ(c.count(), before + 2 * c.per_object);
        }
        EXPECT_TRUE(nettest::waitFor([&] { return c.count() == before; })) << c.count() << " vs " << before;
    }
}
