// TcpServer and Session over real loopback connections made with the plain socket API.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Network/UdpServer.h"
#include "toolkit/Poller/EventPollerPool.h"

using namespace toolkit;
using namespace nettest;

namespace {

// What the sessions of one test saw; reset by each test.
struct Record {
    // Guards the three containers below, which sessions on several pollers fill at the same time.
    // The counters are atomic and need no lock.
    std::mutex mtx;
    std::set<EventPoller *> pollers;
    std::vector<SockException> errors;
    std::map<std::string, std::weak_ptr<Session>> sessions;
    std::atomic<int> created{0};
    std::atomic<int> managed{0};
    std::atomic<int> manager_off_thread{0};

    void reset() {
        std::lock_guard<std::mutex> lck(mtx);
        pollers.clear();
        errors.clear();
        sessions.clear();
        created = 0;
        managed = 0;
        manager_off_thread = 0;
    }
    size_t errorCount() {
        std::lock_guard<std::mutex> lck(mtx);
        return errors.size();
    }
    // Returns a copy, so that a test can look through the errors while sessions still add to them.
    std::vector<SockException> errorList() {
        std::lock_guard<std::mutex> lck(mtx);
        return errors;
    }
};
Record g_rec;

// Base of the session types in these tests. It notes in g_rec which poller a session got, how it
// ended and on which thread its manager tick ran.
class RecordedSession : public Session {
public:
    explicit RecordedSession(const Socket::Ptr &sock) : Session(sock) {
        ++g_rec.created;
        std::lock_guard<std::mutex> lck(g_rec.mtx);
        // The pointers serve only to count distinct pollers; they keep none of them alive.
        g_rec.pollers.insert(getPoller().get());
    }
    void onError(const SockException &err) override {
        EXPECT_TRUE(getPoller()->isCurrentThread());
        std::lock_guard<std::mutex> lck(g_rec.mtx);
        g_rec.errors.push_back(err);
    }
    void onManager() override {
        // Counted rather than asserted here, so that one test can check that the number stayed at
        // zero.
        if (!getPoller()->isCurrentThread()) {
            ++g_rec.manager_off_thread;
        }
        ++g_rec.managed;
    }
};

// Echoes by queueing the received buffer itself (no copy): the socket then holds the
// read buffer, which must not be reused under it.
class EchoSession : public RecordedSession {
public:
    using RecordedSession::RecordedSession;
    void onRecv(const Buffer::Ptr &buf) override {
        auto text = buf->toString();
        // The match looks at one received chunk, so tests send the trigger words as short messages
        // of their own.
        if (text.find("throw!") != std::string::npos) {
            throw std::runtime_error("bad request seen");
        }
        if (text == "bye") {
            // The shutdown follows directly on the send, so the socket must still deliver the
            // queued reply before it closes.
            send("goodbye");
            shutdown();
            return;
        }
        send(buf);
    }
};

// A snapshot of the live object counts, used to find objects that a test leaves behind.
struct Counters {
    size_t values[10];
    static Counters now() {
        return Counters{{ObjectStatistic<TcpServer>::count(), ObjectStatistic<TcpSession>::count(),
                         ObjectStatistic<UdpServer>::count(), ObjectStatistic<UdpSession>::count(),
                         ObjectStatistic<TcpClient>::count(), ObjectStatistic<Socket>::count(),
                         ObjectStatistic<Buffer>::count(), ObjectStatistic<BufferRaw>::count(),
                         ObjectStatistic<BufferLikeString>::count(), ObjectStatistic<BufferList>::count()}};
    }
    bool operator==(const Counters &o) const { return std::equal(values, values + 10, o.values); }
    std::string str() const {
        // The names must stay in the order in which now() fills the values, or a failure message
        // would blame the wrong type.
        static const char *names[] = {"TcpServer", "TcpSession", "UdpServer", "UdpSession",       "TcpClient",
                                      "Socket",    "Buffer",     "BufferRaw", "BufferLikeString", "BufferList"};
        std::string ret;
        for (int i = 0; i < 10; ++i) {
            ret += std::string(names[i]) + "=" + std::to_string(values[i]) + " ";
        }
        return ret;
    }
};

class TcpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_rec.reset();
        // Taken before the test body creates anything, so it also covers objects that already
        // existed.
        _start = Counters::now();
    }
    void TearDown() override {
        // Every test leaves the counted objects as it found them.
        EXPECT_TRUE(waitFor([&] { return Counters::now() == _start; }))
            << "before: " << _start.str() << "\nafter:  " << Counters::now().str();
    }
    Counters _start{};
};

