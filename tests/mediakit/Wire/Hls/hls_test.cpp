// Live HLS over real encoder output: segments and playlists written out and read back with ffprobe/ffmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

#include "mediakit/Wire/Hls/HlsMaker.h"
#include "tests/mediakit/Wire/format_fixture.h"

using namespace mediakit;
using namespace fmtest;

namespace {

struct Playlist {
    int version = -1;
    int target = -1;
    long long sequence = -1;
    std::vector<double> durations;
    std::vector<std::string> uris;
    bool ended = false;
    bool header_ok = false;
};

Playlist parsePlaylist(const std::string &text) {
    Playlist p;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    std::smatch m;
    while (std::getline(in, line)) {
        if (first) {
            p.header_ok = line == "#EXTM3U";
            first = false;
        } else if (std::regex_match(line, m, std::regex("#EXT-X-VERSION:(\\d+)"))) {
            p.version = std::stoi(m[1]);
        } else if (std::regex_match(line, m, std::regex("#EXT-X-TARGETDURATION:(\\d+)"))) {
            p.target = std::stoi(m[1]);
        } else if (std::regex_match(line, m, std::regex("#EXT-X-MEDIA-SEQUENCE:(\\d+)"))) {
            p.sequence = std::stoll(m[1]);
        } else if (std::regex_match(line, m, std::regex("#EXTINF:(\\d+\\.\\d{3}),"))) {
            p.durations.push_back(std::stod(m[1]));
        } else if (line == "#EXT-X-ENDLIST") {
            p.ended = true;
        } else if (!line.empty() && line[0] != '#') {
            p.uris.push_back(line);
        } else {
            ADD_FAILURE() << "unexpected playlist line: " << line;
        }
    }
    EXPECT_EQ(p.durations.size(), p.uris.size());
    return p;
}

struct HlsRun {
    std::string dir;
    std::vector<HlsMaker::Segment::Ptr> added, removed;
    std::vector<std::string> playlists; // after each added segment
    std::string final_playlist;
    int64_t first_delay = -2;
    int64_t delay_before = -2;
};

// Muxes the input into segments written to a fresh directory (as named in the playlist) and the final playlist
// as "playlist.m3u8".
HlsRun make(const std::string &name, Input input, HlsMaker::Options opt, HlsMaker **keep = nullptr) {
    HlsRun r;
    r.dir = TempDir::instance().sub(name);
    Media media = loadMedia(inputFile(input));
    auto maker = std::make_shared<HlsMaker>(opt);
    maker->setOnSegmentAdded([&](const HlsMaker::Segment::Ptr &s) {
        EXPECT_TRUE(s->data && !s->data->empty());
        writeFile(r.dir + "/" + s->uri, *s->data);
        r.added.push_back(s);
        r.playlists.push_back(maker->getPlaylist());
    });
    maker->setOnSegmentRemoved([&](const HlsMaker::Segment::Ptr &s) { r.removed.push_back(s); });
    for (auto &t : media.tracks) EXPECT_TRUE(maker->addTrack(t));
    bool checked = false;
    feed(media, [&](const Frame::Ptr &f) {
        if (!checked) {
            checked = true;
            r.delay_before = maker->firstSegmentDelayMs();
            EXPECT_EQ(maker->getPlaylist(), "") << "no playlist before a segment is complete";
        }
        maker->inputFrame(f);
    });
    r.first_delay = maker->firstSegmentDelayMs();
    maker->flush();
    r.final_playlist = maker->getPlaylist();
    writeFile(r.dir + "/playlist.m3u8", r.final_playlist);
    static std::vector<std::shared_ptr<HlsMaker>> alive;
    if (keep) {
        alive.push_back(maker);
        *keep = maker.get();
    }
    return r;
}

class HlsPlay : public ::testing::TestWithParam<Input> {};

} // namespace

