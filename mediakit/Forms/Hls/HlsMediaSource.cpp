#include "mediakit/Forms/Hls/HlsMediaSource.h"

#include <algorithm>
#include <cmath>

#include "mediakit/Core/config.h"
#include "mediakit/Wire/Ts/TsMuxer.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

StatisticImp(mediakit::HlsMediaSourceMuxer);

namespace mediakit {

namespace {

// Margin over two segment lengths before a client that stopped fetching counts as gone.
constexpr uint64_t kPlayerIdleMarginMs = 3000;
// How often idle players are looked for.
constexpr uint64_t kExpiryIntervalMs = 500;

float segmentSeconds() {
    GET_CONFIG(float, seg_dur, Hls::kSegmentDuration);
    return seg_dur > 0 ? seg_dur : 2.0f;
}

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

struct HlsMediaSource::Player {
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

HlsMediaSource::HlsMediaSource(const MediaTuple &tuple, const std::string &schema) : MediaSource(schema, tuple) {
    _last_request_ms = getCurrentMillisecond();
}

HlsMediaSource::~HlsMediaSource() {
    endPlayers();
}

uint64_t HlsMediaSource::playerIdleMs() {
    return static_cast<uint64_t>(std::lround(segmentSeconds() * 2000.0f)) + kPlayerIdleMarginMs;
}

bool HlsMediaSource::validPlayerId(const std::string &id) {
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

int HlsMediaSource::readerCount() {
    return _player_count.load();
}

void HlsMediaSource::getPlayerList(const PlayerListCallback &cb, const PlayerConverter &convert) {
    std::vector<std::shared_ptr<SockInfo>> peers;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &pr : _players) {
            peers.push_back(pr.second->peer);
        }
    }
    std::list<std::any> out;
    for (auto &p : peers) {
        out.emplace_back(convert ? convert(p) : std::any(p));
    }
    if (cb) {
        cb(out);
    }
}

// ---- playlist and segments

std::string HlsMediaSource::getPlaylist() const {
    std::shared_ptr<HlsMaker> maker;
    {
        std::lock_guard<std::mutex> lck(_maker_mtx);
        maker = _maker;
    }
    return maker ? maker->getPlaylist() : std::string();
}

HlsMaker::Segment::Ptr HlsMediaSource::getSegment(const std::string &name) const {
    std::shared_ptr<HlsMaker> maker;
    {
        std::lock_guard<std::mutex> lck(_maker_mtx);
        maker = _maker;
    }
    return maker ? maker->getSegment(name) : nullptr;
}

int64_t HlsMediaSource::firstSegmentDelayMs() const {
    std::lock_guard<std::mutex> lck(_maker_mtx);
    return _maker ? _maker->firstSegmentDelayMs() : -1;
}

void HlsMediaSource::setMaker(std::shared_ptr<HlsMaker> maker) {
    std::lock_guard<std::mutex> lck(_maker_mtx);
    _maker = std::move(maker);
}

// ---- players

void HlsMediaSource::touch() {
    _last_request_ms.store(getCurrentMillisecond(), std::memory_order_relaxed);
}

std::string HlsMediaSource::findPlayer(const std::string &cookie, const std::string &peer_key) {
    std::lock_guard<std::mutex> lck(_mtx);
    const uint64_t now = getCurrentMillisecond();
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

std::string HlsMediaSource::addPlayer(const std::string &cookie, const std::string &peer_key, const MediaInfo &info,
                                      SockInfo &sender, bool *created) {
    if (created) {
        *created = false;
    }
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
            WarnL << "HLS player of " << getUrl() << " from " << player->peer->get_peer_ip()
                  << " refused: " << kMaxPlayers << " players already";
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
    InfoL << "HLS player of " << getUrl() << " started by " << player->peer->get_peer_ip() << ":"
          << player->peer->get_peer_port() << " (" << count << " now)";
    if (created) {
        *created = true;
    }
    startExpiryTimer();
    onReaderChanged(count);
    return player->id;
}

void HlsMediaSource::addPlayerBytes(const std::string &id, uint64_t bytes) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _players.find(id);
    if (it != _players.end()) {
        it->second->bytes += bytes;
        it->second->last_ms = getCurrentMillisecond();
    }
}

void HlsMediaSource::startExpiryTimer() {
    {
        std::lock_guard<std::mutex> lck(_mtx);
        if (_timer_running) {
            return;
        }
        _timer_running = true;
    }
    std::weak_ptr<HlsMediaSource> weak_self = std::static_pointer_cast<HlsMediaSource>(shared_from_this());
    getOwnerPoller()->doDelayTask(kExpiryIntervalMs, [weak_self]() -> uint64_t {
        auto self = weak_self.lock();
        if (!self) {
            return 0;
        }
        return self->expirePlayers() ? kExpiryIntervalMs : 0;
    });
}

bool HlsMediaSource::expirePlayers() {
    const uint64_t idle = playerIdleMs();
    std::vector<PlayerPtr> gone;
    bool stop;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        // Read under the lock: a request may have just made a player's last fetch newer.
        const uint64_t now = getCurrentMillisecond();
        for (auto &pr : _players) {
            if (now >= pr.second->last_ms && now - pr.second->last_ms >= idle) {
                gone.push_back(pr.second);
            }
        }
        stop = gone.size() == _players.size();
        if (stop) {
            // The next player starts a new timer (under the same lock).
            _timer_running = false;
        }
    }
    for (auto &p : gone) {
        endPlayer(p, "stopped fetching", true);
    }
    return !stop;
}

void HlsMediaSource::endPlayers() {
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

void HlsMediaSource::endPlayer(const PlayerPtr &player, const char *why, bool notify) {
    int count;
    uint64_t bytes;
    uint64_t duration_ms;
    {
        std::lock_guard<std::mutex> lck(_mtx);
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
        duration_ms = player->last_ms - player->start_ms;
    }
    InfoL << "HLS player of " << getUrl() << " from " << player->peer->get_peer_ip() << " ended (" << why << "), "
          << bytes << " bytes of segments in " << duration_ms / 1000 << " s";
    GET_CONFIG(uint32_t, threshold_kb, General::kFlowThreshold);
    if (bytes >= static_cast<uint64_t>(threshold_kb) * 1024) {
        const uint64_t seconds = duration_ms / 1000;
        try {
            NOTICE_EMIT(BroadcastFlowReportArgs, Broadcast::kBroadcastFlowReport, player->info, bytes, seconds, true,
                        static_cast<SockInfo &>(*player->peer));
        } catch (std::exception &ex) {
            WarnL << "flow report listener failed: " << ex.what();
        }
    }
    if (notify) {
        onReaderChanged(count);
    }
}

// ------------------------------------------------------------------------------------------------

namespace {

class TsPacker : public HlsPacker {
public:
    explicit TsPacker(onChunk chunk) : _ts(std::move(chunk)) {}
    bool addTrack(const Track::Ptr &track) override { return _ts.addTrack(track); }
    bool inputFrame(const Frame::Ptr &frame) override { return _ts.inputFrame(frame); }
    void flush() override { _ts.flush(); }

private:
    TsMuxer _ts;
};

} // namespace

const HlsFormat &hlsTsFormat() {
    static const HlsFormat format{"hls", ".ts", [](HlsPacker::onChunk chunk, HlsPacker::onInit) {
                                      return std::unique_ptr<HlsPacker>(new TsPacker(std::move(chunk)));
                                  }};
    return format;
}

HlsMediaSourceMuxer::HlsMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option,
                                         const std::weak_ptr<MediaSourceEvent> &listener, const HlsFormat &format)
    : _demand(option.hls_demand), _format(format) {
    GET_CONFIG(uint32_t, seg_num, Hls::kSegmentNum);
    GET_CONFIG(uint32_t, seg_retain, Hls::kSegmentRetain);
    _options.segment_duration = segmentSeconds();
    // The live window must be bounded: 0 (list everything) would keep the whole stream in memory.
    _options.playlist_size = seg_num ? seg_num : 3;
    _options.delete_delay = seg_retain;
    _options.keep_in_memory = true;
    _options.segment_extension = _format.segment_extension;
    _source = std::make_shared<HlsMediaSource>(tuple, _format.schema);
    _source->setListener(listener);
    restartPacker();
    newRun();
}

HlsMediaSourceMuxer::~HlsMediaSourceMuxer() {
    if (_source->isRegisted()) {
        _source->unregist();
    }
    _source->endPlayers();
}

void HlsMediaSourceMuxer::restartPacker() {
    _packer = _format.make_packer(
        [this](const HlsPacker::Buffer &bytes, uint64_t stamp, bool key) { onChunk(bytes, stamp, key); },
        [this](const HlsPacker::Buffer &bytes) { onInit(bytes); });
    for (auto &track : _tracks) {
        _packer->addTrack(track);
    }
    _gop_bytes = 0;
    _gop_dropping = false;
}

void HlsMediaSourceMuxer::newRun() {
    _maker = std::make_shared<HlsMaker>(_options);
    _maker->setOnSegmentAdded([this](const HlsMaker::Segment::Ptr &segment) { onSegment(segment); });
    _source->setMaker(_maker);
}

bool HlsMediaSourceMuxer::addTrack(const Track::Ptr &track) {
    if (!track || !_packer->addTrack(track)) {
        return false;
    }
    _tracks.push_back(track);
    return true;
}

void HlsMediaSourceMuxer::resetTracks() {
    _tracks.clear();
    restartPacker();
}

bool HlsMediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    if (_demand && _source->isRegisted()) {
        const bool wanted = _source->readerCount() > 0 ||
                            getCurrentMillisecond() - _source->lastRequestMs() < HlsMediaSource::playerIdleMs();
        if (!wanted) {
            if (!_idle) {
                _idle = true;
                _maker = nullptr;
                _source->setMaker(nullptr);
                restartPacker();
                InfoL << _source->getUrl() << " has had no HLS request for a while: muxing paused (on demand)";
            }
            return true;
        }
        if (_idle) {
            _idle = false;
            newRun();
            InfoL << _source->getUrl() << " was asked for: HLS muxing resumed at the next key frame";
        }
    }
    return _packer->inputFrame(frame);
}

