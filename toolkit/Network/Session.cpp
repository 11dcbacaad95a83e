/*
 * Connects protocol objects to their socket and keeps the process-wide table of sessions.
 * SocketHelper forwards sends, closes and address queries to its socket, answering with -1, false,
 * 0 or an empty string when it has none. The text and raw overloads of send wrap their bytes in a
 * Buffer and end in the virtual one. SessionMap holds weak references under one mutex and drops
 * dead entries as lookups and walks meet them.
 */
#include "toolkit/Network/Session.h"

#include <cstring>

#include "toolkit/Util/logger.h"

namespace toolkit {

StatisticImp(Session);

////////////////////////////////////////////////////////////////////////////////
// SocketHelper

SocketHelper::SocketHelper(const Socket::Ptr &sock) {
    setSock(sock);
}

SocketHelper::~SocketHelper() = default;

void SocketHelper::setSock(const Socket::Ptr &sock) {
    _sock = sock;
    // A null socket leaves the previous poller in place, so getPoller() and safeShutdown() keep
    // working.
    if (sock) {
        _poller = sock->getPoller();
    }
}

ssize_t SocketHelper::send(Buffer::Ptr buf) {
    if (!_sock) {
        return -1;
    }
    return _sock->send(std::move(buf));
}

ssize_t SocketHelper::send(std::string buf) {
    if (buf.empty()) {
        return 0;
    }
    // Calls the virtual overload, so an override such as the TLS one also handles text.
    return send(std::make_shared<BufferString>(std::move(buf)));
}

ssize_t SocketHelper::send(const char *buf, size_t size) {
    if (!buf) {
        return -1;
    }
    // Size 0 means a NUL-terminated string: ("abc", 0) sends 3 bytes. Binary data therefore needs
    // its explicit length.
    if (size == 0) {
        size = strlen(buf);
    }
    if (size == 0) {
        return 0;
    }
    // The bytes are copied because the queued buffer can outlive the caller's memory.
    auto raw = BufferRaw::create();
    raw->assign(buf, size);
    return send(std::move(raw));
}

void SocketHelper::shutdown(const SockException &ex) {
    if (_sock) {
        _sock->emitErr(ex);
    }
}

void SocketHelper::safeShutdown(const SockException &ex) {
    if (!_poller) {
        return;
    }
    std::weak_ptr<SocketHelper> weak_self = helperWeak();
    std::weak_ptr<Socket> weak_sock = _sock;
    // Tells "no owner known" from "owner gone since". With a known owner the task calls its
    // virtual shutdown, or does nothing if it has died; without one, as when helperWeak() returns
    // empty, it closes the socket directly.
    bool has_self = !weak_self.expired();
    _poller->async(
        [weak_self, weak_sock, has_self, ex]() {
            if (has_self) {
                if (auto self = weak_self.lock()) {
                    self->shutdown(ex);
                }
                return;
            }
            if (auto sock = weak_sock.lock()) {
                sock->emitErr(ex);
            }
        },
        true);
}

bool SocketHelper::isSocketBusy() const {
    return _sock ? _sock->isSocketBusy() : false;
}

std::string SocketHelper::get_local_ip() {
    return _sock ? _sock->get_local_ip() : "";
}

uint16_t SocketHelper::get_local_port() {
    return _sock ? _sock->get_local_port() : 0;
}

std::string SocketHelper::get_peer_ip() {
    return _sock ? _sock->get_peer_ip() : "";
}

uint16_t SocketHelper::get_peer_port() {
    return _sock ? _sock->get_peer_port() : 0;
}

std::string SocketHelper::getIdentifier() const {
    return _sock ? _sock->getIdentifier() : "";
}

////////////////////////////////////////////////////////////////////////////////
// Session

Session::Session(const Socket::Ptr &sock) : SocketHelper(sock) {}

Session::~Session() = default;

////////////////////////////////////////////////////////////////////////////////
// SessionMap

SessionMap &SessionMap::Instance() {
    // Never destroyed: sessions may end on poller threads while the process exits.
    static SessionMap *instance = new SessionMap();
    return *instance;
}

std::shared_ptr<Session> SessionMap::get(const std::string &id) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _sessions.find(id);
    if (it == _sessions.end()) {
        return nullptr;
    }
    auto ret = it->second.lock();
    // The session died without del(), so its stale entry is removed now.
    if (!ret) {
        _sessions.erase(it);
    }
    return ret;
}

void SessionMap::for_each_session(const std::function<void(const std::string &, const Session::Ptr &)> &cb) {
    // Strong references keep the sessions alive through the callbacks. One of them may be the
    // last, so a session can be destroyed on the calling thread.
    std::vector<std::pair<std::string, Session::Ptr>> live;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        live.reserve(_sessions.size());
        for (auto it = _sessions.begin(); it != _sessions.end();) {
            auto session = it->second.lock();
            if (!session) {
                it = _sessions.erase(it);
                continue;
            }
            live.emplace_back(it->first, std::move(session));
            ++it;
        }
    }
    // The mutex is not recursive, so it is released before cb, which may call add() or del().
    // Sessions added after the snapshot are not visited.
    for (auto &item : live) {
        cb(item.first, item.second);
    }
}

size_t SessionMap::size() {
    std::lock_guard<std::mutex> lck(_mtx);
    // Includes expired entries that have not been purged yet, so it can exceed the number of live
    // sessions.
    return _sessions.size();
}

bool SessionMap::add(const std::string &id, const Session::Ptr &session) {
    std::lock_guard<std::mutex> lck(_mtx);
    // emplace keeps an existing entry: a duplicate id returns false, even if the session stored
    // under it has expired.
    return _sessions.emplace(id, session).second;
}

bool SessionMap::del(const std::string &id) {
    std::lock_guard<std::mutex> lck(_mtx);
    return _sessions.erase(id) > 0;
}

} // namespace toolkit
