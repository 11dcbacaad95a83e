// Pull proxies, push proxies and FFmpeg sources.
#include "src/WebApi/ProxyApi.h"

#include <cstdio>
#include <map>

#include "src/zlmkLog.h"
#include "toolkit/Util/MD5.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace mediakit;

namespace {

constexpr const char *kSource = "src/WebApi";

// The format must take exactly one double. Output beyond 63 characters is cut, because snprintf
// keeps room for the terminator.
std::string printfText(const char *fmt, double value) {
    char buf[64];
    snprintf(buf, sizeof(buf), fmt, value);
    return buf;
}

// The start reply: {"data": {"key": key}} or {"code": -1, "msg": text}.
void answerStart(const SockException &ex, const std::string &key, const StrCaseMap &headerOut,
                 const HttpResponseInvokerImp &invoker) {
    Json::Value val;
    if (ex) {
        val["code"] = API::OtherFailed;
        val["msg"] = ex.what();
    } else {
        val["data"]["key"] = key;
    }
    invoker(200, headerOut, val.toStyledString());
}

// The stream options of a request: the configured defaults, overridden by every argument present
// and not empty.
template <typename Args> ProtocolOption optionFromArgs(const HttpAllArgs<Args> &allArgs) {
    std::map<std::string, std::string> values;
    for (const auto &name : ProtocolOption::names()) {
        // The lookup covers the body, the URL query and the request headers, so an option sent as
        // a header counts as well.
        std::string value = allArgs[name];
        // An empty value is left out so that it does not replace the configured default.
        if (!value.empty()) {
            values[name] = value;
        }
    }
    return ProtocolOption(values);
}

// An absent or empty argument becomes -1, while an explicit "0" stays 0; testing the text first
// keeps the two apart.
template <typename Args> int retryCount(const HttpAllArgs<Args> &allArgs) {
    std::string text = allArgs["retry_count"];
    return text.empty() ? -1 : allArgs["retry_count"].template as<int>();
}

// Must run before play() or publish(), so that the options are in place when the client starts.
template <typename T> void setClientOptions(T &obj, int rtp_type, float timeout_sec) {
    obj[Client::kRtpType] = std::to_string(rtp_type);
    // A timeout of 0 or below sets nothing and the client keeps its own default. 10 seconds become
    // the text "10000.000000" in milliseconds.
    if (timeout_sec > 0.1) {
        obj[Client::kTimeoutMS] = printfText("%f", timeout_sec * 1000);
    }
}

} // namespace

// The registry is created on first use and deliberately not deleted, so callbacks that arrive
// during process exit still find a live object. The same holds for the two registries below.
ApiRegistry<PlayerProxy> &playerProxyRegistry() {
    static auto *registry = new ApiRegistry<PlayerProxy>;
    return *registry;
}

ApiRegistry<PusherProxy> &pusherProxyRegistry() {
    static auto *registry = new ApiRegistry<PusherProxy>;
    return *registry;
}

ApiRegistry<FFmpegSource> &ffmpegSourceRegistry() {
    static auto *registry = new ApiRegistry<FFmpegSource>;
    return *registry;
}

// Drops the registries' references to their entries. The registries themselves remain and can be
// filled again.
void clearProxyRegistries() {
    playerProxyRegistry().clear();
    ffmpegSourceRegistry().clear();
    pusherProxyRegistry().clear();
}

