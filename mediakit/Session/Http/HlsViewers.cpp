/*
 * Turns separate HLS requests into viewers with a start, a byte count and an end. A request is
 * matched to a viewer by cookie or peer key; if none fits, one is added, which starts a repeating
 * timer on the source's poller unless it already runs. Fetches renew a viewer's last activity, the
 * timer collects those idle too long, and both it and the end of the stream go through
 * endPlayer(). One mutex guards both tables and the viewers in them, and it is released before the
 * source or a listener is called.
 */
#include "mediakit/Session/Http/HlsViewers.h"

#include "mediakit/Core/config.h"
#include "mediakit/Forms/Hls/HlsMediaSource.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

namespace {

// How often idle viewers are looked for.
constexpr uint64_t kExpiryIntervalMs = 500;

// Two digits a byte, high half first: 0x3f becomes "3f". Reading the bytes as unsigned keeps the
// index in range for values above 0x7f, and 16 random bytes give the 32 digits validPlayerId()
// asks for.
std::string toHex(const std::string &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

} // namespace

HlsPeerInfo::HlsPeerInfo(SockInfo &sock)
    : _local_ip(sock.get_local_ip()), _peer_ip(sock.get_peer_ip()), _local_port(sock.get_local_port()),
      _peer_port(sock.get_peer_port()), _identifier(sock.getIdentifier()) {}

// Guarded by the table's _mtx once it is in the table. id, peer_key, start_ms, info and peer are
// set before that and stay as they are, so they may be read without the lock.
struct HlsViewers::Player {
    std::string id;
    std::string peer_key;
    bool cookie_seen = false;
    bool ended = false;
    uint64_t start_ms = 0;
    uint64_t last_ms = 0;
    uint64_t bytes = 0;
    MediaInfo info;
    std::shared_ptr<HlsPeerInfo> peer;
};

HlsViewers::HlsViewers(const MediaSource::Ptr &src) : _source(src), _url(src->getUrl()) {}

HlsViewers::Ptr HlsViewers::of(const MediaSource::Ptr &src) {
    auto holder = std::dynamic_pointer_cast<DetachedReaderSource>(src);
    if (!holder) {
        return nullptr;
    }
    auto readers = holder->readers([&src]() { return std::make_shared<HlsViewers>(src); });
    return std::dynamic_pointer_cast<HlsViewers>(readers);
}

bool HlsViewers::validPlayerId(const std::string &id) {
    if (id.size() != 32) {
        return false;
    }
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

int HlsViewers::count() const {
    return _player_count.load();
}

std::vector<std::shared_ptr<SockInfo>> HlsViewers::list() const {
    std::vector<std::shared_ptr<SockInfo>> peers;
    std::lock_guard<std::mutex> lck(_mtx);
    peers.reserve(_players.size());
    for (auto &pr : _players) {
        peers.push_back(pr.second->peer);
    }
    return peers;
}

std::string HlsViewers::findPlayer(const std::string &cookie, const std::string &peer_key) {
    std::lock_guard<std::mutex> lck(_mtx);
    const uint64_t now = getCurrentMillisecond();
    // A cookie that matches nothing ends the search here, without trying the peer key.
    if (!cookie.empty()) {
        auto it = _players.find(cookie);
        if (it == _players.end()) {
            return std::string();
        }
        auto &p = it->second;
        p->last_ms = now;
        if (!p->cookie_seen) {
            // It returns cookies: from now on it is known by its cookie alone.
            p->cookie_seen = true;
            // Several viewers can share a peer key, so the entry is found by its pointer; erasing
            // by key would drop the others too.
            auto range = _by_peer.equal_range(p->peer_key);
            for (auto pit = range.first; pit != range.second; ++pit) {
                if (pit->second == p) {
                    _by_peer.erase(pit);
                    break;
                }
            }
        }
        return p->id;
    }
    auto range = _by_peer.equal_range(peer_key);
    if (range.first == range.second) {
        return std::string();
    }
    // The most recently active one of them.
    PlayerPtr best;
    for (auto it = range.first; it != range.second; ++it) {
        if (!best || it->second->last_ms > best->last_ms) {
            best = it->second;
        }
    }
    best->last_ms = now;
    return best->id;
}

std::string HlsViewers::addPlayer(const std::string &cookie, const std::string &peer_key, const MediaInfo &info,
                                  SockInfo &sender, bool *created) {
    if (created) {
        *created = false;
    }
    // A malformed cookie counts as none, so the peer key is tried and, failing that, a fresh id is
    // made.
    const std::string existing = findPlayer(validPlayerId(cookie) ? cookie : std::string(), peer_key);
    if (!existing.empty()) {
        return existing;
    }
    auto player = std::make_shared<Player>();
    player->id = validPlayerId(cookie) ? cookie : toHex(makeRandStr(16, false));
    player->peer_key = peer_key;
    player->start_ms = player->last_ms = getCurrentMillisecond();
    player->info = info;
    player->peer = std::make_shared<HlsPeerInfo>(sender);
    int count;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        if (_players.size() >= kMaxPlayers) {
            WarnL << "HLS player of " << _url << " from " << player->peer->get_peer_ip() << " refused: " << kMaxPlayers
                  << " players already";
            return std::string();
        }
        if (!_players.emplace(player->id, player).second) {
            // The same cookie raced in through another request.
            return player->id;
        }
        _by_peer.emplace(peer_key, player);
        count = static_cast<int>(_players.size());
        _player_count = count;
    }
    InfoL << "HLS player of " << _url << " started by " << player->peer->get_peer_ip() << ":"
          << player->peer->get_peer_port() << " (" << count << " now)";
    if (created) {
        *created = true;
    }
    // Outside the block above: startExpiryTimer() takes _mtx itself, and the mutex is not
    // recursive.
    startExpiryTimer();
    if (auto src = _source.lock()) {
        src->onReaderChanged(count);
    }
    return player->id;
}

// Bytes for a viewer that has already ended are dropped. Otherwise they also count as activity and
// restart its idle time.
void HlsViewers::addPlayerBytes(const std::string &id, uint64_t bytes) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _players.find(id);
    if (it != _players.end()) {
        it->second->bytes += bytes;
        it->second->last_ms = getCurrentMillisecond();
    }
}

