// Origin pull of an edge server.
#include "src/WebHook/OriginPull.h"

#include <atomic>
#include <cstdio>

#include "src/WebApi/ProxyApi.h"
#include "src/zlmkLog.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace mediakit;

namespace Cluster {
// Turns a request for a missing stream into a chain of proxy pulls that walks a list of origin
// servers. A rotating counter picks the entry point; each attempt builds its URL, starts a stream
// proxy and leaves the completion callback to end the chain or start the next attempt. Progress
// travels by value from callback to callback, so parallel chains do not disturb each other.
const std::string kOriginUrl = "cluster.origin_url";
const std::string kTimeoutSec = "cluster.timeout_sec";
const std::string kRetryCount = "cluster.retry_count";
} // namespace Cluster

namespace {

constexpr const char *kSource = "src/WebHook";

onceToken s_registerKeys([]() {
    auto &ini = mINI::Instance();
    // emplace leaves a value that is already present alone, unlike the assignments below, which
    // overwrite it.
    ini.emplace(Cluster::kOriginUrl, "");
    ini[Cluster::kTimeoutSec] = "15";
    ini[Cluster::kRetryCount] = "3";
});

// Selects the first origin tried for each missing stream.
std::atomic<uint8_t> originRoundRobinIndex{0};

// At most two "%s" and no other conversion: anything else would make snprintf read arguments
// that are not there.
bool safeOriginFormat(const std::string &fmt) {
    // Fewer than two conversions are fine, as snprintf ignores surplus arguments. "live/%s/%s"
    // counts two, "100%%/%s" counts one; "%d" or a lone "%" at the end is refused.
    int conversions = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            ++i;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == 's') {
            ++conversions;
            ++i;
            continue;
        }
        return false;
    }
    return conversions <= 2;
}

} // namespace

std::string getPullUrl(const std::string &origin_fmt, const MediaInfo &info) {
    if (!safeOriginFormat(origin_fmt)) {
        ZLMK_SOURCE_LOG(LWarn, kSource, "getPullUrl")
            << "origin url format refused (only up to two %s are allowed), origin_fmt:" << origin_fmt;
        return "";
    }
    char url[1024] = {0};
    int len = snprintf(url, sizeof(url) - 1, origin_fmt.data(), info.app.data(), info.stream.data());
    if (len < 0 || (size_t)len < origin_fmt.size()) {
        ZLMK_SOURCE_LOG(LWarn, kSource, "getPullUrl") << "get origin url failed, origin_fmt:" << origin_fmt;
        return "";
    }
    // edge=1 has to come first: the not-found listener in WebHook.cpp looks for it at the start of
    // the params and then closes the player instead of letting it wait.
    return std::string(url) + "?" + "edge=1" + "&" + "vhost" + "=" + info.vhost + "&" + info.params;
}

void pullStreamFromOrigin(const std::vector<std::string> &urls, size_t index, size_t failed_cnt, const MediaInfo &args,
                          const Broadcast::ClosePlayerInvoker &closePlayer) {
    GET_CONFIG(float, cluster_timeout_sec, Cluster::kTimeoutSec);
    GET_CONFIG(int, retry_count, Cluster::kRetryCount);
    // Also keeps an empty list away from the modulo and the division below.
    if (urls.empty()) {
        closePlayer();
        return;
    }
    const std::string url = getPullUrl(urls[index % urls.size()], args);
    // 15 seconds over 3 origins leaves 5 for each.
    const float timeout_sec = cluster_timeout_sec / urls.size();
    ZLMK_SOURCE_LOG(LInfo, kSource, "pullStreamFromOrigin") << "pull stream from origin, failed_cnt: " << failed_cnt
                                                            << ", timeout_sec: " << timeout_sec << ", url: " << url;
    ProtocolOption option;
    // A request for HLS needs HLS output even where the default has it off.
    option.enable_hls = option.enable_hls || args.schema == "hls";
    option.enable_mp4 = false;
    addStreamProxy(args.vhost, args.app, args.stream, url, retry_count, option, 0, timeout_sec,
                   [=](const SockException &ex, const std::string &) mutable {
                       if (!ex) {
                           return;
                       }
                       // This callback counts in its own copy. With 3 origins and a starting index
                       // of 4 the order is 1, 2, 0, and the third failure brings the count to 3.
                       if (++failed_cnt == urls.size()) {
                           ZLMK_SOURCE_LOG(LWarn, kSource, "pullStreamFromOrigin")
                               << "pull stream from origin final failed: " << url;
                           closePlayer();
                           return;
                       }
                       pullStreamFromOrigin(urls, index + 1, failed_cnt, args, closePlayer);
                   });
}

void pullStreamFromOrigins(const std::vector<std::string> &urls, const MediaInfo &args,
                           const Broadcast::ClosePlayerInvoker &closePlayer) {
    pullStreamFromOrigin(urls, originRoundRobinIndex.load(), 0, args, closePlayer);
    ++originRoundRobinIndex;
}
