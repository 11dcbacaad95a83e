// TcpClient against real listeners on loopback: success, refusal, time limit, peer
// close, own close, replacement and destruction while connecting.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Network/TcpServer.h"

using namespace toolkit;
using namespace nettest;

namespace {

// Server side of these tests: it sends each received text back, and a chunk that is exactly
// "close" makes it end the connection.
class EchoBack : public Session {
public:
    using Session::Session;
    void onRecv(const Buffer::Ptr &buf) override {
        if (buf->toString() == "close") {
            shutdown();
            return;
        }
        send(buf->toString());
    }
    void onError(const SockException &) override {}
    void onManager() override {}
};

// Records what the client reports. Callbacks write from the poller thread while the test thread
// polls, so the shared fields are guarded by _mtx and the getters return copies.
class TestClient : public TcpClient {
public:
    using TcpClient::TcpClient;

    void onConnect(const SockException &ex) override {
        std::lock_guard<std::mutex> lck(_mtx);
        // Once false this stays false, so a single callback on a wrong thread is still visible at
        // the end of the test.
        _on_poller = _on_poller && getPoller()->isCurrentThread();
        _connects.push_back(ex);
    }
    void onRecv(const Buffer::Ptr &buf) override {
        std::lock_guard<std::mutex> lck(_mtx);
        _data += buf->toString();
    }
    void onError(const SockException &ex) override {
        std::lock_guard<std::mutex> lck(_mtx);
        _on_poller = _on_poller && getPoller()->isCurrentThread();
        _errors.push_back(ex);
    }
    void onManager() override { ++_managed; }

    std::vector<SockException> connects() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _connects;
    }
    std::vector<SockException> errors() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _errors;
    }
    std::string data() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _data;
    }
    bool onPoller() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _on_poller;
    }
    // Atomic because the test reads it directly, without taking _mtx.
    std::atomic<int> _managed{0};

private:
    std::mutex _mtx;
    std::vector<SockException> _connects, _errors;
    std::string _data;
    bool _on_poller = true;
};

// A listener whose accept queue is full, so that further connection attempts get no
// answer at all (the kernel drops their SYN).
struct Unanswering {
    int lfd = -1;
    // These stay open until the destructor, because the queue must remain full for as long as a
    // test uses the port.
    std::vector<int> fillers;
    uint16_t port = 0;
    // Set only when an attempt really went unanswered; a test that depends on the silence can
    // check it and skip.
    bool ok = false;
    Unanswering() {
        lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        ::listen(lfd, 0);
        // The bind used port 0, so the kernel chose one. Reading the address back yields the port
        // and also gives the filler connects their target.
        socklen_t len = sizeof(addr);
        ::getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        // Fill the queue; stop when a connect no longer completes.
        for (int i = 0; i < 8; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            setNonBlocking(fd);
            ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
            fillers.push_back(fd);
            pollfd pfd{fd, POLLOUT, 0};
            // A completed or failed connect makes poll return at once. No event within 300 ms
            // means the SYN was dropped.
            if (::poll(&pfd, 1, 300) == 0) {
                ok = true;
                break;
            }
        }
    }
    ~Unanswering() {
        for (auto fd : fillers) {
            ::close(fd);
        }
        ::close(lfd);
    }
};

} // namespace

TEST(TcpClient, ConnectsTalksAndClosesItself) {
    auto start_clients = ObjectStatistic<TcpClient>::count();
    auto server = std::make_shared<TcpServer>();
    server->start<EchoBack>(0, "::");
    // One numeric address and one name that has to be resolved first.
    for (auto host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto client = std::make_shared<TestClient>();
        EXPECT_FALSE(client->alive());
        client->startConnect(host, server->getPort(), 5);
        ASSERT_TRUE(waitFor([&] { return client->connects().size() == 1; }));
        // A SockException tests as false when it stands for success.
        ASSERT_FALSE(client->connects()[0]) << client->connects()[0];
        EXPECT_TRUE(client->alive());
        EXPECT_EQ(client->get_peer_port(), server->getPort());
        EXPECT_NE(client->get_local_port(), 0);
        EXPECT_FALSE(client->getIdentifier().empty());

        // The send runs on the client's own poller, and the captured pointer keeps the client
        // alive until then.
        client->getPoller()->async([client]() { client->send("ping"); });
        ASSERT_TRUE(waitFor([&] { return client->data() == "ping"; }));

        // Called from the test thread, so the close is waited for. The code and text given here
        // must come back unchanged in onError.
        client->safeShutdown(SockException(Err_shutdown, "done"));
        ASSERT_TRUE(waitFor([&] { return client->errors().size() == 1; }));
        EXPECT_EQ(client->errors()[0].getErrCode(), Err_shutdown);
        EXPECT_STREQ(client->errors()[0].what(), "done");
        EXPECT_FALSE(client->alive());
        EXPECT_TRUE(client->onPoller());
    }
    // The last reference may be dropped on a poller a little later, so the count is waited for
    // rather than compared once.
    EXPECT_TRUE(waitFor([&] { return ObjectStatistic<TcpClient>::count() == start_clients; }));
}

