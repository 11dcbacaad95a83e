#pragma once
// Exported web-hook transport: how every hook leaves the module. A hook is a JSON body posted to a
// URL; the callback gets the receiver's reply object, or an error text, on the poller thread of the
// request, after the retries a failure allows.
#include <cstdint>
#include <functional>
#include <string>

#include "qx/zlmk/qx_zlmk_export.h"

namespace Json {
class Value;
} // namespace Json

namespace mediakit {
class HttpArgs;
} // namespace mediakit

namespace Hook {
// Name of the key of one hook request's time limit in seconds ("hook.timeoutSec").
QX_ZLMK_API extern const std::string kTimeoutSec;
} // namespace Hook

// The reply object (null on failure) and the error text (empty exactly on success).
using HookResultCallback = std::function<void(const Json::Value &obj, const std::string &err)>;

// Posts one attempt of a hook; `body` gains "mediaServerId" and "hook_index". `retry`: attempts still
// allowed after this one. Returns at once. `func` may be empty.
QX_ZLMK_API void do_http_hook(const std::string &url, Json::Value &body, const HookResultCallback &func,
                              uint32_t retry);
// The same with the retry count of "hook.retry".
QX_ZLMK_API void do_http_hook(const std::string &url, Json::Value &body, const HookResultCallback &func = nullptr);

// Body text, content type and virtual host of a JSON hook body.
QX_ZLMK_API std::string to_string(const Json::Value &value);
QX_ZLMK_API std::string getContentType(const Json::Value &value);
QX_ZLMK_API std::string getVhost(const Json::Value &value);

// The same for form arguments: "k=v&k2=v2" with URL-encoded values.
QX_ZLMK_API std::string to_string(const mediakit::HttpArgs &value);
QX_ZLMK_API std::string getContentType(const mediakit::HttpArgs &value);
QX_ZLMK_API std::string getVhost(const mediakit::HttpArgs &value);
