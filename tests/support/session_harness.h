#pragma once
// One server session over an in-memory connection, for fuzz targets and tests that need to
// drive a session byte by byte without the timing of a real network.
//
// The session's end of a socketpair is a real toolkit::Socket on a poller, wired as TcpServer
// wires it (errors reach onError once, drains reach onFlush); input is handed to onRecv on the
// poller, one piece per call, so every piece is processed before the next one. What the session
// answers is read from the other end and dropped (or kept, when asked for).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "toolkit/Network/Buffer.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Poller/EventPollerPool.h"

namespace testsupport {

template <typename SessionType> class SessionHarness {
public:
    explicit SessionHarness(bool keepOutput = false) : _keep(keepOutput) {
        _poller = toolkit::EventPollerPool::Instance().getFirstPoller();
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _fds) != 0) {
            abort();
        }
        fcntl(_fds[1], F_SETFL, fcntl(_fds[1], F_GETFL) | O_NONBLOCK);
        _poller->sync([this]() {
            _sock = toolkit::Socket::createSocket(_poller);
            // Shared with the callbacks, which may outlive this harness inside queued tasks.
            auto weak = std::make_shared<std::weak_ptr<SessionType>>();
            _sock->setOnErr([weak](const toolkit::SockException &ex) {
                if (auto s = weak->lock()) {
                    s->onError(ex);
                }
            });
            _sock->setOnFlush([weak]() {
                auto s = weak->lock();
                if (!s) {
                    return false;
                }
                s->onFlush();
                return true;
            });
            if (!_sock->attachFd(_fds[0])) {
                abort();
            }
            _session = toolkit::makeOnPollerShared<SessionType>(_poller, _sock);
            *weak = _session;
        });
    }

    ~SessionHarness() {
        _poller->sync([this]() {
            if (_sock->alive()) {
                _session->shutdown(toolkit::SockException(toolkit::Err_shutdown, "harness end"));
            }
            _session.reset();
            _sock.reset();
        });
        // Tasks the session posted on its way out (its own release among them) run before this.
        _poller->sync([]() {});
        ::close(_fds[1]);
    }

    // Hands `data` to the session as one read; false once the connection is closed.
    bool feed(const char *data, size_t size) {
        bool alive = false;
        _poller->sync([&]() {
            if (!_sock->alive()) {
                return;
            }
            auto buf = toolkit::BufferRaw::create(size);
            buf->assign(data, size);
            _session->onRecv(buf);
            alive = _sock->alive();
        });
        drain();
        return alive;
    }
    bool feed(const std::string &data) { return feed(data.data(), data.size()); }

    // Runs the session's housekeeping once, as TcpServer does every two seconds.
    void manage() {
        _poller->sync([&]() {
            if (_sock->alive()) {
                _session->onManager();
            }
        });
        drain();
    }

    bool alive() {
        bool alive = false;
        _poller->sync([&]() { alive = _sock->alive(); });
        return alive;
    }

    // Whatever the session wrote so far (reads it from the other end; kept only with keepOutput).
    const std::string &drain() {
        // Output queued in this turn is written at its end: one more turn makes sure it left.
        _poller->sync([]() {});
        char buf[64 * 1024];
        for (;;) {
            ssize_t n = ::read(_fds[1], buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            if (_keep) {
                _out.append(buf, (size_t)n);
            }
        }
        return _out;
    }
    void clearOutput() { _out.clear(); }

    const toolkit::EventPoller::Ptr &poller() const { return _poller; }

private:
    bool _keep;
    int _fds[2] = {-1, -1};
    toolkit::EventPoller::Ptr _poller;
    toolkit::Socket::Ptr _sock;
    std::shared_ptr<SessionType> _session;
    std::string _out;
};

} // namespace testsupport
