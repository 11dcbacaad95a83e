#pragma once
// The device's XML command protocol on "/api/": "ver", "appkey" and "cmd" in the query or form
// body, the command's own arguments beside them, an XML answer with "Cmd" and "Result".
//
// The accepted application keys are the setting "api.appKeys", ";"-separated; a key must equal
// one of them byte for byte. Commands that wait for the host run on the host-wait pool (see
// DeviceApi.h).
#include <set>
#include <string>

namespace API {
// Accepted application keys of "/api/" (";"-separated).
extern const std::string kAppKeys;
} // namespace API

// Registers "/api/".
void installCmdApi();

// The accepted application keys as the setting holds them now.
std::set<std::string> validAppKeys();
