// The hooks of the media events and the server reports: the body of each event, its post through
// the hook transport, and the answer the media library gets from the reply.
#include "src/WebHook/WebHookEvents.h"

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Record/Recorder.h"
#include "src/WebApi/MediaApi.h"
#include "src/WebApi/ServerApi.h"
#include "src/WebHook/WebHookTransport.h"
#include "src/zlmkLog.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Poller/Timer.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace mediakit;

// Translates media events into JSON bodies, posts them through do_http_hook and turns the replies
// into the answers the media library waits for. An event function first checks the hook switch and
// its URL, then fills a body from the shared helpers and returns before the reply is known; the
// invoker it was given lives on as a copy in the reply callback. Pure notifications pass a null
// callback. The server reports stand beside this: a start report with the settings, a repeating
// keepalive whose timer is guarded by a mutex, and an exit report.
const char *const kUnAuthedRealm = "unAuthedRealm";

namespace {

constexpr const char *kSource = "src/WebHook";

// Asked again at every event, so switching the hooks on or off needs no new registration of the
// listeners.
bool hookEnabled() {
    GET_CONFIG(bool, hook_enable, Hook::kEnable);
    return hook_enable;
}

// Each hook's URL through its own cache; empty when the hooks are off.
#define HOOK_URL_OR_RETURN(var, key)                                                                                   \
    GET_CONFIG(std::string, var, key);                                                                                 \
    if (!hookEnabled() || var.empty()) {                                                                               \
        return false;                                                                                                  \
    }

// The body may still be a null value here: the first member assignment turns it into an object.
void addRequest(Json::Value &body, const MediaInfo &args) {
    body["schema"] = args.schema;
    body["vhost"] = args.vhost;
    body["app"] = args.app;
    body["stream"] = args.stream;
    body["params"] = args.params;
}

void addPeer(Json::Value &body, SockInfo &sender) {
    body["ip"] = sender.get_peer_ip();
    body["port"] = sender.get_peer_port();
    body["id"] = sender.getIdentifier();
}

// The same four names as in addRequest, so a receiver can match a source with the request for it;
// the source's id goes under "stream".
void addSource(Json::Value &body, MediaSource &source) {
    body["schema"] = source.getSchema();
    body["vhost"] = source.getVhost();
    body["app"] = source.getApp();
    body["stream"] = source.getId();
}

void addOrigin(Json::Value &body, MediaOriginType type) {
    body["originType"] = static_cast<int>(type);
    body["originTypeStr"] = getOriginTypeString(type);
}

Json::Value recordBody(const RecordInfo &info) {
    Json::Value body;
    // The casts name one of Json::Value's integer types, so that the constructor is not ambiguous
    // where the platform's own 64-bit type is a different one.
    body["start_time"] = static_cast<Json::UInt64>(info.start_time);
    body["file_size"] = static_cast<Json::UInt64>(info.file_size);
    body["time_len"] = info.time_len;
    body["file_path"] = info.file_path;
    body["file_name"] = info.file_name;
    body["folder"] = info.folder;
    body["url"] = info.url;
    body["vhost"] = info.vhost;
    body["app"] = info.app;
    body["stream"] = info.stream;
    return body;
}

// Blanks and empty pieces are dropped: "rtsp / rtmp//ts" gives rtsp, rtmp and ts. A text with no
// names gives an empty set, which onStreamChanged takes as no filter.
std::set<std::string> splitSchemas(const std::string &text) {
    std::set<std::string> out;
    for (auto &piece : split(text, "/")) {
        trim(piece, " \r\n\t");
        if (!piece.empty()) {
            out.insert(piece);
        }
    }
    return out;
}

// Guards s_keepalive_timer, which startReports and stopReports both replace.
std::mutex s_timer_mtx;
// Null while no keepalive runs. Dropping the last reference cancels the timer.
std::shared_ptr<Timer> s_keepalive_timer;

void reportServerStarted() {
    GET_CONFIG(std::string, url, Hook::kOnServerStarted);
    if (!hookEnabled() || url.empty()) {
        return;
    }
    Json::Value body(Json::objectValue);
    {
        // Keeps the settings from being changed by a writer during the walk. The block ends before
        // the post, so the lock is not held while the request is set up.
        std::shared_lock<std::shared_mutex> lck(configMutex());
        for (auto &kv : mINI::Instance()) {
            // Values go out as texts: a setting of 15 arrives as "15".
            body[kv.first] = static_cast<const std::string &>(kv.second);
        }
    }
    do_http_hook(url, body, nullptr);
}

// Replaces the running timer under the lock. The period is fixed when the timer is made, so a
// changed interval takes effect at the next call.
void reportServerKeepalive() {
    GET_CONFIG(std::string, url, Hook::kOnServerKeepalive);
    GET_CONFIG(float, alive_interval, Hook::kAliveInterval);
    // Declared before the lock guard and therefore destroyed after it: the old timer is torn down
    // with the mutex already released. Swapping the two lines would run its destructor under the
    // lock.
    std::shared_ptr<Timer> old;
    std::lock_guard<std::mutex> lck(s_timer_mtx);
    // Done before the checks below, so that a call with the hooks off or the URL empty still ends
    // the earlier keepalive.
    old = std::move(s_keepalive_timer);
    if (!hookEnabled() || url.empty()) {
        return;
    }
    // A period of nothing would spin a poller.
    float period = alive_interval > 0.1f ? alive_interval : 0.1f;
    s_keepalive_timer = std::make_shared<Timer>(
        period,
        []() {
            getStatisticJson([](Json::Value &data) {
                // Read afresh at each report: the timer follows a changed URL, and an emptied one
                // silences it without stopping it.
                GET_CONFIG(std::string, keepalive_url, Hook::kOnServerKeepalive);
                if (keepalive_url.empty()) {
                    return;
                }
                Json::Value body;
                body["data"] = data;
                do_http_hook(keepalive_url, body, nullptr);
            });
            // True keeps the timer repeating; false would end it after the first report.
            return true;
        },
        EventPollerPool::Instance().getPoller(false));
}

} // namespace

