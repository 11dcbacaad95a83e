// libFuzzer target for a whole HTTP server session: the input is what a client sends, cut into
// reads as its first byte says. Files are served from an empty root; live-stream requests wait for
// streams that never come and end with the session. After each input the session is closed and
// every object it made must be gone.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Core/config.h"
#include "mediakit/Session/Http/HttpSession.h"
#include "tests/support/session_harness.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/ObjectStatistic.h"
#include "toolkit/Util/mINI.h"

using namespace mediakit;
using namespace toolkit;

namespace {

struct Setup {
    Setup() {
        EventPollerPool::setPoolSize(1);
        EventPollerPool::Instance();
        char tmpl[] = "/tmp/qx_fuzz_http_XXXXXX";
        const char *root = mkdtemp(tmpl);
        if (!root) {
            abort();
        }
        mINI::Instance()[Http::kRootPath] = std::string(root) + "/";
        mINI::Instance()[Http::kMaxBodySize] = 64 * 1024;
        NoticeCenter::Instance().emitEvent(Broadcast::kBroadcastReloadConfig);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    if (size < 1) {
        return 0;
    }
    {
        testsupport::SessionHarness<HttpSession> session;
        const size_t step = data[0] ? data[0] : size;
        const char *p = reinterpret_cast<const char *>(data + 1);
        const size_t n = size - 1;
        for (size_t i = 0; i < n; i += step) {
            size_t len = step < n - i ? step : n - i;
            if (!session.feed(p + i, len)) {
                break;
            }
        }
        session.manage();
    }
    auto poller = EventPollerPool::Instance().getFirstPoller();
    poller->sync([]() {});
    poller->sync([]() {});
    if (ObjectStatistic<Session>::count() != 0 || ObjectStatistic<MediaSource>::count() != 0) {
        abort();
    }
    return 0;
}