// Writes the whole message before it reads a byte, so a long echo can back up on the server side.
// A failed send gives an empty string, which matches no message used here.
std::string echoOnce(int fd, const std::string &msg) {
    if (!sendAll(fd, msg)) {
        return "";
    }
    return readBytes(fd, msg.size());
}

} // namespace

TEST_F(TcpServerTest, EchoAndSocketInfo) {
    auto server = std::make_shared<TcpServer>();
    server->start<EchoSession>(0, "127.0.0.1");
    auto port = server->getPort();
    ASSERT_NE(port, 0);

    int fd = connectTcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(echoOnce(fd, "hello"), "hello");
    std::string big(3 * 1024 * 1024 + 17, 'x');
    for (size_t i = 0; i < big.size(); ++i) {
        // The letters repeat every 26 bytes, so swapped or overwritten pieces show up as a
        // mismatch, which a string of equal characters would hide.
        big[i] = char('a' + i % 26);
    }
    EXPECT_TRUE(echoOnce(fd, big) == big);

    ASSERT_TRUE(waitFor([&] { return SessionMap::Instance().size() >= 1; }));
    bool found = false;
    // The session map covers the whole process, so the right session is found by the client's own
    // port, which the server sees as the peer port.
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    SessionMap::Instance().for_each_session([&](const std::string &id, const Session::Ptr &s) {
        if (s->get_peer_port() != ntohs(local.sin_port)) {
            return;
        }
        found = true;
        EXPECT_EQ(id, s->getIdentifier());
        EXPECT_EQ(s->get_peer_ip(), "127.0.0.1");
        EXPECT_EQ(s->get_local_ip(), "127.0.0.1");
        EXPECT_EQ(s->get_local_port(), port);
    });
    // The checks above sit inside the walk and would pass silently if no session had matched.
    EXPECT_TRUE(found);
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 1; }));
    EXPECT_EQ(g_rec.errorList()[0].getErrCode(), Err_eof);
    // Read without waiting: once onError has been recorded, the session must already be out of the
    // server's count.
    EXPECT_EQ(server->getSessionCount(), 0u);
}

