// The idle check: live channels and the playback that nobody has watched for kIdleTicks are
// stopped, since clients rarely say that they are done. Runs on the bridge thread.
#include <vector>

#include "qx/osal/qx_time.h"
#include "src/qxZlmkVa.h"
#include "src/qxZlmkVaUtil.h"

namespace qx {
namespace zlmk {

using qx::osal::get_tickcount32;

int qxZlmkVa::ParseHttpMedia() {
    const uint32_t now = get_tickcount32(10);
    std::vector<unsigned int> idleChannels;
    bool idlePlayback = false;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        // Every channel the host may have, 1 to 15.
        for (unsigned int c = 1; c <= kMaxChannel; ++c) {
            if (!(liveChannelMask & channelBit(c))) {
                continue;
            }
            if (playerCounts[std::to_string(c)] != 0) {
                channelWatchTicks[c] = now;
            } else if (now - channelWatchTicks[c] > kIdleTicks) {
                idleChannels.push_back(c);
            }
        }
        if (historyChannelMask != 0) {
            if (playerCounts["history"] != 0) {
                playbackWatchTick = now;
            } else if (now - playbackWatchTick > kIdleTicks) {
                idlePlayback = true;
            }
        }
    }
    // The host is told without the lock held.
    for (auto c : idleChannels) {
        StopRealVideo(c);
    }
    if (idlePlayback) {
        StopHistoryVideo();
    }
    return 0;
}

} // namespace zlmk
} // namespace qx