// Registers a proxy under vhost/app/stream and starts it. The registry holds the owning reference
// after this function returns, so taking the entry out is what lets the proxy go. The outcome
// reaches the caller through cb.
void addStreamProxy(const std::string &vhost, const std::string &app, const std::string &stream, const std::string &url,
                    int retry_count, const ProtocolOption &option, int rtp_type, float timeout_sec,
                    const ProxyStartCallback &cb) {
    const std::string key = vhost + "/" + app + "/" + stream;
    auto &registry = playerProxyRegistry();
    // Held over the check, the insert and play(), so two requests for one key cannot both start a
    // proxy. The mutex is recursive because a callback that runs on this thread during play()
    // locks it again.
    std::lock_guard<std::recursive_mutex> lck(registry.mutex());
    // A known key is reported as a success at once, even if that proxy is still connecting. The
    // url and options of the new request are not applied.
    if (registry.map().count(key)) {
        cb(SockException(), key);
        return;
    }
    auto proxy = std::make_shared<PlayerProxy>(vhost, app, stream, option, retry_count, nullptr, 2, 60, 3);
    // Inserted before play(), so that a failure reported from inside that call already finds the
    // entry to remove.
    registry.map()[key] = proxy;
    setClientOptions(*proxy, rtp_type, timeout_sec);

    // The proxy stores the callbacks below. A strong pointer in them would make it own itself, and
    // it would survive its removal from the registry.
    std::weak_ptr<PlayerProxy> weak_proxy = proxy;
    proxy->setPlayCallbackOnce([cb, key, weak_proxy](const SockException &ex) {
        if (ex) {
            // Only this proxy's own entry: a later one under the same key stays.
            auto &registry = playerProxyRegistry();
            std::lock_guard<std::recursive_mutex> lck(registry.mutex());
            auto it = registry.map().find(key);
            // If proxy A is deleted, B is added under the same key and A then fails late, the
            // entry holds B, the comparison with A does not match, and B stays.
            if (it != registry.map().end() && it->second == weak_proxy.lock()) {
                registry.map().erase(it);
            }
        }
        // Runs after the entry is gone, so a client that tries again on seeing the failure finds
        // the key free.
        cb(ex, key);
    });
    proxy->setOnClose([key, weak_proxy](const SockException &ex) {
        ZLMK_SOURCE_LOG(LWarn, kSource, "addStreamProxy") << "pull proxy " << key << " closed: " << ex;
        // Declared outside the locked block: if this is the last reference, the proxy is destroyed
        // after the block has given up its lock.
        PlayerProxy::Ptr released;
        {
            auto &registry = playerProxyRegistry();
            std::lock_guard<std::recursive_mutex> lck(registry.mutex());
            auto it = registry.map().find(key);
            if (it != registry.map().end() && it->second == weak_proxy.lock()) {
                released = std::move(it->second);
                registry.map().erase(it);
            }
        }
    });
    proxy->play(url);
}

void startFFmpegSource(const std::string &cmd_key, const std::string &src_url, const std::string &dst_url,
                       int timeout_ms, bool enable_hls, bool enable_mp4, const ProxyStartCallback &cb) {
    // Only the destination makes the key. A second request with another source but the same
    // dst_url starts nothing and receives the key of the running one.
    const std::string key = MD5(dst_url).hexdigest();
    auto &registry = ffmpegSourceRegistry();
    std::lock_guard<std::recursive_mutex> lck(registry.mutex());
    if (registry.map().count(key)) {
        cb(SockException(), key);
        return;
    }
    auto source = std::make_shared<FFmpegSource>();
    registry.map()[key] = source;
    std::weak_ptr<FFmpegSource> weak_source = source;
    // Shared by the close and the start-failure callbacks. If both fire, the second call finds no
    // matching entry and does nothing.
    auto removeOwn = [key, weak_source]() {
        // Declared before the lock guard and so destroyed after it; the source is not torn down
        // while this function holds the mutex.
        FFmpegSource::Ptr released;
        auto &registry = ffmpegSourceRegistry();
        std::lock_guard<std::recursive_mutex> lck(registry.mutex());
        auto it = registry.map().find(key);
        if (it != registry.map().end() && it->second == weak_source.lock()) {
            released = std::move(it->second);
            registry.map().erase(it);
        }
    };
    source->setOnClose(removeOwn);
    // The close callback and record flags are set before play(), which may already report an
    // outcome.
    source->setupRecordFlag(enable_hls, enable_mp4);
    try {
        source->play(cmd_key, src_url, dst_url, timeout_ms, [cb, key, removeOwn](const SockException &ex) {
            if (ex) {
                removeOwn();
            }
            cb(ex, key);
        });
    } catch (...) {
        // play() may throw. If the entry stayed, later requests for this destination would be told
        // that the source already runs. The exception goes on to the caller, and this path does
        // not call cb.
        registry.map().erase(key);
        throw;
    }
}