TEST_F(TcpServerTest, ThousandConcurrentConnectionsSpreadOverThePool) {
    constexpr int kConns = 1000;
    constexpr int kThreads = 4;
    // Both ends of each connection live in this process, so 1000 of them need 2000 descriptors,
    // plus 200 for everything else.
    if (raiseFileLimit() < 2 * kConns + 200) {
        GTEST_SKIP() << "open file limit too low";
    }
    auto server = std::make_shared<TcpServer>();
    server->start<EchoSession>(0, "::");
    auto port = server->getPort();

    std::atomic<int> connected{0}, echoed{0}, failures{0};
    std::vector<std::thread> threads;
    // Sized up front, and each thread appends only to its own entry, so the threads need no lock.
    std::vector<std::vector<int>> fds(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t]() {
            for (int i = 0; i < kConns / kThreads; ++i) {
                int fd = connectTcp("127.0.0.1", port);
                if (fd < 0) {
                    ++failures;
                    continue;
                }
                fds[t].push_back(fd);
                ++connected;
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    threads.clear();
    // A connect succeeds as soon as the kernel has queued it, maybe before the server has made a
    // session, so the session count is waited for next.
    ASSERT_EQ(failures.load(), 0);
    // All of them are open at once before any talks.
    ASSERT_TRUE(waitFor([&] { return server->getSessionCount() == (size_t)kConns; }, 30000))
        << server->getSessionCount();

    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            // Each thread first sends on all of its 250 connections and reads only afterwards, so
            // many requests are in flight together. Thread and index in the text expose an echo
            // that went to the wrong connection.
            for (size_t i = 0; i < fds[t].size(); ++i) {
                std::string msg = "conn " + std::to_string(t) + "/" + std::to_string(i) + " " + std::string(200, 'p');
                if (!sendAll(fds[t][i], msg)) {
                    ++failures;
                }
            }
            for (size_t i = 0; i < fds[t].size(); ++i) {
                std::string msg = "conn " + std::to_string(t) + "/" + std::to_string(i) + " " + std::string(200, 'p');
                if (readBytes(fds[t][i], msg.size(), 30000) == msg) {
                    ++echoed;
                } else {
                    ++failures;
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(echoed.load(), kConns);
    EXPECT_EQ(failures.load(), 0);

    auto pool_size = EventPollerPool::Instance().getExecutorSize();
    {
        std::lock_guard<std::mutex> lck(g_rec.mtx);
        // Half the pool, rounded up: 4 of 8 pollers, 3 of 5, 1 of 1. The spread need not be even,
        // but it must not crowd onto a few threads.
        EXPECT_GE(g_rec.pollers.size(), (pool_size + 1) / 2)
            << "sessions on " << g_rec.pollers.size() << " of " << pool_size << " pollers";
    }

    for (auto &list : fds) {
        for (auto fd : list) {
            ::close(fd);
        }
    }
    ASSERT_TRUE(waitFor([&] { return server->getSessionCount() == 0; }, 30000));
    // Released only after the sessions have gone, so the errors counted next come from the
    // clients' closes and not from the server's end.
    server.reset();
    EXPECT_EQ(g_rec.errorCount(), (size_t)kConns);
}

TEST_F(TcpServerTest, ListenErrorsNameThePortAndTheCause) {
    // Stays alive through the whole test and holds the port that the first three cases ask for.
    auto first = std::make_shared<TcpServer>();
    first->start<EchoSession>(0, "::");
    auto port = first->getPort();
    std::string port_text = std::to_string(port);

    // The listener on "::" also serves IPv4, so both IPv4 addresses collide with it on the same
    // port. The last case fails on the address text before any port matters.
    struct Case {
        const char *host;
        uint16_t port;
        std::vector<std::string> expected;
    } cases[] = {
        {"::", port, {port_text, "Address already in use"}},
        {"0.0.0.0", port, {port_text, "Address already in use"}},
        {"127.0.0.1", port, {port_text, "Address already in use"}},
        {"not-an-address", 0, {"not-an-address", "invalid address"}},
    };
    for (auto &c : cases) {
        auto server = std::make_shared<TcpServer>();
        try {
            server->start<EchoSession>(c.port, c.host);
            // Reached only if start did not throw.
            ADD_FAILURE() << "no error for " << c.host << " port " << c.port;
        } catch (const std::exception &ex) {
            std::string text = ex.what();
            for (auto &want : c.expected) {
                EXPECT_NE(text.find(want), std::string::npos) << text;
            }
        }
        EXPECT_EQ(server->getPort(), 0);
        // A failed start leaves the server usable.
        server->start<EchoSession>(0, "127.0.0.1");
        EXPECT_NE(server->getPort(), 0);
        // A server that already listens refuses a second start.
        EXPECT_THROW(server->start<EchoSession>(0, "127.0.0.1"), std::runtime_error);
    }
}

TEST_F(TcpServerTest, DualStackAndSingleFamilyListeners) {
    bool v6 = hasIpv6Loopback();
    struct Case {
        const char *listen;
        bool v4_ok, v6_ok;
    } cases[] = {{"::", true, true}, {"0.0.0.0", true, false}, {"127.0.0.1", true, false}, {"::1", false, true}};
    for (auto &c : cases) {
        // Without IPv6 on the machine, the cases that listen on an IPv6 address or expect an IPv6
        // client cannot be tried.
        if (!v6 && (c.v6_ok || strchr(c.listen, ':'))) {
            continue;
        }
        SCOPED_TRACE(c.listen);
        auto server = std::make_shared<TcpServer>();
        server->start<EchoSession>(0, c.listen);
        auto port = server->getPort();
        int fd4 = connectTcp("127.0.0.1", port);
        EXPECT_EQ(fd4 >= 0, c.v4_ok);
        if (fd4 >= 0) {
            EXPECT_EQ(echoOnce(fd4, "four"), "four");
            ::close(fd4);
        }
        if (v6) {
            int fd6 = connectTcp("::1", port);
            EXPECT_EQ(fd6 >= 0, c.v6_ok);
            if (fd6 >= 0) {
                EXPECT_EQ(echoOnce(fd6, "six"), "six");
                ::close(fd6);
            }
        }
    }
}

TEST_F(TcpServerTest, PeerAddressesOfDualStackSessions) {
    if (!hasIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    auto server = std::make_shared<TcpServer>();
    server->start<EchoSession>(0, "::");
    int fd4 = connectTcp("127.0.0.1", server->getPort());
    int fd6 = connectTcp("::1", server->getPort());
    ASSERT_GE(fd4, 0);
    ASSERT_GE(fd6, 0);
    // The echoes prove that both sessions exist before the map is walked.
    EXPECT_EQ(echoOnce(fd4, "a"), "a");
    EXPECT_EQ(echoOnce(fd6, "b"), "b");
    std::set<std::string> peers;
    SessionMap::Instance().for_each_session(
        [&](const std::string &, const Session::Ptr &s) { peers.insert(s->get_peer_ip()); });
    // IPv4 clients of a dual-stack listener show their plain IPv4 address.
    EXPECT_EQ(peers.count("127.0.0.1"), 1u);
    EXPECT_EQ(peers.count("::1"), 1u);
    ::close(fd4);
    ::close(fd6);
}

TEST_F(TcpServerTest, ReleasingTheServerClosesListenerAndSessions) {
    for (bool from_poller : {false, true}) {
        SCOPED_TRACE(from_poller ? "released on a poller" : "released on the test thread");
        // Both rounds count up to five errors, so the second must not start with those of the
        // first.
        g_rec.reset();
        auto server = std::make_shared<TcpServer>();
        server->start<EchoSession>(0, "127.0.0.1");
        auto port = server->getPort();
        std::vector<int> fds;
        for (int i = 0; i < 5; ++i) {
            fds.push_back(connectTcp("127.0.0.1", port));
            ASSERT_GE(fds.back(), 0);
            // The answer shows that the session is running, so all five exist when the server is
            // released.
            ASSERT_EQ(echoOnce(fds.back(), "x"), "x");
        }
        if (from_poller) {
            // Waits until the lambda has run, so the captured local stays valid and the server has
            // been released on return.
            EventPollerPool::Instance().getPoller(false)->sync([&]() { server.reset(); });
        } else {
            server.reset();
            // Released off the pollers, the listener is closed when the last reference is gone.
            EXPECT_LT(connectTcp("127.0.0.1", port), 0);
        }
        // Each client must see its connection end, and each session must have been told that the
        // server shut down.
        for (auto fd : fds) {
            EXPECT_TRUE(waitClosed(fd));
            ::close(fd);
        }
        // On the poller path the listener may close a little after the release, so refusal is
        // waited for.
        EXPECT_TRUE(waitFor([&] { return connectTcp("127.0.0.1", port) < 0; }));
        ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 5; }));
        for (auto &err : g_rec.errorList()) {
            EXPECT_EQ(err.getErrCode(), Err_shutdown);
            EXPECT_STREQ(err.what(), "server shutdown");
        }
        // The port is free again.
        auto again = std::make_shared<TcpServer>();
        // The start throws as long as the port is taken. A failed start leaves the server usable,
        // so the same object can try again.
        EXPECT_TRUE(waitFor([&] {
            try {
                again->start<EchoSession>(port, "127.0.0.1");
                return true;
            } catch (std::exception &) {
                return false;
            }
        }));
    }
}

TEST_F(TcpServerTest, SessionMapLookupAndSafeShutdownFromAnotherThread) {
    auto server = std::make_shared<TcpServer>();
    std::mutex mtx;
    std::vector<std::string> ids;
    // The callback sees each new session before its first echo is answered, so the ids are
    // complete once the three echoes are back. It does not run on the test thread, hence the lock.
    server->start<EchoSession>(0, "127.0.0.1", 16, [&](std::shared_ptr<EchoSession> &s) {
        std::lock_guard<std::mutex> lck(mtx);
        ids.push_back(s->getIdentifier());
    });
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        fds.push_back(connectTcp("127.0.0.1", server->getPort()));
        ASSERT_EQ(echoOnce(fds.back(), "hi"), "hi");
    }
    std::vector<std::string> my_ids;
    {
        std::lock_guard<std::mutex> lck(mtx);
        // Copied under the lock so that the rest of the test can use the ids without it.
        my_ids = ids;
    }
    ASSERT_EQ(my_ids.size(), 3u);
    std::set<std::string> unique(my_ids.begin(), my_ids.end());
    EXPECT_EQ(unique.size(), 3u);
    for (auto &id : my_ids) {
        EXPECT_NE(SessionMap::Instance().get(id), nullptr) << id;
    }
    // Kick the first one from this (non-poller) thread, the way the API does.
    SessionMap::Instance().get(my_ids[0])->safeShutdown(SockException(Err_shutdown, "self shutdown"));
    ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 1; }));
    EXPECT_EQ(g_rec.errorList()[0].getErrCode(), Err_shutdown);
    EXPECT_STREQ(g_rec.errorList()[0].what(), "self shutdown");
    // No extra wait: when the error has been recorded, the session must already be gone from the
    // map, while the others can still be found.
    EXPECT_EQ(SessionMap::Instance().get(my_ids[0]), nullptr);
    EXPECT_NE(SessionMap::Instance().get(my_ids[1]), nullptr);

    // Shutting sessions down from inside the walk is allowed.
    SessionMap::Instance().for_each_session([&](const std::string &id, const Session::Ptr &s) {
        // The map is shared by the whole process, so only this test's own sessions are touched.
        if (id == my_ids[1] || id == my_ids[2]) {
            s->safeShutdown();
        }
    });
    // One error from the first session plus two from the walk.
    ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 3; }));
    for (auto fd : fds) {
        EXPECT_TRUE(waitClosed(fd));
        ::close(fd);
    }
}

