/*
 * Serves UDP peers through one socket by turning each sender address into a session. startWith
 * binds the socket and schedules a periodic check, then the poller waits for readability,
 * onReadable finds or creates the sender's session, and that session gets the datagram in onRecv.
 * The session map belongs to the poller thread, so sends and shutdowns from elsewhere are posted
 * there. Sessions leave the map through remove, whether they idle out, throw, are shut down or
 * lose their server.
 */
#include "toolkit/Network/UdpServer.h"

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

#include "toolkit/Network/sockutil.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"

namespace toolkit {

StatisticImp(UdpServer);
StatisticImp(UdpSession);

namespace {
constexpr uint64_t kUdpManagerIntervalMs = 2000;
// A UDP length field has 16 bits, so 65536 bytes hold the largest datagram without cutting it.
constexpr size_t kMaxDatagram = 64 * 1024;
// Bounds one wake-up to 64 receive attempts, so a busy socket cannot keep the poller from its
// other work; the next wait picks up what is left.
constexpr int kReadBurst = 64;
std::atomic<uint64_t> s_udp_id{0};

uint64_t nowMs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string peerKey(const sockaddr_storage &ss) {
    return SockUtil::inet_ntoa(reinterpret_cast<const sockaddr *>(&ss)) + "#" +
           std::to_string(SockUtil::inet_port(reinterpret_cast<const sockaddr *>(&ss)));
}
} // namespace

// Held by shared_ptr apart from the server object, so handlers already posted can finish with
// valid data after the server itself is gone.
struct UdpServer::State : public std::enable_shared_from_this<UdpServer::State> {
    explicit State(const EventPoller::Ptr &p) : poller(p), sock(p->getIoContext()) {}

    struct Entry {
        UdpSession::Ptr session;
        // Steady-clock time of the last datagram received; sending does not refresh it.
        uint64_t last_ms;
    };

    EventPoller::Ptr poller;
    asio::ip::udp::socket sock;
    SessionCreator creator;
    std::atomic<uint16_t> port{0};
    std::atomic<bool> closed{false};
    // Follows sessions.size() so that getSessionCount can be read on other threads without
    // touching the map.
    std::atomic<size_t> count{0};
    std::string where;
    DelayTask::Ptr manager;
    // Limits the "peers full" warning to one per filling: remove clears it when a slot becomes
    // free.
    bool full_warned = false;
    // Poller thread only.
    std::unordered_map<std::string, Entry> sessions;

