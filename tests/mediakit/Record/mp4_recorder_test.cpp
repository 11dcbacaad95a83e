// MP4 recording of ffmpeg-made clips fed faster than real time; the files are checked with ffprobe
// and ffmpeg, the broadcasts against the files.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "mediakit/Record/MP4Recorder.h"
#include "mediakit/Record/RecordConfig.h"
#include "tests/mediakit/Record/record_fixture.h"
#include "tests/platform/child_process.h"

using namespace mediakit;
using namespace rectest;

namespace {

class Mp4RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        _root = fmtest::TempDir::instance().sub(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
    }

    ProtocolOption option(uint32_t max_second) const {
        ProtocolOption opt;
        opt.mp4_save_path = _root;
        opt.mp4_max_second = max_second;
        return opt;
    }

    std::string streamFolder(const MediaTuple &t = tuple()) const {
        return _root + "record/" + t.app + "/" + t.stream + "/";
    }

    std::string _root;
};

struct Probed {
    double duration = -1;
    std::string video, audio;
    int width = 0;
};

Probed probeFile(const std::string &path) {
    Probed p;
    auto kv = fmtest::probe(path);
    p.duration = fmtest::probeDuration(kv);
    int v = fmtest::streamIndex(kv, "video");
    int a = fmtest::streamIndex(kv, "audio");
    if (v >= 0) {
        p.video = fmtest::streamField(kv, v, "codec_name");
        p.width = atoi(fmtest::streamField(kv, v, "width").c_str());
    }
    if (a >= 0) p.audio = fmtest::streamField(kv, a, "codec_name");
    return p;
}

// The finished files of a recording, as the broadcasts announced them, in start order.
std::vector<RecordInfo> sortedInfos(RecordEvents &events) {
    auto infos = events.infos();
    std::sort(infos.begin(), infos.end(),
              [](const RecordInfo &a, const RecordInfo &b) { return a.file_path < b.file_path; });
    return infos;
}

} // namespace

// 25 s of H.264 + AAC with files of 10 s: three files of 10, 10 and 5 s in today's folder, each
// announced once with members that match the file on disk.
TEST_F(Mp4RecordTest, CutsFilesByMediaTimeAndAnnouncesEach) {
    Media media = loadClip(Clip::H264Aac25s);
    ASSERT_FALSE(media.frames.empty());
    RecordEvents events(Broadcast::kBroadcastRecordMP4);
    uint64_t before = static_cast<uint64_t>(time(nullptr));
    std::string today = toolkit::getTimeStr("%Y-%m-%d");

    auto sink = Recorder::createRecorder(Recorder::type_mp4, tuple(), option(10));
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->readerCount(), 0);
    record(sink, media);
    sink.reset();
    waitWriters();

    std::string day_folder = streamFolder() + today + "/";
    auto files = listDir(day_folder);
    ASSERT_EQ(files.size(), 3u) << "files in " << day_folder;
    for (auto &f : files) {
        EXPECT_NE(f[0], '.') << "temporary file left: " << f;
        EXPECT_EQ(f.substr(f.size() - 4), ".mp4");
    }

    auto infos = sortedInfos(events);
    ASSERT_EQ(infos.size(), 3u);
    const double expected[] = {10, 10, 5};
    for (size_t i = 0; i < infos.size(); ++i) {
        const auto &info = infos[i];
        SCOPED_TRACE(info.file_path);
        Probed p = probeFile(info.file_path);
        EXPECT_NEAR(p.duration, expected[i], 0.5);
        EXPECT_EQ(p.video, "h264");
        EXPECT_EQ(p.audio, "aac");
        EXPECT_EQ(fmtest::decodeErrors(info.file_path), "");

        EXPECT_EQ(info.vhost, DEFAULT_VHOST);
        EXPECT_EQ(info.app, "live");
        EXPECT_EQ(info.stream, "cam");
        EXPECT_EQ(info.file_size, toolkit::File::fileSize(info.file_path));
        EXPECT_NEAR(info.time_len, p.duration, 0.05);
        EXPECT_EQ(info.folder, day_folder);
        EXPECT_EQ(info.file_path, info.folder + info.file_name);
        EXPECT_EQ(info.url, "record/live/cam/" + today + "/" + info.file_name);
        EXPECT_EQ(std::count(files.begin(), files.end(), info.file_name), 1);
        // Named by its start time, which follows the media time from the recording's start.
        EXPECT_EQ(info.file_name, toolkit::getTimeStr("%H-%M-%S", static_cast<time_t>(info.start_time)) + "-0.mp4");
        EXPECT_GE(info.start_time, before + 10 * i);
        EXPECT_LE(info.start_time, static_cast<uint64_t>(time(nullptr)) + 10 * i + 1);
    }
    EXPECT_EQ(infos[1].start_time - infos[0].start_time, 10u);
    EXPECT_EQ(infos[2].start_time - infos[1].start_time, 10u);

    // Each file starts with a key frame at time 0 and the three files together hold every picture.
    size_t pictures = 0;
    for (auto &info : infos) {
        auto pkts = fmtest::probePackets(info.file_path, "video");
        ASSERT_FALSE(pkts.empty());
        EXPECT_TRUE(pkts.front().key);
        EXPECT_NEAR(pkts.front().dts, 0.0, 0.2);
        pictures += pkts.size();
        // The audio is split where the video is: it starts with the file and ends with it.
        auto audio = fmtest::probePackets(info.file_path, "audio");
        ASSERT_FALSE(audio.empty());
        // (The clip's audio begins 57 ms after its first decode time; at a cut, within one frame.)
        EXPECT_LT(audio.front().dts, &info == &infos.front() ? 0.06 : 0.025);
        EXPECT_GT(audio.back().dts, info.time_len - 0.15);
        EXPECT_LT(audio.back().dts, info.time_len);
    }
    EXPECT_EQ(pictures, media.video_pictures);
}

