/*
 * Hands out pairs of UDP sockets for RTP and RTCP from a configured port range and moves datagrams
 * between them and one peer. create() reserves an even port in a process-wide set under a mutex,
 * binds it and the next one, and keeps the number in _port; the destructor closes the sockets and
 * gives the number back. startRead() keeps one read pending on each socket and reports only the
 * size of what the peer sent.
 */
#include "mediakit/Session/Rtsp/RtpUdpPorts.h"

#include <asio.hpp>
#include <mutex>
#include <set>

#include "mediakit/Core/config.h"
#include "toolkit/Util/logger.h"

namespace mediakit {

namespace {

// Created with new and never deleted, like the set below, so a pair destroyed late in process exit
// can still lock it and give its port back.
std::mutex &portMutex() {
    static auto *m = new std::mutex;
    return *m;
}

// Ports of live pairs (the RTP port of each).
std::set<uint16_t> &usedPorts() {
    static auto *s = new std::set<uint16_t>;
    return *s;
}

// Where the next search starts, guarded by portMutex(). It moves past each candidate, so a
// released port usually rests until the search comes round again.
uint16_t &nextPort() {
    static uint16_t n = 0;
    return n;
}

} // namespace

struct RtpUdpPair::Impl {
    explicit Impl(asio::io_context &io) : rtp(io), rtcp(io) {}
    asio::ip::udp::socket rtp;
    asio::ip::udp::socket rtcp;
    asio::ip::udp::endpoint peer_rtp;
    asio::ip::udp::endpoint peer_rtcp;
    asio::ip::udp::endpoint from;
    char buf[2048];
    char buf_rtcp[2048];
    asio::ip::udp::endpoint from_rtcp;
};

// A missing dash, an empty half such as "30000-" (std::stol throws), a first port below 1024, a
// last one above 65535 or one not above the first gives false and leaves both arguments untouched.
bool RtpUdpPair::portRange(uint16_t &first, uint16_t &last) {
    GET_CONFIG(std::string, range, Rtsp::kRtpPortRange);
    auto dash = range.find('-');
    if (dash == std::string::npos) {
        return false;
    }
    try {
        const long a = std::stol(range.substr(0, dash));
        const long b = std::stol(range.substr(dash + 1));
        if (a < 1024 || b > 65535 || b <= a) {
            return false;
        }
        first = static_cast<uint16_t>(a);
        last = static_cast<uint16_t>(b);
        return true;
    } catch (...) {
        return false;
    }
}

RtpUdpPair::Ptr RtpUdpPair::create(const toolkit::EventPoller::Ptr &poller, const std::string &peer_ip,
                                   uint16_t peer_rtp, uint16_t peer_rtcp, std::string &err) {
    uint16_t first = 0, last = 0;
    if (!portRange(first, last)) {
        err = "bad rtsp.rtpPortRange setting";
        return nullptr;
    }
    asio::error_code ec;
    auto addr = asio::ip::make_address(peer_ip, ec);
    if (ec) {
        err = "peer address " + peer_ip + " unusable for UDP";
        return nullptr;
    }
    // An IPv4 peer may be reported in IPv6-mapped form. Unwrapped, it gets IPv4 sockets, and
    // readLoop() can compare it with the plain IPv4 sender addresses those sockets deliver.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    const auto proto = addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
    Ptr pair(new RtpUdpPair());
    pair->_impl = std::make_unique<Impl>(poller->getIoContext());
    auto &impl = *pair->_impl;
    // Even ports only; each candidate is reserved before it is bound, so two sessions never race.
    first = static_cast<uint16_t>((first + 1) & ~1u);
    // Each pair takes two ports: 30001-30010 starts at 30002 and has (30010 - 30002 + 1) / 2 = 4
    // pairs, the last being 30008-30009.
    const uint32_t count = (last - first + 1) / 2;
    for (uint32_t tries = 0; tries < count; ++tries) {
        uint16_t port;
        {
            std::lock_guard<std::mutex> lck(portMutex());
            auto &next = nextPort();
            // next is 0 at first and wraps to 0 again after 65534; both are below first, so the
            // search returns to the start of the range.
            if (next < first || next + 1 > last) {
                next = first;
            }
            port = next;
            next = static_cast<uint16_t>(next + 2);
            if (usedPorts().count(port)) {
                continue;
            }
            usedPorts().insert(port);
        }
        asio::error_code e1, e2;
        impl.rtp.open(proto, e1);
        if (!e1) impl.rtp.bind(asio::ip::udp::endpoint(proto, port), e1);
        impl.rtcp.open(proto, e2);
        if (!e2) impl.rtcp.bind(asio::ip::udp::endpoint(proto, static_cast<uint16_t>(port + 1)), e2);
        if (!e1 && !e2) {
            impl.rtp.non_blocking(true, e1);
            impl.rtcp.non_blocking(true, e2);
            // Room for a burst of a key frame to many packets.
            impl.rtp.set_option(asio::socket_base::send_buffer_size(1 << 20), e1);
            pair->_port = port;
            impl.peer_rtp = asio::ip::udp::endpoint(addr, peer_rtp);
            impl.peer_rtcp = asio::ip::udp::endpoint(addr, peer_rtcp);
            return pair;
        }
        // Closed before the number is released, since another thread may try to bind it as soon as
        // it leaves the set.
        impl.rtp.close(e1);
        impl.rtcp.close(e2);
        std::lock_guard<std::mutex> lck(portMutex());
        usedPorts().erase(port);
    }
    err = "no free UDP port pair in " + std::to_string(first) + "-" + std::to_string(last);
    return nullptr;
}

RtpUdpPair::~RtpUdpPair() {
    if (_impl) {
        asio::error_code ec;
        _impl->rtp.close(ec);
        _impl->rtcp.close(ec);
    }
    // _port stays 0 until create() succeeds, so a pair that failed releases nothing here.
    if (_port) {
        std::lock_guard<std::mutex> lck(portMutex());
        usedPorts().erase(_port);
    }
}

void RtpUdpPair::startRead(OnPeerData cb) {
    _on_data = std::move(cb);
    readLoop(false);
    readLoop(true);
}

void RtpUdpPair::readLoop(bool rtcp) {
    std::weak_ptr<RtpUdpPair> weak_self = shared_from_this();
    auto &sock = rtcp ? _impl->rtcp : _impl->rtp;
    auto &from = rtcp ? _impl->from_rtcp : _impl->from;
    char *buf = rtcp ? _impl->buf_rtcp : _impl->buf;
    // The handler holds the pair weakly, so a pending read does not keep it alive; destruction
    // closes the socket and ends the loop.
    sock.async_receive_from(asio::buffer(buf, sizeof(_impl->buf)), from,
                            [weak_self, rtcp](const asio::error_code &ec, size_t n) {
                                auto self = weak_self.lock();
                                if (!self || ec == asio::error::operation_aborted) {
                                    return;
                                }
                                if (!ec) {
                                    auto &peer = rtcp ? self->_impl->from_rtcp : self->_impl->from;
                                    // Only the player's own address counts.
                                    if (peer.address() == self->_impl->peer_rtp.address() && self->_on_data) {
                                        self->_on_data(n, rtcp);
                                    }
                                }
                                self->readLoop(rtcp);
                            });
}

void RtpUdpPair::send(const char *data, size_t size, bool rtcp) {
    asio::error_code ec;
    auto &sock = rtcp ? _impl->rtcp : _impl->rtp;
    sock.send_to(asio::buffer(data, size), rtcp ? _impl->peer_rtcp : _impl->peer_rtp, 0, ec);
    if (ec) {
        ++_dropped;
        return;
    }
    _sent += size;
}

} // namespace mediakit
