// Hook transport: posts a JSON body to a hook URL without blocking the caller, judges the reply,
// retries transient failures on the same poller, logs slow and failed hooks (credentials masked) and
// hands the result to the caller's callback.
#include "src/WebHook/WebHookTransport.h"

#include <atomic>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "mediakit/Core/Secrets.h"
#include "mediakit/Core/config.h"
#include "mediakit/Wire/Http/HttpArgs.h"
#include "mediakit/Session/Http/HttpRequester.h"
#include "mediakit/Wire/Http/strCoding.h"
#include "src/zlmkLog.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Util/TimeTicker.h"
#include "toolkit/Util/mINI.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace mediakit;

namespace Hook {
// Defines the hook settings and carries one hook from body to callback. do_http_hook stamps the
// body, serialises it and starts an HTTP request whose completion passes through checkHookReply to
// onHookResult; that logs, schedules another do_http_hook with one retry less, or calls the
// caller's function. A shared HookAttempt holds what this path needs after the caller has
// returned. The text sent is repaired to valid UTF-8 where necessary, while logs get a masked
// copy. Overloads for JSON and form arguments supply matching text, content type and vhost.
#define HOOK_FIELD "hook."
const std::string kEnable = HOOK_FIELD "enable";
const std::string kTimeoutSec = HOOK_FIELD "timeoutSec";
const std::string kOnPublish = HOOK_FIELD "on_publish";
const std::string kOnPlay = HOOK_FIELD "on_play";
const std::string kOnFlowReport = HOOK_FIELD "on_flow_report";
const std::string kOnRtspRealm = HOOK_FIELD "on_rtsp_realm";
const std::string kOnRtspAuth = HOOK_FIELD "on_rtsp_auth";
const std::string kOnStreamChanged = HOOK_FIELD "on_stream_changed";
const std::string kStreamChangedSchemas = HOOK_FIELD "stream_changed_schemas";
const std::string kOnStreamNotFound = HOOK_FIELD "on_stream_not_found";
const std::string kOnRecordMp4 = HOOK_FIELD "on_record_mp4";
const std::string kOnRecordTs = HOOK_FIELD "on_record_ts";
const std::string kOnShellLogin = HOOK_FIELD "on_shell_login";
const std::string kOnStreamNoneReader = HOOK_FIELD "on_stream_none_reader";
const std::string kOnHttpAccess = HOOK_FIELD "on_http_access";
const std::string kOnServerStarted = HOOK_FIELD "on_server_started";
const std::string kOnServerExited = HOOK_FIELD "on_server_exited";
const std::string kOnServerKeepalive = HOOK_FIELD "on_server_keepalive";
const std::string kOnSendRtpStopped = HOOK_FIELD "on_send_rtp_stopped";
const std::string kOnRtpServerTimeout = HOOK_FIELD "on_rtp_server_timeout";
const std::string kAliveInterval = HOOK_FIELD "alive_interval";
// Counts the posts after the first: 1 allows two in all.
const std::string kRetry = HOOK_FIELD "retry";
// In seconds, fractions allowed; onHookResult converts it to milliseconds.
const std::string kRetryDelay = HOOK_FIELD "retry_delay";
#undef HOOK_FIELD

namespace {
// Runs during static initialisation and reads the key strings, so it must stay below them in this
// file: objects of one file are constructed in order of definition.
onceToken s_register_keys([]() {
    auto &ini = mINI::Instance();
    ini[kEnable] = 0;
    ini[kTimeoutSec] = 10;
    // Pointers, so that the list does not copy the strings.
    for (auto key :
         {&kOnPublish, &kOnPlay, &kOnFlowReport, &kOnRtspRealm, &kOnRtspAuth, &kOnStreamChanged, &kOnStreamNotFound,
          &kOnRecordMp4, &kOnRecordTs, &kOnShellLogin, &kOnStreamNoneReader, &kOnHttpAccess, &kOnServerStarted,
          &kOnServerExited, &kOnServerKeepalive, &kOnSendRtpStopped, &kOnRtpServerTimeout}) {
        ini[*key] = "";
    }
    ini[kStreamChangedSchemas] = "rtsp/rtmp/fmp4/ts/hls/hls.fmp4";
    ini[kAliveInterval] = 30.0f;
    ini[kRetry] = 1;
    ini[kRetryDelay] = 3.0f;
});
} // namespace
} // namespace Hook

