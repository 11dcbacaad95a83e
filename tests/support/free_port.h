// A TCP port for a server that the test cannot open on port 0 itself (the module and the host
// program read their ports from a configuration file).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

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
// Reservations this process made, given back when it exits (not by forked children).
inline void releaseReservationsAtExit(const std::string &path) {
    static std::mutex lock;
    static std::vector<std::string> *paths = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> guard(lock);
    if (!paths) {
        paths = new std::vector<std::string>;
        owner = getpid();
        std::atexit([]() {
            if (getpid() != owner) {
                return;
            }
            for (const auto &p : *paths) {
                ::unlink(p.c_str());
            }
        });
    }
    paths->push_back(path);
}

// True when this process now holds the port's reservation: test processes running at once pick
// from the same range, and a port checked free by two of them would be taken by the first to
// listen. A reservation of a process that has ended is taken over.
inline bool reservePort(uint16_t port) {
    static const std::string dir = "/tmp/qxtest-ports";
    ::mkdir(dir.c_str(), 0777);
    const std::string path = dir + "/" + std::to_string(port);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            const std::string pid = std::to_string(getpid());
            ssize_t n = ::write(fd, pid.data(), pid.size());
            (void)n;
            ::close(fd);
            releaseReservationsAtExit(path);
            return true;
        }
        if (errno != EEXIST) {
            return true; // no place for reservations here: go without
        }
        std::ifstream in(path);
        long owner = 0;
        in >> owner;
        if (owner == getpid()) {
            return false; // handed out earlier in this process
        }
        if (owner > 0 && (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH)) {
            return false;
        }
        ::unlink(path.c_str());
    }
    return false;
}
} // namespace detail

// Picked below the kernel's ephemeral range: a port the kernel handed out (bound to 0, released)
// is soon handed again to some client connection of the many tests running at once, and the
// server started later then fails with "Address already in use". Reserved across the test
// processes, never the same port twice in one process.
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
        if (given.count(port) == 0 && detail::portBindable(port) && detail::reservePort(port)) {
            given.insert(port);
            return port;
        }
    }
    return 0;
}

} // namespace testsupport
