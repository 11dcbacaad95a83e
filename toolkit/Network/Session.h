#pragma once
// Sessions: the protocol logic on top of one Socket. A session lives on its socket's
// poller; every callback (onRecv, onError, onManager, onFlush) runs there. It ends
// through one path: the socket closes with a SockException saying why, and onError
// is called once with it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "toolkit/Network/Socket.h"

namespace toolkit {

class SocketHelper : public SockInfo, public noncopyable {
public:
    explicit SocketHelper(const Socket::Ptr &sock);
    ~SocketHelper() override;

    const EventPoller::Ptr &getPoller() const { return _poller; }
    const Socket::Ptr &getSock() const { return _sock; }

    // Queues data on the socket (see Socket::send). Returns the queued size or -1.
    virtual ssize_t send(Buffer::Ptr buf);
    ssize_t send(std::string buf);
    ssize_t send(const char *buf, size_t size = 0);

    // Closes the connection now; onError follows with ex. Poller thread.
    virtual void shutdown(const SockException &ex = SockException(Err_shutdown, "self shutdown"));
    // The same from any thread: performed on the poller's thread.
    void safeShutdown(const SockException &ex = SockException(Err_shutdown, "self shutdown"));

    bool isSocketBusy() const;
    // The send queue has drained.
    virtual void onFlush() {}
    // Nothing more will be sent: a transport with its own end of stream (TLS close_notify) queues
    // it now, before the caller waits for the queue to drain and shuts the socket's output down.
    virtual void endOutput() {}

    std::string get_local_ip() override;
    uint16_t get_local_port() override;
    std::string get_peer_ip() override;
    uint16_t get_peer_port() override;
    std::string getIdentifier() const override;

protected:
    void setSock(const Socket::Ptr &sock);
    void setPoller(const EventPoller::Ptr &poller) { _poller = poller; }
    // The most derived owner, for safeShutdown; empty if none.
    virtual std::weak_ptr<SocketHelper> helperWeak() { return {}; }

private:
    EventPoller::Ptr _poller;
    Socket::Ptr _sock;
};

class Session : public SocketHelper, public std::enable_shared_from_this<Session> {
public:
    using Ptr = std::shared_ptr<Session>;
    explicit Session(const Socket::Ptr &sock);
    ~Session() override;

    // Received bytes; the buffer is the poller's, copy what is kept beyond this call.
    virtual void onRecv(const Buffer::Ptr &buf) = 0;
    // The session ended; called once.
    virtual void onError(const SockException &err) = 0;
    // About every 2 seconds while the session lives: time-outs and housekeeping.
    virtual void onManager() = 0;

    // Run once by TcpServer::start before it listens; a session type may prepare shared
    // state here (SessionWithSSL loads its certificate).
    static void onServerStart() {}

protected:
    std::weak_ptr<SocketHelper> helperWeak() override { return weak_from_this(); }

private:
    ObjectStatistic<Session> _statistic;
};

using TcpSession = Session;

// Every live server session by identifier, process-wide. Holds weak references.
class SessionMap : public noncopyable {
public:
    static SessionMap &Instance();

    std::shared_ptr<Session> get(const std::string &id);
    // Runs cb for each live session outside the map's lock, so cb may shut sessions down.
    void for_each_session(const std::function<void(const std::string &id, const Session::Ptr &session)> &cb);
    size_t size();

    bool add(const std::string &id, const Session::Ptr &session);
    bool del(const std::string &id);

private:
    SessionMap() = default;
    std::mutex _mtx;
    std::unordered_map<std::string, std::weak_ptr<Session>> _sessions;
};

} // namespace toolkit
