// Web hooks: the media event listeners (the device bridge's play and publish book and the
// answers the media library waits for), server reports and keepalive.
#include "src/WebHook/WebHook.h"

#include <cstring>
#include <vector>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Core/config.h"
#include "mediakit/Record/Recorder.h"
#include "src/WebHook/OriginPull.h"
#include "src/WebHook/WebHookEvents.h"
#include "src/qxZlmkVa.h"
#include "src/zlmkLog.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/util.h"

using namespace mediakit;
using namespace toolkit;

namespace {

// The bridge exists from library load on.
qx::zlmk::qxZlmkVa *s_bridge = qx::zlmk::qxZlmkVa::getInstance();

char s_hookEventTag;

// Origin servers of an edge server, ";"-separated formats.
const std::string kOriginUrlKey = "cluster.origin_url";

std::vector<std::string> splitOrigins(const std::string &text) {
    std::vector<std::string> out;
    for (auto &piece : split(text, ";")) {
        trim(piece, " \r\n\t");
        if (!piece.empty()) {
            out.push_back(piece);
        }
    }
    return out;
}

// Follows the setting through its per-use cache; split at each use (a short text, read only
// for missing and unwatched streams).
std::vector<std::string> originUrlList() {
    GET_CONFIG(std::string, origins, kOriginUrlKey);
    return splitOrigins(origins);
}

// Stream name of a media URL of one of the bridge's schemas: the text after its last "/".
// False when the schema is none of them or there is no "/".
bool streamNameOf(const std::string &url, const char *function, std::string &name) {
    static const char *const kPrefixes[] = {"fmp4://", "hls://", "rtmp://", "ts://", "rtsp://"};
    bool known = false;
    for (auto prefix : kPrefixes) {
        if (toolkit::start_with(url, prefix)) {
            known = true;
            break;
        }
    }
    if (!known) {
        return false;
    }
    auto pos = url.rfind('/');
    if (pos == std::string::npos) {
        x_log_entry(QX_LOG_SEVERITY_ERROR, function, __LINE__, "http error %s no '/'", url.c_str());
        return false;
    }
    name = url.substr(pos + 1);
    return true;
}

} // namespace

// Pull of a missing stream from the origin servers of an edge server; true when a pull started and
// so took over the waiting player.
namespace hook_request {
bool pullFromOrigin(const MediaInfo &args, const Broadcast::ClosePlayerInvoker &closePlayer) {
    pullStreamFromOrigins(originUrlList(), args, closePlayer);
    return true;
}
} // namespace hook_request

void *const hookEventTag = &s_hookEventTag;

void parseMediaPlayEvent(const std::string &url, bool play) {
    ZLMK_LOG_INFO("ZLMK: media play ctrl %s %s", url.c_str(), play ? "play" : "exit");
    std::string stream;
    if (streamNameOf(url, __FUNCTION__, stream)) {
        s_bridge->MediaPlayCtrl(stream, play);
    }
}

void parseMediaRegistEvent(MediaSource &source, bool regist) {
    const std::string url = source.getUrl();
    ZLMK_LOG_INFO("ZLMK: media play ctrl %s %s", url.c_str(), regist ? "regedit" : "exit");
    std::string stream;
    if (streamNameOf(url, __FUNCTION__, stream)) {
        s_bridge->MediaRegisterCtrl(url, stream, regist);
    }
}

// The listeners are written with the broadcasts' full parameter lists.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

