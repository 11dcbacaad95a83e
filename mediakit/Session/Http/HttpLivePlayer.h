#pragma once
// One HTTP fMP4 or HTTP-TS live player: reads the ring of an "fmp4" or "ts" source and writes its
// packets to a session as they are, the same buffers for every player of the source.
//
// Before a packet whose header (the fMP4 initialisation segment) it has not sent yet, the player
// sends that header; the cached group of pictures comes first, then live packets. So a player
// starts with the initialisation segment and a key fragment, and a TS player with PAT/PMT and a
// key frame.
//
// fMP4 players each get their own timeline (Fmp4Rebase): the first fragment a player is sent has
// decode time 0 and sequence number 1, whenever it joined. Only the small movie fragment box is
// rewritten per player; the media data is sent from the shared buffer.
//
// A player whose socket holds more than General::kMaxSendQueueBytes is a slow reader: the ring
// skips it to the next key packet or detaches it (General::kSlowReaderPolicy).
//
// Runs on the session's poller only.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mediakit/Forms/FormMediaSource.h"
#include "mediakit/Wire/Mp4/Fmp4Rebase.h"
#include "mediakit/Session/Http/HttpRingPlayer.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

class HttpLivePlayer : public HttpRingPlayer, public std::enable_shared_from_this<HttpLivePlayer> {
public:
    using Ptr = std::shared_ptr<HttpLivePlayer>;
    // The stream ended for this player: its source went away, or it was detached as too slow.
    using OnEnd = HttpRingPlayer::OnEnd;

    // chunked: frame the bytes as chunks of the chunked transfer coding (one per ring item).
    HttpLivePlayer(const FormMediaSource::Ptr &src, const std::shared_ptr<toolkit::Session> &session, bool chunked);
    ~HttpLivePlayer();

    // Attaches to the source's ring. onEnd runs at most once.
    void start(OnEnd onEnd);

    // Items the ring skipped for this player.
    uint64_t droppedCount() const;
    uint64_t packetsSent() const { return _packets; }

private:
    void onItem(const FormMediaSource::RingDataType &item);

    std::weak_ptr<FormMediaSource> _src;
    FormMediaSource::RingType::Reader::Ptr _reader;
    FormPacket::Ptr _sent_header;
    std::unique_ptr<Fmp4Rebase> _rebase; // fMP4 only
    bool _warned_rebase = false;
    uint64_t _packets = 0;
    toolkit::ObjectStatistic<HttpLivePlayer> _statistic;
};

} // namespace mediakit
