// MP4 recordings that a crash cut off: the file as it lies on the disk while it is recorded
// (fragmented) is cut at every kind of point, including in the middle of being finished, and
// repaired; the repaired file is checked with ffprobe and ffmpeg against the fragments that were
// whole. Also the two layouts of a finished file, and what a recorder's start leaves alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "mediakit/Record/MP4Recorder.h"
#include "mediakit/Record/MP4Repair.h"
#include "mediakit/Record/RecordConfig.h"
#include "tests/mediakit/Record/record_fixture.h"

using namespace mediakit;
using namespace rectest;

namespace {

uint32_t be32(const std::string &s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}

struct Box {
    std::string type;
    size_t start, end;
};

// The top-level boxes of a file (32-bit sizes, as the recorder writes them).
std::vector<Box> topBoxes(const std::string &file) {
    std::vector<Box> out;
    size_t pos = 0;
    while (pos + 8 <= file.size()) {
        uint32_t size = be32(file, pos);
        if (size < 8 || pos + size > file.size()) break;
        out.push_back(Box{file.substr(pos + 4, 4), pos, pos + size});
        pos += size;
    }
    return out;
}

std::string types(const std::vector<Box> &boxes) {
    std::string out;
    for (auto &b : boxes) out += (out.empty() ? "" : " ") + b.type;
    return out;
}

// Video samples of a moof (track 1 is the video track of the recordings here).
uint32_t videoSamples(const std::string &file, const Box &moof) {
    uint32_t n = 0;
    for (size_t pos = moof.start + 8; pos + 8 <= moof.end;) {
        uint32_t size = be32(file, pos);
        if (size < 8) break;
        if (file.compare(pos + 4, 4, "traf") == 0) {
            // tfhd first: size, type, version/flags, track_id
            uint32_t track = be32(file, pos + 8 + 12);
            for (size_t p = pos + 8; p + 8 <= pos + size;) {
                uint32_t s = be32(file, p);
                if (s < 8) break;
                if (file.compare(p + 4, 4, "trun") == 0 && track == 1) n += be32(file, p + 12);
                p += s;
            }
        }
        pos += size;
    }
    return n;
}

// The state of a finished (in place) recording before it was finished: its first moov and its
// moofs back, the appended moov gone.
std::string unfinish(const std::string &finished) {
    std::string f = finished;
    auto boxes = topBoxes(f);
    EXPECT_EQ(boxes.back().type, "moov");
    for (auto &b : boxes) {
        if (b.type != "free" || b.end - b.start < 16) continue;
        std::string child = f.substr(b.start + 12, 4);
        if (child == "mvhd") f.replace(b.start + 4, 4, "moov");
        if (child == "mfhd") f.replace(b.start + 4, 4, "moof");
    }
    f.resize(boxes.back().start);
    return f;
}

class Mp4CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        _root = fmtest::TempDir::instance().sub(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
    }
    std::string streamFolder() const { return _root + "record/live/cam/"; }

    // A finished 7-second recording of the H.264 + AAC clip (in place), and its fragmented form.
    void makeRecording(bool fast_start, RecordInfo &info) {
        RecordEvents events(Broadcast::kBroadcastRecordMP4);
        MP4Recorder::Options opt;
        opt.folder = streamFolder();
        opt.root = _root;
        opt.max_second = 3600;
        opt.fast_start = fast_start;
        auto sink = std::make_shared<MP4Recorder>(tuple(), opt);
        record(sink, loadClip(Clip::H264Aac25s), 7000);
        sink.reset();
        waitWriters();
        ASSERT_EQ(events.infos().size(), 1u);
        info = events.infos()[0];
    }

    std::string _root;
};

} // namespace

