#pragma once
// The traffic report of a session that ends: kBroadcastFlowReport when the connection moved at
// least General::kFlowThreshold kB, with the stream it named (`schema` when it named none).
#include <cstdint>
#include <string>

#include "mediakit/Source/MediaSource.h"
#include "toolkit/Network/Socket.h"

namespace mediakit {

void reportSessionFlow(const MediaInfo &info, const std::string &schema, uint64_t total_bytes, uint64_t seconds,
                       bool is_player, toolkit::SockInfo &peer);

} // namespace mediakit