// Each add route answers with a key, and the del route of the same kind takes that key to remove
// the entry from the same registry.
void installProxyApi() {
    api_regist("/index/api/addStreamPusherProxy", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "schema", "vhost", "app", "stream", "dst_url")) {
            throw InvalidArgsException(missParamText({"schema", "vhost", "app", "stream", "dst_url"}, ", "));
        }
        const std::string schema = allArgs["schema"];
        const std::string vhost = allArgs["vhost"];
        const std::string app = allArgs["app"];
        const std::string stream = allArgs["stream"];
        const std::string dst_url = allArgs["dst_url"];
        const int retry_count = retryCount(allArgs);
        const int rtp_type = allArgs["rtp_type"].as<int>();
        const float timeout_sec = allArgs["timeout_sec"].as<float>();
        // The destination is part of the key, so one stream can be pushed to several places.
        // Schema rtmp, vhost v1, app live and stream cam give rtmp/v1/live/cam/ followed by 32 hex
        // digits.
        const std::string key = schema + "/" + vhost + "/" + app + "/" + stream + "/" + MD5(dst_url).hexdigest();

        // Every outcome after the argument check is answered through this function. It captures by
        // value because the push result may arrive after the handler has returned.
        auto done = [headerOut, invoker, dst_url](const SockException &ex, const std::string &key) {
            if (!ex) {
                ZLMK_SOURCE_LOG(LInfo, kSource, "addStreamPusherProxy")
                    << "Publish success, please play with player:" << dst_url;
            }
            answerStart(ex, key, headerOut, invoker);
        };
        auto src = MediaSource::find(schema, vhost, app, stream, false);
        // The pusher needs an existing source. Its absence is answered through done, with "code"
        // and "msg" in the body, and not by an exception.
        if (!src) {
            done(SockException(Err_other, "can not find the source stream"), key);
            return;
        }
        auto &registry = pusherProxyRegistry();
        std::lock_guard<std::recursive_mutex> lck(registry.mutex());
        // The running pusher is kept as it is; the retry count, RTP type and timeout of this
        // request are dropped.
        if (registry.map().count(key)) {
            done(SockException(), key);
            return;
        }
        auto pusher = std::make_shared<PusherProxy>(src, retry_count, nullptr);
        registry.map()[key] = pusher;
        setClientOptions(*pusher, rtp_type, timeout_sec);
        std::weak_ptr<PusherProxy> weak_pusher = pusher;
        // Works like the removal in startFFmpegSource: it compares with the weak pointer first, so
        // a newer pusher under the same key is left alone.
        auto removeOwn = [key, weak_pusher]() {
            PusherProxy::Ptr released;
            auto &registry = pusherProxyRegistry();
            std::lock_guard<std::recursive_mutex> lck(registry.mutex());
            auto it = registry.map().find(key);
            if (it != registry.map().end() && it->second == weak_pusher.lock()) {
                released = std::move(it->second);
                registry.map().erase(it);
            }
        };
        // This one-time callback sends the HTTP reply. On failure the entry is removed first,
        // which frees the key before the client hears of it.
        pusher->setPushCallbackOnce([done, key, dst_url, removeOwn](const SockException &ex) {
            if (ex) {
                ZLMK_SOURCE_LOG(LWarn, kSource, "addStreamPusherProxy")
                    << "Push " << dst_url << " failed, key: " << key << ", err: " << ex;
                removeOwn();
            }
            done(ex, key);
        });
        // By contrast, a close only logs and removes the entry and sends no reply.
        pusher->setOnClose([key, dst_url, removeOwn](const SockException &ex) {
            ZLMK_SOURCE_LOG(LWarn, kSource, "addStreamPusherProxy")
                << "Push " << dst_url << " failed, key: " << key << ", err: " << ex;
            removeOwn();
        });
        pusher->publish(dst_url);
    });

    api_regist("/index/api/delStreamPusherProxy", [](API_ARGS_MAP) {
        if (!checkArgs(allArgs, "key")) {
            throw InvalidArgsException(missParamText({"key"}));
        }
        // An unknown key is not an error; it yields "flag" false. The returned pointer keeps a
        // removed pusher alive until the handler ends.
        auto removed = pusherProxyRegistry().remove(allArgs["key"]);
        val["data"]["flag"] = removed != nullptr;
    });

    api_regist("/index/api/addStreamProxy", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "vhost", "app", "stream", "url")) {
            throw InvalidArgsException(missParamText({"vhost", "app", "stream", "url"}));
        }
        // Built in full before the call, so the proxy receives the defaults already merged with
        // the request's overrides.
        ProtocolOption option = optionFromArgs(allArgs);
        addStreamProxy(allArgs["vhost"], allArgs["app"], allArgs["stream"], allArgs["url"], retryCount(allArgs), option,
                       allArgs["rtp_type"].as<int>(), allArgs["timeout_sec"].as<float>(),
                       [headerOut, invoker](const SockException &ex, const std::string &key) {
                           answerStart(ex, key, headerOut, invoker);
                       });
    });

    api_regist("/index/api/delStreamProxy", [](API_ARGS_MAP) {
        if (!checkArgs(allArgs, "key")) {
            throw InvalidArgsException(missParamText({"key"}));
        }
        auto removed = playerProxyRegistry().remove(allArgs["key"]);
        val["data"]["flag"] = removed != nullptr;
    });

    api_regist("/index/api/addFFmpegSource", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "src_url", "dst_url", "timeout_ms")) {
            throw InvalidArgsException(missParamText({"src_url", "dst_url", "timeout_ms"}));
        }
        // timeout_ms is passed on in milliseconds, unlike timeout_sec in the proxy routes. The two
        // enable switches are read as integers, so "1" turns one on and "0" turns it off.
        startFFmpegSource(allArgs["ffmpeg_cmd_key"], allArgs["src_url"], allArgs["dst_url"],
                          allArgs["timeout_ms"].as<int>(), allArgs["enable_hls"].as<int>() != 0,
                          allArgs["enable_mp4"].as<int>() != 0,
                          [headerOut, invoker](const SockException &ex, const std::string &key) {
                              answerStart(ex, key, headerOut, invoker);
                          });
    });

    api_regist("/index/api/delFFmpegSource", [](API_ARGS_MAP) {
        if (!checkArgs(allArgs, "key")) {
            throw InvalidArgsException(missParamText({"key"}));
        }
        auto removed = ffmpegSourceRegistry().remove(allArgs["key"]);
        val["data"]["flag"] = removed != nullptr;
    });
}

