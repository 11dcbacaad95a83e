// qxzlmk-host as a device: started as a process with a configuration of free ports, driven over
// HTTP on loopback, stopped by a signal. Every case ends with the host exiting 0 and leaving no
// ffmpeg behind.
#include <gtest/gtest.h>

#include <ctime>

#include "host_process.h"

using namespace hosttest;

namespace {

// Both export cases put this into their /api/ query strings, so the request that starts an export
// and the polls that follow carry the same key.
constexpr const char *kAppKey = "RT83096";

// Seconds on the platform's scale (x_mktime reads calendar fields as UTC).
uint32_t utcSeconds(int y, int mo, int d, int h, int mi, int s) {
    // The braces zero the fields not set below. tm_year counts from 1900 and tm_mon from 0, so
    // 2024-01-02 is stored as 124, 0 and 2.
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm ignores the TZ of the test machine, where mktime would shift the result by the local
    // offset. For 2024-01-02 10:00:00 the result is 1704189600.
    return (uint32_t)timegm(&tm);
}

// gtest builds a new fixture object for each case, so every case has its own host process, ports,
// configuration and log. Only the working folder with the encoded clips is shared between them.
class HostDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // One working folder for every case, so the test clips are encoded once and shared.
        _work = std::string(QX_BINARY_DIR) + "/host_test";
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The pid keeps two test processes that run the same case at once out of each other's
        // folders.
        _case = _work + "/cases/" + info->name() + "-" + std::to_string(getpid());
        fs::remove_all(_case);
        fs::create_directories(_case + "/www");
        _http_port = freePort();
        _rtmp_port = freePort();
        _rtmps_port = freePort();
        // A fatal failure in SetUp makes gtest skip the body of the case, so the cases may rely on
        // a configured and serving host.
        ASSERT_TRUE(_http_port && _rtmp_port && _rtmps_port);
        // rootPath points into the case's folder, which is where the media export case later looks
        // for a leftover partial file. The secret must be the one that the framework route is
        // called with.
        writeFile(_case + "/qxZlmkConfig.ini",
                  "[device]\ninterfaces=lo\n"
                  "[http]\nport=" +
                      std::to_string(_http_port) + "\nsslport=" + std::to_string(freePort()) + "\nrootPath=" + _case +
                      "/www\n"
                      "[rtmp]\nport=" +
                      std::to_string(_rtmp_port) + "\nsslport=" + std::to_string(_rtmps_port) +
                      "\n[rtsp]\nport=" + std::to_string(freePort()) + "\nsslport=" + std::to_string(freePort()) +
                      "\n"
                      "[api]\nsecret=" +
                      kSecret +
                      "\n"
                      "[hook]\nenable=0\n");
        // The cases depend on exactly two channels: the channel list expects 1 and 2, and channels
        // 3 and 5 stand for ones the device does not have.
        ASSERT_TRUE(
            _host.start({"--config", _case + "/qxZlmkConfig.ini", "--channels", "2"}, _work, _case + "/host.log"));
        ASSERT_TRUE(_host.waitUntilServing()) << _host.log();
        // The module waits a few seconds for a pushed stream; on a fresh build the test clips are
        // still being encoded at this point, so wait for them first.
        ASSERT_TRUE(waitFor(
            [&] {
                return fs::exists(_work + "/run/clips/channel01.flv") && fs::exists(_work + "/run/clips/channel02.flv");
            },
            120))
            << _host.log();
    }

    void TearDown() override {
        // A case that ended the host itself has already made the checks, and there is no process
        // left to signal.
        if (_stopped) {
            return;
        }
        stopAndCheck(SIGINT);
        // Asked after the stop, so that a failed shutdown check counts too. A failed case keeps
        // its folder with the configuration and the host's log.
        if (!HasFailure()) {
            fs::remove_all(_case);
        }
    }

    // The host ends on `sig` with exit code 0 and no ffmpeg of its own left running.
    void stopAndCheck(int sig) {
        // Set before the checks, so TearDown does not stop the host a second time even when one of
        // them fails.
        _stopped = true;
        // Collected while the host is alive: once it has exited, its children get another parent
        // and can no longer be found through its pid.
        std::vector<pid_t> pushes = ffmpegChildrenOf(_host.pid());
        EXPECT_EQ(_host.stop(sig), 0) << _host.log();
        EXPECT_TRUE(_host.strayFfmpeg().empty()) << _host.log();
        for (pid_t p : pushes) {
            pid_t ppid = 0;
            char state = 0;
            // A zombie has already exited and only waits to be reaped, so state Z does not count
            // as running; neither does a pid that procStat cannot read.
            EXPECT_FALSE(procStat(p, ppid, state) && state != 'Z') << "ffmpeg " << p << " still runs";
        }
        EXPECT_NE(_host.log().find("HOST: stopped"), std::string::npos) << _host.log();
    }

    // The cases also compare URLs answered by the host with this result, character by character,
    // so the address must stay in the form in which the host answers it.
    std::string url(const std::string &pathAndQuery) const {
        return "http://127.0.0.1:" + std::to_string(_http_port) + pathAndQuery;
    }

    // A device route that is not in the module answers 404: the case fails.
    static bool missing(const HttpReply &r) { return r.status == 404; }

    std::string _work;
    std::string _case;
    unsigned short _http_port = 0;
    unsigned short _rtmp_port = 0;
    unsigned short _rtmps_port = 0;
    HostProcess _host;
    // Set by stopAndCheck and read by TearDown, so that the host is stopped once per case.
    bool _stopped = false;
};

} // namespace

