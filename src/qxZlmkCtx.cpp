// The service context: start-up and shutdown of the servers, the HTTP API and the web hooks.
#include "qx/zlmk/qxZlmkCtx.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "mediakit/Core/Secrets.h"
#include "mediakit/Core/config.h"
#include "mediakit/Record/MP4Repair.h"
#include "mediakit/Session/Http/HttpSession.h"
#include "mediakit/Session/Rtmp/RtmpContinuation.h"
#include "mediakit/Session/Rtmp/RtmpSession.h"
#include "mediakit/Session/Rtsp/RtspSession.h"
#include "qx/zlmk/qx_zlmk_web.h"
#include "src/WebApi/WebApi.h"
#include "src/qxZlmkVa.h"
#include "src/qxZlmkVaOnDemand.h"
#include "src/zlmkLog.h"
#include "toolkit/Network/SelfSignedCert.h"
#include "toolkit/Network/SessionWithSSL.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Network/UdpServer.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mINI.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace mediakit;

std::string g_ini_file;

namespace qx {
namespace zlmk {

namespace {

// Listener slots; the others exist but are never started.
constexpr unsigned kSlotCount = 7;
// Slots 1 and 2 serve RTSP and RTSPS, the form recorders read a camera with.
constexpr unsigned kSlotRtsp = 1;
constexpr unsigned kSlotRtsps = 2;
constexpr unsigned kSlotRtmp = 3;
constexpr unsigned kSlotRtmps = 4;
constexpr unsigned kSlotHttp = 5;
constexpr unsigned kSlotHttps = 6;
constexpr const char *kListenHost = "::";
constexpr uint32_t kBacklog = 1024;
constexpr const char *kSelfSignedFile = "qxZlmkSelfSigned.pem";

std::string configPath() {
    // Development machines and tests keep their configuration elsewhere.
    const char *env = getenv("QXZLMK_CONFIG");
    return env && *env ? std::string(env) : std::string(QX_ZLMK_DEFAULT_CONFIG);
}

// A port key as a 16-bit number. A text that is no port reads as 0, which leaves its listener
// closed; say so rather than fail quietly.
uint16_t readPort(const std::string &key) {
    const variant &text = mINI::Instance()[key];
    uint16_t port = text.as<uint16_t>();
    if (port == 0 && !text.empty() && text.find_first_not_of("0 ") != std::string::npos) {
        ZLMK_LOG_WARN("ZLMK: \"%s\" = \"%s\" is no port number, read as 0", key.c_str(), text.c_str());
    }
    return port;
}

// Owner tag of the listener that applies the settings below when they change.
char s_runtimeTagObj;
void *const kRuntimeSettingsTag = &s_runtimeTagObj;

long settingNumber(const mINI &ini, const std::string &key, long fallback) {
    auto it = ini.find(key);
    return it == ini.end() ? fallback : it->second.as<long>();
}

// The library's log level and the per-peer connection limit follow their settings. Lines the
// device log would drop anyway (its own threshold) are not made either: formatting them is
// most of what logging costs.
void applyRuntimeSettings() {
    long level = LDebug;
    long perPeer = 256;
    {
        std::shared_lock<std::shared_mutex> lck(mediakit::configMutex());
        auto &ini = mINI::Instance();
        level = settingNumber(ini, General::kLogLevel, LDebug);
        perPeer = settingNumber(ini, General::kMaxConnectionsPerPeer, 256);
    }
    const int deviceLevel = x_log_get_level();
    if (deviceLevel < QX_LOG_SEVERITY_ERROR) {
        level = LError + 1;
    } else if (deviceLevel < QX_LOG_SEVERITY_WARNING) {
        level = std::max<long>(level, LError);
    } else if (deviceLevel < QX_LOG_SEVERITY_INFO) {
        level = std::max<long>(level, LWarn);
    }
    Logger::Instance().setLevel((LogLevel)std::min<long>(std::max<long>(level, LTrace), LError + 1));
    TcpServer::setMaxSessionsPerPeer(perPeer > 0 ? (size_t)perPeer : 0);
}

template <typename SessionType>
void startSlot(std::map<unsigned, std::shared_ptr<TcpServer>> &servers, unsigned slot, uint16_t port) {
    auto it = servers.find(slot);
    if (it == servers.end() || !it->second) {
        return;
    }
    it->second->start<SessionType>(port, kListenHost, kBacklog);
}

} // namespace

qxZlmkCtx::qxZlmkCtx() : _ini_path(configPath()), _console_level(LTrace) {
    g_ini_file = _ini_path;
}

qxZlmkCtx::~qxZlmkCtx() {
    _udp_servers.clear();
    _tcp_servers.clear();
    _ini_path.clear();
}

bool qxZlmkCtx::StartService() {
    auto channel = std::make_shared<ConsoleChannel>("ConsoleChannel", (LogLevel)_console_level);
    channel->logHook = zlmkLogHook;
    Logger::Instance().add(channel);
    Logger::Instance().setWriter(std::make_shared<AsyncLogWriter>());

    InfoL << kServerName;

    loadIniConfig(_ini_path.c_str());
    applyRuntimeSettings();
    NoticeCenter::Instance().delListener(kRuntimeSettingsTag, Broadcast::kBroadcastReloadConfig);
    NoticeCenter::Instance().addListener(kRuntimeSettingsTag, Broadcast::kBroadcastReloadConfig,
                                         [](BroadcastReloadConfigArgs) { applyRuntimeSettings(); });

    // Every port is read; RTSP, RTSPS, RTMP, RTMPS, HTTP and HTTPS listen.
    (void)readPort(Shell::kPort);
    const uint16_t rtspPort = readPort(Rtsp::kPort);
    const uint16_t rtspsPort = readPort(Rtsp::kSSLPort);
    const uint16_t rtmpPort = readPort(Rtmp::kPort);
    const uint16_t rtmpsPort = readPort(Rtmp::kSSLPort);
    const uint16_t httpPort = readPort(Http::kPort);
    const uint16_t httpsPort = readPort(Http::kSSLPort);
    (void)readPort(RtpProxy::kPort);

    // The pool is created by the first listener below, with this size: one poller per CPU the
    // process may use, at most 8, unless the setting names a count; each pinned to one of those
    // CPUs unless the setting says not to pin.
    {
        std::shared_lock<std::shared_mutex> lck(mediakit::configMutex());
        auto &ini = mINI::Instance();
        const long count = settingNumber(ini, General::kPollerCount, 0);
        EventPollerPool::setPoolSize(count > 0 ? (size_t)count : EventPollerPool::defaultPoolSize());
        EventPollerPool::enableCpuAffinity(settingNumber(ini, General::kPollerAffinity, 1) != 0);
    }

    for (unsigned slot = 0; slot < kSlotCount; ++slot) {
        _tcp_servers[slot] = std::make_shared<TcpServer>();
    }

    try {
        auto &ini = mINI::Instance();
        bool changed = false;
        // Pollers of an earlier start in this process may still read the store.
        std::unique_lock<std::shared_mutex> iniLock(mediakit::configMutex());
        const std::string secret = ini[API::kSecret];
        if (secret.empty() || secret == apiBuiltinSecret()) {
            ini[API::kSecret] = makeRandStr(32, true);
            ini.dumpFile(_ini_path);
            changed = true;
            // The new value stays in the file only.
            ZLMK_LOG_INFO("ZLMK: Invalid key \"%s\" has been replaced with a random value, saved to %s",
                          API::kSecret.c_str(), _ini_path.c_str());
        }

        // A self-signed certificate made for TLS is kept beside the configuration, so later starts
        // load it instead of making a key.
        if (std::string(ini[SslConfig::kSelfSigned]).empty()) {
            const auto slash = _ini_path.rfind('/');
            ini[SslConfig::kSelfSigned] =
                (slash == std::string::npos ? std::string() : _ini_path.substr(0, slash + 1)) + kSelfSignedFile;
        }

        // Every connection's end is reported, whatever the file says.
        if (ini[General::kFlowThreshold] != "0") {
            ini[General::kFlowThreshold] = variant(0);
            changed = true;
        }
        if (!ini.dumpFile(_ini_path)) {
            ZLMK_LOG_WARN("ZLMK: configuration file %s could not be written", _ini_path.c_str());
        }
        iniLock.unlock();
        if (changed) {
            // Values cached by an earlier start in this process must not outlive the change.
            NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
        }

        mediakit::RtmpContinuations::setEnabled(true);
        if (rtmpPort != 0) {
            startSlot<RtmpSession>(_tcp_servers, kSlotRtmp, rtmpPort);
            // Port 0 turns RTMPS off (it would otherwise listen on a random port).
            if (rtmpsPort != 0) {
                startSlot<SessionWithSSL<RtmpSession>>(_tcp_servers, kSlotRtmps, rtmpsPort);
            }
        }
        if (httpPort != 0) {
            startSlot<HttpSession>(_tcp_servers, kSlotHttp, httpPort);
            if (httpsPort != 0) {
                // HTTPS is offered beside HTTP: a port it cannot have (taken, or privileged for a
                // process without the right) leaves the device reachable over HTTP.
                try {
                    startSlot<SessionWithSSL<HttpSession>>(_tcp_servers, kSlotHttps, httpsPort);
                } catch (const std::exception &ex) {
                    ZLMK_LOG_ERROR("ZLMK: HTTPS listener on port %u failed: %s", (unsigned)httpsPort, ex.what());
                }
            }
        }
        // RTSP and RTSPS are offered beside the others: a port they cannot have (taken, or
        // privileged for a process without the right) leaves the rest of the server running.
        if (rtspPort != 0) {
            try {
                startSlot<RtspSession>(_tcp_servers, kSlotRtsp, rtspPort);
            } catch (const std::exception &ex) {
                ZLMK_LOG_ERROR("ZLMK: RTSP listener on port %u failed: %s", (unsigned)rtspPort, ex.what());
            }
        }
        if (rtspsPort != 0) {
            try {
                startSlot<SessionWithSSL<RtspSession>>(_tcp_servers, kSlotRtsps, rtspsPort);
            } catch (const std::exception &ex) {
                ZLMK_LOG_ERROR("ZLMK: RTSPS listener on port %u failed: %s", (unsigned)rtspsPort, ex.what());
            }
        }
    } catch (const std::exception &ex) {
        ZLMK_LOG_ERROR("ZLMK: Start server failed: %s", ex.what());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return false;
    }

    installWebApi();
    installWebHook();
    installOnDemandChannels();
    setRtmpPort(rtmpPort, httpPort);
    // Recordings a power cut or a kill left unfinished become finished files (and are reported
    // through the hooks just installed); the scan runs on a thread of its own, after the listeners.
    mp4_recordings::repairConfiguredRootInBackground();

    ZLMK_LOG_INFO("ZLMK: Start ZLMK Service");
    return true;
}

void qxZlmkCtx::StopService() {
    // Publishers that end while the servers stop take their streams with them.
    mediakit::RtmpContinuations::setEnabled(false);
    for (auto &slot : _tcp_servers) {
        slot.second.reset();
    }
    for (auto &slot : _udp_servers) {
        slot.second.reset();
    }
    unInstallWebApi();
    unInstallWebHook();
    unInstallOnDemandChannels();
    onProcessExited();
}

void qxZlmkCtx::SetMsgCallback(t_zlmk_msg_callback cb) {
    if (!cb) {
        return;
    }
    qxZlmkVa::getInstance()->SetMsgCB(cb);
}

void qxZlmkCtx::PostMsgAck(std::shared_ptr<t_zlmk_msg_base> msg) {
    if (!msg) {
        return;
    }
    qxZlmkVa::getInstance()->PostMsgAck(msg);
}

void zlmkLogHook(int level, const char *function, int line, const char *text) {
    QX_LOG_SEVERITY_LEVEL severity = QX_LOG_SEVERITY_INFO;
    if (level == LError) {
        severity = QX_LOG_SEVERITY_ERROR;
    } else if (level == LWarn) {
        severity = QX_LOG_SEVERITY_WARNING;
    }
    // Library lines may quote request URLs or settings; secrets never reach the device log.
    std::string shown = mediakit::maskSecretValues(text ? text : "");
    x_log_entry(severity, function ? function : "", line, "ZLMK %s", shown.c_str());
}

} // namespace zlmk
} // namespace qx