// A recording-style run (every segment listed) is one playable stream through its playlist: the tracks, the
// input's duration, segments of the configured length cut at key pictures, each segment playable on its own.
TEST_P(HlsPlay, PlaylistReadsBackLikeTheInput) {
    Input input = GetParam();
    HlsMaker::Options opt;
    opt.segment_duration = 1.0f;
    opt.playlist_size = 0;
    HlsRun r = make(std::string("hls_") + inputName(input), input, opt);
    std::string playlist = r.dir + "/playlist.m3u8";

    Playlist p = parsePlaylist(r.final_playlist);
    EXPECT_TRUE(p.header_ok);
    EXPECT_EQ(p.version, 3);
    EXPECT_EQ(p.sequence, 0);
    EXPECT_TRUE(p.ended);
    ASSERT_EQ(p.uris.size(), r.added.size());
    ASSERT_GE(p.durations.size(), 4u);
    double max = 0, total = 0;
    for (size_t i = 0; i < p.durations.size(); ++i) {
        EXPECT_EQ(p.uris[i], std::to_string(i) + ".ts");
        max = std::max(max, p.durations[i]);
        total += p.durations[i];
        if (i + 1 == p.durations.size()) break;
        if (input == Input::AacOnly) {
            // Join points without video come every TsMuxer::kPsiIntervalMs or so.
            EXPECT_GE(p.durations[i], 1.0);
            EXPECT_LE(p.durations[i], 1.0 + 0.65);
        } else {
            EXPECT_NEAR(p.durations[i], 1.0, 0.001) << "segment " << i << " cut at the 1 s key picture";
        }
    }
    EXPECT_EQ(p.target, static_cast<int>(std::ceil(max - 1e-9)));
    EXPECT_NEAR(total, kInputSeconds, 0.1);

    auto kv = probe(playlist);
    EXPECT_EQ(streamIndex(kv, "video") >= 0, input != Input::AacOnly);
    EXPECT_GE(streamIndex(kv, "audio"), 0);
    EXPECT_NEAR(probeDuration(kv), kInputSeconds, 0.15);
    EXPECT_EQ(decodeErrors(playlist), "");
    for (auto &s : r.added) {
        EXPECT_EQ(decodeErrors(r.dir + "/" + s->uri), "") << "segment " << s->name << " alone";
    }
    // Stream time until the first segment was complete: its length, as it is cut at the first key picture
    // after 1 s.
    EXPECT_EQ(r.delay_before, -1);
    EXPECT_GE(r.first_delay, 1000);
    EXPECT_LE(r.first_delay, input == Input::AacOnly ? 1650 : 1000);
}

INSTANTIATE_TEST_SUITE_P(Inputs, HlsPlay, ::testing::Values(Input::H264Aac, Input::H265Aac, Input::AacOnly),
                         [](const ::testing::TestParamInfo<Input> &info) { return inputName(info.param); });

// The live window: the playlist lists the last two segments and its media sequence moves with it; a segment that
// left it can still be fetched for the delete delay, then it is gone and the removal is reported in order.
TEST(HlsMaker, LiveWindowSlides) {
    HlsMaker::Options opt;
    opt.segment_duration = 1.0f;
    opt.playlist_size = 2;
    opt.delete_delay = 1;
    opt.uri_prefix = "cam7_";
    HlsMaker *maker = nullptr;
    HlsRun r = make("hls_window", Input::H264Aac, opt, &maker);
    ASSERT_EQ(r.added.size(), 4u);
    const long long want_seq[] = {0, 0, 1, 2};
    for (size_t i = 0; i < r.playlists.size(); ++i) {
        Playlist p = parsePlaylist(r.playlists[i]);
        EXPECT_EQ(p.sequence, want_seq[i]) << "after segment " << i;
        EXPECT_FALSE(p.ended);
        EXPECT_EQ(p.uris.size(), std::min<size_t>(i + 1, 2));
        EXPECT_EQ(p.uris.back(), "cam7_" + std::to_string(i) + ".ts");
        // The last segment, closed at the end of input, runs to the end of the audio (a little over 1 s).
        if (i + 1 < r.playlists.size()) {
            EXPECT_EQ(p.target, 1);
        } else {
            EXPECT_EQ(p.target, static_cast<int>(std::ceil(p.durations.back())));
        }
    }
    // After 4 segments: 2 and 3 listed, 1 retired (still served), 0 removed.
    ASSERT_EQ(r.removed.size(), 1u);
    EXPECT_EQ(r.removed[0]->name, "0.ts");
    EXPECT_EQ(maker->getSegment("0.ts"), nullptr);
    auto retired = maker->getSegment("1.ts");
    ASSERT_TRUE(retired);
    EXPECT_EQ(*retired->data, *r.added[1]->data);
    EXPECT_EQ(maker->getSegment("cam7_3.ts"), maker->getSegment("3.ts")) << "lookup by listed URI or by name";
    EXPECT_EQ(maker->getSegment("4.ts"), nullptr);
    EXPECT_EQ(maker->getSegment("../1.ts"), nullptr);
    EXPECT_EQ(maker->segmentCount(), 2u);
    EXPECT_EQ(maker->mediaSequence(), 2u);

    // The ended window plays: two segments of one second.
    Playlist last = parsePlaylist(r.final_playlist);
    EXPECT_TRUE(last.ended);
    EXPECT_EQ(last.sequence, 2);
    auto kv = probe(r.dir + "/playlist.m3u8");
    EXPECT_NEAR(probeDuration(kv), 2.0, 0.15);
    EXPECT_EQ(decodeErrors(r.dir + "/playlist.m3u8"), "");
}