// Anything but an object gives an empty result. {"enable_mp4": false, "tags": [1]} gives the
// single entry enable_mp4 = "false"; a null member becomes an empty text.
mINI jsonToMini(const Json::Value &obj) {
    mINI out;
    if (!obj.isObject()) {
        return out;
    }
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const auto &value = *it;
        if (value.isObject() || value.isArray()) {
            ZLMK_SOURCE_LOG(LWarn, kSource, "jsonToMini")
                << "Json is not convertible to string, key: " << it.name() << ", value: " << value.toStyledString();
            continue;
        }
        out[it.name()] = value.asString();
    }
    return out;
}

namespace hook_request {

bool onPublish(const MediaOriginType &type, const MediaInfo &args, const Broadcast::PublishAuthInvoker &invoker,
               SockInfo &sender) {
    HOOK_URL_OR_RETURN(url, Hook::kOnPublish);
    Json::Value body;
    addRequest(body, args);
    addPeer(body, sender);
    addOrigin(body, type);
    // The invoker is captured by value, because the reply comes after this function has returned.
    // An error text is passed on as the reason for refusing the publisher.
    do_http_hook(url, body, [invoker](const Json::Value &obj, const std::string &err) {
        if (!err.empty()) {
            invoker(err, ProtocolOption());
            return;
        }
        // The whole reply is offered as options, its "code" member included.
        invoker("", ProtocolOption(jsonToMini(obj)));
    });
    return true;
}

bool onPlay(const MediaInfo &args, const Broadcast::AuthInvoker &invoker, SockInfo &sender) {
    HOOK_URL_OR_RETURN(url, Hook::kOnPlay);
    Json::Value body;
    addRequest(body, args);
    addPeer(body, sender);
    // Only the error counts: empty lets the player in, while a reply with a code other than 0
    // arrives here as an "[auth failed]" text.
    do_http_hook(url, body, [invoker](const Json::Value &, const std::string &err) { invoker(err); });
    return true;
}

bool onFlowReport(const MediaInfo &args, uint64_t total_bytes, uint64_t duration, bool is_player, SockInfo &sender) {
    HOOK_URL_OR_RETURN(url, Hook::kOnFlowReport);
    Json::Value body;
    addRequest(body, args);
    body["totalBytes"] = static_cast<Json::UInt64>(total_bytes);
    body["duration"] = static_cast<Json::UInt64>(duration);
    body["player"] = is_player;
    addPeer(body, sender);
    // Nobody waits for an answer to this report, so there is no callback; the transport still logs
    // and retries a failure.
    do_http_hook(url, body, nullptr);
    return true;
}

bool onRtspRealm(const MediaInfo &args, const Broadcast::GetRtspRealmInvoker &invoker, SockInfo &sender) {
    HOOK_URL_OR_RETURN(url, Hook::kOnRtspRealm);
    Json::Value body;
    addRequest(body, args);
    addPeer(body, sender);
    do_http_hook(url, body, [invoker](const Json::Value &obj, const std::string &err) {
        if (!err.empty()) {
            // No realm known: every login is refused rather than none asked for.
            invoker(kUnAuthedRealm);
            return;
        }
        // A missing "realm" reads as an empty text, the same answer the listener gives with the
        // hooks off. An object or array makes asString throw; the transport catches that and calls
        // back with an error, which ends in the branch above.
        invoker(obj["realm"].asString());
    });
    return true;
}

// A login under kUnAuthedRealm does not get here, as the listener in WebHook.cpp refuses it first.
bool onRtspAuth(const MediaInfo &args, const std::string &realm, const std::string &user_name, bool must_no_encrypt,
                const Broadcast::RtspAuthInvoker &invoker, SockInfo &sender) {
    HOOK_URL_OR_RETURN(url, Hook::kOnRtspAuth);
    Json::Value body;
    addRequest(body, args);
    addPeer(body, sender);
    body["user_name"] = user_name;
    body["must_no_encrypt"] = must_no_encrypt;
    body["realm"] = realm;
    do_http_hook(url, body, [invoker](const Json::Value &obj, const std::string &err) {
        if (!err.empty()) {
            // A random text no password can match; new for every refusal.
            invoker(false, makeRandStr(12, true));
            return;
        }
        // A "passwd" that cannot be read as text throws, and the transport then calls back with an
        // error, so the login is refused through the branch above.
        invoker(obj["encrypted"].asBool(), obj["passwd"].asString());
    });
    return true;
}

bool onStreamChanged(bool regist, MediaSource &sender) {
    HOOK_URL_OR_RETURN(url, Hook::kOnStreamChanged);
    // The parsed set is cached by the macro rather than split at each event.
    GET_CONFIG_FUNC(std::set<std::string>, schemas, Hook::kStreamChangedSchemas, splitSchemas);
    // With "rtsp/rtmp" set, an hls source is not reported and false is returned without a post.
    if (!schemas.empty() && !schemas.count(sender.getSchema())) {
        return false;
    }
    Json::Value body;
    if (regist) {
        body = makeMediaSourceJson(sender);
    } else {
        addSource(body, sender);
    }
    // Set after the branch, since the assignment of makeMediaSourceJson replaces the whole body
    // and would drop a member set earlier.
    body["regist"] = regist;
    do_http_hook(url, body, nullptr);
    return true;
}

bool onStreamNotFound(const MediaInfo &args, SockInfo &sender, const Broadcast::ClosePlayerInvoker &close_player) {
    HOOK_URL_OR_RETURN(url, Hook::kOnStreamNotFound);
    Json::Value body;
    addRequest(body, args);
    addPeer(body, sender);
    // The callback runs once the last attempt is over, so the player also waits through the
    // retries. A good reply without "close" leaves it waiting as well.
    do_http_hook(url, body, [close_player](const Json::Value &obj, const std::string &) {
        // A failed hook reads null: the player keeps waiting for the stream.
        if (obj["close"].asBool()) {
            close_player();
        }
    });
    return true;
}

bool onRecordMp4(const RecordInfo &info) {
    HOOK_URL_OR_RETURN(url, Hook::kOnRecordMp4);
    // A local copy is needed, since do_http_hook takes the body by reference and adds members of
    // its own.
    auto body = recordBody(info);
    do_http_hook(url, body, nullptr);
    return true;
}

bool onRecordTs(const RecordInfo &info) {
    HOOK_URL_OR_RETURN(url, Hook::kOnRecordTs);
    auto body = recordBody(info);
    do_http_hook(url, body, nullptr);
    return true;
}

bool onShellLogin(const std::string &user_name, const std::string &passwd, const Broadcast::AuthInvoker &invoker,
                  SockInfo &sender) {
    HOOK_URL_OR_RETURN(url, Hook::kOnShellLogin);
    Json::Value body;
    addPeer(body, sender);
    body["user_name"] = user_name;
    body["passwd"] = passwd;
    // As in onPlay, an empty error is the permission and the reply's other members are not looked
    // at.
    do_http_hook(url, body, [invoker](const Json::Value &, const std::string &err) { invoker(err); });
    return true;
}

bool onStreamNoneReader(MediaSource &sender) {
    HOOK_URL_OR_RETURN(url, Hook::kOnStreamNoneReader);
    Json::Value body;
    addSource(body, sender);
    // A weak reference, so that a pending hook does not keep the source alive and the callback
    // does not touch one that is gone.
    std::weak_ptr<MediaSource> weak = sender.shared_from_this();
    do_http_hook(url, body, [weak](const Json::Value &obj, const std::string &err) {
        // Closing needs an explicit yes: a failed hook, or a reply without "close", leaves the
        // stream running.
        if (!err.empty() || !obj["close"].asBool()) {
            return;
        }
        auto source = weak.lock();
        if (!source) {
            return;
        }
        source->close(false);
        ZLMK_SOURCE_LOG(LWarn, kSource, "onStreamNoneReader") << "无人观看主动关闭流:" << source->getOriginUrl();
    });
    return true;
}

bool onSendRtpStopped(MultiMediaSourceMuxer &sender, const std::string &ssrc, const SockException &ex) {
    HOOK_URL_OR_RETURN(url, Hook::kOnSendRtpStopped);
    Json::Value body;
    // The muxer's origin getters take a source, and this event comes with a muxer alone, so the
    // null source stands in.
    auto &null_source = MediaSource::NullMediaSource();
    const auto &tuple = sender.getMediaTuple();
    body["vhost"] = tuple.vhost;
    body["app"] = tuple.app;
    body["stream"] = tuple.stream;
    body["ssrc"] = ssrc;
    addOrigin(body, sender.getOriginType(null_source));
    body["originUrl"] = sender.getOriginUrl(null_source);
    body["msg"] = ex.what();
    body["err"] = static_cast<int>(ex.getErrCode());
    do_http_hook(url, body, nullptr);
    return true;
}

// There is no media request behind this event, so the body has no "vhost" and the transport adds
// no X-VHOST header.
bool onRtpServerTimeout(uint16_t local_port, const std::string &stream_id, int tcp_mode, bool re_use_port,
                        uint32_t ssrc) {
    HOOK_URL_OR_RETURN(url, Hook::kOnRtpServerTimeout);
    Json::Value body;
    body["local_port"] = local_port;
    body["stream_id"] = stream_id;
    body["tcp_mode"] = tcp_mode;
    body["re_use_port"] = re_use_port;
    body["ssrc"] = ssrc;
    do_http_hook(url, body, nullptr);
    return true;
}

// The start report is posted first, but neither call waits for a reply, so the order of arrival is
// not guaranteed.
void startReports() {
    reportServerStarted();
    reportServerKeepalive();
}

void stopReports() {
    // Outlives the lock guard, as in reportServerKeepalive, so the timer is destroyed outside the
    // mutex.
    std::shared_ptr<Timer> old;
    std::lock_guard<std::mutex> lck(s_timer_mtx);
    // The move leaves the shared pointer null, which makes a second stop harmless.
    old = std::move(s_keepalive_timer);
}

// Leaves the keepalive timer alone; stopReports ends that. The post returns without waiting for
// the reply.
void reportServerExited() {
    GET_CONFIG(std::string, url, Hook::kOnServerExited);
    if (!hookEnabled() || url.empty()) {
        return;
    }
    Json::Value body;
    do_http_hook(url, body, nullptr);
}

} // namespace hook_request
