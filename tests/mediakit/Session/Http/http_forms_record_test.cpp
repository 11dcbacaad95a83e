// Recording a live stream through its sources: setupRecord and isRecording (0 HLS, 1 MP4) add and
// remove recorders of the stream's muxer; enable_mp4 records from the publish on.
#include "tests/mediakit/Session/Http/http_forms_fixture.h"

#include <ctime>
#include <dirent.h>

#include "mediakit/Record/Recorder.h"

using namespace formstest;
using namespace mediakit;

namespace {

std::vector<std::string> listFiles(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    // A folder that does not exist yet gives an empty list, so a wait can call this before the
    // recorder has made it.
    if (DIR *d = opendir(dir.c_str())) {
        while (auto *e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] != '.' && toolkit::end_with(name, suffix)) {
                // No separator is added, so dir must end with a slash.
                out.push_back(dir + name);
            }
        }
        closedir(d);
    }
    // readdir() gives no fixed order; the sorted list is compared with the announced paths.
    std::sort(out.begin(), out.end());
    return out;
}

std::string today() {
    return toolkit::getTimeStr("%Y-%m-%d");
}

double probeDuration(const std::string &file) {
    std::string out;
    rtmptest::runCapture(
        "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + file + "' 2>/dev/null", &out, 30);
    // Without output from ffprobe this is 0, which then fails the length checks.
    return atof(out.c_str());
}

// Sends recordings to a temporary folder and collects the broadcasts of finished files in _mp4 and
// _ts. Handlers and tests share these lists under _mtx.
class RecordThroughSourcesTest : public FormsTest {
protected:
    void SetUp() override {
        FormsTest::SetUp();
        // Recordings finish when the stream ends with its publisher.
        _config.set(Protocol::kContinuePushMS, "0");
        _config.set(Protocol::kMP4SavePath, _save.path());
        _config.set(Protocol::kHlsSavePath, _save.path());
        listen(Broadcast::kBroadcastRecordMP4, [this](BroadcastRecordMP4Args) {
            std::lock_guard<std::mutex> lck(_mtx);
            // info is a parameter declared by the BroadcastRecordMP4Args macro.
            _mp4.push_back(info);
        });
        listen(Broadcast::kBroadcastRecordTs, [this](BroadcastRecordTsArgs) {
            std::lock_guard<std::mutex> lck(_mtx);
            _ts.push_back(info);
        });
    }
    // Takes _mtx, which is not recursive: not to be called by code that already holds it.
    size_t mp4Count() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _mp4.size();
    }
    size_t tsCount() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _ts.size();
    }
    static MediaTuple tuple(const std::string &stream) {
        MediaTuple t;
        t.vhost = DEFAULT_VHOST;
        t.app = "live";
        t.stream = stream;
        return t;
    }

    httptest::TempTree _save;
    std::mutex _mtx;
    std::vector<RecordInfo> _mp4;
    std::vector<RecordInfo> _ts;
};