// Segments are cut at the first key picture once the length is reached, so a length that is not a multiple of
// the group of pictures gives longer segments; the target duration is the ceiling of the longest.
TEST(HlsMaker, SegmentLengthFollowsKeyPictures) {
    HlsMaker::Options opt;
    opt.segment_duration = 1.5f;
    opt.playlist_size = 0;
    HlsRun r = make("hls_1500", Input::H264Aac, opt);
    Playlist p = parsePlaylist(r.final_playlist);
    ASSERT_EQ(p.durations.size(), 2u);
    EXPECT_DOUBLE_EQ(p.durations[0], 2.0);
    EXPECT_EQ(p.target, static_cast<int>(std::ceil(std::max(p.durations[0], p.durations[1]))));
    EXPECT_EQ(r.first_delay, 2000);
}

// Without keeping bytes in memory (a recorder mirrors them elsewhere) the added callback still gets them and the
// lookup answers with the segment's description only.
TEST(HlsMaker, BytesOnlyToTheCallback) {
    HlsMaker::Options opt;
    opt.segment_duration = 1.0f;
    opt.keep_in_memory = false;
    HlsMaker *maker = nullptr;
    HlsRun r = make("hls_nomem", Input::H264Only, opt, &maker);
    ASSERT_FALSE(r.added.empty());
    auto s = maker->getSegment(r.added.back()->name);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->data);
    EXPECT_EQ(s->duration_ms, r.added.back()->duration_ms);
}

// Players read the playlist and segments from other threads while the stream is being cut.
TEST(HlsMaker, ReadersOnOtherThreads) {
    Media media = loadMedia(inputFile(Input::H264Aac));
    HlsMaker::Options opt;
    opt.segment_duration = 0.2f; // cut at every key picture: many window moves
    opt.playlist_size = 1;
    opt.delete_delay = 1;
    HlsMaker maker(opt);
    for (auto &t : media.tracks) ASSERT_TRUE(maker.addTrack(t));
    std::atomic<bool> done{false};
    std::atomic<size_t> reads{0};
    std::thread reader([&] {
        while (!done) {
            Playlist p = parsePlaylist(maker.getPlaylist());
            for (auto &uri : p.uris) {
                if (auto s = maker.getSegment(uri)) {
                    ASSERT_TRUE(s->data);
                    ASSERT_EQ(s->data->size() % 188, 0u);
                    ASSERT_EQ(s->data->front(), 0x47);
                    ++reads;
                }
            }
        }
    });
    for (int round = 0; round < 3; ++round) {
        feed(media, [&](const Frame::Ptr &f) { maker.inputFrame(f); });
    }
    maker.flush();
    done = true;
    reader.join();
    EXPECT_EQ(maker.segmentCount(), 1u);
}
