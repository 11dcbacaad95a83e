/*
 * Table-driven tests pin how stream addresses are parsed into MediaInfo, how tuples and origin
 * types compare and print, and how ProtocolOption takes its values. URL cases run through one loop
 * per outcome, accepted or refused, so a new case is normally just a new row. Defaults for virtual
 * hosts and protocol options are read from the process-wide configuration, which the tests share.
 * A test that needs another setting creates a ScopedConfig first and only then builds the object
 * under test.
 */
#include "mediakit/Source/MediaSource.h"
#include "tests/support/scoped_config.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

using namespace mediakit;
using namespace toolkit;

namespace {

// One input URL followed by the values expected from parsing it.
struct UrlCase {
    const char *url;
    const char *schema;
    const char *host;
    // When the URL has no port this is the default of the schema, such as 554 for rtsp, or 0 for
    // fmp4 and hls, which have none here.
    uint16_t port;
    // Holds the decoded vhost argument, so "vhost=a%2Eb" gives "a.b"; an absent or empty argument
    // gives DEFAULT_VHOST.
    const char *vhost;
    const char *app;
    const char *stream;
    // The raw text after the question mark, still percent-encoded and still including the vhost
    // argument.
    const char *params;
};

using testsupport::ScopedConfig;

} // namespace

TEST(MediaInfo, ParsesUrls) {
    // The camera.local row expects DEFAULT_VHOST, so this table holds only while the vhost setting
    // is off. The stream is everything after the app, inner slashes included, but a trailing slash
    // is dropped: "/live/test/" gives "test".
    const UrlCase cases[] = {
        {"rtmp://127.0.0.1:1935/live/3", "rtmp", "127.0.0.1", 1935, DEFAULT_VHOST, "live", "3", ""},
        {"rtmp://127.0.0.1/live/3", "rtmp", "127.0.0.1", 1935, DEFAULT_VHOST, "live", "3", ""},
        {"RTMPS://10.0.0.2/live/cam", "rtmps", "10.0.0.2", 443, DEFAULT_VHOST, "live", "cam", ""},
        {"http://192.168.1.5:8080/live/test?vhost=v1&token=abc", "http", "192.168.1.5", 8080, "v1", "live", "test",
         "vhost=v1&token=abc"},
        {"https://h/live/x", "https", "h", 443, DEFAULT_VHOST, "live", "x", ""},
        {"rtsp://admin:pw@10.0.0.9/ch1/main", "rtsp", "10.0.0.9", 554, DEFAULT_VHOST, "ch1", "main", ""},
        {"rtmp://[::1]:1936/live/a", "rtmp", "::1", 1936, DEFAULT_VHOST, "live", "a", ""},
        {"rtmp://[::1]/live/a", "rtmp", "::1", 1935, DEFAULT_VHOST, "live", "a", ""},
        {"rtmp://h/live/dir/sub/stream", "rtmp", "h", 1935, DEFAULT_VHOST, "live", "dir/sub/stream", ""},
        {"rtmp://h/live/test/", "rtmp", "h", 1935, DEFAULT_VHOST, "live", "test", ""},
        {"rtmp://h/live/test?", "rtmp", "h", 1935, DEFAULT_VHOST, "live", "test", ""},
        {"fmp4://h/live/7?vhost=a%2Eb", "fmp4", "h", 0, "a.b", "live", "7", "vhost=a%2Eb"},
        {"hls://h/live/7?vhost=", "hls", "h", 0, DEFAULT_VHOST, "live", "7", "vhost="},
        {"rtmp://camera.local/live/1", "rtmp", "camera.local", 1935, DEFAULT_VHOST, "live", "1", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.url);
        MediaInfo info;
        // ASSERT rather than EXPECT, because after a throw the fields compared below would mean
        // nothing.
        ASSERT_NO_THROW(info.parse(c.url));
        EXPECT_EQ(info.schema, c.schema);
        EXPECT_EQ(info.host, c.host);
        EXPECT_EQ(info.port, c.port);
        EXPECT_EQ(info.vhost, c.vhost);
        EXPECT_EQ(info.app, c.app);
        EXPECT_EQ(info.stream, c.stream);
        EXPECT_EQ(info.params, c.params);
        // The original text is kept as given, including capitals, credentials and parameters.
        EXPECT_EQ(info.full_url, c.url);
        EXPECT_EQ(info.getUrl(), std::string(c.schema) + "://" + c.vhost + "/" + c.app + "/" + c.stream);
        EXPECT_EQ(info.shortUrl(), std::string(c.vhost) + "/" + c.app + "/" + c.stream);
    }
}

