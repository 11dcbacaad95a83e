#pragma once
// Server ports of RTP over UDP: a pair of sockets (RTP on an even port, RTCP on the next one) taken
// from the configured range ("rtsp.rtpPortRange", "FIRST-LAST") and given back when the pair goes.
//
// Datagrams go only to the address of the player's RTSP connection (the ports it asked for), never
// to a destination the request names: a request cannot turn the server on a third party.
//
// Threads: created, used and destroyed on one poller.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/Poller/EventPoller.h"

namespace mediakit {

class RtpUdpPair : public std::enable_shared_from_this<RtpUdpPair> {
public:
    using Ptr = std::shared_ptr<RtpUdpPair>;
    // Any datagram from the peer (receiver reports, keep-alives).
    using OnPeerData = std::function<void(size_t bytes, bool rtcp)>;

    // Binds a free pair of the range on `poller` for sending to peer_ip; null (and `err`) when none is
    // free or the address is unusable.
    static Ptr create(const toolkit::EventPoller::Ptr &poller, const std::string &peer_ip, uint16_t peer_rtp,
                      uint16_t peer_rtcp, std::string &err);
    ~RtpUdpPair();

    uint16_t rtpPort() const { return _port; }
    uint16_t rtcpPort() const { return static_cast<uint16_t>(_port + 1); }
    // Start reading what the peer sends to our ports.
    void startRead(OnPeerData cb);

    // One datagram; dropped (counted) when the socket would block.
    void send(const char *data, size_t size, bool rtcp);
    uint64_t bytesSent() const { return _sent; }
    uint64_t dropped() const { return _dropped; }

    // The range in force ("rtsp.rtpPortRange"); false when the setting does not parse.
    static bool portRange(uint16_t &first, uint16_t &last);

private:
    struct Impl;
    RtpUdpPair() = default;
    void readLoop(bool rtcp);

    std::unique_ptr<Impl> _impl;
    uint16_t _port = 0;
    uint64_t _sent = 0;
    uint64_t _dropped = 0;
    OnPeerData _on_data;
};

} // namespace mediakit