    void startRead();
    void onReadable();
    void manage();
    void remove(const std::string &key, const SockException &ex);
    void closeAll(const SockException &ex);
};

class UdpPeer {
public:
    // Weak, so a session kept by user code does not keep the socket and the session map alive.
    std::weak_ptr<UdpServer::State> server;
    EventPoller::Ptr poller;
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    std::string key, peer_ip, local_ip, id;
    uint16_t peer_port = 0, local_port = 0;
};

////////////////////////////////////////////////////////////////////////////////
// UdpSession

UdpSession::UdpSession(const std::shared_ptr<UdpPeer> &peer) : _peer(peer) {}

UdpSession::~UdpSession() = default;

// Sends at once on the poller thread; from another thread it posts itself there and returns the
// buffer size, which then means "queued", not "sent". A 100-byte buffer sent from outside gives
// 100 even if the later sendto fails.
ssize_t UdpSession::send(const Buffer::Ptr &buf) {
    if (!buf) {
        return -1;
    }
    auto server = _peer->server.lock();
    if (!server || server->closed.load() || !_peer->poller->isCurrentThread()) {
        if (server && !server->closed.load()) {
            // Weak, so a queued datagram is dropped if the session has gone by the time the poller
            // gets to it.
            std::weak_ptr<UdpSession> weak = shared_from_this();
            _peer->poller->async([weak, buf]() {
                if (auto self = weak.lock()) {
                    self->send(buf);
                }
            });
            return (ssize_t)buf->size();
        }
        return -1;
    }
    // MSG_DONTWAIT keeps a full socket buffer from blocking the poller; the call then gives -1 and
    // the datagram is not retried.
    auto n = ::sendto(server->sock.native_handle(), buf->data(), buf->size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr *>(&_peer->addr), _peer->addr_len);
    return n;
}

ssize_t UdpSession::send(const std::string &buf) {
    return send(std::make_shared<BufferString>(buf));
}

void UdpSession::shutdown(const SockException &ex) {
    auto server = _peer->server.lock();
    if (!server) {
        return;
    }
    auto key = _peer->key;
    // Passes the key rather than the session, since remove looks the entry up and ignores a key
    // that is no longer in the map.
    server->poller->async([server, key, ex]() { server->remove(key, ex); });
}

const EventPoller::Ptr &UdpSession::getPoller() const {
    return _peer->poller;
}

std::string UdpSession::get_local_ip() {
    return _peer->local_ip;
}

uint16_t UdpSession::get_local_port() {
    return _peer->local_port;
}

std::string UdpSession::get_peer_ip() {
    return _peer->peer_ip;
}

uint16_t UdpSession::get_peer_port() {
    return _peer->peer_port;
}

std::string UdpSession::getIdentifier() const {
    return _peer->id;
}

////////////////////////////////////////////////////////////////////////////////
// UdpServer

UdpServer::UdpServer(const EventPoller::Ptr &poller) {
    _poller = poller ? poller : EventPollerPool::Instance().getPoller();
}

UdpServer::~UdpServer() {
    if (!_state) {
        return;
    }
    auto st = _state;
    _state = nullptr;
    // Set before anything is torn down, so the read loop, the periodic check and sends see the end
    // even while the close is still queued.
    st->closed = true;
    if (st->manager) {
        st->manager->cancel();
    }
    // Captures the State, which keeps it alive until the close has run. Closing the socket also
    // aborts the pending wait.
    auto close_all = [st]() {
        std::error_code ec;
        st->sock.close(ec);
        st->closeAll(SockException(Err_shutdown, "server shutdown"));
    };
    // Picks how to reach the poller. On its own thread, or when it no longer runs, the close
    // happens here. On another poller's thread it is only queued, since two pollers waiting for
    // each other would deadlock. On other threads the destructor waits until the socket is closed.
    if (_poller->isCurrentThread() || !_poller->isRunning()) {
        close_all();
    } else if (EventPoller::getCurrentPoller()) {
        _poller->async(close_all, false);
    } else {
        _poller->sync(close_all);
    }
    InfoL << "UDP server on " << st->where << " closed";
}

uint16_t UdpServer::getPort() const {
    return _state ? _state->port.load() : 0;
}

size_t UdpServer::getSessionCount() const {
    return _state ? _state->count.load() : 0;
}

// Stores _state after the socket is bound, so a start that throws leaves the server unstarted and
// can be tried again.
void UdpServer::startWith(SessionCreator creator, uint16_t port, const std::string &host_in) {
    if (_state) {
        throw std::runtime_error(StrPrinter << "UDP server already started on port " << _state->port.load());
    }
    std::string host = host_in.empty() ? "::" : host_in;
    std::string where = StrPrinter << "[" << host << "]:" << port;
    auto st = makeOnPollerShared<State>(_poller, _poller);
    st->creator = std::move(creator);

    std::error_code ec;
    bool dual_stack = host == "::";
    // The host must be a numeric address; make_address does not resolve names.
    asio::ip::address addr =
        dual_stack ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(host, ec);
    if (ec) {
        throw std::runtime_error(StrPrinter << "listen on " << where << " (udp) failed: invalid address ("
                                            << ec.message() << ")");
    }
    asio::ip::udp::endpoint ep(addr, port);
    st->sock.open(ep.protocol(), ec);
    // Falls back to IPv4 when an IPv6 socket cannot even be opened, and only for host "::". A
    // failing bind is reported instead.
    if (ec && dual_stack) {
        WarnL << "IPv6 unavailable (" << ec.message() << "), UDP port " << port << " on IPv4 only";
        ec.clear();
        dual_stack = false;
        ep = asio::ip::udp::endpoint(asio::ip::address_v4::any(), port);
        st->sock.open(ep.protocol(), ec);
    }
    // No SO_REUSEADDR here: for UDP it would let a second server share the port.
    if (!ec && dual_stack) {
        // Must come before bind. IPv4 peers then arrive as mapped IPv6 addresses.
        st->sock.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        st->sock.bind(ep, ec);
    }
    if (ec) {
        // A separate error code, so that closing does not overwrite the reason reported below.
        std::error_code ignored;
        st->sock.close(ignored);
        throw std::runtime_error(StrPrinter << "listen on " << where << " (udp) failed: " << ec.message() << " (errno "
                                            << ec.value() << ")");
    }
    // Reads the port back from the socket, because port 0 lets the system choose: "[::]:0" may
    // become "[::]:40000" in the log.
    st->port = st->sock.local_endpoint(ec).port();
    st->where = StrPrinter << "[" << host << "]:" << st->port.load();
    // The State owns the manager task, so a strong capture here would make the two keep each other
    // alive.
    std::weak_ptr<State> weak = st;
    st->manager = _poller->doDelayTask(kUdpManagerIntervalMs, [weak]() -> uint64_t {
        auto st = weak.lock();
        if (!st || st->closed.load()) {
            // Returning 0 ends the delayed task; returning the interval schedules it again.
            return 0;
        }
        st->manage();
        return kUdpManagerIntervalMs;
    });
    _state = st;
    InfoL << "UDP server listening on " << st->where;
    _poller->async([st]() { st->startRead(); });
}

// Arms a wait for one readiness event; the handler arms the next one after reading.
void UdpServer::State::startRead() {
    if (closed.load() || !sock.is_open()) {
        return;
    }
    std::weak_ptr<State> weak = shared_from_this();
    sock.async_wait(asio::ip::udp::socket::wait_read, [weak](const std::error_code &ec) {
        auto st = weak.lock();
        if (!st || ec == asio::error::operation_aborted || st->closed.load()) {
            return;
        }
        // asio calls this handler directly, not through the poller's task queue, so its time must
        // be added to the poller's load here.
        ThreadLoadCounter::BusyScope busy(*st->poller);
        if (!ec) {
            st->onReadable();
        }
        st->startRead();
    });
}

void UdpServer::State::onReadable() {
    // One buffer per thread, shared by the servers on that poller. The data is copied out below
    // before a session sees it, so sessions may keep what they receive.
    static thread_local std::unique_ptr<char[]> storage(new char[kMaxDatagram]);
    auto fd = sock.native_handle();
    for (int i = 0; i < kReadBurst && !closed.load(); ++i) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        auto n =
            ::recvfrom(fd, storage.get(), kMaxDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
        // Zero is a valid result: an empty datagram reaches the session as an empty buffer. An
        // interrupted call uses up one turn of the burst, and other errors, such as no more data,
        // end it.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        auto key = peerKey(from);
        auto it = sessions.find(key);
        if (it == sessions.end()) {
            if (sessions.size() >= kMaxPeers) {
                if (!full_warned) {
                    WarnL << "UDP server on " << where << " has " << kMaxPeers
                          << " peers, dropping datagrams of new ones";
                    full_warned = true;
                }
                // The datagram has already been read and is discarded, so strangers cannot block
                // the queue for known peers.
                continue;
            }
            auto peer = std::make_shared<UdpPeer>();
            peer->server = shared_from_this();
            peer->poller = poller;
            peer->addr = from;
            peer->addr_len = from_len;
            peer->key = key;
            peer->peer_ip = SockUtil::inet_ntoa(reinterpret_cast<sockaddr *>(&from));
            peer->peer_port = SockUtil::inet_port(reinterpret_cast<sockaddr *>(&from));
            peer->local_ip = SockUtil::get_local_ip(fd);
            peer->local_port = port.load();
            peer->id = "udp-" + std::to_string(++s_udp_id);
            UdpSession::Ptr session;
            try {
                session = creator(peer);
            } catch (std::exception &ex) {
                WarnL << "creating a UDP session on " << where << " failed: " << ex.what();
            }
            // Without a session nothing is stored, so the peer's next datagram tries the creator
            // again.
            if (!session) {
                continue;
            }
            it = sessions.emplace(key, Entry{session, nowMs()}).first;
            ++count;
        }
        it->second.last_ms = nowMs();
        // A reference of its own, since the map entry may be erased while onRecv runs.
        auto session = it->second.session;
        auto buf = BufferRaw::create((size_t)n);
        buf->assign(storage.get(), (size_t)n);
        try {
            session->onRecv(buf);
        } catch (std::exception &ex) {
            remove(key, SockException(Err_other, std::string("exception while reading: ") + ex.what()));
        }
    }
}

void UdpServer::State::remove(const std::string &key, const SockException &ex) {
    auto it = sessions.find(key);
    if (it == sessions.end()) {
        return;
    }
    // Takes the session out of the map before onError runs, so a nested remove for the same key
    // finds nothing and the callback is not repeated.
    auto session = std::move(it->second.session);
    sessions.erase(it);
    --count;
    full_warned = false;
    try {
        session->onError(ex);
    } catch (std::exception &e) {
        ErrorL << "onError of UDP session threw: " << e.what();
    }
}

// Sorts sessions into two lists first, because remove and the callbacks may change the map during
// a walk. With the 30-second limit, a session last heard at 10000 ms is still live at 39999 and
// idle at 40000; as checks come about every 2 seconds, it may end that much later.
void UdpServer::State::manage() {
    auto now = nowMs();
    std::vector<std::string> idle;
    std::vector<UdpSession::Ptr> live;
    for (auto &kv : sessions) {
        if (now - kv.second.last_ms >= (uint64_t)kIdleSecond * 1000) {
            idle.push_back(kv.first);
        } else {
            live.push_back(kv.second.session);
        }
    }
    for (auto &key : idle) {
        remove(key, SockException(Err_timeout, "udp session idle timeout"));
    }
    for (auto &session : live) {
        try {
            session->onManager();
        } catch (std::exception &ex) {
            ErrorL << "onManager of UDP session threw: " << ex.what();
        }
    }
}

void UdpServer::State::closeAll(const SockException &ex) {
    // Copies the keys, since remove erases from the map being walked.
    std::vector<std::string> keys;
    for (auto &kv : sessions) {
        keys.push_back(kv.first);
    }
    for (auto &key : keys) {
        remove(key, ex);
    }
}

} // namespace toolkit