TEST(MediaInfo, HostIsTheVhostOnlyWhenEnabled) {
    // Must precede the MediaInfo objects below, since the setting decides their vhost during
    // parsing.
    ScopedConfig vhost_on(General::kEnableVhost, "1");
    // The host is also lowered in case, so differently typed names lead to the same vhost.
    EXPECT_EQ(MediaInfo("rtmp://Camera.Local:1935/live/1").vhost, "camera.local");
    EXPECT_EQ(MediaInfo("rtmp://127.0.0.1/live/1").vhost, DEFAULT_VHOST) << "addresses are no vhost";
    EXPECT_EQ(MediaInfo("rtmp://[::1]/live/1").vhost, DEFAULT_VHOST);
    EXPECT_EQ(MediaInfo("rtmp://localhost/live/1").vhost, DEFAULT_VHOST);
    EXPECT_EQ(MediaInfo("rtmp://camera.local/live/1?vhost=other").vhost, "other") << "the argument wins";
}

TEST(MediaInfo, RefusesBadUrls) {
    // Covers missing parts, ports outside 1 to 65535 or not purely digits, an unclosed IPv6
    // bracket, control characters, backslashes and ".." segments. The vhost argument is held to
    // similar rules: ".." and "a/b" are refused there too.
    const char *bad[] = {
        "",
        "live/test",
        "://h/live/test",
        "rtmp://",
        "rtmp:///live/test",
        "rtmp://h",
        "rtmp://h/",
        "rtmp://h/live",
        "rtmp://h/live/",
        "rtmp://h//test",
        "rtmp://h:0/live/test",
        "rtmp://h:65536/live/test",
        "rtmp://h:12a/live/test",
        "rtmp://h:/live/test",
        "rtmp://[::1/live/test",
        "rtmp://h/live/te\nst",
        "rtmp://h/live/te\x01st",
        "rtmp://h/../test",
        "rtmp://h/live/..",
        "rtmp://h/live/a/../../etc",
        "rtmp://h/live/a\\b",
        "rtmp://h/live/test?vhost=..",
        "rtmp://h/live/test?vhost=a/b",
        "rt mp://h/live/test",
    };
    for (auto url : bad) {
        SCOPED_TRACE(url);
        MediaInfo info;
        // A marker set before parsing, so that a parser which fills fields before it finds the
        // error would be caught.
        info.app = "kept";
        EXPECT_THROW(info.parse(url), std::invalid_argument);
        EXPECT_EQ(info.app, "kept") << "a failed parse leaves the object unchanged";
    }
}

TEST(MediaTuple, Equality) {
    // The fourth member holds the parameters; a and b differ only there, while c differs from a in
    // the stream as well.
    MediaTuple a{"v", "live", "1", "x=1"};
    MediaTuple b{"v", "live", "1", "y=2"};
    MediaTuple c{"v", "live", "2", ""};
    EXPECT_TRUE(equalMediaTuple(a, b)) << "parameters are not part of the identity";
    EXPECT_FALSE(equalMediaTuple(a, c));
}

TEST(MediaOriginType, NumbersAndNames) {
    // Rows must stay in numeric order without gaps, because the loop derives each expected number
    // from the row's position.
    const std::pair<MediaOriginType, const char *> cases[] = {
        {MediaOriginType::unknown, "unknown"},     {MediaOriginType::rtmp_push, "rtmp_push"},
        {MediaOriginType::rtsp_push, "rtsp_push"}, {MediaOriginType::rtp_push, "rtp_push"},
        {MediaOriginType::pull, "pull"},           {MediaOriginType::ffmpeg_pull, "ffmpeg_pull"},
        {MediaOriginType::mp4_vod, "mp4_vod"},     {MediaOriginType::device_chn, "device_chn"},
        {MediaOriginType::rtc_push, "rtc_push"},   {MediaOriginType::srt_push, "srt_push"},
    };
    int expected = 0;
    for (auto &c : cases) {
        // Starts at 0 for unknown and ends at 9 for srt_push, so inserting or reordering
        // enumerators fails here.
        EXPECT_EQ(static_cast<int>(c.first), expected++);
        EXPECT_EQ(getOriginTypeString(c.first), c.second);
    }
    // 200 lies outside the enumerators, and such a number must still produce a usable name.
    EXPECT_EQ(getOriginTypeString(static_cast<MediaOriginType>(200)), "unknown");
}