// What players and the index see in a finished file: the usual layout, with the index after the
// media, or in front of it with record.fastStart.
TEST_F(Mp4CrashTest, FinishedLayouts) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast start" : "index last");
        RecordInfo info;
        makeRecording(fast, info);
        std::string file = mediaclips::readFile(info.file_path);
        auto boxes = topBoxes(file);
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().end, file.size()) << "no trailing bytes";
        std::string t = types(boxes);
        if (fast) {
            EXPECT_EQ(t, "ftyp uuid moov mdat");
        } else {
            EXPECT_EQ(t.substr(0, 15), "ftyp uuid free ") << t;
            EXPECT_EQ(boxes.back().type, "moov");
            EXPECT_EQ(t.find("moof"), std::string::npos) << t;
        }
        // The index players read is not a fragmented one.
        const Box &moov = fast ? boxes[2] : boxes.back();
        EXPECT_EQ(file.substr(moov.start, moov.end - moov.start).find("mvex"), std::string::npos);
        EXPECT_NEAR(fmtest::probeDuration(fmtest::probe(info.file_path)), 7.0, 0.5);
        EXPECT_NEAR(info.time_len, fmtest::probeDuration(fmtest::probe(info.file_path)), 0.05);
        EXPECT_EQ(fmtest::decodeErrors(info.file_path), "");
        auto audio = fmtest::probePackets(info.file_path, "audio");
        ASSERT_FALSE(audio.empty());
        // The clip's audio starts 57 ms after its first picture and stays there.
        EXPECT_NEAR(audio.front().dts, 0.057, 0.03);
        toolkit::File::delete_file(info.folder);
    }
}

// A recording cut anywhere is repaired into a finished file under its normal name, holding every
// whole fragment, announced like any recording; a cut-off fragment is all that is lost.
TEST_F(Mp4CrashTest, CutAnywhereIsRepaired) {
    RecordInfo original;
    makeRecording(false, original);
    const std::string fragmented = unfinish(mediaclips::readFile(original.file_path));
    auto boxes = topBoxes(fragmented);
    ASSERT_EQ(types(boxes).substr(0, 15), "ftyp uuid moov ");
    std::vector<size_t> fragEnd;     // file size after fragment i
    std::vector<uint32_t> videoUpTo; // video samples in fragments 0..i
    uint32_t total = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].type == "moof") {
            total += videoSamples(fragmented, boxes[i]);
            fragEnd.push_back(boxes[i + 1].end);
            videoUpTo.push_back(total);
        }
    }
    ASSERT_GE(fragEnd.size(), 7u) << types(boxes);
    const std::string finishedMoov = mediaclips::readFile(original.file_path)
                                         .substr(topBoxes(mediaclips::readFile(original.file_path)).back().start);

    struct Case {
        std::string name;
        std::string content;
        uint32_t video; // samples the repaired file must hold
    };
    std::vector<Case> cases = {
        {"whole", fragmented, total},
        {"three fragments", fragmented.substr(0, fragEnd[2]), videoUpTo[2]},
        {"in a moof", fragmented.substr(0, fragEnd[2] + 20), videoUpTo[2]},
        {"in an mdat", fragmented.substr(0, fragEnd[3] - 100), videoUpTo[2]},
        {"first fragment only", fragmented.substr(0, fragEnd[0]), videoUpTo[0]},
        {"garbage behind", fragmented.substr(0, fragEnd[4]) + std::string(300, '\xAB'), videoUpTo[4]},
        // Interrupted while being finished: index appended, boxes not yet hidden; or half hidden.
        {"index appended", fragmented + finishedMoov, total},
        {"index half written", fragmented + finishedMoov.substr(0, finishedMoov.size() / 2), total},
    };
    {
        std::string half = mediaclips::readFile(original.file_path);
        auto fb = topBoxes(half);
        for (size_t i = fb.size() / 2; i < fb.size(); ++i) {
            if (fb[i].type == "free" && half.compare(fb[i].start + 12, 4, "mfhd") == 0)
                half.replace(fb[i].start + 4, 4, "moof");
        }
        cases.push_back({"hiding half done", half, total});
    }
    for (bool fast : {false, true}) {
        for (auto &c : cases) {
            SCOPED_TRACE(c.name + (fast ? ", fast start" : ""));
            const std::string day = _root + "repair/record/live/cam/2024-03-09/";
            toolkit::File::create_path(day, 0755);
            const std::string hidden = day + ".10-20-30-77.mp4";
            mediaclips::writeFile(hidden, c.content);
            mediaclips::writeFile(day + "10-20-30-0.mp4", "an earlier file of the same second");
            RecordEvents events(Broadcast::kBroadcastRecordMP4);
            EXPECT_EQ(mp4_recordings::repairBelow(_root + "repair/", _root + "repair/", fast), 1u);
            EXPECT_EQ(listDir(day), (std::vector<std::string>{"10-20-30-0.mp4", "10-20-30-1.mp4"}));
            const std::string repaired = day + "10-20-30-1.mp4";
            EXPECT_EQ(fmtest::probePackets(repaired, "video").size(), c.video);
            EXPECT_EQ(fmtest::decodeErrors(repaired), "");
            auto infos = events.infos();
            ASSERT_EQ(infos.size(), 1u);
            // Who recorded it and when come from the file itself.
            EXPECT_EQ(infos[0].app, "live");
            EXPECT_EQ(infos[0].stream, "cam");
            EXPECT_EQ(infos[0].vhost, DEFAULT_VHOST);
            EXPECT_EQ(infos[0].start_time, original.start_time);
            EXPECT_EQ(infos[0].file_path, repaired);
            EXPECT_EQ(infos[0].url, "record/live/cam/2024-03-09/10-20-30-1.mp4");
            EXPECT_EQ(infos[0].file_size, toolkit::File::fileSize(repaired));
            EXPECT_NEAR(infos[0].time_len, c.video / 25.0, 0.2);
            toolkit::File::delete_file(_root + "repair");
        }
    }
}