TEST_F(TcpServerTest, ManagerRunsOnTheSessionsPoller) {
    auto server = std::make_shared<TcpServer>();
    server->start<EchoSession>(0, "127.0.0.1");
    int fd = connectTcp("127.0.0.1", server->getPort());
    ASSERT_EQ(echoOnce(fd, "m"), "m");
    // The connection is idle after the echo, so the tick does not depend on traffic.
    EXPECT_TRUE(waitFor([&] { return g_rec.managed >= 1; }, 10000));
    EXPECT_EQ(g_rec.manager_off_thread.load(), 0);
    ::close(fd);
}

TEST_F(TcpServerTest, ThrowingSessionEndsAloneWithTheReason) {
    auto server = std::make_shared<TcpServer>();
    server->start<EchoSession>(0, "127.0.0.1");
    // Two sessions of one server: the second is made to throw, the first must not notice.
    int good = connectTcp("127.0.0.1", server->getPort());
    int bad = connectTcp("127.0.0.1", server->getPort());
    ASSERT_EQ(echoOnce(good, "ok"), "ok");
    ASSERT_TRUE(sendAll(bad, "please throw!"));
    EXPECT_TRUE(waitClosed(bad));
    ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 1; }));
    auto err = g_rec.errorList()[0];
    // The exception is turned into an error of the throwing session, with its text kept in the
    // message.
    EXPECT_EQ(err.getErrCode(), Err_other);
    EXPECT_NE(std::string(err.what()).find("bad request seen"), std::string::npos) << err.what();
    // The server and the other connection go on working after the exception.
    EXPECT_EQ(echoOnce(good, "still here"), "still here");
    ::close(good);
    ::close(bad);
}

