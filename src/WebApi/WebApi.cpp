// The HTTP API framework: route table, registration forms, dispatch, access check, error reply,
// debug log, and installation with the bridge thread.
#include "src/WebApi/WebApi.h"

#include <shared_mutex>

#include <json/reader.h>

#include "mediakit/Core/Secrets.h"
#include "mediakit/Core/config.h"
#include "mediakit/Proxy/MP4Reader.h"
#include "mediakit/Session/Http/HttpSession.h"
#include "qx/zlmk/qx_zlmk_xml.h"
#include "src/WebApi/CmdApi.h"
#include "src/WebApi/DeviceApi.h"
#include "src/WebApi/HookApi.h"
#include "src/WebApi/HookMissingApi.h"
#include "src/WebApi/MediaApi.h"
#include "src/WebApi/ProxyApi.h"
#include "src/WebApi/RecordApi.h"
#include "src/WebApi/ServerApi.h"
#include "src/WebApi/SnapApi.h"
#include "src/qxZlmkVa.h"
#include "src/zlmkLog.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace mediakit;

namespace API {
const std::string kApiDebug = "api.apiDebug";
const std::string kSecret = "api.secret";
const std::string kSnapRoot = "api.snapRoot";
const std::string kDefaultSnap = "api.defaultSnap";
} // namespace API

