/*
 * Registers the library's settings with their defaults in the shared store, merges an INI file
 * over them, and gives the per-use caches locked access to the stored text. Registration runs
 * during static initialisation. loadIniConfig then parses into a store of its own, merges under
 * the exclusive lock, corrects bad values and raises the reload broadcast once the lock is free.
 * That broadcast reaches the caches through addReloadListener; they fetch the text again with
 * readKey and report a change with logReload.
 */
#include "mediakit/Core/config.h"

#include "mediakit/Core/ConfigCheck.h"
#include "mediakit/Core/Secrets.h"

#include <cctype>
#include <cstdio>

#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

// Has to stay above namespace Http, whose registration builds the not-found page from it during
// static initialisation.
const std::string kServerName = "qxmediakit/0.1";

namespace Broadcast {
// The event bus is addressed by this text, so no two events may share one. These are event names,
// not keys of the configuration store.
const std::string kBroadcastMediaChanged = "kBroadcastMediaChanged";
const std::string kBroadcastRecordMP4 = "kBroadcastRecordMP4";
const std::string kBroadcastRecordTs = "kBroadcastRecordTs";
const std::string kBroadcastHttpRequest = "kBroadcastHttpRequest";
const std::string kBroadcastOnGetRtspRealm = "kBroadcastOnGetRtspRealm";
const std::string kBroadcastOnRtspAuth = "kBroadcastOnRtspAuth";
const std::string kBroadcastMediaPublish = "kBroadcastMediaPublish";
const std::string kBroadcastMediaPlayed = "kBroadcastMediaPlayed";
const std::string kBroadcastFlowReport = "kBroadcastFlowReport";
const std::string kBroadcastReloadConfig = "kBroadcastReloadConfig";
const std::string kBroadcastNotFoundStream = "kBroadcastNotFoundStream";
const std::string kBroadcastStreamNoneReader = "kBroadcastStreamNoneReader";
const std::string kBroadcastShellLogin = "kBroadcastShellLogin";
const std::string kBroadcastSendRtpStopped = "kBroadcastSendRtpStopped";
const std::string KBroadcastRtpServerTimeout = "KBroadcastRtpServerTimeout";
} // namespace Broadcast

namespace General {
const std::string kMediaServerId = "general.mediaServerId";
const std::string kFlowThreshold = "general.flowThreshold";
const std::string kMaxStreamWaitTimeMS = "general.maxStreamWaitMS";
const std::string kStreamNoneReaderDelayMS = "general.streamNoneReaderDelayMS";
const std::string kGopCacheMaxFrames = "general.gopCacheMaxFrames";
const std::string kGopCacheMaxBytes = "general.gopCacheMaxBytes";
const std::string kMaxSendQueueBytes = "general.maxSendQueueBytes";
const std::string kSlowReaderPolicy = "general.slowReaderPolicy";
const std::string kMaxRingBacklog = "general.maxRingBacklog";
const std::string kMergeWriteMS = "general.mergeWriteMS";
const std::string kEnableVhost = "general.enableVhost";
const std::string kMaxConnectionsPerPeer = "general.maxConnectionsPerPeer";
const std::string kPollerCount = "general.pollerCount";
const std::string kPollerAffinity = "general.pollerAffinity";
const std::string kLogLevel = "general.logLevel";

// Runs its lambda while static initialisation constructs it. Objects of one file are constructed
// in the order of their definitions, so the key strings must stay above the token that uses them;
// below it they would be used before they exist. The other namespaces rely on the same order.
static onceToken token([]() {
    auto &ini = mINI::Instance();
    ini[kMediaServerId] = "qx_zlmk_server";
    ini[kFlowThreshold] = 1024;
    ini[kMaxStreamWaitTimeMS] = 15000;
    ini[kStreamNoneReaderDelayMS] = 20000;
    ini[kGopCacheMaxFrames] = 1500;
    // The product is worked out here and stored as the text 4194304. A configuration file must
    // give the plain number, since an expression such as 4*1024 is no number and would be put back
    // to the default.
    ini[kGopCacheMaxBytes] = 4 * 1024 * 1024;
    ini[kMaxSendQueueBytes] = 2 * 1024 * 1024;
    ini[kSlowReaderPolicy] = 0;
    ini[kMaxRingBacklog] = 512;
    ini[kMergeWriteMS] = 0;
    ini[kEnableVhost] = 0;
    ini[kMaxConnectionsPerPeer] = 256;
    ini[kPollerCount] = 0;
    ini[kPollerAffinity] = 1;
    // The cast stores the level as a number, which makes the key a numeric one that checkSetting
    // tests against a range.
    ini[kLogLevel] = (int)LDebug;
});
} // namespace General