TEST_F(TcpServerTest, LastReplyIsDeliveredBeforeOwnClose) {
    auto server = std::make_shared<TcpServer>();
    server->start<EchoSession>(0, "127.0.0.1");
    int fd = connectTcp("127.0.0.1", server->getPort());
    ASSERT_TRUE(sendAll(fd, "bye"));
    // The reply has to arrive in full before the end of the stream, although the session closed
    // right after queueing it.
    EXPECT_EQ(readBytes(fd, 7), "goodbye");
    EXPECT_TRUE(waitClosed(fd));
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 1; }));
    // The session ended itself, so this is a shutdown and not the end of file that a client's
    // close would give.
    EXPECT_EQ(g_rec.errorList()[0].getErrCode(), Err_shutdown);
}

namespace {
// Sends from a thread that is not the session's poller.
class CrossThreadSession : public RecordedSession {
public:
    using RecordedSession::RecordedSession;
    void onRecv(const Buffer::Ptr &buf) override {
        auto text = buf->toString();
        // The thread holds a strong reference, so the session outlives the loop even if the client
        // leaves early.
        auto self = std::static_pointer_cast<CrossThreadSession>(shared_from_this());
        std::thread([self, text]() {
            for (int i = 0; i < 100; ++i) {
                self->send(text + std::to_string(i) + ";");
            }
        }).detach();
    }
};
} // namespace