namespace {

constexpr const char *kSource = "src/WebApi";
constexpr const char *kXmlContentType = "application/xml; charset=UTF-8";
constexpr const char *kManagementPrefix = "/index/api/";
using mediakit::isSecretName;
using mediakit::kSecretMask;
// Request and response bodies above this size are logged by their size (or first bytes) only.
constexpr size_t kDebugBodyLimit = 4096;

const std::string &builtinSecret() {
    // Shipped with every device; a device still holding it is open to anyone, so start-up
    // replaces it by a random one.
    static const std::string secret = "7e1a9d02-4c6f-4b3e-9f81-2a6d0c5be473";
    return secret;
}

onceToken s_registerKeys([]() {
    auto &ini = mINI::Instance();
    ini[API::kApiDebug] = "1";
    ini[API::kSecret] = builtinSecret();
    ini[API::kSnapRoot] = "/tmp/www/snap/";
    ini[API::kDefaultSnap] = "/tmp/www/logo.png";
});

// The bridge, known from library load on.
qx::zlmk::qxZlmkVa *s_bridge = qx::zlmk::qxZlmkVa::getInstance();

// Owner tag of the request listener.
char s_apiListenerTagObj;
void *const apiListenerTag = &s_apiListenerTagObj;

// Route table. The request listener is live while installWebApi() is still registering routes,
// so lookups and insertions are serialised; a lookup takes a reference to the handler and calls
// it without the lock.
std::shared_mutex s_routeMtx;
std::map<std::string, std::shared_ptr<const ApiRouteHandler>> apiRouteTable;

std::shared_ptr<const ApiRouteHandler> findRoute(const std::string &path) {
    std::shared_lock<std::shared_mutex> lck(s_routeMtx);
    auto it = apiRouteTable.find(path);
    return it == apiRouteTable.end() ? nullptr : it->second;
}

void addRoute(const std::string &path, ApiRouteHandler handler) {
    auto ptr = std::make_shared<const ApiRouteHandler>(std::move(handler));
    std::unique_lock<std::shared_mutex> lck(s_routeMtx);
    apiRouteTable.emplace(path, std::move(ptr));
}

// ---- per-use configuration caches ----

bool apiDebugEnabled() {
    GET_CONFIG(bool, apiDebug, API::kApiDebug);
    return apiDebug;
}

std::string apiSecret() {
    GET_CONFIG(std::string, secret, API::kSecret);
    return secret;
}

std::string httpRoot() {
    GET_CONFIG(std::string, root, Http::kRootPath);
    return root;
}

// ---- access check ----

template <typename Args> void checkAccess(const std::string &path, const HttpAllArgs<Args> &allArgs, SockInfo &sender) {
    if (!toolkit::start_with(path, kManagementPrefix)) {
        return;
    }
    std::string secret = allArgs["secret"];
    if (secret.empty()) {
        throw InvalidArgsException(missParamText({"secret"}));
    }
    if (!constantTimeEqual(secret, apiSecret())) {
        ZLMK_SOURCE_LOG(LWarn, kSource, "checkAccess") << "refused " << path << " from " << sender.get_peer_ip() << ":"
                                                       << sender.get_peer_port() << ": wrong secret";
        throw ApiRetException("Access denied: incorrect secret", API::AuthFailed);
    }
}

// ---- registration forms ----

// How a form answers when its handler has returned.
enum class FormAnswer { Xml, Json, Deferred };

// Builds the route of one form: arguments, access check, presets, the handler, the answer.
// `call` runs the route's own handler with (sender, headerOut, allArgs, val, invoker).
template <typename Args, typename Call>
ApiRouteHandler makeForm(const std::string &path, FormAnswer answer, bool xmlHeader, bool presetCode, Call call) {
    return [path, answer, xmlHeader, presetCode, call](const Parser &parser, const HttpResponseInvokerImp &invoker,
                                                       SockInfo &sender) {
        Args args = getAllArgs<Args>(parser);
        HttpAllArgs<Args> allArgs(parser, args);
        checkAccess(path, allArgs, sender);

        StrCaseMap headerOut;
        headerOut["Content-Type"] = xmlHeader ? std::string(kXmlContentType) : apiJsonContentType();
        Json::Value val;
        if (presetCode) {
            val["code"] = API::Success;
        }
        call(sender, headerOut, allArgs, val, invoker);
        switch (answer) {
        case FormAnswer::Xml:
            invoker(200, headerOut, jsonToXml(val, "response"));
            break;
        case FormAnswer::Json:
            invoker(200, headerOut, val.toStyledString());
            break;
        case FormAnswer::Deferred:
            break;
        }
    };
}

template <typename Handler> auto answering(Handler handler) {
    return [handler](SockInfo &sender, StrCaseMap &headerOut, const auto &allArgs, Json::Value &val,
                     const HttpResponseInvokerImp &) { handler(sender, headerOut, allArgs, val); };
}

template <typename Handler> auto deferred(Handler handler) {
    return [handler](SockInfo &sender, StrCaseMap &headerOut, const auto &allArgs, Json::Value &val,
                     const HttpResponseInvokerImp &invoker) { handler(sender, headerOut, allArgs, val, invoker); };
}

// ---- debug log ----

// Masks the values of secret-named pairs of "a=1&b=2" text in place, and collects their values
// (raw and decoded) so that other copies of them in the record can be masked as well.
std::string maskPairs(const std::string &text, std::vector<std::string> &values) {
    std::string out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string pair = text.substr(pos, end - pos);
        size_t eq = pair.find('=');
        if (eq != std::string::npos && isSecretName(HttpSession::urlDecode(pair.substr(0, eq)))) {
            std::string value = pair.substr(eq + 1);
            values.push_back(value);
            values.push_back(HttpSession::urlDecode(value));
            pair = pair.substr(0, eq + 1) + (value.empty() ? "" : kSecretMask);
        }
        out += pair;
        if (end < text.size()) {
            out += '&';
        }
        pos = end + 1;
    }
    return out;
}

