#pragma once
// The web-hook half of the media event listeners: each function posts its event's hook when hooks
// are on and its URL is set, and returns true when it did so and thereby took over the answer the
// media library waits for; false leaves the caller to give the answer of disabled hooks.
#include <cstdint>
#include <string>

#include <json/value.h>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Core/config.h"
#include "toolkit/Util/mINI.h"

namespace mediakit {
class MultiMediaSourceMuxer;
struct RecordInfo;
} // namespace mediakit
namespace toolkit {
class SockException;
class SockInfo;
} // namespace toolkit

// Realm handed to an RTSP client when the realm could not be asked; every login under it is refused.
extern const char *const kUnAuthedRealm;

// A hook reply as option texts: every member that converts to text; objects and arrays are skipped
// with a warning.
toolkit::mINI jsonToMini(const Json::Value &obj);

namespace hook_request {

bool onPublish(const mediakit::MediaOriginType &type, const mediakit::MediaInfo &args,
               const mediakit::Broadcast::PublishAuthInvoker &invoker, toolkit::SockInfo &sender);
bool onPlay(const mediakit::MediaInfo &args, const mediakit::Broadcast::AuthInvoker &invoker,
            toolkit::SockInfo &sender);
bool onFlowReport(const mediakit::MediaInfo &args, uint64_t total_bytes, uint64_t duration, bool is_player,
                  toolkit::SockInfo &sender);
bool onRtspRealm(const mediakit::MediaInfo &args, const mediakit::Broadcast::GetRtspRealmInvoker &invoker,
                 toolkit::SockInfo &sender);
bool onRtspAuth(const mediakit::MediaInfo &args, const std::string &realm, const std::string &user_name,
                bool must_no_encrypt, const mediakit::Broadcast::RtspAuthInvoker &invoker, toolkit::SockInfo &sender);
bool onStreamChanged(bool regist, mediakit::MediaSource &sender);
bool onStreamNotFound(const mediakit::MediaInfo &args, toolkit::SockInfo &sender,
                      const mediakit::Broadcast::ClosePlayerInvoker &close_player);
bool onRecordMp4(const mediakit::RecordInfo &info);
bool onRecordTs(const mediakit::RecordInfo &info);
bool onShellLogin(const std::string &user_name, const std::string &passwd,
                  const mediakit::Broadcast::AuthInvoker &invoker, toolkit::SockInfo &sender);
bool onStreamNoneReader(mediakit::MediaSource &sender);
bool onSendRtpStopped(mediakit::MultiMediaSourceMuxer &sender, const std::string &ssrc,
                      const toolkit::SockException &ex);
bool onRtpServerTimeout(uint16_t local_port, const std::string &stream_id, int tcp_mode, bool re_use_port,
                        uint32_t ssrc);

// Server start report and keepalive timer (a new timer replaces a running one); their stop.
void startReports();
void stopReports();
// The exit report.
void reportServerExited();

} // namespace hook_request
