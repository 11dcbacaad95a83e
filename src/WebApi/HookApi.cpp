// The built-in hook receiver routes. Pointing the hook URLs at them on the server's own HTTP port
// runs every hook through the whole path without an outside service.
#include "src/WebApi/HookApi.h"

#include "src/WebApi/WebApi.h"
#include "src/zlmkLog.h"

namespace {

constexpr const char *kSource = "src/WebApi";
// Realm the receiver hands out for RTSP logins.
constexpr const char *kReceiverRealm = "jhgrzluaaq_ahcpr";

} // namespace

void installHookApi() {
    api_regist("/index/hook/on_publish", [](API_ARGS_JSON) {
        // Admit, with HLS and without MP4 recording.
        val["enable_hls"] = true;
        val["enable_mp4"] = false;
    });

    api_regist("/index/hook/on_play", [](API_ARGS_JSON) {});

    api_regist("/index/hook/on_flow_report", [](API_ARGS_JSON) {});

    api_regist("/index/hook/on_rtsp_realm", [](API_ARGS_JSON) {
        val["code"] = 0;
        val["realm"] = kReceiverRealm;
    });

    api_regist("/index/hook/on_rtsp_auth", [](API_ARGS_JSON) {
        if (!checkArgs(allArgs, "user_name")) {
            throw InvalidArgsException(missParamText({"user_name"}));
        }
        // The password of every user is the user name.
        val["code"] = 0;
        val["encrypted"] = false;
        val["passwd"] = static_cast<std::string>(allArgs["user_name"]);
    });

    api_regist("/index/hook/on_stream_changed", [](API_ARGS_JSON) {});

    api_regist("/index/hook/on_record_mp4", [](API_ARGS_JSON) {});

    api_regist("/index/hook/on_shell_login", [](API_ARGS_JSON) {});

    api_regist("/index/hook/on_stream_none_reader", [](API_ARGS_JSON) { val["close"] = true; });

    api_regist("/index/hook/on_send_rtp_stopped", [](API_ARGS_JSON) {});

    api_regist("/index/hook/on_http_access", [](API_ARGS_MAP) {
        (void)allArgs["params"];
        val["err"] = "";
        val["path"] = "";
        val["second"] = 600;
    });

    api_regist("/index/hook/on_server_started", [](API_ARGS_JSON) {});

    api_regist("/index/hook/on_server_keepalive", [](API_ARGS_JSON) {});

    api_regist("/index/hook/on_rtp_server_timeout", [](API_ARGS_JSON) {
        ZLMK_SOURCE_LOG(::toolkit::LTrace, kSource, "on_rtp_server_timeout") << allArgs.getArgs().toStyledString();
    });
}
