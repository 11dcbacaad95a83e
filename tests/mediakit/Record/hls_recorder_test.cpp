// HLS recording to disk: playlist and segments read back with ffprobe, the sliding window on
// disk, and the per-segment broadcasts.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>

#include "mediakit/Record/HlsRecorder.h"
#include "tests/mediakit/Record/record_fixture.h"

using namespace mediakit;
using namespace rectest;

namespace {

// Segment files below a stream folder (all day folders), relative to it.
std::vector<std::string> segmentsOnDisk(const std::string &folder) {
    std::vector<std::string> out;
    for (auto &day : listDir(folder, true)) {
        for (auto &f : listDir(folder + day + "/")) out.push_back(day + "/" + f);
    }
    return out;
}

// "HH-MM-SS-mmm_<sequence>.ts"
bool segmentNamed(const std::string &name) {
    const std::string pattern = "dd-dd-dd-ddd_";
    if (name.size() < pattern.size() + 4 || name.substr(name.size() - 3) != ".ts") return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == 'd' ? !isdigit(static_cast<unsigned char>(name[i])) : name[i] != pattern[i]) return false;
    }
    for (size_t i = pattern.size(); i < name.size() - 3; ++i) {
        if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

std::vector<std::string> playlistUris(const std::string &text) {
    std::vector<std::string> uris;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') uris.push_back(line);
    }
    return uris;
}

class HlsRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        _root = fmtest::TempDir::instance().sub(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
        _folder = _root + "live/cam/";
    }
    std::shared_ptr<MediaSinkInterface> create() {
        ProtocolOption opt;
        opt.hls_save_path = _root;
        return Recorder::createRecorder(Recorder::type_hls, tuple(), opt);
    }
    std::string _root, _folder;
    ScopedConfig _dur{Hls::kSegmentDuration, "2"};
    ScopedConfig _num{Hls::kSegmentNum, "3"};
    ScopedConfig _retain{Hls::kSegmentRetain, "1"};
};

} // namespace

// 25 s into 2 s segments with a window of 3 (+1 retained): the playlist on disk plays as the last
// window, older segments are deleted while recording goes on, and every segment is announced once.
TEST_F(HlsRecordTest, WritesPlaylistAndSegmentsAndSlidesWindow) {
    Media media = loadClip(Clip::H264Aac25s);
    RecordEvents events(Broadcast::kBroadcastRecordTs);
    std::atomic<size_t> max_on_disk{0};
    std::atomic<size_t> size_mismatch{0};
    // On the writer thread, right after each segment was written.
    events.onEvent([&](const RecordInfo &info) {
        if (toolkit::File::fileSize(info.file_path) != info.file_size) ++size_mismatch;
        size_t n = segmentsOnDisk(_folder).size();
        if (n > max_on_disk) max_on_disk = n;
    });
    auto sink = create();
    ASSERT_TRUE(sink);
    record(sink, media);
    sink.reset();
    waitWriters();

    auto infos = events.infos();
    ASSERT_GE(infos.size(), 12u);
    ASSERT_LE(infos.size(), 13u);
    EXPECT_EQ(size_mismatch.load(), 0u);
    // Window of 3, one retained, one just written before the oldest goes.
    EXPECT_LE(max_on_disk.load(), 5u);
    double total = 0;
    std::set<std::string> names;
    for (auto &info : infos) {
        SCOPED_TRACE(info.file_path);
        EXPECT_EQ(info.app, "live");
        EXPECT_EQ(info.stream, "cam");
        EXPECT_GT(info.file_size, 0u);
        EXPECT_EQ(info.file_path, info.folder + info.file_name);
        EXPECT_EQ(info.url, info.file_path.substr(_root.size()));
        EXPECT_EQ(info.folder.compare(0, _folder.size(), _folder), 0);
        EXPECT_TRUE(segmentNamed(info.file_name)) << info.file_name;
        EXPECT_LE(info.time_len, 2.1);
        names.insert(info.file_name);
        total += info.time_len;
    }
    EXPECT_EQ(names.size(), infos.size());
    EXPECT_NEAR(total, 25.0, 0.2);

    std::string playlist = toolkit::File::loadFile(_folder + "hls.m3u8");
    ASSERT_FALSE(playlist.empty());
    EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos);
    auto uris = playlistUris(playlist);
    ASSERT_EQ(uris.size(), 3u);
    // After the stop only the listed window is left on disk, and nothing half written.
    EXPECT_EQ(segmentsOnDisk(_folder), uris);
    EXPECT_EQ(listDir(_folder), (std::vector<std::string>{"hls.m3u8"}));
    for (auto &uri : uris) {
        auto p = fmtest::probe(_folder + uri);
        EXPECT_EQ(fmtest::streamField(p, fmtest::streamIndex(p, "video"), "codec_name"), "h264");
        EXPECT_EQ(fmtest::streamField(p, fmtest::streamIndex(p, "audio"), "codec_name"), "aac");
    }
    auto kv = fmtest::probe(_folder + "hls.m3u8");
    EXPECT_NEAR(fmtest::probeDuration(kv),
                infos[infos.size() - 3].time_len + infos[infos.size() - 2].time_len + infos.back().time_len, 0.3);
    EXPECT_EQ(fmtest::decodeErrors(_folder + "hls.m3u8"), "");
}

// A new recording of the same stream replaces the earlier one: its playlist and segments are gone,
// none of the new run's files collide with them.
TEST_F(HlsRecordTest, NewRunReplacesEarlierRun) {
    Media media = loadClip(Clip::H264Aac25s);
    for (int run = 0; run < 2; ++run) {
        auto sink = create();
        ASSERT_TRUE(sink);
        record(sink, media, 9000);
        sink.reset();
        waitWriters();
        auto uris = playlistUris(toolkit::File::loadFile(_folder + "hls.m3u8"));
        EXPECT_EQ(uris.size(), 3u);
        EXPECT_EQ(segmentsOnDisk(_folder), uris) << "run " << run;
    }
}

// With segKeep every segment stays and the playlist lists the whole recording.
TEST_F(HlsRecordTest, KeepAllKeepsWholeRecording) {
    ScopedConfig keep(Hls::kSegmentKeep, "1");
    Media media = loadClip(Clip::H264Aac25s);
    RecordEvents events(Broadcast::kBroadcastRecordTs);
    auto sink = create();
    ASSERT_TRUE(sink);
    record(sink, media);
    sink.reset();
    waitWriters();
    auto uris = playlistUris(toolkit::File::loadFile(_folder + "hls.m3u8"));
    EXPECT_EQ(uris.size(), events.infos().size());
    EXPECT_EQ(segmentsOnDisk(_folder).size(), uris.size());
    EXPECT_NEAR(fmtest::probeDuration(fmtest::probe(_folder + "hls.m3u8")), 25.0, 0.5);
}

// Tracks MPEG-TS cannot carry here are refused.
TEST_F(HlsRecordTest, RefusesUnsupportedTracks) {
    auto sink = create();
    ASSERT_TRUE(sink);
    EXPECT_FALSE(sink->addTrack(std::make_shared<G711Track>(CodecG711U)));
    EXPECT_TRUE(sink->addTrack(std::make_shared<AACTrack>(44100, 2)));
    EXPECT_FALSE(sink->addTrack(std::make_shared<AACTrack>(8000, 1))) << "a second audio track";
}
