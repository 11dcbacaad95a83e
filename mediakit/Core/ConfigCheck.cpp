/*
 * Checks configuration values against numeric ranges and puts the default back where a value does
 * not fit. A key's range comes from a fixed table or, failing that, is derived from the look of
 * its default text; a key with neither is accepted whatever it holds. The defaults are a snapshot
 * of the store taken once, so rememberSettingDefaults has to run while the store still holds them,
 * before user values are loaded. The snapshot is shared by all callers and guarded by a mutex.
 */
#include "mediakit/Core/ConfigCheck.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "mediakit/Core/config.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

namespace {

enum class Kind { Text, Integer, Float };

// Both limits are inclusive. Doubles hold every 32-bit integer exactly, so one type serves integer
// and float settings.
struct Range {
    Kind kind;
    double min;
    double max;
};

constexpr double kIntMax = 2147483647.0;
constexpr double kIntMin = -2147483648.0;
constexpr double kFloatMax = 1e12;
constexpr double kMiB = 1024.0 * 1024.0;

// The library's numeric keys whose sensible range is narrower than the generic one. Names as
// literals: the key objects of config.cpp may not exist yet when this table is first used
// during static initialisation of another file.
const std::map<std::string, Range> &knownRanges() {
    // Entries here win over anything derived from a default and apply even when no default was
    // remembered. A 0 to 1 integer entry also makes the key a switch that takes words such as
    // "on", so a two-valued number listed this way accepts them too.
    static const std::map<std::string, Range> table = {
        // general
        {"general.flowThreshold", {Kind::Integer, 0, kIntMax}},
        {"general.maxStreamWaitMS", {Kind::Integer, 0, 600000}},
        {"general.streamNoneReaderDelayMS", {Kind::Integer, 0, 86400000}},
        {"general.gopCacheMaxFrames", {Kind::Integer, 1, 100000}},
        {"general.gopCacheMaxBytes", {Kind::Integer, 64 * 1024, 256 * kMiB}},
        {"general.maxSendQueueBytes", {Kind::Integer, 64 * 1024, 256 * kMiB}},
        {"general.slowReaderPolicy", {Kind::Integer, 0, 1}},
        {"general.maxRingBacklog", {Kind::Integer, 16, 65536}},
        {"general.mergeWriteMS", {Kind::Integer, 0, 1000}},
        {"general.enableVhost", {Kind::Integer, 0, 1}},
        {"general.maxConnectionsPerPeer", {Kind::Integer, 0, 1000000}},
        {"general.pollerCount", {Kind::Integer, 0, 256}},
        {"general.pollerAffinity", {Kind::Integer, 0, 1}},
        {"general.logLevel", {Kind::Integer, 0, 4}},
        // protocol
        {"protocol.modify_stamp", {Kind::Integer, 0, 2}},
        {"protocol.enable_audio", {Kind::Integer, 0, 1}},
        {"protocol.add_mute_audio", {Kind::Integer, 0, 1}},
        {"protocol.auto_close", {Kind::Integer, 0, 1}},
        {"protocol.continue_push_ms", {Kind::Integer, 0, 3600000}},
        {"protocol.enable_hls", {Kind::Integer, 0, 1}},
        {"protocol.enable_hls_fmp4", {Kind::Integer, 0, 1}},
        {"protocol.enable_mp4", {Kind::Integer, 0, 1}},
        {"protocol.enable_rtsp", {Kind::Integer, 0, 1}},
        {"protocol.enable_rtmp", {Kind::Integer, 0, 1}},
        {"protocol.enable_ts", {Kind::Integer, 0, 1}},
        {"protocol.enable_fmp4", {Kind::Integer, 0, 1}},
        {"protocol.hls_demand", {Kind::Integer, 0, 1}},
        {"protocol.rtsp_demand", {Kind::Integer, 0, 1}},
        {"protocol.rtmp_demand", {Kind::Integer, 0, 1}},
        {"protocol.ts_demand", {Kind::Integer, 0, 1}},
        {"protocol.fmp4_demand", {Kind::Integer, 0, 1}},
        {"protocol.mp4_max_second", {Kind::Integer, 1, 86400}},
        {"protocol.mp4_as_player", {Kind::Integer, 0, 1}},
        // rtmp
        {"rtmp.handshakeSecond", {Kind::Integer, 1, 600}},
        {"rtmp.keepAliveSecond", {Kind::Integer, 1, 3600}},
        {"rtmp.chunkSize", {Kind::Integer, 128, 65536}},
        {"rtmp.connectSecond", {Kind::Integer, 1, 600}},
        {"rtmp.commandSecond", {Kind::Integer, 1, 600}},
        // rtsp
        {"rtsp.handshakeSecond", {Kind::Integer, 1, 600}},
        {"rtsp.keepAliveSecond", {Kind::Integer, 1, 3600}},
        // http
        {"http.keepAliveSecond", {Kind::Integer, 1, 3600}},
        {"http.maxReqSize", {Kind::Integer, 1024, 1 * kMiB}},
        {"http.maxBodySize", {Kind::Integer, 0, 256 * kMiB}},
        {"http.dirMenu", {Kind::Integer, 0, 1}},
        {"http.sendBufSize", {Kind::Integer, 1024, 4 * kMiB}},
        {"http.allow_cross_domains", {Kind::Integer, 0, 1}},
        {"http.headSecond", {Kind::Integer, 1, 600}},
        {"http.bodySecond", {Kind::Integer, 1, 3600}},
        // hls
        {"hls.segDur", {Kind::Integer, 1, 60}},
        {"hls.segNum", {Kind::Integer, 1, 100}},
        {"hls.segRetain", {Kind::Integer, 0, 1000}},
        {"hls.segKeep", {Kind::Integer, 0, 1}},
        {"hls.fileBufSize", {Kind::Integer, 4096, 16 * kMiB}},
        {"hls.deleteDelaySec", {Kind::Integer, 0, 86400}},
        {"hls.broadcastRecordTs", {Kind::Integer, 0, 1}},
        // record
        {"record.fileBufSize", {Kind::Integer, 4096, 16 * kMiB}},
        {"record.sampleMS", {Kind::Integer, 10, 10000}},
        {"record.fastStart", {Kind::Integer, 0, 1}},
        {"record.fileRepeat", {Kind::Integer, 0, 1}},
        {"record.writeQueueBytes", {Kind::Integer, 64 * 1024, 256 * kMiB}},
        // others
        {"shell.maxReqSize", {Kind::Integer, 16, 1 * kMiB}},
        {"rtp_proxy.timeoutSec", {Kind::Integer, 1, 3600}},
        {"api.apiDebug", {Kind::Integer, 0, 1}},
    };
    return table;
}

// Once taken is set the values no longer change, even if the store was empty at that first call.
struct Defaults {
    std::mutex mtx;
    bool taken = false;
    std::map<std::string, std::string> values;
};

Defaults &defaults() {
    // Allocated once and never freed, so it stays usable while other static objects are being
    // destroyed at exit.
    static Defaults *s_defaults = new Defaults;
    return *s_defaults;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Strips spaces and tabs only, so "  15\t" gives "15" while a trailing newline stays and makes a
// number invalid. A text of blanks gives an empty string.
std::string trimmed(const std::string &text) {
    size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b])) {
        ++b;
    }
    while (e > b && isBlank(text[e - 1])) {
        --e;
    }
    return text.substr(b, e - b);
}