// Stopping in the middle of a file leaves a complete, playable file of what was recorded.
TEST_F(Mp4RecordTest, StopMidFileLeavesPlayableFile) {
    Media media = loadClip(Clip::H264Aac25s);
    RecordEvents events(Broadcast::kBroadcastRecordMP4);
    auto sink = Recorder::createRecorder(Recorder::type_mp4, tuple(), option(3600));
    ASSERT_TRUE(sink);
    record(sink, media, 7000);
    sink.reset();
    waitWriters();

    auto infos = events.infos();
    ASSERT_EQ(infos.size(), 1u);
    Probed p = probeFile(infos[0].file_path);
    EXPECT_NEAR(p.duration, 7.0, 0.5);
    EXPECT_EQ(p.video, "h264");
    EXPECT_EQ(p.audio, "aac");
    EXPECT_EQ(fmtest::decodeErrors(infos[0].file_path), "");
    EXPECT_EQ(listDir(infos[0].folder).size(), 1u) << "only the finished file, no temporary one";
}

// flush() (the stream ended) finishes the file; frames after it start a new one.
TEST_F(Mp4RecordTest, StreamEndFinishesFileAndLaterFramesStartAnother) {
    Media media = loadClip(Clip::H264Aac25s);
    RecordEvents events(Broadcast::kBroadcastRecordMP4);
    auto sink = Recorder::createRecorder(Recorder::type_mp4, tuple(), option(3600));
    ASSERT_TRUE(sink);
    for (auto &t : media.tracks) ASSERT_TRUE(sink->addTrack(t));
    Media first, second;
    first.tracks = second.tracks = media.tracks;
    for (auto &f : media.frames) (f->dts() < 4000 ? first : second).frames.push_back(f);
    auto put = [&](const Frame::Ptr &f) { sink->inputFrame(f); };
    fmtest::feed(first, put);
    sink->flush();
    // The first file appears without the recorder being released.
    EXPECT_TRUE(waitFor([&]() { return events.infos().size() == 1; }));
    fmtest::feed(second, put);
    sink.reset();
    waitWriters();
    auto infos = sortedInfos(events);
    ASSERT_EQ(infos.size(), 2u);
    double total = 0;
    for (auto &info : infos) {
        EXPECT_EQ(fmtest::decodeErrors(info.file_path), "");
        total += probeFile(info.file_path).duration;
    }
    EXPECT_NEAR(total, 25.0, 0.6);
}

