#pragma once
// Ranges of the numeric settings, and the check that puts a bad value back to its default.
//
// A careless or broken configuration must never turn into a server that misbehaves quietly: a
// send-queue bound of -1 that makes every reader slow, a port of 99999999999 that leaves the HTTP
// listener closed, a chunk size of 0. Every key whose registered default is a number is checked:
// a value that is not a number of that kind, or lies outside the key's range, is replaced by the
// default, with one warning naming the key, the value and the default.
//
// Ranges come from a table of the library's own keys; a numeric key not in the table (another
// module's) gets a generic range: a non-negative default admits 0 to 2^31-1, a negative one
// -2^31 to 2^31-1 (floats: up to 1e12). Keys named "*.port" and "*.sslport" admit 0 to 65535,
// 0 meaning the listener is off. Keys whose range is 0 to 1 are switches and also admit the
// words "true", "false", "yes", "no", "on", "off".
//
// The defaults are the store as static initialisation left it: rememberSettingDefaults() takes
// that copy the first time it is called (loadIniConfig calls it before it merges any file).
#include <cstddef>
#include <string>

#include "toolkit/Util/mINI.h"

namespace mediakit {

// Takes the copy of the registered defaults, once; later calls do nothing. Reads the store: the
// caller holds configMutex() (shared is enough) once threads run.
void rememberSettingDefaults(const toolkit::mINI &store);

// The default text of a key, and whether it has one.
bool settingDefault(const std::string &key, std::string &text);

// Whether `text` is acceptable for `key`; `why` receives what is wrong ("no number", "out of
// range 128 to 65536"). Keys that are not numeric accept any text.
bool checkSetting(const std::string &key, const std::string &text, std::string &why);

// Puts every key of `store` whose value fails checkSetting back to its default and logs one
// warning per key. Returns how many were corrected. The caller holds configMutex() exclusively.
size_t correctSettings(toolkit::mINI &store);

// `text` as it may appear in a log line: bytes outside printable ASCII as \xNN, at most 64 bytes.
std::string printableValue(const std::string &text);

} // namespace mediakit
