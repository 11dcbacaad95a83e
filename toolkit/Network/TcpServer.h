#pragma once
// A TCP listener. Accepted connections are spread over EventPollerPool's pollers; each
// becomes a session of the started type on its poller, kept by the server until it
// ends. Releasing the last reference to the server closes the listener and shuts every
// one of its sessions down ("server shutdown").
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "toolkit/Network/Session.h"

namespace toolkit {

class TcpServer : public std::enable_shared_from_this<TcpServer>, public noncopyable {
public:
    using Ptr = std::shared_ptr<TcpServer>;
    using SessionCreator = std::function<Session::Ptr(const Socket::Ptr &sock)>;

    // poller: where the listener runs (null: one of EventPollerPool's).
    explicit TcpServer(const EventPoller::Ptr &poller = nullptr);
    ~TcpServer();

    // host "::" listens on IPv6 and IPv4, "0.0.0.0" on IPv4 only; port 0 picks a free
    // port (see getPort). Throws std::runtime_error naming host, port and the system
    // error when the listener cannot be opened (a port in use, for instance), and when
    // the server was started already. cb runs on the session's poller right after a
    // session is created, before it receives anything.
    template <typename SessionType>
    void start(uint16_t port, const std::string &host = "::", uint32_t backlog = 1024,
               const std::function<void(std::shared_ptr<SessionType> &)> &cb = nullptr) {
        static_assert(std::is_base_of<Session, SessionType>::value, "SessionType must derive from Session");
        SessionType::onServerStart();
        startWith(
            [cb](const Socket::Ptr &sock) -> Session::Ptr {
                auto session = makeOnPollerShared<SessionType>(sock->getPoller(), sock);
                if (cb) {
                    cb(session);
                }
                return session;
            },
            port, host, backlog);
    }

    // Connections one peer address may hold on one server at once; a connection beyond it is
    // closed as soon as it is accepted (logged once per peer and minute). 0: no limit. Applies to
    // every server of the process, from the next accept on.
    static void setMaxSessionsPerPeer(size_t limit);
    static size_t getMaxSessionsPerPeer();

    // The bound port (the chosen one after start with port 0); 0 before start.
    uint16_t getPort() const;
    const EventPoller::Ptr &getPoller() const { return _poller; }
    // Live sessions of this server.
    size_t getSessionCount() const;

    void startWith(SessionCreator creator, uint16_t port, const std::string &host, uint32_t backlog);

private:
    struct State;
    EventPoller::Ptr _poller;
    std::shared_ptr<State> _state;
    ObjectStatistic<TcpServer> _statistic;
};

} // namespace toolkit