// H.265 with B-frames: "hvc1" sample entries, files cut at key frames, decodable.
TEST_F(Mp4RecordTest, RecordsH265) {
    Media media = loadClip(Clip::H265Aac8s);
    ASSERT_FALSE(media.frames.empty());
    RecordEvents events(Broadcast::kBroadcastRecordMP4);
    auto sink = Recorder::createRecorder(Recorder::type_mp4, tuple("live", "hevc"), option(3));
    ASSERT_TRUE(sink);
    record(sink, media);
    sink.reset();
    waitWriters();

    auto infos = sortedInfos(events);
    ASSERT_EQ(infos.size(), 3u);
    const double expected[] = {3, 3, 2};
    for (size_t i = 0; i < infos.size(); ++i) {
        SCOPED_TRACE(infos[i].file_path);
        Probed p = probeFile(infos[i].file_path);
        EXPECT_EQ(p.video, "hevc");
        EXPECT_EQ(p.audio, "aac");
        EXPECT_NEAR(p.duration, expected[i], 0.5);
        EXPECT_EQ(ffprobeValue(infos[i].file_path, "stream=codec_tag_string", "-select_streams v:0"), "hvc1");
        EXPECT_EQ(fmtest::decodeErrors(infos[i].file_path), "");
    }
}

// Without video, files start at the first audio frame and are cut by audio time.
TEST_F(Mp4RecordTest, RecordsAudioOnly) {
    Media media = fmtest::loadMedia(fmtest::inputFile(fmtest::Input::AacOnly));
    RecordEvents events(Broadcast::kBroadcastRecordMP4);
    auto sink = Recorder::createRecorder(Recorder::type_mp4, tuple("live", "mic"), option(2));
    ASSERT_TRUE(sink);
    record(sink, media);
    sink.reset();
    waitWriters();
    auto infos = sortedInfos(events);
    ASSERT_EQ(infos.size(), 2u);
    for (auto &info : infos) {
        Probed p = probeFile(info.file_path);
        EXPECT_EQ(p.video, "");
        EXPECT_EQ(p.audio, "aac");
        EXPECT_NEAR(p.duration, 2.0, 0.1);
        EXPECT_EQ(fmtest::decodeErrors(info.file_path), "");
    }
}

// A change of picture size mid-stream starts a new file whose sample entry has the new size.
TEST_F(Mp4RecordTest, ParameterChangeStartsNewFile) {
    Media small = fmtest::loadMedia(fmtest::inputFile(fmtest::Input::H264Only));
    Media wide = fmtest::loadMedia(fmtest::inputFile(fmtest::Input::H264Wide), 4000);
    RecordEvents events(Broadcast::kBroadcastRecordMP4);
    auto sink = Recorder::createRecorder(Recorder::type_mp4, tuple(), option(3600));
    ASSERT_TRUE(sink);
    auto track = small.track(TrackVideo);
    ASSERT_TRUE(sink->addTrack(track));
    Media both;
    both.tracks = small.tracks;
    both.frames = small.frames;
    both.frames.insert(both.frames.end(), wide.frames.begin(), wide.frames.end());
    fmtest::feed(both, [&](const Frame::Ptr &f) { sink->inputFrame(f); });
    sink.reset();
    waitWriters();
    auto infos = sortedInfos(events);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(probeFile(infos[0].file_path).width, 320);
    EXPECT_EQ(probeFile(infos[1].file_path).width, 640);
    for (auto &info : infos) EXPECT_EQ(fmtest::decodeErrors(info.file_path), "");
}

