#pragma once
// The client side of a TCP connection, as a session-like object: subclass it, create
// it with std::make_shared, then startConnect(). All callbacks run on its poller.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "toolkit/Network/Session.h"

namespace toolkit {

class TcpClient : public SocketHelper, public std::enable_shared_from_this<TcpClient> {
public:
    using Ptr = std::shared_ptr<TcpClient>;

    // poller null: one of EventPollerPool's.
    explicit TcpClient(const EventPoller::Ptr &poller = nullptr);
    ~TcpClient() override;

    // Connects to url (a host name or address) and port within timeout_sec; a running
    // connection is dropped first (without onError). onConnect reports the outcome;
    // after success onRecv/onError/onManager follow. From any thread.
    virtual void startConnect(const std::string &url, uint16_t port, float timeout_sec = 5);

    virtual void onConnect(const SockException &ex) = 0;
    virtual void onRecv(const Buffer::Ptr &buf) = 0;
    // The connection ended after it was made; called once.
    virtual void onError(const SockException &ex) = 0;
    // About every 2 seconds while connected.
    virtual void onManager() {}

    // Connected and not closed. From any thread.
    bool alive() const;
    std::string getIdentifier() const override;

protected:
    std::weak_ptr<SocketHelper> helperWeak() override { return weak_from_this(); }

private:
    void connectOnPoller(const std::string &url, uint16_t port, float timeout_sec);

    std::string _id;
    DelayTask::Ptr _manager;
    // The current socket, for alive() from any thread.
    mutable std::mutex _sock_mtx;
    std::weak_ptr<Socket> _current;
    ObjectStatistic<TcpClient> _statistic;
};

} // namespace toolkit