TEST_F(HostDevice, AnswersTheFrameworkRoutesAndStopsOnInterrupt) {
    HttpReply list = httpGet(url("/index/api/getApiList?secret=") + kSecret);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find("/index/api/getApiList"), std::string::npos) << list.body;
    stopAndCheck(SIGINT);
}

TEST_F(HostDevice, StopsOnTerminateWhilePushing) {
    HttpReply r = httpGet(url("/index/start_stream?channel=2&streamtype=0"));
    ASSERT_FALSE(missing(r)) << "route /index/start_stream answered 404";
    // A non-empty URL shows that the start was accepted. Together with the push count below, it
    // makes sure that the signal arrives during a push.
    ASSERT_NE(xmlElement(r.body, "FlvUrl"), "") << r.body << _host.log();
    EXPECT_EQ(pushesOf(_host.pid()).size(), 1u);
    stopAndCheck(SIGTERM);
    // Looked for after the stop, because it is the shutdown that has to end this push: the case
    // never calls stop_stream.
    EXPECT_NE(_host.log().find("push of channel 2 stopped"), std::string::npos) << _host.log();
}

TEST_F(HostDevice, LiveStartPushesAPlayableStreamOnceAndStopEndsIt) {
    HttpReply channels = httpGet(url("/index/get_stream_channel"));
    ASSERT_FALSE(missing(channels)) << channels.body;
    EXPECT_EQ(xmlElements(channels.body, "channel"), (std::vector<std::string>{"1", "2"})) << channels.body;

    HttpReply r = httpGet(url("/index/start_stream?channel=1&streamtype=0"));
    ASSERT_FALSE(missing(r)) << "route /index/start_stream answered 404";
    const std::string flv = xmlElement(r.body, "FlvUrl");
    ASSERT_EQ(flv, url("/live/1.live.flv")) << r.body << _host.log();

    // ffprobe acts as the player. Its rw_timeout is in microseconds, so 15000000 gives up after 15
    // seconds without data. The compact format prints one line per stream with the fields joined
    // by "|", which is the form searched for below.
    RunResult probe = runProgram({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries",
                                  "stream=codec_name,width,height", "-of", "compact", flv});
    EXPECT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_NE(probe.out.find("codec_name=h264|width=640|height=360"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("codec_name=aac"), std::string::npos) << probe.out;

    // A second start of a pushing channel answers the same URL and starts no second ffmpeg.
    HttpReply again = httpGet(url("/index/start_stream?channel=1&streamtype=0"));
    EXPECT_EQ(xmlElement(again.body, "FlvUrl"), flv) << again.body;
    EXPECT_EQ(pushesOf(_host.pid()).size(), 1u) << _host.log();

    HttpReply stop = httpGet(url("/index/stop_stream?channel=1"));
    ASSERT_FALSE(missing(stop)) << stop.body;
    // Polled, since the push may end and its log line may appear after the reply to the stop call.
    // Both are required: no process left and the host's own report of the end.
    EXPECT_TRUE(waitFor(
        [&] {
            return pushesOf(_host.pid()).empty() && _host.log().find("push of channel 1 stopped") != std::string::npos;
        },
        20))
        << _host.log();
}

// A URL handed out once keeps working: a player of a channel that is not pushing (no start call
// ever) makes the module ask the host for the push, and is served once it registers.
TEST_F(HostDevice, PlayerOfAChannelThatIsNotPushingStartsItsPush) {
    // The starting point that gives the later count its meaning: with no push now, the one found
    // after the probe was caused by the player.
    EXPECT_TRUE(pushesOf(_host.pid()).empty());
    // The player connects before there is a stream, so its 20-second limit also has to cover the
    // start of the push.
    RunResult probe = runProgram({"ffprobe", "-v", "error", "-rw_timeout", "20000000", "-show_entries",
                                  "stream=codec_name,width,height", "-of", "compact", url("/live/2.live.flv")});
    EXPECT_EQ(probe.exitCode, 0) << probe.err << _host.log();
    EXPECT_NE(probe.out.find("codec_name=h264|width=640|height=360"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("codec_name=aac"), std::string::npos) << probe.out;
    // ffprobe has already left here, so this also expects the push to outlast its first player for
    // at least a moment.
    EXPECT_EQ(pushesOf(_host.pid()).size(), 1u) << _host.log();
    EXPECT_NE(_host.log().find("ZLMK: channel <2> asked for by a player: starting its push"), std::string::npos)
        << _host.log();
}

TEST_F(HostDevice, PlaybackPushesTheHistoryStreamAndStopEndsIt) {
    HttpReply r = httpGet(url("/index/play_history_video?start_time=20240102100000&end_time=20240102101000"
                              "&video_channel=2&streamtype=0"));
    ASSERT_FALSE(missing(r)) << "route /index/play_history_video answered 404";
    const std::string flv = xmlElement(r.body, "FlvUrl");
    // The URL names the history stream and not the channel, so it cannot show which channel is
    // played. The command line of the push is checked for that below.
    ASSERT_EQ(flv, url("/live/history.live.flv")) << r.body << _host.log();
    RunResult probe = runProgram({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries",
                                  "stream=codec_name", "-of", "compact", flv});
    EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out << probe.err;
    std::vector<pid_t> pushes = pushesOf(_host.pid());
    // Fatal, because the next line reads pushes[0].
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_NE(procCmdline(pushes[0]).find("channel02.flv"), std::string::npos) << procCmdline(pushes[0]);

    HttpReply stop = httpGet(url("/index/stop_history_video"));
    ASSERT_FALSE(missing(stop)) << stop.body;
    EXPECT_TRUE(waitFor(
        [&] {
            // The "playback: " prefix tells this apart from the end of a live push, whose line has
            // the same words after it.
            return pushesOf(_host.pid()).empty() &&
                   _host.log().find("playback: push of channel 2 stopped") != std::string::npos;
        },
        20))
        << _host.log();
}

TEST_F(HostDevice, SnapshotsAreJpegPicturesOfTheirChannel) {
    std::string jpeg[2];
    for (int ch = 1; ch <= 2; ++ch) {
        HttpReply r = httpGet(url("/index/capture?channel=" + std::to_string(ch) + "&width=1280&height=720&quality=1"));
        ASSERT_FALSE(missing(r)) << "route /index/capture answered 404";
        const std::string snap = xmlElement(r.body, "data");
        // rfind with position 0 matches only at the start, so this is a prefix test: the channel's
        // folder must be right, while the rest of the file name is left open.
        ASSERT_EQ(snap.rfind(url("/snap/" + std::to_string(ch) + "/jpeg_"), 0), 0u) << r.body << _host.log();
        HttpReply file = httpGet(snap);
        ASSERT_EQ(file.status, 200) << snap;
        ASSERT_GT(file.body.size(), 1000u);
        // A JPEG file begins with the bytes FF D8. The size check above rules out an empty or very
        // short answer.
        EXPECT_EQ(file.body.substr(0, 2), std::string("\xff\xd8", 2));
        jpeg[ch - 1] = file.body;

        RunResult probe = runProgram(
            {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "compact", snap});
        // The picture must have the size asked for in the query, which differs from the 640x360 of
        // the live stream.
        EXPECT_NE(probe.out.find("codec_name=mjpeg|width=1280|height=720"), std::string::npos) << probe.out;
    }
    EXPECT_NE(jpeg[0], jpeg[1]) << "both channels gave the same picture";

    // A channel the device does not have: the device refuses, and no picture is answered.
    HttpReply none = httpGet(url("/index/capture?channel=5&width=1280&height=720&quality=1"));
    // The reply itself may have any status; what counts is that it carries no picture URL.
    EXPECT_EQ(xmlElement(none.body, "data"), "") << none.body;
}

TEST_F(HostDevice, RecordingListHoldsTenMinutesAtEveryFullHour) {
    HttpReply r =
        httpGet(url("/index/get_history_video?start_time=20240102093000&end_time=20240102120500&video_channel=1"));
    ASSERT_FALSE(missing(r)) << "route /index/get_history_video answered 404";
    // 10:00, 11:00 and 12:00 (the last cut at 12:05); the module splits each into 3-minute pieces.
    const std::vector<std::string> starts = xmlElements(r.body, "start_time");
    const std::vector<std::string> ends = xmlElements(r.body, "end_time");
    const std::vector<std::string> expectStarts = {"2024-01-02 10:00:00", "2024-01-02 10:03:00", "2024-01-02 10:06:00",
                                                   "2024-01-02 10:09:00", "2024-01-02 11:00:00", "2024-01-02 11:03:00",
                                                   "2024-01-02 11:06:00", "2024-01-02 11:09:00", "2024-01-02 12:00:00",
                                                   "2024-01-02 12:03:00"};
    EXPECT_EQ(xmlElement(r.body, "count"), "10") << r.body;
    EXPECT_EQ(starts, expectStarts) << r.body;
    // Fatal, because the indexes 3 and 9 are read next. They are the short last pieces: 10:09 to
    // 10:10, and 12:03 to the end of the query at 12:05.
    ASSERT_EQ(ends.size(), 10u);
    EXPECT_EQ(ends[3], "2024-01-02 10:10:00");
    EXPECT_EQ(ends[9], "2024-01-02 12:05:00");
    // The id of the first piece is its start time in seconds, here 1704189600.
    EXPECT_EQ(xmlElements(r.body, "media_id").front(), std::to_string(utcSeconds(2024, 1, 2, 10, 0, 0)));
    for (const auto &c : xmlElements(r.body, "video_channel")) {
        EXPECT_EQ(c, "1");
    }

    // A value above 15 is a channel mask: 19 = channels 1, 2 and 5, of which the device has 1 and 2.
    HttpReply mask =
        httpGet(url("/index/get_history_video?start_time=20240102100000&end_time=20240102110000&video_channel=19"));
    std::vector<std::string> maskChannels = xmlElements(mask.body, "video_channel");
    // Two channels with four pieces each. The recording at 11:00 is not among them, so a start
    // equal to the end of the query is left out.
    EXPECT_EQ(maskChannels.size(), 8u) << mask.body;
    // The total alone would also fit eight pieces of one channel.
    EXPECT_EQ(std::count(maskChannels.begin(), maskChannels.end(), "2"), 4) << mask.body;

    // A channel the device does not have, and a span without a full hour.
    for (const char *query : {"start_time=20240102100000&end_time=20240102120000&video_channel=3",
                              "start_time=20240102100001&end_time=20240102105959&video_channel=1"}) {
        // The second query overlaps the recording from 10:00 to 10:10 but begins one second after
        // its start, so it lists nothing. The count must be present as "0"; a reply without it
        // fails.
        HttpReply empty = httpGet(url(std::string("/index/get_history_video?") + query));
        EXPECT_EQ(xmlElement(empty.body, "count"), "0") << query << empty.body;
    }
}

TEST_F(HostDevice, MediaExportWritesTheLogFileAndReportsProgress) {
    const std::string base = std::string("/api/?ver=1&appkey=") + kAppKey +
                             "&cmd=download&mediatype=1&channel=1&starttime=20240102100000&endtime=20240102113000";
    // The first request starts the export, and the same URL sent again asks for its progress.
    HttpReply start = httpGet(url(base));
    ASSERT_FALSE(missing(start)) << "route /api/ answered 404";
    ASSERT_EQ(xmlElement(start.body, "Result"), "0") << start.body << _host.log();

    // Polled like a client does until the device reported 100; the percent never goes back.
    int last = 0;
    std::string fileUrl;
    bool done = waitFor(
        [&] {
            HttpReply poll = httpGet(url(base));
            // atoi turns a missing percent into 0, so a reply without one fails the check below
            // once progress has been reported.
            int percent = atoi(xmlElement(poll.body, "percent").c_str());
            EXPECT_GE(percent, last) << poll.body;
            last = percent;
            // Overwritten by each poll, so after the wait it holds the URL from the reply that
            // reported 100.
            fileUrl = xmlElement(poll.body, "data");
            return percent >= 100;
        },
        30);
    ASSERT_TRUE(done) << _host.log();
    EXPECT_EQ(fileUrl, url("/log/log_20240102100000_20240102113000.txt"));

    HttpReply file = httpGet(fileUrl);
    ASSERT_EQ(file.status, 200) << fileUrl;
    EXPECT_NE(file.body.find("2024-01-02 10:00:00 INFO  channel 1: recording started\n"), std::string::npos)
        << file.body;
    // The recording of 11:00 ends within the requested span, which runs to 11:30, so its stop line
    // belongs in the file.
    EXPECT_NE(file.body.find("2024-01-02 11:10:00 INFO  channel 1: recording stopped\n"), std::string::npos)
        << file.body;
    // At 100 percent no partial file may remain next to the finished one.
    EXPECT_FALSE(fs::exists(_case + "/www/log/log_20240102100000_20240102113000.txt.part"));
    for (const char *p : {"progress=25", "progress=50", "progress=75", "progress=100"}) {
        // A poll can miss a step that passes quickly, so the steps are looked for in the host's
        // log.
        EXPECT_NE(_host.log().find(std::string("download media data ") + p), std::string::npos) << p;
    }
}

TEST_F(HostDevice, Sigusr1RunsARecordedVideoExportWithProgress) {
    const std::string poll = std::string("/api/?ver=1&appkey=") + kAppKey +
                             "&cmd=download&mediatype=0&channel=1&starttime=20240102100000&endtime=20240102110000";
    HttpReply before = httpGet(url(poll));
    ASSERT_FALSE(missing(before)) << "route /api/ answered 404";
    // Nothing to report before the device starts an export of its own.
    EXPECT_EQ(xmlElement(before.body, "Result"), "6") << before.body;

    // Sent only after the poll above, which has to see the state before any export. The signal
    // starts work in the running host and does not end it.
    kill(_host.pid(), SIGUSR1);
    std::string data;
    ASSERT_TRUE(waitFor(
        [&] {
            HttpReply r = httpGet(url(poll));
            data = xmlElement(r.body, "data");
            return atoi(xmlElement(r.body, "percent").c_str()) >= 100;
        },
        30))
        << _host.log();
    // Here the answer is the URL of a folder, where the log export answers that of a single file.
    EXPECT_EQ(data, url("/hisVideo/"));
    for (const char *p : {"progress<20>", "progress<60>", "progress<100>"}) {
        EXPECT_NE(_host.log().find(std::string("download video ") + p), std::string::npos) << p;
    }
}
