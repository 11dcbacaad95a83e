// The built-in hook receiver's answers to missing streams.
#include "src/WebApi/HookMissingApi.h"

#include "mediakit/Core/config.h"
#include "qx/zlmk/qx_zlmk_hook.h"
#include "src/WebApi/ProxyApi.h"
#include "src/WebApi/WebApi.h"

using namespace toolkit;
using namespace mediakit;

namespace {

// Sample sources of a permissive receiver that fills every missing stream with a test picture.
const char *const kSampleRtspUrl = "rtsp://127.0.0.1:554/live/sample";
const char *const kSampleHlsUrl = "http://127.0.0.1/live/sample/hls.m3u8";

// The HTTP status is 200 for both outcomes, so a caller must read the body: a failure carries
// "code" and "msg", a success carries only the key under "data".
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

} // namespace

void installMissingStreamHookApi() {
    api_regist("/index/hook/on_stream_not_found_ffmpeg", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "vhost", "app", "stream")) {
            throw InvalidArgsException(missParamText({"vhost", "app", "stream"}));
        }
        // Read as text because the port is joined into the URL below.
        GET_CONFIG(std::string, rtmp_port, Rtmp::kPort);
        GET_CONFIG(int, hook_timeout_sec, Hook::kTimeoutSec);
        // A configured value of 0 or less falls back to 10 seconds, which keeps the limit computed
        // below positive.
        const int timeout_sec = hook_timeout_sec > 0 ? hook_timeout_sec : 10;
        const std::string dst_url = "rtmp://127.0.0.1:" + rtmp_port + "/" + std::string(allArgs["app"]) + "/" +
                                    std::string(allArgs["stream"]) + "?vhost=" + std::string(allArgs["vhost"]);
        // The start limit is half a second shorter than the hook timeout, 9500 ms for 10 seconds,
        // which leaves time to answer a start that runs out.
        startFFmpegSource("", kSampleHlsUrl, dst_url, timeout_sec * 1000 - 500, false, false,
                          [headerOut, invoker](const SockException &ex, const std::string &key) {
                              answerStart(ex, key, headerOut, invoker);
                          });
    });

    api_regist("/index/hook/on_stream_not_found", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "vhost", "app", "stream", "schema")) {
            throw InvalidArgsException(std::string(missParamText({"vhost", "app", "stream"})) + ", \"schema\"");
        }
        ProtocolOption option;
        // The comparison is exact, so "HLS" in capitals leaves HLS off.
        option.enable_hls = std::string(allArgs["schema"]) == "hls";
        option.enable_mp4 = false;
        // A repeated report for a stream whose proxy is still registered starts nothing and gets
        // the existing key back.
        addStreamProxy(allArgs["vhost"], allArgs["app"], allArgs["stream"], kSampleRtspUrl, -1, option, 0, 10.0f,
                       [headerOut, invoker](const SockException &ex, const std::string &key) {
                           answerStart(ex, key, headerOut, invoker);
                       });
    });
}