TEST(TcpClient, PeerCloseIsReportedOnce) {
    auto server = std::make_shared<TcpServer>();
    server->start<EchoBack>(0, "127.0.0.1");
    auto client = std::make_shared<TestClient>();
    client->startConnect("127.0.0.1", server->getPort());
    ASSERT_TRUE(waitFor([&] { return client->connects().size() == 1; }));
    // The server answers this word by shutting down, which the client must see as end of file and
    // not as a shutdown of its own.
    client->getPoller()->async([client]() { client->send("close"); });
    ASSERT_TRUE(waitFor([&] { return client->errors().size() == 1; }));
    EXPECT_EQ(client->errors()[0].getErrCode(), Err_eof);
    // Leaves time for a wrong second report to arrive before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client->errors().size(), 1u);
}

TEST(TcpClient, ManagerTicksWhileConnected) {
    auto server = std::make_shared<TcpServer>();
    server->start<EchoBack>(0, "127.0.0.1");
    auto client = std::make_shared<TestClient>();
    client->startConnect("127.0.0.1", server->getPort());
    // No data is exchanged, so the tick has to come from the connection merely being up.
    EXPECT_TRUE(waitFor([&] { return client->_managed >= 1; }, 10000));
}

TEST(TcpClient, RefusedAndTimedOutConnects) {
    {
        auto client = std::make_shared<TestClient>();
        // Nothing listens on this port, so the system refuses the connect. The failure belongs to
        // onConnect; onError stays silent because there never was a connection to lose.
        client->startConnect("127.0.0.1", unusedPort(), 5);
        ASSERT_TRUE(waitFor([&] { return client->connects().size() == 1; }));
        EXPECT_EQ(client->connects()[0].getErrCode(), Err_refused) << client->connects()[0];
        EXPECT_FALSE(client->alive());
        EXPECT_TRUE(client->errors().empty());
    }
    Unanswering silent;
    if (!silent.ok) {
        GTEST_SKIP() << "could not make a listener that drops connection attempts";
    }
    auto client = std::make_shared<TestClient>();
    // A limit of 0.3 seconds, so the client's own timer ends the attempt long before the system
    // would give up on it.
    client->startConnect("127.0.0.1", silent.port, 0.3f);
    ASSERT_TRUE(waitFor([&] { return client->connects().size() == 1; }));
    EXPECT_EQ(client->connects()[0].getErrCode(), Err_timeout) << client->connects()[0];
    EXPECT_STREQ(client->connects()[0].what(), "connect timeout");
    EXPECT_TRUE(client->errors().empty());
}

TEST(TcpClient, NewConnectReplacesTheRunningOne) {
    auto server = std::make_shared<TcpServer>();
    server->start<EchoBack>(0, "127.0.0.1");
    Unanswering silent;
    auto client = std::make_shared<TestClient>();
    // This attempt gets no answer and is still pending when the next line starts another one.
    client->startConnect("127.0.0.1", silent.port, 5);
    client->startConnect("127.0.0.1", server->getPort(), 5);
    ASSERT_TRUE(waitFor([&] { return client->connects().size() == 1; }));
    EXPECT_FALSE(client->connects()[0]);
    // Gives a late result of the replaced attempt the chance to show up; exactly one onConnect may
    // arrive for the two calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(client->connects().size(), 1u);
    EXPECT_TRUE(client->errors().empty());
}

TEST(TcpClient, DestroyedWhileConnectingStaysSilent) {
    auto start_clients = ObjectStatistic<TcpClient>::count();
    auto start_sockets = ObjectStatistic<Socket>::count();
    Unanswering silent;
    for (int i = 0; i < 20; ++i) {
        auto client = std::make_shared<TestClient>();
        client->startConnect("127.0.0.1", silent.port, 0.2f);
        // Drops the test's only reference while the connect is still pending.
        client.reset();
    }
    // Both counts must fall back, which shows that a pending attempt keeps neither the client nor
    // its socket alive for good.
    EXPECT_TRUE(waitFor([&] {
        return ObjectStatistic<TcpClient>::count() == start_clients &&
               ObjectStatistic<Socket>::count() == start_sockets;
    }));
    // Past the time limit nothing fires into the destroyed clients (ASan would tell).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST(TcpClient, MustBeOwnedBySharedPtr) {
    // No shared_ptr owns this object. A refused port would normally produce an onConnect call, but
    // here none may arrive.
    TestClient client;
    client.startConnect("127.0.0.1", unusedPort());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(client.connects().empty());
}
