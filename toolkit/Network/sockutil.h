#pragma once
// Address helpers over the plain socket API.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct sockaddr;

namespace toolkit {

class SockUtil {
public:
    // One map per interface with an IPv4 address: "name" (e.g. "eth0") and "ip".
    static std::vector<std::map<std::string, std::string>> getInterfaceList();
    // First IPv4 address of a non-loopback interface that is up; "127.0.0.1" if none.
    static std::string get_local_ip();
    // IPv4 address of the named interface, "" if it has none.
    static std::string get_ifr_ip(const char *if_name);

    // Text form of an IPv4 or IPv6 address; an IPv4-mapped IPv6 address gives the IPv4
    // text. "" for other families.
    static std::string inet_ntoa(const struct sockaddr *addr);
    static uint16_t inet_port(const struct sockaddr *addr);

    static std::string get_local_ip(int fd);
    static uint16_t get_local_port(int fd);
    static std::string get_peer_ip(int fd);
    static uint16_t get_peer_port(int fd);

    static bool is_ipv4(const char *str);
    static bool is_ipv6(const char *str);
};

} // namespace toolkit