void installWebHook() {
    auto &bus = NoticeCenter::Instance();

    bus.addListener(hookEventTag, Broadcast::kBroadcastMediaPublish, [](BroadcastMediaPublishArgs) {
        if (!hook_request::onPublish(type, args, invoker, sender)) {
            invoker("", ProtocolOption());
        }
    });

    bus.addListener(hookEventTag, Broadcast::kBroadcastMediaPlayed, [](BroadcastMediaPlayedArgs) {
        parseMediaPlayEvent(args.getUrl(), true);
        ZLMK_LOG_INFO("ZLMK: ##########播放连接###########");
        if (!hook_request::onPlay(args, invoker, sender)) {
            invoker("");
        }
    });

    bus.addListener(hookEventTag, Broadcast::kBroadcastFlowReport, [](BroadcastFlowReportArgs) {
        // With a flow threshold of 0 every ended connection is reported: the end of a play.
        if (isPlayer) {
            parseMediaPlayEvent(args.getUrl(), false);
            ZLMK_LOG_INFO("ZLMK: ##########直播退出###########");
        }
        hook_request::onFlowReport(args, totalBytes, totalDuration, isPlayer, sender);
    });

    bus.addListener(hookEventTag, Broadcast::kBroadcastOnGetRtspRealm, [](BroadcastOnGetRtspRealmArgs) {
        if (!hook_request::onRtspRealm(args, invoker, sender)) {
            invoker("");
        }
    });

    bus.addListener(hookEventTag, Broadcast::kBroadcastOnRtspAuth, [](BroadcastOnRtspAuthArgs) {
        // A random text no password can match; new for every refusal.
        if (realm == kUnAuthedRealm) {
            invoker(false, makeRandStr(12, true));
            return;
        }
        if (!hook_request::onRtspAuth(args, realm, user_name, must_no_encrypt, invoker, sender)) {
            invoker(false, makeRandStr(12, true));
        }
    });

    bus.addListener(hookEventTag, Broadcast::kBroadcastMediaChanged, [](BroadcastMediaChangedArgs) {
        parseMediaRegistEvent(sender, bRegist);
        hook_request::onStreamChanged(bRegist, sender);
    });

    // Built here once, so that the first missing stream does not pay for it.
    originUrlList();

    bus.addListener(hookEventTag, Broadcast::kBroadcastNotFoundStream, [](BroadcastNotFoundStreamArgs) {
        if (!originUrlList().empty() && hook_request::pullFromOrigin(args, closePlayer)) {
            return;
        }
        // The waiting player stays in the play book: its session ends with a flow report, which
        // counts it out whether the stream arrives in time or not. Counting it out here as well
        // left a player that was then served uncounted, and its channel was stopped as idle.
        ZLMK_LOG_INFO("ZLMK: ##########播放失败###########");
        if (toolkit::start_with(args.params, "edge=1")) {
            // An edge server pulling from this one: it must not wait for a stream that is not here.
            closePlayer();
            return;
        }
        hook_request::onStreamNotFound(args, sender, closePlayer);
    });

    bus.addListener(hookEventTag, Broadcast::kBroadcastRecordMP4,
                    [](BroadcastRecordMP4Args) { hook_request::onRecordMp4(info); });

    bus.addListener(hookEventTag, Broadcast::kBroadcastRecordTs,
                    [](BroadcastRecordTsArgs) { hook_request::onRecordTs(info); });

    bus.addListener(hookEventTag, Broadcast::kBroadcastShellLogin, [](BroadcastShellLoginArgs) {
        if (!hook_request::onShellLogin(user_name, passwd, invoker, sender)) {
            invoker("");
        }
    });

    bus.addListener(hookEventTag, Broadcast::kBroadcastStreamNoneReader, [](BroadcastStreamNoneReaderArgs) {
        if (!originUrlList().empty()) {
            // An edge server keeps no stream nobody watches.
            sender.close(false);
            ZLMK_SOURCE_LOG(LWarn, "src/WebHook", "installWebHook") << "无人观看主动关闭流:" << sender.getOriginUrl();
            return;
        }
        hook_request::onStreamNoneReader(sender);
    });

    bus.addListener(hookEventTag, Broadcast::kBroadcastSendRtpStopped,
                    [](BroadcastSendRtpStoppedArgs) { hook_request::onSendRtpStopped(sender, ssrc, ex); });

    bus.addListener(hookEventTag, Broadcast::KBroadcastRtpServerTimeout, [](BroadcastRtpServerTimeoutArgs) {
        hook_request::onRtpServerTimeout(local_port, stream_id, tcp_mode, re_use_port, ssrc);
    });

    hook_request::startReports();
}

#pragma GCC diagnostic pop

void unInstallWebHook() {
    hook_request::stopReports();
    NoticeCenter::Instance().delListener(hookEventTag);
}

void onProcessExited() {
    hook_request::reportServerExited();
}
