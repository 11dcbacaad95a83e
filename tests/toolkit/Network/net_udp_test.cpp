// UdpServer: one session per peer, replies, and closing with the server.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Network/UdpServer.h"

using namespace toolkit;
using namespace nettest;

namespace {
// Sends datagrams from two loopback client sockets to a UdpServer and checks that each peer gets
// one session and its own replies, and that dropping the server closes both sessions. The session
// callbacks leave identifiers and close errors in the globals below under this mutex. The test
// clears them first, then compares them with the live object counts.
std::mutex g_udp_mtx;
std::vector<SockException> g_udp_errors;
std::set<std::string> g_udp_ids;

class UdpEcho : public UdpSession {
public:
    using UdpSession::UdpSession;
    void onRecv(const Buffer::Ptr &buf) override {
        {
            std::lock_guard<std::mutex> lck(g_udp_mtx);
            g_udp_ids.insert(getIdentifier());
        }
        // The server listens on "::", yet an IPv4 peer must be shown in plain dotted form, not as
        // ::ffff:127.0.0.1.
        EXPECT_EQ(get_peer_ip(), "127.0.0.1");
        send("echo:" + buf->toString());
    }
    void onError(const SockException &err) override {
        std::lock_guard<std::mutex> lck(g_udp_mtx);
        g_udp_errors.push_back(err);
    }
};

int udpClient() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // After five seconds without a reply recv fails, so roundTrip returns an empty string instead
    // of hanging.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

std::string roundTrip(int fd, uint16_t port, const std::string &msg) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    char buf[2048];
    auto n = ::recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}
} // namespace

TEST(UdpServer, SessionPerPeerAndCloseWithServer) {
    {
        std::lock_guard<std::mutex> lck(g_udp_mtx);
        g_udp_errors.clear();
        g_udp_ids.clear();
    }
    // Counts are compared with these starting values, not with zero.
    auto start_sessions = ObjectStatistic<UdpSession>::count();
    auto start_servers = ObjectStatistic<UdpServer>::count();
    auto server = std::make_shared<UdpServer>();
    server->start<UdpEcho>(0, "::");
    ASSERT_NE(server->getPort(), 0);
    EXPECT_EQ(ObjectStatistic<UdpServer>::count(), start_servers + 1);

    int a = udpClient(), b = udpClient();
    EXPECT_EQ(roundTrip(a, server->getPort(), "one"), "echo:one");
    // The same socket keeps its local port, so this datagram must join the first session: three
    // messages, two sessions.
    EXPECT_EQ(roundTrip(a, server->getPort(), "two"), "echo:two");
    EXPECT_EQ(roundTrip(b, server->getPort(), "three"), "echo:three");
    EXPECT_EQ(server->getSessionCount(), 2u);
    {
        std::lock_guard<std::mutex> lck(g_udp_mtx);
        EXPECT_EQ(g_udp_ids.size(), 2u);
    }
    EXPECT_EQ(ObjectStatistic<UdpSession>::count(), start_sessions + 2);

    // The same port cannot be taken twice.
    auto second = std::make_shared<UdpServer>();
    EXPECT_THROW(second->start<UdpEcho>(server->getPort(), "::"), std::runtime_error);
    second.reset();

    // This drops the last reference, and that alone must end both sessions with Err_shutdown.
    server.reset();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lck(g_udp_mtx);
        return g_udp_errors.size() == 2;
    }));
    for (auto &err : g_udp_errors) {
        EXPECT_EQ(err.getErrCode(), Err_shutdown);
    }
    EXPECT_TRUE(waitFor([&] { return ObjectStatistic<UdpSession>::count() == start_sessions; }));
    EXPECT_TRUE(waitFor([&] { return ObjectStatistic<UdpServer>::count() == start_servers; }));
    ::close(a);
    ::close(b);
}
