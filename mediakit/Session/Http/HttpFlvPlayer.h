#pragma once
// One HTTP-FLV live player: reads the ring of an "rtmp" source and writes FLV to a session.
//
// Every tag sent is the packet's own cached FLV form, the same buffer for every FLV player of the
// source. A player starts with the FLV header; before the first packet, and again wherever the
// stream's configuration changed, it sends the metadata and sequence headers in force for that
// packet. The cached group of pictures comes first, then live packets.
//
// A player whose socket holds more than General::kMaxSendQueueBytes is a slow reader: the ring
// skips it to the next key frame or detaches it (General::kSlowReaderPolicy).
//
// Runs on the session's poller only.
#include <cstdint>
#include <functional>
#include <memory>

#include "mediakit/Session/Http/HttpRingPlayer.h"
#include "mediakit/Forms/Rtmp/RtmpMediaSource.h"
#include "toolkit/Network/Session.h"

namespace mediakit {

class HttpFlvPlayer : public HttpRingPlayer, public std::enable_shared_from_this<HttpFlvPlayer> {
public:
    using Ptr = std::shared_ptr<HttpFlvPlayer>;
    // The stream ended for this player: its source went away, or it was detached as too slow.
    using OnEnd = HttpRingPlayer::OnEnd;

    // chunked: frame the FLV bytes as chunks of the chunked transfer coding (one per ring item).
    HttpFlvPlayer(const RtmpMediaSource::Ptr &src, const std::shared_ptr<toolkit::Session> &session, bool chunked);
    ~HttpFlvPlayer();

    // Sends the FLV header and attaches to the source's ring. onEnd runs at most once.
    void start(OnEnd onEnd);

    // Items the ring skipped for this player.
    uint64_t droppedCount() const;
    uint64_t tagsSent() const { return _tags; }

private:
    void onItem(const RtmpMediaSource::RingDataType &item);
    void sendTag(const RtmpMediaPacket::Ptr &pkt);

    std::weak_ptr<RtmpMediaSource> _src;
    RtmpMediaSource::RingType::Reader::Ptr _reader;
    std::shared_ptr<const RtmpConfigSet> _sent_config;
    bool _config_sent = false;
    uint64_t _tags = 0;
};

} // namespace mediakit
