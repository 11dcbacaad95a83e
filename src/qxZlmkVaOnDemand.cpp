// A URL handed out once must keep working after the idle stop ended its push: the missing-stream
// event of a waiting player starts the channel's push, and the player's own wait (up to
// "general.maxStreamWaitMS") serves it once the stream registers. The idle check stops it again
// when nobody watches.
#include "src/qxZlmkVaOnDemand.h"

#include "mediakit/Core/config.h"
#include "mediakit/Source/MediaSource.h"
#include "src/qxZlmkVa.h"
#include "src/zlmkLog.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Thread/WorkThreadPool.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/util.h"

namespace qx {
namespace zlmk {

const std::string kStartOnDemand = "device.startOnDemand";

static toolkit::onceToken s_onDemandKeys([]() { toolkit::mINI::Instance()[kStartOnDemand] = 1; });

namespace {

char s_onDemandTag;
void *const onDemandTag = &s_onDemandTag;

} // namespace

unsigned int onDemandChannel(const std::string &app, const std::string &stream) {
    if (app != "live" || stream.empty() || stream.size() > 2 || stream[0] < '1' || stream[0] > '9') {
        return 0;
    }
    unsigned int n = 0;
    for (char c : stream) {
        if (c < '0' || c > '9') {
            return 0;
        }
        n = n * 10 + (unsigned int)(c - '0');
    }
    return n <= qxZlmkVa::kMaxChannel ? n : 0;
}

void installOnDemandChannels() {
    toolkit::NoticeCenter::Instance().addListener(
        onDemandTag, mediakit::Broadcast::kBroadcastNotFoundStream, [](BroadcastNotFoundStreamArgs) {
            (void)sender;
            (void)closePlayer;
            GET_CONFIG(bool, enabled, kStartOnDemand);
            const unsigned int channel = onDemandChannel(args.app, args.stream);
            if (!enabled || channel == 0) {
                return;
            }
            // The host may first have to be asked for its channels: never wait on a poller.
            toolkit::WorkThreadPool::Instance().getExecutor()->async(
                [channel]() { qxZlmkVa::getInstance()->StartOnDemand(channel); });
        });
}

void unInstallOnDemandChannels() {
    toolkit::NoticeCenter::Instance().delListener(onDemandTag, mediakit::Broadcast::kBroadcastNotFoundStream);
}

} // namespace zlmk
} // namespace qx