TEST_F(TcpServerTest, SendFromAnotherThreadKeepsOrder) {
    auto server = std::make_shared<TcpServer>();
    server->start<CrossThreadSession>(0, "127.0.0.1");
    int fd = connectTcp("127.0.0.1", server->getPort());
    // A single byte cannot be split, so onRecv runs once and just one thread sends. Two senders
    // would mix their pieces and the comparison would fail.
    ASSERT_TRUE(sendAll(fd, "n"));
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        // Builds n0; to n99;, 390 bytes in all, in the order in which the thread sent them.
        expected += "n" + std::to_string(i) + ";";
    }
    EXPECT_EQ(readBytes(fd, expected.size()), expected);
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 1; }));
}

////////////////////////////////////////////////////////////////////////////////
// Bounded input and output

namespace {
// What SinkSession saw of its input. pause_on_first is the exception: a test sets it to give the
// session an order.
struct InputStats {
    std::atomic<size_t> total{0};
    std::atomic<size_t> max_chunk{0};
    std::atomic<size_t> max_raw_buffers{0};
    std::atomic<bool> pause_on_first{false};
    std::mutex mtx;
    // Weak, so that this global does not keep a finished session alive and upset the object counts
    // checked after each test.
    std::weak_ptr<Session> session;
};
InputStats g_in;

// Takes everything and keeps nothing.
class SinkSession : public RecordedSession {
public:
    using RecordedSession::RecordedSession;
    void onRecv(const Buffer::Ptr &buf) override {
        {
            std::lock_guard<std::mutex> lck(g_in.mtx);
            g_in.session = shared_from_this();
        }
        g_in.total += buf->size();
        // Comparing and then storing is enough because the tests open one connection, so a single
        // poller writes here.
        if (buf->size() > g_in.max_chunk) {
            g_in.max_chunk = buf->size();
        }
        // Counts all raw buffers in the process while this one is being handled, which shows
        // whether read buffers pile up.
        auto raws = ObjectStatistic<BufferRaw>::count();
        if (raws > g_in.max_raw_buffers) {
            g_in.max_raw_buffers = raws;
        }
        // The exchange takes the flag and clears it in one step, so only the first chunk pauses
        // reading and a resumed session goes on.
        if (g_in.pause_on_first.exchange(false)) {
            getSock()->enableRecv(false);
        }
    }
};
} // namespace

TEST_F(TcpServerTest, EndlessInputIsReadInBoundedPieces) {
    g_in.total = 0;
    g_in.max_chunk = 0;
    g_in.max_raw_buffers = 0;
    auto server = std::make_shared<TcpServer>();
    server->start<SinkSession>(0, "127.0.0.1");
    int fd = connectTcp("127.0.0.1", server->getPort());
    // 48 MiB, sent as 48 chunks of 1 MiB.
    const size_t kTotal = 48u * 1024 * 1024;
    std::string chunk(1024 * 1024, 'z');
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        ASSERT_TRUE(sendAll(fd, chunk));
    }
    ASSERT_TRUE(waitFor([&] { return g_in.total == kTotal; }, 30000)) << g_in.total;
    // However much is waiting, a single onRecv must not get more than the limit for one read.
    EXPECT_LE(g_in.max_chunk.load(), Socket::kMaxReadBytes);
    // The read buffer is reused: input does not pile up in buffers.
    EXPECT_LE(g_in.max_raw_buffers.load(), 16u);
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 1; }));
}