void HlsViewers::startExpiryTimer() {
    auto src = _source.lock();
    if (!src) {
        return;
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        if (_timer_running) {
            return;
        }
        _timer_running = true;
    }
    // Weak, so that a waiting timer does not keep the table alive; returning 0 ends the
    // repetition.
    std::weak_ptr<HlsViewers> weak_self = shared_from_this();
    src->getOwnerPoller()->doDelayTask(kExpiryIntervalMs, [weak_self]() -> uint64_t {
        auto self = weak_self.lock();
        if (!self) {
            return 0;
        }
        return self->expirePlayers() ? kExpiryIntervalMs : 0;
    });
}

bool HlsViewers::expirePlayers() {
    const uint64_t idle = HlsMediaSource::playerIdleMs();
    std::vector<PlayerPtr> gone;
    bool stop;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        // Read under the lock: a request may have just made a viewer's last fetch newer.
        const uint64_t now = getCurrentMillisecond();
        for (auto &pr : _players) {
            // The first test keeps the unsigned subtraction from wrapping when the clock reads
            // earlier than last_ms. With an idle limit of 10000 ms, a last fetch at 5000 ends the
            // viewer from 15000 on.
            if (now >= pr.second->last_ms && now - pr.second->last_ms >= idle) {
                gone.push_back(pr.second);
            }
        }
        // Also true for an empty table (0 == 0), so the timer stops after endAll() has cleared it.
        stop = gone.size() == _players.size();
        if (stop) {
            // The next viewer starts a new timer (under the same lock).
            _timer_running = false;
        }
    }
    for (auto &p : gone) {
        endPlayer(p, "stopped fetching", true);
    }
    return !stop;
}

void HlsViewers::endAll() {
    // A copy, since endPlayer() locks _mtx and erases from _players, which would deadlock or break
    // a loop over the table itself.
    std::vector<PlayerPtr> all;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &pr : _players) {
            all.push_back(pr.second);
        }
    }
    for (auto &p : all) {
        endPlayer(p, "the stream ended", false);
    }
}

void HlsViewers::endPlayer(const PlayerPtr &player, const char *why, bool notify) {
    int count;
    uint64_t bytes;
    uint64_t duration_ms;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        // The timer and endAll() can both have collected this viewer; whichever comes first ends
        // it, and the other leaves without a second report.
        if (player->ended) {
            return;
        }
        player->ended = true;
        _players.erase(player->id);
        auto range = _by_peer.equal_range(player->peer_key);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == player) {
                _by_peer.erase(it);
                break;
            }
        }
        count = static_cast<int>(_players.size());
        _player_count = count;
        bytes = player->bytes;
        // Up to the last fetch, so the idle wait is not counted: a start at 1000 and a last fetch
        // at 61500 give 60500 ms, reported as 60 s.
        duration_ms = player->last_ms - player->start_ms;
    }
    InfoL << "HLS player of " << _url << " from " << player->peer->get_peer_ip() << " ended (" << why << "), " << bytes
          << " bytes of segments in " << duration_ms / 1000 << " s";
    GET_CONFIG(uint32_t, threshold_kb, General::kFlowThreshold);
    if (bytes >= static_cast<uint64_t>(threshold_kb) * 1024) {
        const uint64_t seconds = duration_ms / 1000;
        // A throwing listener must not keep the new count below, or the remaining viewers of the
        // caller's loop, from being handled.
        try {
            NOTICE_EMIT(BroadcastFlowReportArgs, Broadcast::kBroadcastFlowReport, player->info, bytes, seconds, true,
                        static_cast<SockInfo &>(*player->peer));
        } catch (std::exception &ex) {
            WarnL << "flow report listener failed: " << ex.what();
        }
    }
    if (notify) {
        if (auto src = _source.lock()) {
            src->onReaderChanged(count);
        }
    }
}

} // namespace mediakit
