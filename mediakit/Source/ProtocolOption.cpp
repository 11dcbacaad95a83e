// The per-stream protocol switches and their parsing from text.
#include "mediakit/Source/MediaSource.h"

#include <cerrno>
#include <cstdlib>

#include "mediakit/Core/config.h"

using namespace toolkit;

namespace mediakit {

// ---------------------------------------------------------------------------------------------------
// ProtocolOption

ProtocolOption::ProtocolOption() {
    // A new option starts from the configured values, so whatever assign() later rejects or never
    // receives keeps its configured default.
    GET_CONFIG(int, s_modify_stamp, Protocol::kModifyStamp);
    GET_CONFIG(bool, s_enable_audio, Protocol::kEnableAudio);
    GET_CONFIG(bool, s_add_mute_audio, Protocol::kAddMuteAudio);
    GET_CONFIG(bool, s_auto_close, Protocol::kAutoClose);
    GET_CONFIG(uint32_t, s_continue_push_ms, Protocol::kContinuePushMS);
    GET_CONFIG(bool, s_enable_hls, Protocol::kEnableHls);
    GET_CONFIG(bool, s_enable_hls_fmp4, Protocol::kEnableHlsFmp4);
    GET_CONFIG(bool, s_enable_mp4, Protocol::kEnableMP4);
    GET_CONFIG(bool, s_enable_rtsp, Protocol::kEnableRtsp);
    GET_CONFIG(bool, s_enable_rtmp, Protocol::kEnableRtmp);
    GET_CONFIG(bool, s_enable_ts, Protocol::kEnableTS);
    GET_CONFIG(bool, s_enable_fmp4, Protocol::kEnableFmp4);
    GET_CONFIG(bool, s_hls_demand, Protocol::kHlsDemand);
    GET_CONFIG(bool, s_rtsp_demand, Protocol::kRtspDemand);
    GET_CONFIG(bool, s_rtmp_demand, Protocol::kRtmpDemand);
    GET_CONFIG(bool, s_ts_demand, Protocol::kTSDemand);
    GET_CONFIG(bool, s_fmp4_demand, Protocol::kFmp4Demand);
    GET_CONFIG(uint32_t, s_mp4_max_second, Protocol::kMP4MaxSecond);
    GET_CONFIG(bool, s_mp4_as_player, Protocol::kMP4AsPlayer);
    GET_CONFIG(std::string, s_mp4_save_path, Protocol::kMP4SavePath);
    GET_CONFIG(std::string, s_hls_save_path, Protocol::kHlsSavePath);
    GET_CONFIG(std::string, s_stream_replace, Protocol::kStreamReplace);

    modify_stamp = s_modify_stamp;
    enable_audio = s_enable_audio;
    add_mute_audio = s_add_mute_audio;
    auto_close = s_auto_close;
    continue_push_ms = s_continue_push_ms;
    enable_hls = s_enable_hls;
    enable_hls_fmp4 = s_enable_hls_fmp4;
    enable_mp4 = s_enable_mp4;
    enable_rtsp = s_enable_rtsp;
    enable_rtmp = s_enable_rtmp;
    enable_ts = s_enable_ts;
    enable_fmp4 = s_enable_fmp4;
    hls_demand = s_hls_demand;
    rtsp_demand = s_rtsp_demand;
    rtmp_demand = s_rtmp_demand;
    ts_demand = s_ts_demand;
    fmp4_demand = s_fmp4_demand;
    mp4_max_second = s_mp4_max_second;
    mp4_as_player = s_mp4_as_player;
    mp4_save_path = s_mp4_save_path;
    hls_save_path = s_hls_save_path;
    stream_replace = s_stream_replace;
}

// The option names in the order forEach() visits them. They are collected once, on the first call,
// from a throwaway instance, so a field added to forEach() appears here by itself.
const std::vector<std::string> &ProtocolOption::names() {
    static const std::vector<std::string> s_names = []() {
        std::vector<std::string> ret;
        ProtocolOption option;
        option.forEach([&](const char *name, auto &) { ret.emplace_back(name); });
        return ret;
    }();
    return s_names;
}

namespace {

// Integer value of an option text: decimal, a real number with an integral value, or a boolean word.
bool parseNumber(const std::string &text_in, long long &out) {
    // Works on a trimmed copy, so " 1 " is read as 1.
    std::string text = trim(std::string(text_in));
    auto lower = strToLower(text);
    if (lower == "true" || lower == "yes" || lower == "on") {
        out = 1;
        return true;
    }
    if (lower == "false" || lower == "no" || lower == "off") {
        out = 0;
        return true;
    }
    // strtoll() would consume nothing of an empty text and still end at the terminator, so without
    // this test a blank value would pass as 0.
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    // The whole text has to be consumed: "12" is accepted here, while "1.0" stops at the point and
    // goes on to strtod().
    if (end && *end == '\0' && errno != ERANGE) {
        out = v;
        return true;
    }
    end = nullptr;
    double d = strtod(text.c_str(), &end);
    // Accepts "1.0" as 1 and "1e3" as 1000 but refuses "1.5". The bound lies just below 2^53, up
    // to which a double holds every integer exactly, so the cast is exact and cannot overflow.
    if (end && *end == '\0' && std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) {
        out = static_cast<long long>(d);
        return true;
    }
    return false;
}

} // namespace

// Any non-zero number counts as true, so "2" and "-1" switch the option on. Unreadable text leaves
// the field as it was and only logs a warning.
void ProtocolOption::assign(const char *name, bool &field, const std::string &text) {
    long long v;
    if (parseNumber(text, v)) {
        field = v != 0;
        return;
    }
    WarnL << "ignoring protocol option " << name << "=" << text << ": not a boolean";
}

// The range is checked before the cast: "2147483648" is one above INT32_MAX, so it is refused and
// the field keeps its value.
void ProtocolOption::assign(const char *name, int &field, const std::string &text) {
    long long v;
    if (parseNumber(text, v) && v >= INT32_MIN && v <= INT32_MAX) {
        field = static_cast<int>(v);
        return;
    }
    WarnL << "ignoring protocol option " << name << "=" << text << ": not an integer";
}

// "-1" is refused here, where a plain cast would turn it into 4294967295.
void ProtocolOption::assign(const char *name, uint32_t &field, const std::string &text) {
    long long v;
    if (parseNumber(text, v) && v >= 0 && v <= static_cast<long long>(UINT32_MAX)) {
        field = static_cast<uint32_t>(v);
        return;
    }
    WarnL << "ignoring protocol option " << name << "=" << text << ": not an unsigned integer";
}

// Text is taken as it is, without trimming, and an empty text clears the field.
void ProtocolOption::assign(const char *, std::string &field, const std::string &text) {
    field = text;
}

} // namespace mediakit
