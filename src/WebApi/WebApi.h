#pragma once
// The HTTP API framework: the route table, the six registration forms, the access check of the
// management routes, the XML error reply and the debug log of every exchange.
//
// The framework listens to kBroadcastHttpRequest. A request whose path (without query, compared
// exactly) is in the route table is taken over; any other request is left to the HTTP server.
//
// Registration forms, by how a handler wants its arguments and when it answers:
//
//   handler parameters                    reply preset                       answer
//   API_ARGS_MAP                          XML content type, null value       XML of `val` on return
//   API_ARGS_MAP_ASYNC                    JSON content type, null value      the handler, through `invoker`
//   API_ARGS_JSON                         JSON content type, {"code": 0}     styled JSON of `val` on return
//   API_ARGS_JSON_ASYNC                   JSON content type, {"code": 0}     the handler, through `invoker`
//   API_ARGS_STRING                       JSON content type, {"code": 0}     styled JSON of `val` on return
//   API_ARGS_STRING_ASYNC                 JSON content type, {"code": 0}     the handler, through `invoker`
//
//   api_regist("/index/api/getThing", [](API_ARGS_MAP) { val["thing"] = allArgs["name"]; });
//
// Every exception a handler throws while the dispatch runs (ApiRetException, InvalidArgsException,
// any std::exception) is answered by one XML error reply {"Result": 0, "msg": what()}. A deferred
// handler that finishes later answers its own failures.
//
// Paths beginning with "/index/api/" need the argument "secret" equal to "api.secret"; the
// handler does not run otherwise.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "mediakit/Session/Http/HttpResponseInvoker.h"
#include "mediakit/Wire/Http/Parser.h"
#include "mediakit/Wire/Http/StrCaseMap.h"
#include "qx/zlmk/qx_zlmk_web.h"
#include "src/WebApi/ApiError.h"
#include "src/WebApi/HttpAllArgs.h"
#include "toolkit/Network/Socket.h"

namespace API {
// Log every request and its answer ("1"/"0").
extern const std::string kApiDebug;
// Directory of snapshot files, and the picture answered when no snapshot can be made.
extern const std::string kSnapRoot;
extern const std::string kDefaultSnap;
// Code of the refusal of a wrong secret (not sent to the client).
constexpr int AuthFailed = -100;
} // namespace API

// One route: the request, its answer, the peer.
using ApiRouteHandler = std::function<void(const mediakit::Parser &parser,
                                           const mediakit::HttpResponseInvokerImp &invoker, toolkit::SockInfo &sender)>;

// Parameter lists of handler lambdas; handlers need not use every parameter.
#define API_ARGS_COMMON [[maybe_unused]] toolkit::SockInfo &sender, [[maybe_unused]] mediakit::StrCaseMap &headerOut
#define API_ARGS_MAP                                                                                                   \
    API_ARGS_COMMON, [[maybe_unused]] const HttpAllArgs<ArgsMap> &allArgs, [[maybe_unused]] Json::Value &val
#define API_ARGS_MAP_ASYNC API_ARGS_MAP, [[maybe_unused]] const mediakit::HttpResponseInvokerImp &invoker
#define API_ARGS_JSON                                                                                                  \
    API_ARGS_COMMON, [[maybe_unused]] const HttpAllArgs<ArgsJson> &allArgs, [[maybe_unused]] Json::Value &val
#define API_ARGS_JSON_ASYNC API_ARGS_JSON, [[maybe_unused]] const mediakit::HttpResponseInvokerImp &invoker
#define API_ARGS_STRING                                                                                                \
    API_ARGS_COMMON, [[maybe_unused]] const HttpAllArgs<ArgsString> &allArgs, [[maybe_unused]] Json::Value &val
#define API_ARGS_STRING_ASYNC API_ARGS_STRING, [[maybe_unused]] const mediakit::HttpResponseInvokerImp &invoker

using ApiMapHandler =
    std::function<void(toolkit::SockInfo &, mediakit::StrCaseMap &, const HttpAllArgs<ArgsMap> &, Json::Value &)>;