namespace Protocol {
// Joins two adjacent string literals, "protocol." and "enable_hls" becoming "protocol.enable_hls",
// so the argument has to be a literal and not a variable.
#define PROTOCOL_KEY(name) "protocol." name
const std::string kModifyStamp = PROTOCOL_KEY("modify_stamp");
const std::string kEnableAudio = PROTOCOL_KEY("enable_audio");
const std::string kAddMuteAudio = PROTOCOL_KEY("add_mute_audio");
const std::string kAutoClose = PROTOCOL_KEY("auto_close");
const std::string kContinuePushMS = PROTOCOL_KEY("continue_push_ms");
const std::string kEnableHls = PROTOCOL_KEY("enable_hls");
const std::string kEnableHlsFmp4 = PROTOCOL_KEY("enable_hls_fmp4");
const std::string kEnableMP4 = PROTOCOL_KEY("enable_mp4");
const std::string kEnableRtsp = PROTOCOL_KEY("enable_rtsp");
const std::string kEnableRtmp = PROTOCOL_KEY("enable_rtmp");
const std::string kEnableTS = PROTOCOL_KEY("enable_ts");
const std::string kEnableFmp4 = PROTOCOL_KEY("enable_fmp4");
const std::string kHlsDemand = PROTOCOL_KEY("hls_demand");
const std::string kRtspDemand = PROTOCOL_KEY("rtsp_demand");
const std::string kRtmpDemand = PROTOCOL_KEY("rtmp_demand");
const std::string kTSDemand = PROTOCOL_KEY("ts_demand");
const std::string kFmp4Demand = PROTOCOL_KEY("fmp4_demand");
const std::string kMP4MaxSecond = PROTOCOL_KEY("mp4_max_second");
const std::string kMP4AsPlayer = PROTOCOL_KEY("mp4_as_player");
const std::string kMP4SavePath = PROTOCOL_KEY("mp4_save_path");
const std::string kHlsSavePath = PROTOCOL_KEY("hls_save_path");
const std::string kStreamReplace = PROTOCOL_KEY("stream_replace");
#undef PROTOCOL_KEY

// Units differ from key to key: 15000 for kContinuePushMS is 15 seconds in milliseconds, while
// 3600 for kMP4MaxSecond is one hour in seconds. The two save paths are text, so the check on
// loading accepts whatever a file gives for them.
static onceToken token([]() {
    auto &ini = mINI::Instance();
    ini[kModifyStamp] = 0;
    ini[kEnableAudio] = 1;
    ini[kAddMuteAudio] = 0;
    ini[kAutoClose] = 0;
    ini[kContinuePushMS] = 15000;
    ini[kEnableHls] = 1;
    ini[kEnableHlsFmp4] = 0;
    ini[kEnableMP4] = 0;
    ini[kEnableRtsp] = 1;
    ini[kEnableRtmp] = 1;
    ini[kEnableTS] = 1;
    ini[kEnableFmp4] = 1;
    ini[kHlsDemand] = 0;
    ini[kRtspDemand] = 0;
    ini[kRtmpDemand] = 0;
    ini[kTSDemand] = 0;
    ini[kFmp4Demand] = 0;
    ini[kMP4MaxSecond] = 3600;
    ini[kMP4AsPlayer] = 0;
    ini[kMP4SavePath] = "/tmp/www";
    ini[kHlsSavePath] = "/tmp/www";
    ini[kStreamReplace] = "";
});
} // namespace Protocol

namespace Rtmp {
const std::string kPort = "rtmp.port";
const std::string kSSLPort = "rtmp.sslport";
const std::string kHandshakeSecond = "rtmp.handshakeSecond";
const std::string kKeepAliveSecond = "rtmp.keepAliveSecond";
const std::string kChunkSize = "rtmp.chunkSize";
const std::string kConnectSecond = "rtmp.connectSecond";
const std::string kCommandSecond = "rtmp.commandSecond";

static onceToken token([]() {
    auto &ini = mINI::Instance();
    ini[kPort] = 1935;
    ini[kSSLPort] = 19350;
    ini[kHandshakeSecond] = 15;
    ini[kKeepAliveSecond] = 15;
    ini[kChunkSize] = 4096;
    ini[kConnectSecond] = 10;
    ini[kCommandSecond] = 15;
});
} // namespace Rtmp

namespace Rtsp {
const std::string kPort = "rtsp.port";
const std::string kSSLPort = "rtsp.sslport";
const std::string kHandshakeSecond = "rtsp.handshakeSecond";
const std::string kKeepAliveSecond = "rtsp.keepAliveSecond";
const std::string kAuthBasic = "rtsp.authBasic";
const std::string kRtpPortRange = "rtsp.rtpPortRange";

static onceToken token([]() {
    auto &ini = mINI::Instance();
    ini[kPort] = 554;
    ini[kSSLPort] = 332;
    ini[kHandshakeSecond] = 15;
    ini[kKeepAliveSecond] = 15;
    ini[kAuthBasic] = 0;
    // A text default, not a number, so correctSettings does not put a malformed range back; code
    // that reads this key has to cope with one.
    ini[kRtpPortRange] = "30000-35000";
});
} // namespace Rtsp

