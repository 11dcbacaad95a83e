#pragma once
// Which values never appear in a log line, and how they are masked there: one rule for the
// configuration's reload lines, the library's log lines handed to the host and the API's debug
// records.
#include <string>
#include <string_view>

namespace mediakit {

// What stands for a secret value.
extern const char *const kSecretMask;

// A setting, argument or header whose name holds "secret", "passw", "token" or "appkey" (any case).
bool isSecretName(std::string_view name);

// `text` with the values of secret-named settings and arguments masked: "secret=v", "api.secret=v",
// "\"password\":\"v\"" and the like, wherever a line carries them (request URLs, for instance).
std::string maskSecretValues(const std::string &text);

} // namespace mediakit