// Folders and names follow the start time of each file: a recording that passes midnight puts its
// later files into the next day's folder, and a second recording starting in the same second gets
// the next free number instead of overwriting.
TEST_F(Mp4RecordTest, DayFoldersAndUniqueNames) {
    Media media = loadClip(Clip::H264Aac25s);
    RecordEvents events(Broadcast::kBroadcastRecordMP4);
    const uint64_t start = localMs(2024, 3, 9, 23, 59, 55);
    for (int run = 0; run < 2; ++run) {
        MP4Recorder::Options opt;
        opt.folder = streamFolder();
        opt.root = _root;
        opt.max_second = 10;
        opt.clock = [start]() { return start; };
        auto sink = std::make_shared<MP4Recorder>(tuple(), opt);
        record(sink, media);
        sink.reset();
        waitWriters();
    }
    EXPECT_EQ(listDir(streamFolder(), true), (std::vector<std::string>{"2024-03-09", "2024-03-10"}));
    EXPECT_EQ(listDir(streamFolder() + "2024-03-09/"), (std::vector<std::string>{"23-59-55-0.mp4", "23-59-55-1.mp4"}));
    EXPECT_EQ(listDir(streamFolder() + "2024-03-10/"),
              (std::vector<std::string>{"00-00-05-0.mp4", "00-00-05-1.mp4", "00-00-15-0.mp4", "00-00-15-1.mp4"}));
    auto infos = events.infos();
    ASSERT_EQ(infos.size(), 6u);
    EXPECT_EQ(infos[0].start_time, start / 1000);
    EXPECT_EQ(infos[1].start_time, start / 1000 + 10);
    EXPECT_EQ(infos[1].folder, streamFolder() + "2024-03-10/");
}

// A disk that does not keep up: the stream is never blocked, frames are dropped and counted (after a
// lost picture, up to the next key frame), and every file that is written starts with a picture and
// decodes cleanly.
TEST_F(Mp4RecordTest, SlowDiskDropsInsteadOfBlocking) {
    ScopedConfig budget(Record::kWriteQueueBytes, "100000");
    Media media = loadClip(Clip::H264Aac25s);
    RecordEvents events(Broadcast::kBroadcastRecordMP4);
    std::mutex mtx;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> stalled{false};
    // The listener runs on the writer thread: holding it there is a disk that stopped.
    events.onEvent([&](const RecordInfo &) {
        if (stalled.exchange(true)) return;
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait_for(lock, std::chrono::seconds(30), [&]() { return release; });
    });
    auto sink = Recorder::createRecorder(Recorder::type_mp4, tuple(), option(5));
    ASSERT_TRUE(sink);
    auto *rec = dynamic_cast<MP4Recorder *>(sink.get());
    ASSERT_TRUE(rec);
    for (auto &t : media.tracks) ASSERT_TRUE(sink->addTrack(t));
    Media part;
    part.tracks = media.tracks;
    Media rest = part;
    for (auto &f : media.frames) (f->dts() < 6000 ? part : rest).frames.push_back(f);
    auto put = [&](const Frame::Ptr &f) { sink->inputFrame(f); };
    fmtest::feed(part, put);
    // The first file is finished once the next key frame after 5 s went through; wait until the
    // writer stalls in its announcement.
    ASSERT_TRUE(waitFor([&]() { return stalled.load(); }, 20000));
    fmtest::feed(rest, put);
    // Feeding returned while the writer was stuck: the stream was not blocked.
    EXPECT_GT(rec->droppedFrames(), 0u);
    {
        std::lock_guard<std::mutex> lock(mtx);
        release = true;
    }
    cv.notify_all();
    sink.reset();
    waitWriters();
    auto infos = sortedInfos(events);
    ASSERT_GE(infos.size(), 2u);
    for (auto &info : infos) {
        SCOPED_TRACE(info.file_path);
        EXPECT_EQ(fmtest::decodeErrors(info.file_path), "");
        auto pkts = fmtest::probePackets(info.file_path, "video");
        ASSERT_FALSE(pkts.empty());
        EXPECT_TRUE(pkts.front().key);
    }
}

// Tracks the file cannot carry are refused; the rest is still recorded.
TEST_F(Mp4RecordTest, RefusesUnsupportedTracks) {
    auto sink = Recorder::createRecorder(Recorder::type_mp4, tuple(), option(10));
    ASSERT_TRUE(sink);
    EXPECT_FALSE(sink->addTrack(std::make_shared<G711Track>(CodecG711A, 8000, 1, 16)));
    EXPECT_TRUE(sink->addTrack(std::make_shared<H264Track>()));
    EXPECT_FALSE(sink->addTrack(std::make_shared<H265Track>())) << "a second video track";
    EXPECT_FALSE(sink->addTrack(nullptr));
    // Frames of a track it does not have are not taken.
    EXPECT_FALSE(sink->inputFrame(FrameImp::create(CodecAAC, std::string(10, 'x'), 0)));
}