namespace Http {
const std::string kPort = "http.port";
const std::string kSSLPort = "http.sslport";
const std::string kRootPath = "http.rootPath";
const std::string kCharSet = "http.charSet";
const std::string kKeepAliveSecond = "http.keepAliveSecond";
const std::string kMaxReqSize = "http.maxReqSize";
const std::string kHeadSecond = "http.headSecond";
const std::string kBodySecond = "http.bodySecond";
const std::string kMaxBodySize = "http.maxBodySize";
const std::string kNotFound = "http.notFound";
const std::string kDirMenu = "http.dirMenu";
const std::string kSendBufSize = "http.sendBufSize";
const std::string kAllowCrossDomains = "http.allow_cross_domains";

static onceToken token([]() {
    auto &ini = mINI::Instance();
    ini[kPort] = 80;
    ini[kSSLPort] = 443;
    ini[kRootPath] = "/tmp/www";
    ini[kCharSet] = "utf-8";
    ini[kKeepAliveSecond] = 15;
    ini[kMaxReqSize] = 40 * 1024;
    ini[kHeadSecond] = 10;
    ini[kBodySecond] = 60;
    ini[kMaxBodySize] = 1024 * 1024;
    // Joined once, at registration. A file that sets this key replaces the whole page, the server
    // name included.
    ini[kNotFound] = std::string("<html><head><title>404 Not Found</title></head><body>"
                                 "<h1>404 Not Found</h1><p>The requested resource does not exist.</p><hr><p>") +
                     kServerName + "</p></body></html>";
    ini[kDirMenu] = 0;
    ini[kSendBufSize] = 64 * 1024;
    ini[kAllowCrossDomains] = 1;
});
} // namespace Http

namespace Hls {
const std::string kSegmentDuration = "hls.segDur";
const std::string kSegmentNum = "hls.segNum";
const std::string kSegmentRetain = "hls.segRetain";
const std::string kSegmentKeep = "hls.segKeep";
const std::string kFileBufSize = "hls.fileBufSize";
const std::string kDeleteDelaySec = "hls.deleteDelaySec";
// Shares its name with the event in namespace Broadcast but holds a store key; qualify the name
// wherever both are visible.
const std::string kBroadcastRecordTs = "hls.broadcastRecordTs";

static onceToken token([]() {
    auto &ini = mINI::Instance();
    ini[kSegmentDuration] = 2;
    ini[kSegmentNum] = 3;
    ini[kSegmentRetain] = 5;
    ini[kSegmentKeep] = 0;
    ini[kFileBufSize] = 64 * 1024;
    ini[kDeleteDelaySec] = 10;
    ini[kBroadcastRecordTs] = 0;
});
} // namespace Hls

namespace Record {
const std::string kAppName = "record.appName";
const std::string kFileBufSize = "record.fileBufSize";
const std::string kSampleMS = "record.sampleMS";
const std::string kFastStart = "record.fastStart";
const std::string kFileRepeat = "record.fileRepeat";

static onceToken token([]() {
    auto &ini = mINI::Instance();
    ini[kAppName] = "record";
    ini[kFileBufSize] = 64 * 1024;
    ini[kSampleMS] = 500;
    ini[kFastStart] = 0;
    ini[kFileRepeat] = 0;
});
} // namespace Record

namespace Shell {
const std::string kPort = "shell.port";
const std::string kMaxReqSize = "shell.maxReqSize";

static onceToken token([]() {
    auto &ini = mINI::Instance();
    // The unqualified kPort resolves to the one of the enclosing namespace, so this line registers
    // "shell.port" while the same name in Rtmp registers "rtmp.port".
    ini[kPort] = 9000;
    ini[kMaxReqSize] = 1024;
});
} // namespace Shell

namespace RtpProxy {
const std::string kPort = "rtp_proxy.port";
const std::string kTimeoutSec = "rtp_proxy.timeoutSec";

static onceToken token([]() {
    auto &ini = mINI::Instance();
    ini[kPort] = 10000;
    ini[kTimeoutSec] = 15;
});
} // namespace RtpProxy

namespace Client {
// These keys have no section prefix and no registration, because they index the option map of one
// client and have no default in the store.
const std::string kRtpType = "rtp_type";
const std::string kTimeoutMS = "protocol_timeout_ms";
const std::string kMediaTimeoutMS = "media_timeout_ms";
const std::string kBeatIntervalMS = "beat_interval_ms";
const std::string kWaitTrackReady = "wait_track_ready";
} // namespace Client