// An empty remainder is false, which is how a lone "-" or a number ending in "." gets refused.
bool allDigits(const std::string &s, size_t from) {
    if (from >= s.size()) {
        return false;
    }
    for (size_t i = from; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

// The kind a default text shows: "15" an integer, "0.500000" a float, anything else a text.
Kind kindOf(const std::string &text) {
    std::string t = trimmed(text);
    size_t from = (!t.empty() && t[0] == '-') ? 1 : 0;
    if (allDigits(t, from)) {
        return Kind::Integer;
    }
    size_t dot = t.find('.');
    if (dot != std::string::npos && dot > from && allDigits(t.substr(0, dot), from) && allDigits(t, dot + 1)) {
        return Kind::Float;
    }
    return Kind::Text;
}

bool endsWith(const std::string &s, const char *suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool rangeOf(const std::string &key, Range &range) {
    auto &table = knownRanges();
    auto it = table.find(key);
    if (it != table.end()) {
        range = it->second;
        return true;
    }
    std::string def;
    if (!settingDefault(key, def)) {
        return false;
    }
    Kind kind = kindOf(def);
    if (kind == Kind::Text) {
        return false;
    }
    // Reached only when the default is numeric; the suffix then narrows the range to valid port
    // numbers.
    if (endsWith(key, ".port") || endsWith(key, ".sslport")) {
        range = {Kind::Integer, 0, 65535};
        return true;
    }
    // The default's sign decides whether negatives are allowed: a default of "-1" gives the full
    // 32-bit range, "15" gives 0 to 2147483647. Index 0 exists because a numeric kind implies at
    // least one digit.
    const bool negative = trimmed(def)[0] == '-';
    if (kind == Kind::Integer) {
        range = {Kind::Integer, negative ? kIntMin : 0, kIntMax};
    } else {
        range = {Kind::Float, negative ? -kFloatMax : 0, kFloatMax};
    }
    return true;
}

std::string numberText(double v) {
    // Whole values print in full, such as 268435456, where "%g" would give 2.68435e+08. The bound
    // stays below 2^63, beyond which the cast would be undefined.
    if (std::fabs(v) < 9.2e18 && v == std::floor(v)) {
        return std::to_string((long long)v);
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

bool isSwitchWord(const std::string &t) {
    for (const char *w : {"true", "false", "yes", "no", "on", "off"}) {
        if (strcasecmp(t.c_str(), w) == 0) {
            return true;
        }
    }
    return false;
}

// The number `text` holds, wholly (blanks around it allowed), and false for anything else.
bool parseNumber(const std::string &text, Kind kind, double &out) {
    std::string t = trimmed(text);
    if (t.empty()) {
        return false;
    }
    if (kind == Kind::Integer) {
        size_t from = (t[0] == '-' || t[0] == '+') ? 1 : 0;
        if (allDigits(t, from)) {
            // strtoll does not clear errno, and on overflow it returns a clamped value that only
            // ERANGE tells from a real one.
            errno = 0;
            long long v = strtoll(t.c_str(), nullptr, 10);
            if (errno == ERANGE) {
                return false;
            }
            out = (double)v;
            return true;
        }
        // "15.000000", as "%f" prints an integer setting written as a float, is that integer.
        size_t dot = t.find('.');
        // "15.000000" has its dot at 2 and only zeros after it, so it yields 15, while "15.5" is
        // refused. At most 18 digits before the dot always fit a long long, so no overflow check
        // follows.
        if (dot != std::string::npos && dot > from && allDigits(t.substr(0, dot), from) && allDigits(t, dot + 1) &&
            t.find_first_not_of('0', dot + 1) == std::string::npos && dot - from <= 18) {
            out = (double)strtoll(t.substr(0, dot).c_str(), nullptr, 10);
            return true;
        }
        return false;
    }
    char *end = nullptr;
    errno = 0;
    double v = strtod(t.c_str(), &end);
    // The whole text must be consumed, or "1.5abc" would pass as 1.5. Overflow, infinity and NaN
    // are refused as well.
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) {
        return false;
    }
    // strtod also takes hexadecimal floats and "inf"; only decimal texts are settings.
    if (t.find_first_not_of("+-0123456789.eE") != std::string::npos) {
        return false;
    }
    out = v;
    return true;
}

} // namespace

void rememberSettingDefaults(const mINI &store) {
    auto &d = defaults();
    std::lock_guard<std::mutex> lck(d.mtx);
    // The first call wins. A later one would record user values as defaults, and a bad value could
    // then be replaced by itself.
    if (d.taken) {
        return;
    }
    d.taken = true;
    for (const auto &kv : store) {
        d.values.emplace(kv.first, kv.second);
    }
}

bool settingDefault(const std::string &key, std::string &text) {
    auto &d = defaults();
    std::lock_guard<std::mutex> lck(d.mtx);
    auto it = d.values.find(key);
    if (it == d.values.end()) {
        return false;
    }
    text = it->second;
    return true;
}

bool checkSetting(const std::string &key, const std::string &text, std::string &why) {
    Range range;
    // When rangeOf returns false it leaves range unset, so the order of this test matters.
    if (!rangeOf(key, range) || range.kind == Kind::Text) {
        return true;
    }
    // Switch words are accepted as written and not turned into 0 or 1; "0" and "1" themselves take
    // the numeric path below.
    const bool isSwitch = range.kind == Kind::Integer && range.min == 0 && range.max == 1;
    if (isSwitch && isSwitchWord(trimmed(text))) {
        return true;
    }
    double v = 0;
    if (!parseNumber(text, range.kind, v)) {
        why = range.kind == Kind::Integer ? "not an integer" : "not a number";
        return false;
    }
    // For general.mergeWriteMS, "1001" parses but exceeds 1000, giving "outside 0 to 1000".
    if (v < range.min || v > range.max) {
        why = "outside " + numberText(range.min) + " to " + numberText(range.max);
        return false;
    }
    return true;
}

size_t correctSettings(mINI &store) {
    rememberSettingDefaults(store);
    size_t corrected = 0;
    for (auto &kv : store) {
        std::string why;
        if (checkSetting(kv.first, kv.second, why)) {
            continue;
        }
        std::string def;
        // A key from the table may have no remembered default. Its value then stays as it is and
        // is not counted.
        if (!settingDefault(kv.first, def)) {
            continue;
        }
        WarnL << "setting " << kv.first << "=\"" << printableValue(config_detail::printable(kv.first, kv.second))
              << "\" is invalid (" << why << "); using the default " << def;
        // Only the value is replaced and no key is added or removed, so the loop can go on.
        kv.second = def;
        ++corrected;
    }
    return corrected;
}

// Makes a value fit for one log line: a newline becomes "\x0a", and a backslash is escaped too, so
// that literal text cannot be confused with an escaped byte.
std::string printableValue(const std::string &text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    const size_t limit = 64;
    for (size_t i = 0; i < text.size(); ++i) {
        // Tested before each byte, so an escape begun at 63 characters still completes and gives
        // 67 before the dots. A plain text of exactly 64 characters gets no dots.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        // Unsigned, because a negative char would give a negative index into kHex.
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

} // namespace mediakit