TEST_F(TcpServerTest, PausedReaderHoldsThePeerBackInsteadOfBuffering) {
    g_in.total = 0;
    // Must be set before the client connects, since the first chunk that arrives uses it up.
    g_in.pause_on_first = true;
    auto server = std::make_shared<TcpServer>();
    server->start<SinkSession>(0, "127.0.0.1");
    int fd = connectTcp("127.0.0.1", server->getPort());
    // Non-blocking, so that a full connection shows up as EAGAIN. A blocking send would hang here,
    // because the reader is paused.
    setNonBlocking(fd);
    std::string chunk(64 * 1024, 'q');
    size_t written = 0;
    // Write until the peer has not taken anything for a while.
    while (written < 512u * 1024 * 1024) {
        auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            written += (size_t)n;
            continue;
        }
        // Any other error would mean that the connection broke instead of filling up.
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << strerror(errno);
        pollfd pfd{fd, POLLOUT, 0};
        // No room for 500 ms means that the peer has stopped taking data, so the backlog is
        // complete.
        if (::poll(&pfd, 1, 500) == 0) {
            break;
        }
    }
    // Only kernel buffers hold the backlog: a few MB, not everything the client wants to send.
    EXPECT_LT(written, 128u * 1024 * 1024);
    // The pause takes effect after the first chunk. The limit leaves room for a few reads instead
    // of demanding exactly one.
    EXPECT_LE(g_in.total.load(), 4 * Socket::kMaxReadBytes);
    // Without a real backlog, the drain below would prove nothing.
    EXPECT_GT(written, g_in.total.load());

    // Resumed (from this thread), the backlog drains completely.
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lck(g_in.mtx);
        session = g_in.session.lock();
    }
    ASSERT_NE(session, nullptr);
    session->getSock()->enableRecv(true);
    // The test's strong reference has to go, or the session would outlive its connection and the
    // counts in TearDown would not match.
    session.reset();
    // Equality shows that nothing was lost or read twice across the pause.
    EXPECT_TRUE(waitFor([&] { return g_in.total == written; }, 30000)) << g_in.total << " of " << written;
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 1; }));
}

namespace {
// Works in both directions: a test sets timeout_sec and cap before it connects, and the session
// fills in the rest.
struct OutputStats {
    std::atomic<bool> saw_busy{false};
    std::atomic<size_t> max_queued{0};
    std::atomic<int> flushes{0};
    std::atomic<int> refused_sends{0};
    std::atomic<uint32_t> timeout_sec{1};
    std::atomic<size_t> cap{0};
    std::mutex mtx;
    std::weak_ptr<Session> session;
};
OutputStats g_out;

// On "go" it floods the peer, topping up whenever the queue drains.
class FloodSession : public RecordedSession {
public:
    using RecordedSession::RecordedSession;
    void onRecv(const Buffer::Ptr &) override {
        {
            std::lock_guard<std::mutex> lck(g_out.mtx);
            g_out.session = shared_from_this();
        }
        getSock()->setSendTimeOutSecond(g_out.timeout_sec);
        // A cap of 0 leaves the socket's own limit as it is.
        if (g_out.cap) {
            getSock()->setMaxSendBufferBytes(g_out.cap);
        }
        _chunk = std::make_shared<BufferString>(std::string(256 * 1024, 'f'));
        topUp();
    }
    void onFlush() override {
        // An empty queue brings the next round, so the flood goes on as long as the peer reads.
        ++g_out.flushes;
        topUp();
    }
    void onManager() override {
        RecordedSession::onManager();
        // Also looks at the queue on each tick, because a stalled peer brings no more flushes and
        // so no more calls from topUp.
        observe();
    }

private:
    void topUp() {
        // One round queues 16 chunks of 256 KiB, which makes 4 MiB.
        for (int i = 0; i < 16; ++i) {
            // The same immutable buffer queued many times over.
            if (send(_chunk) < 0) {
                // A negative result means that the socket did not accept the chunk, so the round
                // ends instead of trying the rest.
                ++g_out.refused_sends;
                return;
            }
        }
        observe();
    }
    void observe() {
        if (isSocketBusy()) {
            g_out.saw_busy = true;
        }
        auto queued = getSock()->getSendBufferBytes();
        if (queued > g_out.max_queued) {
            g_out.max_queued = queued;
        }
    }
    Buffer::Ptr _chunk;
};
} // namespace