TEST_F(RecordThroughSourcesTest, Mp4RecordingOfALiveStreamIsCutIntoFiles) {
    auto ffmpeg = publish("rec");
    ASSERT_TRUE(waitRegistered("rtmp", "rec"));
    // May still be null here; the wait below assigns src again on each try.
    auto src = find("fmp4", "rec");
    ASSERT_TRUE(waitFor([&]() { return (src = find("fmp4", "rec")) != nullptr; }));
    const std::string day = today();
    EXPECT_FALSE(src->isRecording(Recorder::type_mp4));
    ASSERT_TRUE(src->setupRecord(Recorder::type_mp4, true, "", 10));
    // Every form of the stream sees the one recorder.
    EXPECT_TRUE(src->isRecording(Recorder::type_mp4));
    EXPECT_TRUE(find("rtmp", "rec")->isRecording(Recorder::type_mp4));
    EXPECT_FALSE(src->isRecording(Recorder::type_hls));
    // Already running: still true, no second recorder.
    EXPECT_TRUE(src->setupRecord(Recorder::type_mp4, true, "", 10));

    // 25 s in pieces of 10 s make 10 + 10 + 5, which is where the bounds on the number of files
    // and on their total length come from.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    ASSERT_TRUE(src->setupRecord(Recorder::type_mp4, false, "", 0));
    EXPECT_FALSE(src->isRecording(Recorder::type_mp4));
    EXPECT_FALSE(src->setupRecord(Recorder::type_mp4, false, "", 0)) << "nothing left to stop";

    const std::string folder = Recorder::getRecordPath(Recorder::type_mp4, tuple("rec"), "") + day + "/";
    // The last file is finished on the recorder's thread after the stop: wait until the announced
    // files cover the recording and are all on disk.
    std::vector<std::string> files;
    ASSERT_TRUE(waitFor(
        [&]() {
            // Listed again on each try, so files holds the complete set once the wait succeeds.
            // The sum of more than 22 s keeps the wait from ending early, when, say, two finished
            // files of 10 s match two broadcasts while the last is still being written.
            files = listFiles(folder, ".mp4");
            std::lock_guard<std::mutex> lck(_mtx);
            double announced = 0;
            for (auto &info : _mp4) {
                announced += info.time_len;
            }
            return announced > 22.0 && _mp4.size() == files.size();
        },
        20000))
        << folder << ": " << files.size() << " files, " << mp4Count() << " broadcasts";
    EXPECT_GE(files.size(), 2u);
    EXPECT_LE(files.size(), 3u);
    double total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const double seconds = probeDuration(files[i]);
        total += seconds;
        // Only the last file may be shorter, as it holds what was left at the stop.
        if (i + 1 < files.size()) {
            EXPECT_NEAR(seconds, 10.0, 1.5) << files[i];
        }
        auto tracks = rtmptest::probe(files[i]);
        EXPECT_NE(tracks.find("codec_name=h264"), std::string::npos) << files[i] << ": " << tracks;
        EXPECT_NE(tracks.find("codec_name=aac"), std::string::npos) << files[i] << ": " << tracks;
    }
    EXPECT_NEAR(total, 25.0, 3.0);
    // Held to the end of the test, so mp4Count() must not be called from here on.
    std::lock_guard<std::mutex> lck(_mtx);
    std::vector<std::string> announced;
    for (auto &info : _mp4) {
        announced.push_back(info.file_path);
        EXPECT_EQ(info.stream, "rec");
        EXPECT_EQ(info.folder, folder);
        EXPECT_NEAR(info.time_len, probeDuration(info.file_path), 0.5);
    }
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(announced, files);
}

TEST_F(RecordThroughSourcesTest, HlsRecordingAndRefusals) {
    auto ffmpeg = publish("rechls");
    ASSERT_TRUE(waitRegistered("hls", "rechls"));
    auto src = find("rtmp", "rechls");
    EXPECT_FALSE(src->setupRecord(7, true, "", 0)) << "unknown type";
    // A refused start leaves no recorder behind: the state is checked after each refusal, before
    // the start that is to succeed.
    EXPECT_FALSE(src->isRecording(7));
    EXPECT_FALSE(src->setupRecord(Recorder::type_hls, true, "../../outside", 0)) << "path outside the save root";
    EXPECT_FALSE(src->isRecording(Recorder::type_hls));

    ASSERT_TRUE(src->setupRecord(Recorder::type_hls, true, "", 0));
    EXPECT_TRUE(src->isRecording(Recorder::type_hls));
    const std::string playlist =
        Recorder::getRecordPath(Recorder::type_hls, tuple("rechls"), "") + Recorder::kHlsPlaylistName;
    // Stopping sooner could leave nothing to probe: two segments must have been announced and the
    // playlist written first.
    ASSERT_TRUE(waitFor([&]() { return tsCount() >= 2 && rtmptest::fileReady(playlist); }, 15000));
    ASSERT_TRUE(src->setupRecord(Recorder::type_hls, false, "", 0));
    EXPECT_FALSE(src->isRecording(Recorder::type_hls));
    // The in-memory HLS form is untouched by the recorder.
    EXPECT_TRUE(find("hls", "rechls"));
    auto out = rtmptest::probe(playlist);
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
}

TEST_F(RecordThroughSourcesTest, EnableMp4RecordsFromThePublish) {
    // Must be set before publish(), as no setupRecord() call follows: the setting alone has to
    // start the recorder.
    httptest::ConfigOverride cfg{{Protocol::kEnableMP4, "1"}};
    auto ffmpeg = publish("auto");
    ASSERT_TRUE(waitRegistered("rtmp", "auto"));
    EXPECT_TRUE(find("rtmp", "auto")->isRecording(Recorder::type_mp4));
    // Gives the file enough media for the check of more than 1.0 s; the rest is slack for the
    // start of the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The stream ends: the file is finished and announced.
    ffmpeg.reset();
    ASSERT_TRUE(waitFor([&]() { return mp4Count() == 1; }, 15000));
    std::lock_guard<std::mutex> lck(_mtx);
    EXPECT_GT(_mp4[0].time_len, 1.0);
    auto tracks = rtmptest::probe(_mp4[0].file_path);
    EXPECT_NE(tracks.find("codec_name=h264"), std::string::npos) << tracks;
}

} // namespace