namespace {

constexpr const char *kSource = "src/WebHook";
// Successful hooks slower than this are logged.
constexpr uint64_t kSlowHookMS = 500;

// Shared by all hooks and counted atomically, since posts can come from several threads.
std::atomic<uint64_t> s_hook_index{0};

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), 0 when the bytes there are not one.
size_t utf8SequenceAt(const std::string &s, size_t i) {
    // Plain char may be signed; without the cast a byte such as 0xC2 would compare as negative and
    // pass for ASCII.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        return 1;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    // C0 and C1 are left out: they could only encode values below U+0080, which fit in one byte.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) {
            // E0 9F BF would be U+07FF, which two bytes can hold.
            lo = 0xA0;
        } else if (c == 0xED) {
            // ED A0 80 would be U+D800, the first surrogate.
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) {
            // F0 90 80 80 is U+10000, the first value that needs four bytes.
            lo = 0x90;
        } else if (c == 0xF4) {
            // F4 8F BF BF is U+10FFFF; a second byte of 90 would go beyond it.
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text; this must come before the reads of the following
    // bytes.
    if (i + len > s.size()) {
        return 0;
    }
    if (byte(i + 1) < lo || byte(i + 1) > hi) {
        return 0;
    }
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    for (size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return len;
}

bool validUtf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        auto n = utf8SequenceAt(s, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

// Every byte that does not start a well-formed sequence becomes U+FFFD. The JSON writer decodes
// UTF-8 without checking continuation bytes, so a stray lead byte would swallow the characters after it.
std::string repairUtf8(const std::string &s) {
    std::string out;
    // A replacement turns one byte into three, so 8 spare bytes cover four of them before the text
    // has to grow.
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        auto n = utf8SequenceAt(s, i);
        if (n == 0) {
            // Only one byte is skipped, so the search resumes right behind it: 61 E4 62 becomes 61
            // EF BF BD 62 and the "b" survives. A truncated E4 B8 gives two replacements.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

// A read-only walk over values and member names, so that a well-formed body is serialised without
// the copy that repaired makes.
bool needsRepair(const Json::Value &v) {
    if (v.isString()) {
        return !validUtf8(v.asString());
    }
    if (v.isObject()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!validUtf8(it.name()) || needsRepair(*it)) {
                return true;
            }
        }
    } else if (v.isArray()) {
        for (auto &item : v) {
            if (needsRepair(item)) {
                return true;
            }
        }
    }
    return false;
}

Json::Value repaired(const Json::Value &v) {
    if (v.isString()) {
        return Json::Value(repairUtf8(v.asString()));
    }
    if (v.isObject()) {
        Json::Value out(Json::objectValue);
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Two names that become equal after the repair collapse into one member, the later one
            // winning.
            out[repairUtf8(it.name())] = repaired(*it);
        }
        return out;
    }
    if (v.isArray()) {
        Json::Value out(Json::arrayValue);
        for (auto &item : v) {
            out.append(repaired(item));
        }
        return out;
    }
    return v;
}

Json::Value masked(const Json::Value &v) {
    if (v.isObject()) {
        Json::Value out(Json::objectValue);
        for (auto it = v.begin(); it != v.end(); ++it) {
            // The member's name decides, and the whole value under it is replaced whatever its
            // type. Other values are searched further down, so a name nested in arrays or objects
            // is found too.
            out[it.name()] = isCredentialName(it.name()) ? Json::Value(kSecretMask) : masked(*it);
        }
        return out;
    }
    if (v.isArray()) {
        Json::Value out(Json::arrayValue);
        for (auto &item : v) {
            out.append(masked(item));
        }
        return out;
    }
    return v;
}

// A value as compact JSON text: "0" for 0, "\"0\"" for the text 0, "null".
std::string jsonText(const Json::Value &v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

// One posted attempt and what its completion needs.
struct HookAttempt {
    std::string url;
    // Empty for pure notifications.
    HookResultCallback func;
    // The text as posted, after any UTF-8 repair.
    std::string body_text;
    // The unrepaired body, kept for the log lines and for building the next attempt.
    Json::Value body;
    // Further posts allowed after this one.
    uint32_t retry;
    // Starts with the attempt, so logged times cover this post alone and not earlier ones or the
    // delay between them.
    Ticker ticker;
};

// Settles an attempt. The caller's function is not told of a failure that will be retried: with a
// retry count of 1, a first network error only schedules the second post, and the outcome of that
// one is reported.
void onHookResult(const std::shared_ptr<HookAttempt> &attempt, HookVerdict verdict, const EventPoller::Ptr &poller) {
    if (!verdict.err.empty()) {
        ZLMK_SOURCE_LOG(LWarn, kSource, "do_http_hook")
            << "hook " << attempt->url << " " << attempt->ticker.elapsedTime() << "ms,failed" << verdict.err << ":"
            << maskedHookBody(attempt->body);
        if (attempt->retry > 0 && verdict.retry) {
            GET_CONFIG(float, retry_delay, Hook::kRetryDelay);
            // 3.0 gives 3000 ms. The test keeps a negative setting out of the conversion to an
            // unsigned type, which would be undefined.
            uint64_t delay_ms = retry_delay > 0 ? static_cast<uint64_t>(retry_delay * 1000) : 0;
            poller->doDelayTask(delay_ms, [attempt]() -> uint64_t {
                // do_http_hook writes into the body it is given, so the retry works on a copy. Its
                // new hook_index replaces the old one, which means that the two posts carry
                // different numbers.
                Json::Value body = attempt->body;
                do_http_hook(attempt->url, body, attempt->func, attempt->retry - 1);
                // Zero ends the delayed task; another value would run it again after that many
                // milliseconds.
                return 0;
            });
            return;
        }
    } else if (attempt->ticker.elapsedTime() > kSlowHookMS) {
        ZLMK_SOURCE_LOG(LDebug, kSource, "do_http_hook")
            << "hook " << attempt->url << " " << attempt->ticker.elapsedTime()
            << "ms,success:" << maskedHookBody(attempt->body);
    }
    if (!attempt->func) {
        return;
    }
    if (!verdict.err.empty()) {
        // An exception here travels on into the HTTP client, as the caller's own failure.
        attempt->func(Json::Value(), verdict.err);
        return;
    }
    // Covers only the success call, for instance a callback that reads a reply member of the wrong
    // type. Such a callback is called a second time with the error, so it has to cope with both
    // calls.
    try {
        attempt->func(verdict.reply, "");
    } catch (const std::exception &ex) {
        HookVerdict failed;
        failed.err = std::string("[do hook invoker failed]:") + ex.what();
        // The server has already accepted this hook, so it must not be posted again because the
        // callback failed.
        failed.retry = false;
        // Goes one level deep at most: with an error set, the branch above calls the function
        // outside the try.
        onHookResult(attempt, std::move(failed), poller);
    }
}

} // namespace

bool isCredentialName(const std::string &name) {
    // The library's one rule for values that never appear in a log line.
    return isSecretName(name);
}

// Works on a copy; the body that is posted keeps its values.
std::string maskedHookBody(const Json::Value &body) {
    return masked(body).toStyledString();
}

// Tests from the transport upwards, and the first failure decides the text. Everything short of a
// readable integer code counts as transient and may be retried; a code, once read, is the server's
// decision and final.
HookVerdict checkHookReply(const SockException &ex, const Parser &res) {
    HookVerdict verdict;
    verdict.retry = true;
    if (ex) {
        std::ostringstream text;
        text << ex;
        verdict.err = "[network err]:" + text.str();
        return verdict;
    }
    auto status = std::to_string(res.status());
    // Exactly 200: a 204 or a redirect status reaching this point is a failure.
    if (status != "200") {
        verdict.err = "[bad http status code]:" + status;
        return verdict;
    }
    Json::Value obj;
    std::string parse_err;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const auto &content = res.content();
    if (!reader->parse(content.data(), content.data() + content.size(), &obj, &parse_err)) {
        verdict.err = "[parse json failed]:" + parse_err;
        return verdict;
    }
    // A reply that is not an object has no "code".
    Json::Value code = obj.isObject() ? obj["code"] : Json::Value();
    // The text "0" is refused, as is a missing code, which reads as null. jsonText keeps the
    // quotes, so the log tells the text from the number.
    if (!code.isInt64()) {
        verdict.err = "[json code]:code not int:" + jsonText(code);
        return verdict;
    }
    if (code.asInt64() != 0) {
        // A missing "msg" shows up as null.
        verdict.err = "[auth failed]: code:" + std::to_string(code.asInt64()) + " msg:" + jsonText(obj["msg"]);
        verdict.retry = false;
        return verdict;
    }
    verdict.retry = false;
    verdict.reply = std::move(obj);
    return verdict;
}

std::string to_string(const Json::Value &value) {
    if (needsRepair(value)) {
        return repaired(value).toStyledString();
    }
    return value.toStyledString();
}

// Chosen by the body's type, like to_string, so that header and text agree.
std::string getContentType(const Json::Value &) {
    return "application/json";
}

std::string getVhost(const Json::Value &value) {
    // isMember may only be asked of an object or null, so other types are turned away first.
    if (!value.isObject() || !value.isMember("vhost")) {
        return "";
    }
    const auto &vhost = value["vhost"];
    // An object or array would make asString throw.
    return vhost.isConvertibleTo(Json::stringValue) ? vhost.asString() : "";
}

std::string to_string(const HttpArgs &value) {
    std::string out;
    for (auto &kv : value) {
        if (!out.empty()) {
            out += "&";
        }
        // Only the value is encoded; the name goes out as it is. a with 1 and b with 2 give
        // "a=1&b=2".
        out += kv.first + "=" + strCoding::UrlEncode(kv.second);
    }
    return out;
}

std::string getContentType(const HttpArgs &) {
    return "application/x-www-form-urlencoded";
}

std::string getVhost(const HttpArgs &value) {
    auto it = value.find("vhost");
    return it == value.end() ? "" : it->second;
}

// Adds two members to the caller's body, replacing any of the same name. The function given here
// may run after this returns, so whatever it captures must live that long.
void do_http_hook(const std::string &url, Json::Value &body, const HookResultCallback &func, uint32_t retry) {
    GET_CONFIG(std::string, media_server_id, General::kMediaServerId);
    GET_CONFIG(float, hook_timeout_sec, Hook::kTimeoutSec);

    body["mediaServerId"] = media_server_id;
    body["hook_index"] = static_cast<Json::UInt64>(s_hook_index.fetch_add(1));

    auto attempt = std::make_shared<HookAttempt>();
    attempt->url = url;
    attempt->func = func;
    // Serialised after the two members above are set, otherwise they would be missing from the
    // post.
    attempt->body_text = to_string(body);
    attempt->body = body;
    attempt->retry = retry;

    auto requester = std::make_shared<HttpRequester>();
    requester->setMethod("POST");
    requester->setBody(attempt->body_text);
    requester->addHeader("Content-Type", getContentType(body));
    auto vhost = getVhost(body);
    if (!vhost.empty()) {
        requester->addHeader("X-VHOST", vhost);
    }
    // The callback holds the requester itself, which keeps it alive until the reply is in; the
    // local pointer ends with this function. Its poller also runs the delayed retry.
    requester->startRequester(
        url,
        [attempt, requester](const SockException &ex, const Parser &res) {
            onHookResult(attempt, checkHookReply(ex, res), requester->getPoller());
        },
        hook_timeout_sec);
}

void do_http_hook(const std::string &url, Json::Value &body, const HookResultCallback &func) {
    // Read once for the first post. Retries pass the remaining count on, so a changed setting does
    // not lengthen a chain already under way.
    GET_CONFIG(uint32_t, hook_retry, Hook::kRetry);
    do_http_hook(url, body, func, hook_retry);
}
