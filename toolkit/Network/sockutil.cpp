/*
 * Turns socket addresses and interface data into text and port numbers. The descriptor-based
 * getters fetch a raw address through localAddr or peerAddr and pass it to inet_ntoa or inet_port,
 * which hold the per-family rules. Failures come back as an empty string, 0 or an empty list, not
 * as exceptions.
 */
#include "toolkit/Network/sockutil.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace toolkit {

std::vector<std::map<std::string, std::string>> SockUtil::getInterfaceList() {
    std::vector<std::map<std::string, std::string>> ret;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return ret;
    }
    for (auto *ifa = list; ifa; ifa = ifa->ifa_next) {
        // An entry may lack an address. An interface with two IPv4 addresses appears twice in the
        // result.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name) {
            continue;
        }
        std::map<std::string, std::string> item;
        item["name"] = ifa->ifa_name;
        // Inside the class this name means SockUtil's own function, not the C library's, and the
        // text is copied before the list is freed.
        item["ip"] = inet_ntoa(ifa->ifa_addr);
        ret.emplace_back(std::move(item));
    }
    freeifaddrs(list);
    return ret;
}

std::string SockUtil::get_local_ip() {
    std::string ret;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (auto *ifa = list; ifa; ifa = ifa->ifa_next) {
            if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) {
                continue;
            }
            if ((ifa->ifa_flags & IFF_LOOPBACK) || !(ifa->ifa_flags & IFF_UP)) {
                continue;
            }
            ret = inet_ntoa(ifa->ifa_addr);
            break;
        }
        freeifaddrs(list);
    }
    // The fallback covers both a failed query and a host with no matching interface.
    return ret.empty() ? "127.0.0.1" : ret;
}

std::string SockUtil::get_ifr_ip(const char *if_name) {
    if (!if_name) {
        return "";
    }
    // With several addresses on the interface, the first one listed is returned.
    for (auto &item : getInterfaceList()) {
        if (item["name"] == if_name) {
            return item["ip"];
        }
    }
    return "";
}

std::string SockUtil::inet_ntoa(const struct sockaddr *addr) {
    if (!addr) {
        return "";
    }
    // INET6_ADDRSTRLEN is enough for both families.
    char buf[INET6_ADDRSTRLEN] = {0};
    if (addr->sa_family == AF_INET) {
        auto in = reinterpret_cast<const sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
        return buf;
    }
    if (addr->sa_family == AF_INET6) {
        auto in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            struct in_addr v4;
            memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
            inet_ntop(AF_INET, &v4, buf, sizeof(buf));
            return buf;
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
        return buf;
    }
    return "";
}

uint16_t SockUtil::inet_port(const struct sockaddr *addr) {
    if (!addr) {
        return 0;
    }
    if (addr->sa_family == AF_INET) {
        // Ports are stored in network byte order: the bytes 0x1F 0x90 give 8080.
        return ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port);
    }
    if (addr->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port);
    }
    return 0;
}

namespace {
// Returns false for a negative descriptor or a failed getsockname; the getters then give "" or 0.
// For a socket bound to the wildcard address the result is that wildcard, such as "::".
bool localAddr(int fd, sockaddr_storage &ss) {
    socklen_t len = sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    return fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0;
}
// Fails on a socket that is not connected, as getpeername has no address to give.
bool peerAddr(int fd, sockaddr_storage &ss) {
    socklen_t len = sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    return fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0;
}
} // namespace

std::string SockUtil::get_local_ip(int fd) {
    sockaddr_storage ss;
    return localAddr(fd, ss) ? inet_ntoa(reinterpret_cast<sockaddr *>(&ss)) : "";
}

uint16_t SockUtil::get_local_port(int fd) {
    sockaddr_storage ss;
    return localAddr(fd, ss) ? inet_port(reinterpret_cast<sockaddr *>(&ss)) : 0;
}

std::string SockUtil::get_peer_ip(int fd) {
    sockaddr_storage ss;
    return peerAddr(fd, ss) ? inet_ntoa(reinterpret_cast<sockaddr *>(&ss)) : "";
}

uint16_t SockUtil::get_peer_port(int fd) {
    sockaddr_storage ss;
    return peerAddr(fd, ss) ? inet_port(reinterpret_cast<sockaddr *>(&ss)) : 0;
}

bool SockUtil::is_ipv4(const char *str) {
    struct in_addr addr;
    return str && inet_pton(AF_INET, str, &addr) == 1;
}

// The text must be the bare address; brackets as in "[::1]" make it fail.
bool SockUtil::is_ipv6(const char *str) {
    struct in6_addr addr;
    return str && inet_pton(AF_INET6, str, &addr) == 1;
}

} // namespace toolkit
