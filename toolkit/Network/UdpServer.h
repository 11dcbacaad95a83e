#pragma once
// A minimal UDP server: one socket on one poller, one session per peer address.
// Sessions that hear nothing for the idle limit end with Err_timeout; the number of
// peers is capped so that a flood of source addresses cannot grow memory without end.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "toolkit/Network/Buffer.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Poller/EventPoller.h"

namespace toolkit {

class UdpServer;

// What a UDP session knows of its peer and of the server socket it answers through.
class UdpPeer;

class UdpSession : public SockInfo, public std::enable_shared_from_this<UdpSession>, public noncopyable {
public:
    using Ptr = std::shared_ptr<UdpSession>;
    explicit UdpSession(const std::shared_ptr<UdpPeer> &peer);
    ~UdpSession() override;

    // One datagram.
    virtual void onRecv(const Buffer::Ptr &buf) = 0;
    // The session ended (idle limit, server closed, shutdown); called once.
    virtual void onError(const SockException &err) = 0;
    // About every 2 seconds.
    virtual void onManager() {}

    // Sends one datagram to the peer. Returns bytes sent or -1.
    ssize_t send(const Buffer::Ptr &buf);
    ssize_t send(const std::string &buf);
    // Ends the session (onError follows). Poller thread.
    void shutdown(const SockException &ex = SockException(Err_shutdown, "self shutdown"));

    const EventPoller::Ptr &getPoller() const;

    std::string get_local_ip() override;
    uint16_t get_local_port() override;
    std::string get_peer_ip() override;
    uint16_t get_peer_port() override;
    std::string getIdentifier() const override;

private:
    std::shared_ptr<UdpPeer> _peer;
    ObjectStatistic<UdpSession> _statistic;
};

class UdpServer : public std::enable_shared_from_this<UdpServer>, public noncopyable {
public:
    using Ptr = std::shared_ptr<UdpServer>;
    using SessionCreator = std::function<UdpSession::Ptr(const std::shared_ptr<UdpPeer> &peer)>;

    static constexpr size_t kMaxPeers = 4096;
    static constexpr uint32_t kIdleSecond = 30;

    explicit UdpServer(const EventPoller::Ptr &poller = nullptr);
    ~UdpServer();

    // Same address rules and errors as TcpServer::start.
    template <typename SessionType> void start(uint16_t port, const std::string &host = "::") {
        static_assert(std::is_base_of<UdpSession, SessionType>::value, "SessionType must derive from UdpSession");
        startWith(
            [](const std::shared_ptr<UdpPeer> &peer) -> UdpSession::Ptr { return std::make_shared<SessionType>(peer); },
            port, host);
    }

    uint16_t getPort() const;
    const EventPoller::Ptr &getPoller() const { return _poller; }
    size_t getSessionCount() const;

    void startWith(SessionCreator creator, uint16_t port, const std::string &host);

private:
    friend class UdpPeer;
    friend class UdpSession;
    struct State;
    EventPoller::Ptr _poller;
    std::shared_ptr<State> _state;
    ObjectStatistic<UdpServer> _statistic;
};

} // namespace toolkit
