/*
 * Turns the configured cache, backlog and slow-reader settings into the options a ring is created
 * with by default.
 */
#include "mediakit/Source/RingBuffer.h"

#include "mediakit/Core/config.h"

namespace mediakit {

RingOptions RingOptions::fromConfig() {
    GET_CONFIG(size_t, gop_max_items, General::kGopCacheMaxFrames);
    GET_CONFIG(size_t, gop_max_bytes, General::kGopCacheMaxBytes);
    GET_CONFIG(size_t, max_backlog, General::kMaxRingBacklog);
    GET_CONFIG(int, policy, General::kSlowReaderPolicy);
    RingOptions options;
    options.gop_max_items = gop_max_items;
    options.gop_max_bytes = gop_max_bytes;
    // With a bound of 0, write() would see an overflow on every item.
    options.max_backlog = max_backlog ? max_backlog : 1;
    // Any value other than 1 means skipToKey.
    options.policy = policy == 1 ? SlowReaderPolicy::detach : SlowReaderPolicy::skipToKey;
    return options;
}

} // namespace mediakit
