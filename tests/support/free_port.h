// A TCP port for a server that the test cannot open on port 0 itself (the module and the host
// program read their ports from a configuration file).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace testsupport {

namespace detail {
// True when nobody listens on the port now (all addresses, both families).
inline bool portBindable(uint16_t port) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}
} // namespace detail

// Picked below the kernel's ephemeral range: a port the kernel handed out (bound to 0, released)
// is soon handed again to some client connection of the many tests running at once, and the
// server started later then fails with "Address already in use". Never the same port twice in
// one process.
inline uint16_t freePort() {
    static std::mutex lock;
    static std::set<uint16_t> given;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    unsigned low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
    const unsigned first = 10000;
    const unsigned last = low > first + 1000 ? low - 1 : 30000;
    std::lock_guard<std::mutex> guard(lock);
    std::uniform_int_distribution<unsigned> pick(first, last);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto port = static_cast<uint16_t>(pick(random));
        if (given.count(port) == 0 && detail::portBindable(port)) {
            given.insert(port);
            return port;
        }
    }
    return 0;
}

} // namespace testsupport
