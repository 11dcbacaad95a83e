#pragma once
// Helpers of the recorder tests: a long ffmpeg-made clip, configuration overrides, broadcast
// collectors and folder listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Record/RecordWriter.h"
#include "mediakit/Record/Recorder.h"
#include "tests/mediakit/Wire/format_fixture.h"
#include "tests/support/media_clips.h"
#include "tests/support/scoped_config.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mINI.h"

namespace rectest {

using fmtest::Media;
using testsupport::ScopedConfig;

// The clips of these tests: 320x240 at 25 fps with a key frame every second, AAC 44.1 kHz stereo.
enum class Clip { H264Aac25s, H265Aac8s };

inline std::string clipFile(Clip clip) {
    std::string args, name;
    if (clip == Clip::H264Aac25s) {
        name = "h264_aac_25s.mp4";
        args = "-f lavfi -i testsrc=size=320x240:rate=25:duration=25 "
               "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=25 "
               "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 "
               "-c:a aac -b:a 64k -ac 2 ";
    } else {
        name = "h265_aac_8s.mp4";
        args = "-f lavfi -i testsrc=size=320x240:rate=25:duration=8 "
               "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=8 "
               "-c:v libx265 -preset ultrafast -pix_fmt yuv420p "
               "-x265-params keyint=25:min-keyint=25:scenecut=0:bframes=2:log-level=error "
               "-c:a aac -b:a 64k -ac 2 -tag:v hvc1 ";
    }
    return mediaclips::makeClip(fmtest::TempDir::instance().path() + "/" + name, args, name);
}

// A fresh load each time: tracks learn from the frames fed through them, so tests never share them.
inline Media loadClip(Clip clip) {
    return fmtest::loadMedia(clipFile(clip));
}

// Adds the tracks, then feeds the frames (through their tracks) whose dts is below until_ms.
inline void record(const std::shared_ptr<mediakit::MediaSinkInterface> &sink, const Media &media,
                   uint64_t until_ms = UINT64_MAX) {
    for (auto &t : media.tracks) EXPECT_TRUE(sink->addTrack(t));
    sink->addTrackCompleted();
    Media part;
    part.tracks = media.tracks;
    for (auto &f : media.frames) {
        if (f->dts() < until_ms) part.frames.push_back(f);
    }
    fmtest::feed(part, [&](const mediakit::Frame::Ptr &f) { sink->inputFrame(f); });
}

// Waits (generous deadline) until pred holds; true when it did.
inline bool waitFor(const std::function<bool()> &pred, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Every writer thread has finished its files.
inline void waitWriters() {
    ASSERT_TRUE(mediakit::RecordWriter::waitAllFinished(60000)) << "record writers did not finish";
}

// Collects the RecordInfo of one of the record broadcasts (raised on writer threads).
class RecordEvents {
public:
    explicit RecordEvents(const std::string &event) : _event(event) {
        toolkit::NoticeCenter::Instance().addListener(this, event, [this](const mediakit::RecordInfo &info) {
            std::function<void(const mediakit::RecordInfo &)> hook;
            {
                std::lock_guard<std::mutex> lock(_mtx);
                _infos.push_back(info);
                hook = _hook;
            }
            if (hook) hook(info);
        });
    }
    ~RecordEvents() { toolkit::NoticeCenter::Instance().delListener(this, _event); }

    // Runs on the writer thread for every event, after it was recorded.
    void onEvent(std::function<void(const mediakit::RecordInfo &)> hook) {
        std::lock_guard<std::mutex> lock(_mtx);
        _hook = std::move(hook);
    }
    std::vector<mediakit::RecordInfo> infos() {
        std::lock_guard<std::mutex> lock(_mtx);
        return _infos;
    }

private:
    std::string _event;
    std::mutex _mtx;
    std::vector<mediakit::RecordInfo> _infos;
    std::function<void(const mediakit::RecordInfo &)> _hook;
};

// Names of the entries of a folder (hidden ones too), sorted.
inline std::vector<std::string> listDir(const std::string &dir, bool want_dirs = false) {
    std::vector<std::string> names;
    toolkit::File::scanDir(
        dir,
        [&](const std::string &path, bool is_dir) {
            if (is_dir == want_dirs) names.push_back(path.substr(path.rfind('/') + 1));
            return true;
        },
        false, true);
    std::sort(names.begin(), names.end());
    return names;
}

inline mediakit::MediaTuple tuple(const std::string &app = "live", const std::string &stream = "cam") {
    mediakit::MediaTuple t;
    t.vhost = DEFAULT_VHOST;
    t.app = app;
    t.stream = stream;
    return t;
}

// Unix milliseconds of a local time.
inline uint64_t localMs(int year, int mon, int day, int hour, int min, int sec) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return static_cast<uint64_t>(mktime(&tm)) * 1000;
}

inline std::string ffprobeValue(const std::string &path, const std::string &entries, const std::string &select = "") {
    std::string out = fmtest::run("ffprobe -v error " + select + " -show_entries " + entries +
                                  " -of default=noprint_wrappers=1:nokey=1 '" + path + "' 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

} // namespace rectest
