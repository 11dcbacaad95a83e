#pragma once
// Edge mode: a stream asked for here that does not exist is pulled from the origin servers of
// "cluster.origin_url" in turn, each with its share of "cluster.timeout_sec".
#include <cstdint>
#include <string>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Source/MediaSource.h"

namespace Cluster {
extern const std::string kOriginUrl;
extern const std::string kTimeoutSec;
extern const std::string kRetryCount;
} // namespace Cluster

// The pull URL of one origin format for the request: the format filled with app and stream, then
// "?edge=1&vhost=<vhost>&<params>". Empty (with a warning) when the format holds a conversion
// other than "%s", more than two of them, or formats shorter than itself.
std::string getPullUrl(const std::string &origin_fmt, const mediakit::MediaInfo &info);

// One attempt of the chain: the origin at `index` (modulo the list); a failure moves on to the
// next origin until every one has failed, then closes the waiting player.
void pullStreamFromOrigin(const std::vector<std::string> &urls, size_t index, size_t failed_cnt,
                          const mediakit::MediaInfo &args, const mediakit::Broadcast::ClosePlayerInvoker &closePlayer);

// Starts the chain for a missing stream at the origin the rotating counter picks.
void pullStreamFromOrigins(const std::vector<std::string> &urls, const mediakit::MediaInfo &args,
                           const mediakit::Broadcast::ClosePlayerInvoker &closePlayer);
