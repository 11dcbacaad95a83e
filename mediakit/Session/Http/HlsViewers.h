#pragma once
// The viewers of one live HLS source, kept on the HTTP side: HLS clients hold no connection while
// they play, so a client is one viewer while it keeps fetching.
//
// A request belongs to the viewer of its cookie (the HTTP server sets it), or, without the cookie,
// to a viewer from the same peer key (address and User-Agent) that has not returned its cookie yet.
// A viewer ends once it has fetched nothing for HlsMediaSource::playerIdleMs(); its end raises
// kBroadcastFlowReport with the segment bytes it was served, and tells the source's listener the
// new count (the none-reader check). The table is attached to its source (DetachedReaderSource),
// which counts and lists its viewers and ends them when the stream ends; any HLS form whose source
// mixes in DetachedReaderSource is tracked the same way.
//
// Threads: used from any HTTP poller; idle viewers end on the source's owner poller (or on the
// thread that ends the stream).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mediakit/Source/DetachedReaders.h"
#include "mediakit/Source/MediaSource.h"
#include "toolkit/Network/Socket.h"

namespace mediakit {

// The addresses of a client as they were at its first request: the connection may be long gone
// when its HLS play ends.
class HlsPeerInfo : public toolkit::SockInfo {
public:
    explicit HlsPeerInfo(toolkit::SockInfo &sock);
    std::string get_local_ip() override { return _local_ip; }
    uint16_t get_local_port() override { return _local_port; }
    std::string get_peer_ip() override { return _peer_ip; }
    uint16_t get_peer_port() override { return _peer_port; }
    std::string getIdentifier() const override { return _identifier; }

private:
    std::string _local_ip;
    std::string _peer_ip;
    uint16_t _local_port;
    uint16_t _peer_port;
    std::string _identifier;
};

class HlsViewers : public DetachedReaders, public std::enable_shared_from_this<HlsViewers> {
public:
    using Ptr = std::shared_ptr<HlsViewers>;

    static constexpr size_t kMaxPlayers = 4096;

    // The viewers of `src`, attached on first use; null when its viewers are not tracked this way.
    static Ptr of(const MediaSource::Ptr &src);

    // A viewer id as this table makes them: 32 lower-case hexadecimal digits.
    static bool validPlayerId(const std::string &id);

    // The id of the viewer a request belongs to: the viewer whose id is `cookie`, else (no cookie)
    // a viewer that has never returned its cookie and came from the same `peer_key`. Empty when
    // none; a found viewer's idle time starts over.
    std::string findPlayer(const std::string &cookie, const std::string &peer_key);
    // A new viewer, once the play check admitted it. `cookie`: a valid id the client already holds
    // (kept, so that it need not change), or empty for a new one. Returns the viewer's id, or empty
    // when the stream has kMaxPlayers already. A viewer that raced in for the same client is
    // returned instead of a second one; `created` tells which.
    std::string addPlayer(const std::string &cookie, const std::string &peer_key, const MediaInfo &info,
                          toolkit::SockInfo &sender, bool *created = nullptr);
    // Segment bytes served to a viewer.
    void addPlayerBytes(const std::string &id, uint64_t bytes);

    int count() const override;
    std::vector<std::shared_ptr<toolkit::SockInfo>> list() const override;
    void endAll() override;

    explicit HlsViewers(const MediaSource::Ptr &src);

private:
    struct Player;
    using PlayerPtr = std::shared_ptr<Player>;

    void startExpiryTimer();
    // Removes idle viewers; returns whether any are left.
    bool expirePlayers();
    // notify: pass the new count to the source's listener.
    void endPlayer(const PlayerPtr &player, const char *why, bool notify);

    std::weak_ptr<MediaSource> _source;
    // The source's address, for the lines logged once it is gone.
    const std::string _url;

    mutable std::mutex _mtx;
    std::unordered_map<std::string, PlayerPtr> _players;
    // peer key -> viewers that have not returned their cookie yet
    std::unordered_multimap<std::string, PlayerPtr> _by_peer;
    bool _timer_running = false;
    std::atomic<int> _player_count{0};
};

} // namespace mediakit
