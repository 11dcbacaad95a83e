// Loopback TCP echo through TcpServer: N connections each keep one message in flight
// (ping-pong). Small messages measure messages/s, large ones MB/s. The client runs in
// this process on one thread with poll(), so it competes with the pollers for CPU.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "toolkit/Network/TcpServer.h"

using namespace toolkit;

namespace {
class EchoSession : public Session {
public:
    using Session::Session;
    // Zero-copy echo: the received buffer itself is queued.
    void onRecv(const Buffer::Ptr &buf) override { send(buf); }
    // The client closes its sockets at the end of each run. There is no per-connection state here
    // to release.
    void onError(const SockException &) override {}
    void onManager() override {}
};

// One server for all runs, started on first use. Port 0 lets the system choose a free port, which
// the client asks for with getPort().
TcpServer::Ptr &server() {
    static TcpServer::Ptr srv = [] {
        auto s = std::make_shared<TcpServer>();
        s->start<EchoSession>(0, "127.0.0.1");
        return s;
    }();
    return srv;
}

int connectOne(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    // Without this, Nagle's algorithm could hold back a small trailing segment until earlier data
    // is acknowledged, and the ping-pong would measure that wait.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}
} // namespace

// One iteration is a full round: send one message on each connection, then read until every echo
// is complete. Connecting happens before the timed loop.
static void BM_EchoPingPong(benchmark::State &state) {
    auto conns = (size_t)state.range(0);
    auto size = (size_t)state.range(1);
    auto port = server()->getPort();
    std::vector<int> fds;
    for (size_t i = 0; i < conns; ++i) {
        int fd = connectOne(port);
        if (fd < 0) {
            state.SkipWithError("connect failed");
            return;
        }
        fds.push_back(fd);
    }
    std::string msg(size, 'm');
    std::vector<char> rbuf(size);
    std::vector<size_t> got(conns);
    std::vector<pollfd> pfds(conns);
    for (auto _ : state) {
        for (auto fd : fds) {
            size_t off = 0;
            // The sockets are blocking, but send() may still take only part of a large message, so
            // the rest is sent from the offset. MSG_NOSIGNAL turns a broken connection into an
            // error return instead of SIGPIPE.
            while (off < size) {
                auto n = ::send(fd, msg.data() + off, size - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    state.SkipWithError("send failed");
                    return;
                }
                off += (size_t)n;
            }
        }
        std::fill(got.begin(), got.end(), 0);
        size_t done = 0;
        while (done < conns) {
            size_t k = 0;
            for (size_t i = 0; i < conns; ++i) {
                // Only connections still waiting for bytes are polled, packed at the front of
                // pfds. With three connections and the middle one complete, pfds[0] is connection
                // 0 and pfds[1] is connection 2.
                if (got[i] < size) {
                    pfds[k++] = pollfd{fds[i], POLLIN, 0};
                }
            }
            ::poll(pfds.data(), k, 1000);
            // Walks the connections with the same skip rule as the loop that filled pfds, so j and
            // i stay in step. got[i] changes only after its own check, which keeps the pairing
            // right within the pass.
            for (size_t j = 0, i = 0; i < conns; ++i) {
                if (got[i] >= size) {
                    continue;
                }
                if (pfds[j++].revents & POLLIN) {
                    // Asks for no more than what is missing from this echo, so got[i] can't pass
                    // size and the equality test below is hit exactly once per round.
                    auto n = ::recv(fds[i], rbuf.data(), size - got[i], MSG_DONTWAIT);
                    if (n > 0) {
                        got[i] += (size_t)n;
                        if (got[i] == size) {
                            ++done;
                        }
                    }
                }
            }
        }
    }
    for (auto fd : fds) {
        ::close(fd);
    }
    // An item is one round trip on one connection. Bytes count the payload once, though it travels
    // both ways: 16 connections of 64 bytes give 1024 per iteration.
    state.SetItemsProcessed(state.iterations() * (int64_t)conns);
    state.SetBytesProcessed(state.iterations() * (int64_t)(conns * size));
    state.counters["conns"] = (double)conns;
}
BENCHMARK(BM_EchoPingPong)
    ->ArgNames({"conns", "bytes"})
    ->Args({1, 64})
    ->Args({16, 64})
    ->Args({128, 64})
    ->Args({1, 65536})
    ->Args({16, 65536})
    ->Args({64, 262144})
    ->UseRealTime();

BENCHMARK_MAIN();