// Both routes use the async form but answer before returning. In that form they have to call
// invoker themselves, after val is filled.
void installProxyInfoApi() {
    api_regist("/index/api/getProxyPusherInfo", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "key")) {
            throw InvalidArgsException(missParamText({"key"}));
        }
        // The shared pointer keeps the pusher valid while its counters are read, even if another
        // request removes it from the registry meanwhile.
        auto pusher = pusherProxyRegistry().find(allArgs["key"]);
        if (!pusher) {
            throw ApiRetException("can not find pusher", API::NotFound);
        }
        val["data"]["status"] = pusher->getStatus();
        val["data"]["liveSecs"] = (Json::UInt64)pusher->getLiveSecs();
        val["data"]["rePublishCount"] = pusher->getRePublishCount();
        invoker(200, headerOut, val.toStyledString());
    });

    api_regist("/index/api/getProxyInfo", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "key")) {
            throw InvalidArgsException(missParamText({"key"}));
        }
        auto proxy = playerProxyRegistry().find(allArgs["key"]);
        // Unlike the del routes, which answer an unknown key with a false flag, the info routes
        // raise NotFound.
        if (!proxy) {
            throw ApiRetException("can not find the proxy", API::NotFound);
        }
        val["data"]["status"] = proxy->getStatus();
        val["data"]["liveSecs"] = (Json::UInt64)proxy->getLiveSecs();
        val["data"]["rePullCount"] = proxy->getRePullCount();
        invoker(200, headerOut, val.toStyledString());
    });
}