void replaceAll(std::string &text, const std::string &what, const std::string &with) {
    if (what.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
}

// The request part of the debug record, with every secret value masked. `values` receives the
// secret values met, to mask them in the response part too.
std::string debugRequestText(const Parser &parser, std::vector<std::string> &values) {
    std::string url = parser.fullUrl();
    size_t query = url.find('?');
    if (query != std::string::npos) {
        url = url.substr(0, query + 1) + maskPairs(url.substr(query + 1), values);
    }
    std::string record = "\r\n# request:\r\n" + parser.method() + " " + url + "\r\n# header:\r\n";
    for (const auto &header : parser.getHeader()) {
        bool secret = isSecretName(header.first) && !header.second.empty();
        if (secret) {
            values.push_back(header.second);
        }
        record += header.first + " : " + (secret ? std::string(kSecretMask) : header.second) + "\r\n";
    }

    std::string body = parser.content().substr(0, kDebugBodyLimit);
    const std::string &type = parser.getHeader().getValue("Content-Type");
    if (toolkit::start_with(type, "application/x-www-form-urlencoded")) {
        body = maskPairs(body, values);
    } else if (type.find("application/json") != std::string::npos) {
        Json::Value json;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const std::string &content = parser.content();
        if (reader->parse(content.data(), content.data() + content.size(), &json, nullptr) && json.isObject()) {
            for (const auto &name : json.getMemberNames()) {
                const Json::Value &member = json[name];
                if (isSecretName(name) && !member.isObject() && !member.isArray()) {
                    values.push_back(member.asString());
                }
            }
        }
    }
    record += "# content:\r\n" + body + "\r\n";
    return record;
}

} // namespace

// ---- public interface ----

bool constantTimeEqual(const std::string &a, const std::string &b) {
    size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = i < a.size() ? (unsigned char)a[i] : 0;
        unsigned char cb = i < b.size() ? (unsigned char)b[i] : 0;
        diff |= (unsigned)(ca ^ cb);
    }
    return diff == 0;
}

std::string apiJsonContentType() {
    GET_CONFIG(std::string, charSet, Http::kCharSet);
    return "application/json; charset=" + charSet;
}

void api_regist(const std::string &path, ApiMapHandler handler) {
    addRoute(path, makeForm<ArgsMap>(path, FormAnswer::Xml, true, false, answering(std::move(handler))));
}

void api_regist(const std::string &path, ApiMapAsyncHandler handler) {
    addRoute(path, makeForm<ArgsMap>(path, FormAnswer::Deferred, false, false, deferred(std::move(handler))));
}

void api_regist(const std::string &path, ApiJsonHandler handler) {
    addRoute(path, makeForm<ArgsJson>(path, FormAnswer::Json, false, true, answering(std::move(handler))));
}

void api_regist(const std::string &path, ApiJsonAsyncHandler handler) {
    addRoute(path, makeForm<ArgsJson>(path, FormAnswer::Deferred, false, true, deferred(std::move(handler))));
}

void api_regist(const std::string &path, ApiStringHandler handler) {
    addRoute(path, makeForm<ArgsString>(path, FormAnswer::Json, false, true, answering(std::move(handler))));
}

void api_regist(const std::string &path, ApiStringAsyncHandler handler) {
    addRoute(path, makeForm<ArgsString>(path, FormAnswer::Deferred, false, true, deferred(std::move(handler))));
}

std::vector<std::string> apiRoutePaths() {
    std::vector<std::string> out;
    std::shared_lock<std::shared_mutex> lck(s_routeMtx);
    out.reserve(apiRouteTable.size());
    for (const auto &route : apiRouteTable) {
        out.push_back(route.first);
    }
    return out;
}

void respondApiError(const std::string &message, const HttpResponseInvokerImp &invoker) {
    Json::Value val;
    val["Result"] = 0;
    val["msg"] = message;
    StrCaseMap headerOut;
    headerOut["Content-Type"] = kXmlContentType;
    invoker(200, headerOut, jsonToXml(val, "response"));
}

