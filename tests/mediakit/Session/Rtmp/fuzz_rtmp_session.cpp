// libFuzzer target for a whole RTMP server session: the handshake is done for real, then the input
// is the client's chunk stream. The first byte picks how the rest is cut into reads and which valid
// commands go first (connect, then publish or play), so that the fuzzer spends its time in every
// state of the session, not only before "connect". After each input the session is closed and every
// object it made must be gone.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Core/config.h"
#include "mediakit/Wire/Rtmp/RtmpChunk.h"
#include "mediakit/Wire/Rtmp/RtmpConst.h"
#include "mediakit/Wire/Rtmp/RtmpHandshake.h"
#include "mediakit/Wire/Rtmp/RtmpPacket.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"
#include "mediakit/Session/Rtmp/RtmpSession.h"
#include "tests/support/session_harness.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/ObjectStatistic.h"
#include "toolkit/Util/logger.h"

using namespace mediakit;
using namespace toolkit;

namespace {

struct Setup {
    Setup() {
        // One poller keeps every run on one thread; no log channel keeps the runs quiet.
        EventPollerPool::setPoolSize(1);
        EventPollerPool::Instance();
    }
};

std::string commandChunks(RtmpChunkMuxer &mux, const std::string &body, uint32_t streamId) {
    std::string out;
    mux.append(out, CHUNK_CLIENT_REQUEST_BEFORE, MSG_CMD, 0, streamId, body.data(), body.size());
    return out;
}

void checkNothingLeft() {
    if (ObjectStatistic<Session>::count() != 0 || ObjectStatistic<MediaSource>::count() != 0) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0];
    {
        testsupport::SessionHarness<RtmpSession> session(true);
        RtmpHandshakeClient client(mode & 0x01, 1);
        if (!session.feed(client.start())) {
            abort();
        }
        std::string c2;
        const std::string &s012 = session.drain();
        auto r = client.input(s012.data(), s012.size(), c2);
        if (!r.done() || !session.feed(c2)) {
            abort();
        }
        session.clearOutput();

        RtmpChunkMuxer mux;
        std::string prefix;
        if (mode & 0x02) {
            prefix += commandChunks(mux, makeConnectBody(1, "live", "rtmp://127.0.0.1/live"), 0);
            prefix += commandChunks(mux, makeCreateStreamBody(2), 0);
            if (mode & 0x04) {
                prefix += commandChunks(mux, makePublishBody(3, "fuzz"), 1);
            } else if (mode & 0x08) {
                prefix += commandChunks(mux, makePlayBody(3, "fuzz"), 1);
            }
        }
        if (!prefix.empty()) {
            session.feed(prefix);
        }

        // Reads of 1 to 32 bytes, or the whole rest at once.
        const size_t step = (mode >> 4) ? (mode >> 4) * 2 : size;
        const char *p = reinterpret_cast<const char *>(data + 1);
        const size_t n = size - 1;
        for (size_t i = 0; i < n; i += step) {
            size_t len = step < n - i ? step : n - i;
            if (!session.feed(p + i, len)) {
                break;
            }
            session.clearOutput();
        }
        session.manage();
    }
    // Releases that the close posted, then the sources' own unregistration.
    auto poller = EventPollerPool::Instance().getFirstPoller();
    poller->sync([]() {});
    poller->sync([]() {});
    checkNothingLeft();
    return 0;
}