TEST(ProtocolOption, DefaultsComeFromConfiguration) {
    ProtocolOption def;
    EXPECT_EQ(def.modify_stamp, 0);
    EXPECT_TRUE(def.enable_audio);
    EXPECT_TRUE(def.enable_hls);
    EXPECT_FALSE(def.enable_mp4);
    EXPECT_TRUE(def.enable_rtmp);
    EXPECT_EQ(def.continue_push_ms, 15000u);
    EXPECT_EQ(def.mp4_max_second, 3600u);
    EXPECT_EQ(def.mp4_save_path, "/tmp/www");

    // Overrides come after the checks on def and before changed is built, as an option object
    // takes its defaults at construction.
    ScopedConfig mp4_on(Protocol::kEnableMP4, "1");
    ScopedConfig path(Protocol::kMP4SavePath, "/data/rec");
    ProtocolOption changed;
    EXPECT_TRUE(changed.enable_mp4);
    EXPECT_EQ(changed.mp4_save_path, "/data/rec");
}

TEST(ProtocolOption, BuiltFromAKeyValueMap) {
    // A hook reply converted to texts: JSON true/false arrive as "true"/"false", numbers as digits.
    std::map<std::string, std::string> reply = {
        {"code", "0"},
        {"msg", "success"},
        {"enable_hls", "1"},
        {"enable_mp4", "false"},
        {"enable_rtmp", "0"},
        {"hls_demand", "true"},
        {"enable_audio", ""}, // empty: keeps the default
        {"continue_push_ms", "3000"},
        {"mp4_max_second", "600.0"},
        {"modify_stamp", "2"},
        {"mp4_save_path", "/data/mp4"},
        {"stream_replace", "renamed"},
        {"auto_close", "maybe"}, // does not parse: keeps the default
    };
    // The code and msg entries name no option and must not disturb the others.
    ProtocolOption opt(reply);
    EXPECT_TRUE(opt.enable_hls);
    EXPECT_FALSE(opt.enable_mp4);
    EXPECT_FALSE(opt.enable_rtmp);
    EXPECT_TRUE(opt.hls_demand);
    // True here comes from the default, as the map entry is empty.
    EXPECT_TRUE(opt.enable_audio);
    EXPECT_EQ(opt.continue_push_ms, 3000u);
    // "600.0" shows that a whole number written with a decimal part is accepted for an integer
    // option.
    EXPECT_EQ(opt.mp4_max_second, 600u);
    EXPECT_EQ(opt.modify_stamp, 2);
    EXPECT_EQ(opt.mp4_save_path, "/data/mp4");
    EXPECT_EQ(opt.stream_replace, "renamed");
    EXPECT_FALSE(opt.auto_close);

    // A negative number must not wrap into a huge unsigned value, nor may text turn into 0; both
    // leave the default in place.
    std::map<std::string, std::string> bad_numbers = {{"continue_push_ms", "-5"}, {"mp4_max_second", "abc"}};
    ProtocolOption kept(bad_numbers);
    EXPECT_EQ(kept.continue_push_ms, 15000u);
    EXPECT_EQ(kept.mp4_max_second, 3600u);

    // The configuration store itself (mINI values) works as a map too.
    mINI ini;
    // An integer and the word "off" are stored on purpose, to show that both forms are understood
    // as switches.
    ini["enable_mp4"] = 1;
    ini["enable_ts"] = "off";
    ProtocolOption from_ini(ini);
    EXPECT_TRUE(from_ini.enable_mp4);
    EXPECT_FALSE(from_ini.enable_ts);
}

TEST(ProtocolOption, HasTheTwentyTwoOptionNames) {
    // The vector comparison is sensitive to order as well as content, so a new option needs its
    // name at the matching position.
    const std::vector<std::string> expected = {
        "modify_stamp",    "enable_audio",  "add_mute_audio", "auto_close",    "continue_push_ms", "enable_hls",
        "enable_hls_fmp4", "enable_mp4",    "enable_rtsp",    "enable_rtmp",   "enable_ts",        "enable_fmp4",
        "hls_demand",      "rtsp_demand",   "rtmp_demand",    "ts_demand",     "fmp4_demand",      "mp4_max_second",
        "mp4_as_player",   "mp4_save_path", "hls_save_path",  "stream_replace"};
    EXPECT_EQ(ProtocolOption::names(), expected);
    for (auto &name : expected) {
        // Every option needs a "protocol." key in the global configuration, for example
        // "protocol.enable_hls". The lookup uses find because indexing would create the missing
        // key and hide the failure.
        EXPECT_NE(mINI::Instance().find("protocol." + name), mINI::Instance().end()) << name;
    }
}