using ApiMapAsyncHandler = std::function<void(toolkit::SockInfo &, mediakit::StrCaseMap &, const HttpAllArgs<ArgsMap> &,
                                              Json::Value &, const mediakit::HttpResponseInvokerImp &)>;
using ApiJsonHandler =
    std::function<void(toolkit::SockInfo &, mediakit::StrCaseMap &, const HttpAllArgs<ArgsJson> &, Json::Value &)>;
using ApiJsonAsyncHandler =
    std::function<void(toolkit::SockInfo &, mediakit::StrCaseMap &, const HttpAllArgs<ArgsJson> &, Json::Value &,
                       const mediakit::HttpResponseInvokerImp &)>;
using ApiStringHandler =
    std::function<void(toolkit::SockInfo &, mediakit::StrCaseMap &, const HttpAllArgs<ArgsString> &, Json::Value &)>;
using ApiStringAsyncHandler =
    std::function<void(toolkit::SockInfo &, mediakit::StrCaseMap &, const HttpAllArgs<ArgsString> &, Json::Value &,
                       const mediakit::HttpResponseInvokerImp &)>;

// Registers `path` in one of the six forms. A path already present keeps its earlier handler.
void api_regist(const std::string &path, ApiMapHandler handler);
void api_regist(const std::string &path, ApiMapAsyncHandler handler);
void api_regist(const std::string &path, ApiJsonHandler handler);
void api_regist(const std::string &path, ApiJsonAsyncHandler handler);
void api_regist(const std::string &path, ApiStringHandler handler);
void api_regist(const std::string &path, ApiStringAsyncHandler handler);

// Every registered path, in byte order.
std::vector<std::string> apiRoutePaths();

// The XML error reply: {"Result": 0, "msg": message}, status 200.
void respondApiError(const std::string &message, const mediakit::HttpResponseInvokerImp &invoker);

// An invoker that logs the request and the answer (secrets masked) before answering through
// `invoker`.
mediakit::HttpResponseInvokerImp apiDebugInvoker(const mediakit::HttpResponseInvokerImp &invoker,
                                                 const mediakit::Parser &parser);

// Value of a JSON answer's "Content-Type": "application/json; charset=" and the HTTP character set.
std::string apiJsonContentType();

// The secret every device is shipped with; start-up replaces it.
const std::string &apiBuiltinSecret();

// Whether `a` and `b` are equal, in a time that does not depend on where they first differ.
bool constantTimeEqual(const std::string &a, const std::string &b);

// A registry of objects the API keeps alive by key (pull proxies, pushers, FFmpeg sources).
// Releasing an entry may make the object remove its own key from the same registry on the same
// thread, so the lock is recursive and clear() releases the entries only after unlocking.
template <typename T> class ApiRegistry {
public:
    using Ptr = std::shared_ptr<T>;

    std::recursive_mutex &mutex() { return _mtx; }
    std::map<std::string, Ptr> &map() { return _map; }

    // False (nothing changed) when the key is taken.
    bool add(const std::string &key, Ptr obj) {
        std::lock_guard<std::recursive_mutex> lck(_mtx);
        return _map.emplace(key, std::move(obj)).second;
    }
    Ptr find(const std::string &key) {
        std::lock_guard<std::recursive_mutex> lck(_mtx);
        auto it = _map.find(key);
        return it == _map.end() ? nullptr : it->second;
    }
    // The entry removed, for the caller to release outside the lock.
    Ptr remove(const std::string &key) {
        std::lock_guard<std::recursive_mutex> lck(_mtx);
        auto it = _map.find(key);
        if (it == _map.end()) {
            return nullptr;
        }
        Ptr out = std::move(it->second);
        _map.erase(it);
        return out;
    }
    size_t size() {
        std::lock_guard<std::recursive_mutex> lck(_mtx);
        return _map.size();
    }
    // Empties the registry; the objects are released once the lock is given up.
    void clear() {
        std::map<std::string, Ptr> taken;
        {
            std::lock_guard<std::recursive_mutex> lck(_mtx);
            taken.swap(_map);
        }
        taken.clear();
    }

private:
    std::recursive_mutex _mtx;
    std::map<std::string, Ptr> _map;
};