HttpResponseInvokerImp apiDebugInvoker(const HttpResponseInvokerImp &invoker, const Parser &parser) {
    auto request = std::make_shared<Parser>(parser);
    return HttpResponseInvokerImp([invoker, request](int code, const StrCaseMap &headerOut, const HttpBody::Ptr &body) {
        std::vector<std::string> secrets;
        std::string record = debugRequestText(*request, secrets);
        secrets.push_back(apiSecret());

        int64_t size = body ? body->remainSize() : 0;
        if (size > 0 && size < (int64_t)kDebugBodyLimit) {
            std::string text;
            while (auto piece = body->readData((size_t)size)) {
                text.append(piece->data(), piece->size());
            }
            std::string shown = text;
            for (const auto &secret : secrets) {
                replaceAll(shown, secret, kSecretMask);
            }
            record += "# response:\r\n" + shown + "\r\n";
            for (const auto &secret : secrets) {
                replaceAll(record, secret, kSecretMask);
            }
            ZLMK_SOURCE_LOG(LDebug, kSource, "http api debug") << record;
            // The text read for the record is the body sent: no second copy.
            invoker(code, headerOut, Buffer::Ptr(std::make_shared<BufferString>(std::move(text))));
            return;
        }
        record += "# response size:" + std::to_string(size) + "\r\n";
        for (const auto &secret : secrets) {
            replaceAll(record, secret, kSecretMask);
        }
        ZLMK_SOURCE_LOG(LDebug, kSource, "http api debug") << record;
        invoker(code, headerOut, body);
    });
}

void installWebApi() {
    apiDebugEnabled();

    auto &center = NoticeCenter::Instance();
    // A second install without an uninstall between must not answer every request twice.
    center.delListener(apiListenerTag, Broadcast::kBroadcastHttpRequest);
    center.addListener(apiListenerTag, Broadcast::kBroadcastHttpRequest, [](BroadcastHttpRequestArgs) {
        auto route = findRoute(parser.url());
        if (!route) {
            return;
        }
        consumed = true;
        // The record is only made when its level is logged at all: building it copies the request
        // and reads the answer.
        const bool debug = apiDebugEnabled() && Logger::Instance().enabled(LDebug);
        HttpResponseInvokerImp answer = debug ? apiDebugInvoker(invoker, parser) : invoker;
        try {
            (*route)(parser, answer, sender);
        } catch (const std::exception &ex) {
            respondApiError(ex.what(), answer);
        }
    });

    apiSecret();
    // Players asking for a recorded file get it as a stream.
    mediakit::MP4Reader::install();
    if (s_bridge) {
        s_bridge->Run();
    }
    // Snapshots and exports are written under the HTTP root.
    const std::string root = httpRoot();
    if (s_bridge) {
        s_bridge->CreateHttpDirectory(root.c_str());
    }

    // Routes, in this order; each family registers its own.
    installServerApi();            // thread loads, configuration, route list, restart
    installMediaApi();             // media sources, players and sessions
    installProxyApi();             // pull and push proxies, FFmpeg sources
    installRecordApi();            // recorders, recorded-file playback, program download
    installProxyInfoApi();         // proxy and pusher status
    installRecordFileApi();        // MP4 recording folders
    installSnapApi();              // snapshots of any stream URL
    installStatisticApi();         // object statistics
    installHookApi();              // the built-in hook receiver
    installMissingStreamHookApi(); // its answers to missing streams
    installDeviceApi();            // device endpoints
    installCmdApi();               // the "/api/" command protocol
}

void unInstallWebApi() {
    // Every pull proxy, FFmpeg source and pusher ends here, one registry lock at a time.
    clearProxyRegistries();
    // Recorded files stop playing with the service.
    mediakit::MP4Reader::releaseAll("the service stops");
    // Requests waiting for the host end before the bridge's exit stops every push.
    stopHostWaits();
    if (s_bridge) {
        s_bridge->Quit();
        s_bridge->Join();
    }
    NoticeCenter::Instance().delListener(apiListenerTag);
}

void setRtmpPort(unsigned int rtmpPort, unsigned int httpPort) {
    if (s_bridge) {
        s_bridge->SetPort(rtmpPort, httpPort);
    }
}

const std::string &apiBuiltinSecret() {
    return builtinSecret();
}
