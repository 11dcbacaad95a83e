/*
 * Raises the flow report of an ended session once its byte total reaches the configured minimum.
 */
#include "mediakit/Session/FlowReport.h"

#include "mediakit/Core/config.h"
#include "toolkit/Util/NoticeCenter.h"

namespace mediakit {

void reportSessionFlow(const MediaInfo &info, const std::string &schema, uint64_t total_bytes, uint64_t seconds,
                       bool is_player, toolkit::SockInfo &peer) {
    GET_CONFIG(uint32_t, flow_threshold, General::kFlowThreshold);
    // Widened to 64 bits before the multiplication, so a large setting cannot wrap.
    if (total_bytes < static_cast<uint64_t>(flow_threshold) * 1024) {
        return;
    }
    // A copy, since the caller's info is const.
    MediaInfo reported = info;
    if (reported.schema.empty()) {
        reported.schema = schema;
    }
    NOTICE_EMIT(BroadcastFlowReportArgs, Broadcast::kBroadcastFlowReport, reported, total_bytes, seconds, is_player,
                peer);
}

} // namespace mediakit