TEST_F(TcpServerTest, DeadReaderHitsTheSendTimeout) {
    // g_out is shared by the tests of this group, so values left by an earlier one have to be
    // cleared before the connection is made.
    g_out.saw_busy = false;
    g_out.max_queued = 0;
    g_out.flushes = 0;
    g_out.refused_sends = 0;
    g_out.timeout_sec = 1;
    g_out.cap = 0;
    auto server = std::make_shared<TcpServer>();
    server->start<FloodSession>(0, "127.0.0.1");
    int fd = connectTcp("127.0.0.1", server->getPort());
    ASSERT_TRUE(sendAll(fd, "go"));
    // The client reads nothing: the kernel buffers fill and the queue backs up, which
    // other threads can see...
    ASSERT_TRUE(waitFor([&] {
        // The session is reached through the weak pointer, so this works before it exists, when
        // lock() gives null, and does not keep it alive afterwards.
        std::lock_guard<std::mutex> lck(g_out.mtx);
        auto session = g_out.session.lock();
        if (session && session->isSocketBusy()) {
            g_out.saw_busy = true;
            g_out.max_queued = session->getSock()->getSendBufferBytes();
            return true;
        }
        // The session may have noted the full queue itself between two looks from here.
        return g_out.saw_busy.load();
    }));
    // ...then no progress for the time limit ends the session.
    ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 1; }, 20000));
    auto err = g_rec.errorList()[0];
    EXPECT_EQ(err.getErrCode(), Err_timeout);
    EXPECT_STREQ(err.what(), "send timeout");
    EXPECT_TRUE(g_out.saw_busy.load());
    // The queue must have held data, which shows that the time limit ran against a real backlog
    // and not an idle connection.
    EXPECT_GT(g_out.max_queued.load(), 0u);
    EXPECT_TRUE(waitClosed(fd));
    ::close(fd);
}

TEST_F(TcpServerTest, SendQueueCapClosesTheSession) {
    g_out.saw_busy = false;
    g_out.refused_sends = 0;
    g_out.timeout_sec = 0;
    // 2 MiB is half of what one round of topUp offers. The client never reads, so the kernel can
    // take only a limited part and the queue must run into the cap.
    g_out.cap = 2 * 1024 * 1024;
    auto server = std::make_shared<TcpServer>();
    server->start<FloodSession>(0, "127.0.0.1");
    int fd = connectTcp("127.0.0.1", server->getPort());
    ASSERT_TRUE(sendAll(fd, "go"));
    ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 1; }, 20000));
    auto err = g_rec.errorList()[0];
    // The cap has to end the session with its own message, not with the one for a send timeout.
    EXPECT_EQ(err.getErrCode(), Err_other);
    EXPECT_STREQ(err.what(), "send buffer overflow");
    // The session itself also has to learn of it, through a negative result from send.
    EXPECT_GE(g_out.refused_sends.load(), 1);
    ::close(fd);
}

TEST_F(TcpServerTest, ReaderThatKeepsUpGetsEverythingAndFlushNotifications) {
    g_out.flushes = 0;
    g_out.timeout_sec = 10;
    g_out.cap = 0;
    auto server = std::make_shared<TcpServer>();
    server->start<FloodSession>(0, "127.0.0.1");
    int fd = connectTcp("127.0.0.1", server->getPort());
    ASSERT_TRUE(sendAll(fd, "go"));
    // 64 MiB is 16 rounds of topUp. The first round supplies only 4 MiB, so the data can arrive in
    // full only if onFlush keeps asking for more.
    size_t want = 64u * 1024 * 1024;
    auto got = readBytes(fd, want, 30000);
    EXPECT_EQ(got.size(), want);
    // Every byte sent is an f, so any other character would come from a damaged buffer.
    EXPECT_EQ(got.find_first_not_of('f'), std::string::npos);
    EXPECT_GT(g_out.flushes.load(), 0);
    ::close(fd);
    // The client leaves in the middle of the flood, so only the number of errors is checked and
    // not their code.
    ASSERT_TRUE(waitFor([&] { return g_rec.errorCount() == 1; }));
}