// Constructed on the first call, so it does not depend on the initialisation order of files. The
// mutex is not recursive: a thread that holds it must not call readKey or anything else that locks
// it again.
std::shared_mutex &configMutex() {
    // Never destroyed, like the store it guards (see toolkit::Runtime).
    static auto *s_mtx = new std::shared_mutex;
    return *s_mtx;
}

// Takes the defaults, parses, merges with correction, then broadcasts. The steps before the merge
// leave the stored values alone, so both failure returns keep the store as it was. True means the
// file was read, even if lines were dropped or values corrected. The broadcast lies outside the
// try block, so an exception from a listener reaches the caller with the store already changed.
bool loadIniConfig(const char *ini_path) {
    std::string path = ini_path ? ini_path : exePath() + ".ini";
    {
        // What static initialisation registered is what a bad value falls back to.
        std::shared_lock<std::shared_mutex> lck(configMutex());
        // Must come before the merge: a copy taken afterwards would hold the file's values, and a
        // bad one would then count as its own default.
        rememberSettingDefaults(mINI::Instance());
    }
    // A separate store, so a parse that fails halfway leaves nothing behind in the shared one.
    mINI file;
    size_t dropped = 0;
    try {
        if (!file.parseFile(path, &dropped)) {
            WarnL << "cannot read configuration file " << path << ", keeping the defaults";
            return false;
        }
    } catch (std::exception &ex) {
        WarnL << "cannot parse configuration file " << path << ": " << ex.what() << ", keeping the defaults";
        return false;
    }
    // Dropped lines do not fail the load; the keys that could be read are still merged.
    if (dropped) {
        WarnL << "configuration file " << path << ": " << dropped
              << " lines dropped (neither a comment, a section nor key=value, or holding NUL bytes, control "
                 "characters or invalid UTF-8); they are not written back";
    }
    size_t corrected = 0;
    {
        // One exclusive lock spans merge and correction, so a reader sees either the old text or
        // the corrected one, never a bad value in between.
        std::unique_lock<std::shared_mutex> lck(configMutex());
        auto &ini = mINI::Instance();
        for (auto &pr : file) {
            ini[pr.first] = pr.second;
        }
        // Checks the whole store, not just the keys of this file. With "rtmp.port=70000" the merge
        // stores 70000, the check finds it above 65535, the value returns to 1935 and corrected is
        // 1.
        corrected = correctSettings(ini);
    }
    InfoL << "loaded configuration file " << path << " (" << file.size() << " keys"
          << (corrected ? ", " + std::to_string(corrected) + " invalid values replaced by their defaults" : "") << ")";
    // Raised only after the lock is released: each cache's listener calls readKey, which takes the
    // same mutex shared and would block against an exclusive lock still held here.
    NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
    return true;
}

namespace config_detail {

// An empty value is returned as it is even for a secret key, so the log shows that it is unset.
// "api.secret" with any other value gives the mask, "rtmp.port" gives its number.
std::string printable(const std::string &key, const std::string &value) {
    return value.empty() || !isSecretName(key) ? value : std::string(kSecretMask);
}

// Copies the text out under the shared lock, so the caller can convert it after the lock is gone.
// A missing key clears the text and returns false; ConfigCache ignores the result and converts the
// empty text.
bool readKey(const std::string &key, std::string &text) {
    std::shared_lock<std::shared_mutex> lck(configMutex());
    auto &ini = mINI::Instance();
    // Looks up with find because operator[] would insert a missing key, a write that the shared
    // lock does not allow.
    auto it = ini.find(key);
    if (it == ini.end()) {
        text.clear();
        return false;
    }
    text = it->second;
    return true;
}

// Called by a cache once it has stored a changed text. Each use of GET_CONFIG has its own cache,
// so a key read in two places can log two lines for one reload.
void logReload(const std::string &key, const std::string &value) {
    InfoL << "reload config:" << key << "=" << printable(key, value);
}

// The lambda keeps its own copy of the callback. A ConfigCache passes itself as owner and a
// callback holding a bare pointer to it, so the registration must not outlive the owner.
void addReloadListener(void *owner, std::function<void()> cb) {
    NoticeCenter::Instance().addListener(owner, Broadcast::kBroadcastReloadConfig,
                                         [cb](BroadcastReloadConfigArgs) { cb(); });
}

// Needs the same owner pointer that was given to addReloadListener; the destructor of ConfigCache
// calls it, which leaves the listeners of other caches in place.
void delReloadListener(void *owner) {
    NoticeCenter::Instance().delListener(owner, Broadcast::kBroadcastReloadConfig);
}

} // namespace config_detail

} // namespace mediakit