// A recorder's start repairs what an earlier run left in its stream's folder, and leaves alone
// what is not a recording of ours, what is finished, and what this process still writes. Nothing
// that holds media is deleted.
TEST_F(Mp4CrashTest, RecorderStartRepairsItsFolder) {
    RecordInfo original;
    makeRecording(false, original);
    const std::string fragmented = unfinish(mediaclips::readFile(original.file_path));
    const size_t headerEnd = topBoxes(fragmented)[2].end;
    const std::string day = streamFolder() + "2024-03-09/";
    toolkit::File::create_path(day, 0755);
    mediaclips::writeFile(day + ".10-00-00-3.mp4", fragmented);                      // left by a power loss
    mediaclips::writeFile(day + ".11-00-00-12.mp4", "not an mp4 at all");            // unreadable: kept
    mediaclips::writeFile(day + ".12-00-00-4.mp4", fragmented.substr(0, headerEnd)); // no media: removed
    mediaclips::writeFile(day + ".13-00-00-5.mp4", fragmented);                      // in use here
    mediaclips::writeFile(day + ".14-00-00-6.mp4", fragmented);                      // another process writes it
    mediaclips::writeFile(day + ".notes.mp4", "not a recorder's name");
    mediaclips::writeFile(day + ".10-00-00-3.mp4.faststart", "a cut-off copy"); // its source is kept
    mediaclips::writeFile(day + "09-00-00-0.mp4", "a finished recording");
    ASSERT_TRUE(mp4_recordings::claim(day + ".13-00-00-5.mp4"));
    int locked = open((day + ".14-00-00-6.mp4").c_str(), O_RDONLY);
    ASSERT_EQ(flock(locked, LOCK_EX), 0);
    RecordEvents events(Broadcast::kBroadcastRecordMP4);
    {
        MP4Recorder::Options opt;
        opt.folder = streamFolder();
        opt.root = _root;
        auto sink = std::make_shared<MP4Recorder>(tuple(), opt);
        sink.reset();
        waitWriters();
    }
    mp4_recordings::release(day + ".13-00-00-5.mp4");
    close(locked);
    EXPECT_EQ(listDir(day), (std::vector<std::string>{".11-00-00-12.mp4", ".13-00-00-5.mp4", ".14-00-00-6.mp4",
                                                      ".notes.mp4", "09-00-00-0.mp4", "10-00-00-0.mp4"}));
    EXPECT_EQ(mediaclips::readFile(day + "09-00-00-0.mp4"), "a finished recording");
    EXPECT_EQ(fmtest::decodeErrors(day + "10-00-00-0.mp4"), "");
    ASSERT_EQ(events.infos().size(), 1u);
    EXPECT_EQ(events.infos()[0].file_name, "10-00-00-0.mp4");
}
