#pragma once
// Streams whose RTMP publisher ended, kept registered with their players attached for
// "protocol.continue_push_ms", so that a publisher that restarts (an encoder restart, a dropped
// link) takes the stream over and its players continue on their open connections.
//
// A kept stream's muxer and input stay on the poller they were made on; everything done to them
// happens there. Past the time the stream ends as if nobody had kept it. Thread-safe.
#include <memory>
#include <string>

#include "mediakit/Forms/Rtmp/RtmpPassthrough.h"
#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "toolkit/Poller/EventPoller.h"

namespace mediakit {

struct RtmpContinuation {
    using Ptr = std::shared_ptr<RtmpContinuation>;
    MultiMediaSourceMuxer::Ptr muxer;
    std::shared_ptr<RtmpPassthrough> input;
    toolkit::EventPoller::Ptr poller;
    toolkit::DelayTask::Ptr timer;
    // The stream's claim (MediaSource::claimStream), released when the kept stream ends.
    MediaTuple claim;
    bool claimed = false;
};

class RtmpContinuations {
public:
    // Keeps `c` under `key` (vhost/app/stream) for `ms`. False (nothing kept) when keeping is off.
    static bool keep(const std::string &key, const RtmpContinuation::Ptr &c, uint32_t ms);
    // The kept stream of `key`, taken out of the registry (its timer cancelled), or null.
    static RtmpContinuation::Ptr take(const std::string &key);
    static bool has(const std::string &key);
    // Off while the servers stop: nothing is kept, and what is kept ends now.
    static void setEnabled(bool enabled);
    // Ends `c` on its poller: the stream's sources unregister and its players end.
    static void end(const RtmpContinuation::Ptr &c);
};

} // namespace mediakit
