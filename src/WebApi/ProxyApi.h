#pragma once
// Pull proxies, push proxies and FFmpeg sources: the three registries that keep them alive by
// key, their start functions (also used by the hook receiver and the origin pull), and the routes.
#include <functional>
#include <memory>
#include <string>

#include "mediakit/Core/config.h"
#include "mediakit/Proxy/PlayerProxy.h"
#include "mediakit/Proxy/PusherProxy.h"
#include "src/FFmpeg/FFmpegSource.h"
#include "src/WebApi/WebApi.h"
#include "toolkit/Network/SockException.h"

// Completion of a start: an exception without error and the key on success.
using ProxyStartCallback = std::function<void(const toolkit::SockException &ex, const std::string &key)>;

// Starts pulling `url` into vhost/app/stream (key "vhost/app/stream"). A key already present
// answers success at once and leaves the running proxy as it is. A failed first play removes
// the key before the completion runs. timeout_sec above 0.1 sets the player's time limit.
void addStreamProxy(const std::string &vhost, const std::string &app, const std::string &stream, const std::string &url,
                    int retry_count, const mediakit::ProtocolOption &option, int rtp_type, float timeout_sec,
                    const ProxyStartCallback &cb);

// Starts an FFmpeg source pulling src_url into dst_url (key: MD5 of dst_url). cmd_key empty: the
// default template. Throws std::runtime_error when no child process can be made.
void startFFmpegSource(const std::string &cmd_key, const std::string &src_url, const std::string &dst_url,
                       int timeout_ms, bool enable_hls, bool enable_mp4, const ProxyStartCallback &cb);

ApiRegistry<mediakit::PlayerProxy> &playerProxyRegistry();
ApiRegistry<mediakit::PusherProxy> &pusherProxyRegistry();
ApiRegistry<FFmpegSource> &ffmpegSourceRegistry();

// Empties the registries in the order proxy, FFmpeg, pusher, one lock at a time; each released
// entry stops its object.
void clearProxyRegistries();

// "/index/api/addStreamPusherProxy", "delStreamPusherProxy", "addStreamProxy", "delStreamProxy",
// "addFFmpegSource", "delFFmpegSource".
void installProxyApi();
// "/index/api/getProxyPusherInfo", "getProxyInfo".
void installProxyInfoApi();