void HlsMediaSourceMuxer::flush() {
    if (_idle) {
        return;
    }
    _packer->flush();
    if (_maker) {
        _maker->flush();
    }
}

int HlsMediaSourceMuxer::readerCount() {
    return _source->readerCount();
}

void HlsMediaSourceMuxer::onInit(const HlsPacker::Buffer &bytes) {
    if (_maker) {
        _maker->inputInit(bytes);
    }
}

void HlsMediaSourceMuxer::onChunk(const HlsPacker::Buffer &bytes, uint64_t stamp, bool key) {
    if (!_maker || !bytes) {
        return;
    }
    if (key) {
        _gop_bytes = 0;
        _gop_dropping = false;
    } else if (_gop_dropping || _gop_bytes + bytes->size() > kMaxOpenGopBytes) {
        // A group of pictures that never ends would grow the open segment without bound.
        _gop_dropping = true;
        ++_dropped_chunks;
        const uint64_t now = getCurrentMillisecond();
        if (now - _last_drop_log_ms >= 10000) {
            _last_drop_log_ms = now;
            WarnL << "group of pictures of " << _source->getUrl() << " exceeds " << kMaxOpenGopBytes
                  << " bytes: dropping until the next key frame (" << _dropped_chunks << " chunks so far)";
        }
        return;
    }
    _gop_bytes += bytes->size();
    _maker->inputTs(bytes, stamp, key);
}

void HlsMediaSourceMuxer::onSegment(const HlsMaker::Segment::Ptr &segment) {
    if (segment && segment->data) {
        _source->addBytes(segment->data->size());
    }
    if (_source->isRegisted()) {
        return;
    }
    _source->touch();
    if (!_source->regist() && !_warned_regist) {
        _warned_regist = true;
        WarnL << "could not register " << _source->getUrl() << ": another source holds it";
    }
}

} // namespace mediakit
