// The per-peer connection limit of TcpServer: a peer address holds at most that many sessions on a
// server; one more is closed as soon as it is accepted, a freed place is taken again, and other
// addresses are not affected. The refusal is logged once per peer and minute.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;
using namespace nettest;

namespace {

class EchoSession : public Session {
public:
    explicit EchoSession(const Socket::Ptr &sock) : Session(sock) {}
    void onRecv(const Buffer::Ptr &buf) override { send(std::string(buf->data(), buf->size())); }
    void onError(const SockException &) override {}
    void onManager() override {}
};

class Lines : public LogChannel {
public:
    Lines() : LogChannel("peer-limit-lines", LWarn) {}
    void write(const Logger &, const LogContextPtr &ctx) override {
        std::lock_guard<std::mutex> lck(mtx);
        texts.push_back(ctx->str());
    }
    size_t count(const std::string &part) {
        std::lock_guard<std::mutex> lck(mtx);
        size_t n = 0;
        for (auto &t : texts) {
            n += t.find(part) != std::string::npos;
        }
        return n;
    }
    std::mutex mtx;
    std::vector<std::string> texts;
};

// A connection to 127.0.0.1 from another loopback address.
int connectFrom(const char *local, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, local, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool echoes(int fd) {
    return sendAll(fd, "ping") && readBytes(fd, 4, 5000) == "ping";
}

} // namespace

TEST(TcpPeerLimit, ExtraConnectionsOfOnePeerAreClosedAndPlacesAreReused) {
    auto lines = std::make_shared<Lines>();
    Logger::Instance().add(lines);
    TcpServer::setMaxSessionsPerPeer(3);
    auto server = std::make_shared<TcpServer>();
    server->start<EchoSession>(0, "::");
    const uint16_t port = server->getPort();

    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectTcp("127.0.0.1", port));
        ASSERT_TRUE(echoes(held.back())) << "connection " << i;
    }
    for (int i = 0; i < 2; ++i) {
        int extra = connectTcp("127.0.0.1", port);
        EXPECT_TRUE(waitClosed(extra, 5000)) << "a fourth connection of one peer was kept";
        ::close(extra);
    }
    // Another address of the same machine is another peer.
    int other = connectFrom("127.0.0.2", port);
    EXPECT_TRUE(echoes(other));
    ::close(other);

    // A place given back is a place again.
    ::close(held.back());
    held.pop_back();
    int again = -1;
    ASSERT_TRUE(waitFor([&] {
        if (again >= 0) {
            ::close(again);
        }
        again = connectTcp("127.0.0.1", port);
        return echoes(again);
    }));
    for (int fd : held) {
        EXPECT_TRUE(echoes(fd));
        ::close(fd);
    }
    ::close(again);

    EXPECT_EQ(lines->count("connection from 127.0.0.1 to"), 1u) << "the refusal is logged once per minute";
    server.reset();
    TcpServer::setMaxSessionsPerPeer(0);
    Logger::Instance().del(lines->name());
}
