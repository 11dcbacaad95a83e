#pragma once
// The hook transport's own pieces, for the event hooks, the server reports and their tests: the
// "hook.*" key names, the judging of a reply and the masked body text of the log lines.
#include <string>

#include <json/value.h>

#include "qx/zlmk/qx_zlmk_hook.h"

namespace mediakit {
class Parser;
} // namespace mediakit
namespace toolkit {
class SockException;
} // namespace toolkit

namespace Hook {
extern const std::string kEnable;
extern const std::string kOnPublish;
extern const std::string kOnPlay;
extern const std::string kOnFlowReport;
extern const std::string kOnRtspRealm;
extern const std::string kOnRtspAuth;
extern const std::string kOnStreamChanged;
extern const std::string kStreamChangedSchemas;
extern const std::string kOnStreamNotFound;
extern const std::string kOnRecordMp4;
extern const std::string kOnRecordTs;
extern const std::string kOnShellLogin;
extern const std::string kOnStreamNoneReader;
extern const std::string kOnHttpAccess;
extern const std::string kOnServerStarted;
extern const std::string kOnServerExited;
extern const std::string kOnServerKeepalive;
extern const std::string kOnSendRtpStopped;
extern const std::string kOnRtpServerTimeout;
extern const std::string kAliveInterval;
extern const std::string kRetry;
extern const std::string kRetryDelay;
} // namespace Hook

// One attempt judged: the reply object (null unless it succeeded), the error text (empty exactly on
// success) and whether another attempt may help.
struct HookVerdict {
    Json::Value reply;
    std::string err;
    bool retry = false;
};
HookVerdict checkHookReply(const toolkit::SockException &ex, const mediakit::Parser &res);

// Whether a body member of this name holds a credential: "secret", "passw" (passwd, password),
// "token" or "appkey", in any case, anywhere in the name.
bool isCredentialName(const std::string &name);
// The body as the log shows it: styled JSON with every credential member's value masked, at any depth.
std::string maskedHookBody(const Json::Value &body);