// mp4_as_player makes the recorder count as a reader of the stream.
TEST_F(Mp4RecordTest, AsPlayerCountsAsReader) {
    auto opt = option(10);
    opt.mp4_as_player = true;
    auto sink = Recorder::createRecorder(Recorder::type_mp4, tuple(), opt);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->readerCount(), 1);
}

// Timestamps that start over (a publisher reconnecting to the same stream) finish the file and
// begin a new one instead of writing a file whose clock runs backwards.
TEST_F(Mp4RecordTest, TimestampsStartingOverBeginNewFile) {
    Media media = loadClip(Clip::H264Aac25s);
    RecordEvents events(Broadcast::kBroadcastRecordMP4);
    auto sink = Recorder::createRecorder(Recorder::type_mp4, tuple(), option(3600));
    ASSERT_TRUE(sink);
    for (auto &t : media.tracks) ASSERT_TRUE(sink->addTrack(t));
    Media part;
    part.tracks = media.tracks;
    for (auto &f : media.frames) {
        if (f->dts() < 6000) part.frames.push_back(f);
    }
    auto put = [&](const Frame::Ptr &f) { sink->inputFrame(f); };
    fmtest::feed(part, put);
    fmtest::feed(part, put);
    sink.reset();
    waitWriters();
    auto infos = sortedInfos(events);
    ASSERT_EQ(infos.size(), 2u);
    for (auto &info : infos) {
        SCOPED_TRACE(info.file_path);
        EXPECT_NEAR(probeFile(info.file_path).duration, 6.0, 0.5);
        EXPECT_EQ(fmtest::decodeErrors(info.file_path), "");
    }
}

// A folder that cannot be made: errors are logged, nothing is announced, nothing crashes.
TEST_F(Mp4RecordTest, UnwritableFolderAnnouncesNothing) {
    Media media = loadClip(Clip::H264Aac25s);
    ASSERT_TRUE(toolkit::File::saveFile("not a folder", _root + "record"));
    RecordEvents events(Broadcast::kBroadcastRecordMP4);
    auto sink = Recorder::createRecorder(Recorder::type_mp4, tuple(), option(5));
    ASSERT_TRUE(sink);
    record(sink, media, 12000);
    sink.reset();
    waitWriters();
    EXPECT_TRUE(events.infos().empty());
    EXPECT_EQ(listDir(_root), (std::vector<std::string>{"record"}));
}

// The child half of the process-exit case: its own suite, so that ctest does not list it.
using Mp4RecordInChild = Mp4RecordTest;

// Runs in a child started by ProcessExitFinishesOpenFile: records into a recorder it never
// releases, then exits.
TEST_F(Mp4RecordInChild, ExitsWhileRecording) {
    if (!qxtest::inChild()) {
        GTEST_SKIP() << "runs inside Mp4RecordTest.ProcessExitFinishesOpenFile";
    }
    ProtocolOption opt;
    opt.mp4_save_path = getenv("QX_RECORD_EXIT_ROOT");
    opt.mp4_max_second = 3600;
    // Deliberately never released.
    auto *sink = new std::shared_ptr<MediaSinkInterface>(Recorder::createRecorder(Recorder::type_mp4, tuple(), opt));
    record(*sink, fmtest::loadMedia(fmtest::inputFile(fmtest::Input::H264Aac)));
    exit(0);
}

// A process that ends while a recorder still runs (never released) finishes its file on the way
// out: the file is complete and playable, though no longer hidden.
TEST_F(Mp4RecordTest, ProcessExitFinishesOpenFile) {
    const std::string root = _root + "exit/";
    auto res = qxtest::runChild("Mp4RecordInChild.ExitsWhileRecording", {{"QX_RECORD_EXIT_ROOT", root}});
    ASSERT_EQ(res.exitCode, 0) << res.stdoutText << res.stderrText;
    ASSERT_EQ(res.stdoutText.find("SKIPPED ]"), std::string::npos) << res.stdoutText;
    auto days = listDir(root + "record/live/cam/", true);
    ASSERT_EQ(days.size(), 1u);
    std::string folder = root + "record/live/cam/" + days[0] + "/";
    auto files = listDir(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0][0], '.');
    EXPECT_NEAR(probeFile(folder + files[0]).duration, 4.0, 1.1);
    EXPECT_EQ(fmtest::decodeErrors(folder + files[0]), "");
}
