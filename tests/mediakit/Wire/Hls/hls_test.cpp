// Live HLS over real encoder output: segments and playlists written out and read back with ffprobe/ffmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

#include "mediakit/Wire/Hls/HlsMaker.h"
#include "mediakit/Wire/Mp4/Fmp4Muxer.h"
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

// fMP4 segments: the playlist is version 7 and names each initialisation segment in an EXT-X-MAP before the
// first segment that needs it. A new one completes the open segment and is a discontinuity, counted in
// EXT-X-DISCONTINUITY-SEQUENCE once it leaves the window; an initialisation segment is served while a held
// segment needs it.
TEST(HlsMaker, InitialisationSegmentsAreMappedAndReplacedWithADiscontinuity) {
    HlsMaker::Options opt;
    opt.segment_duration = 1.0f;
    opt.playlist_size = 2;
    opt.delete_delay = 1;
    opt.segment_extension = ".m4s";
    HlsMaker maker(opt);
    std::vector<std::string> playlists;
    maker.setOnSegmentAdded([&](const HlsMaker::Segment::Ptr &) { playlists.push_back(maker.getPlaylist()); });
    auto bytes = [](const std::string &s) { return std::make_shared<const std::string>(s); };
    maker.inputInit(bytes("initA"));
    maker.inputTs(bytes("k0"), 0, true);
    maker.inputTs(bytes("p0"), 500, false);
    maker.inputTs(bytes("k1"), 1000, true); // 0.m4s
    maker.inputTs(bytes("k2"), 2000, true); // 1.m4s
    maker.inputTs(bytes("p2"), 2500, false);
    maker.inputInit(bytes("initB")); // 2.m4s, cut short
    EXPECT_EQ(maker.getSegment("init-1.mp4"), nullptr) << "not before a segment needs it";
    for (uint64_t t = 3000; t <= 6000; t += 1000) {
        maker.inputTs(bytes("k" + std::to_string(t / 1000)), t, true); // 3.m4s ... 5.m4s
    }
    ASSERT_EQ(playlists.size(), 6u);
    EXPECT_EQ(playlists[0], "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            "#EXT-X-MAP:URI=\"init-0.mp4\"\n#EXTINF:1.000,\n0.m4s\n");
    EXPECT_EQ(playlists[2], "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n"
                            "#EXT-X-MAP:URI=\"init-0.mp4\"\n#EXTINF:1.000,\n1.m4s\n#EXTINF:1.000,\n2.m4s\n");
    EXPECT_EQ(playlists[3], "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:2\n"
                            "#EXT-X-MAP:URI=\"init-0.mp4\"\n#EXTINF:1.000,\n2.m4s\n"
                            "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init-1.mp4\"\n#EXTINF:1.000,\n3.m4s\n");
    // The first listed segment's discontinuity is counted, not tagged.
    EXPECT_EQ(playlists[4], "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:3\n"
                            "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-MAP:URI=\"init-1.mp4\"\n"
                            "#EXTINF:1.000,\n3.m4s\n#EXTINF:1.000,\n4.m4s\n");
    EXPECT_EQ(playlists[5], "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:4\n"
                            "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-MAP:URI=\"init-1.mp4\"\n"
                            "#EXTINF:1.000,\n4.m4s\n#EXTINF:1.000,\n5.m4s\n");
    // 2.m4s is gone, and with it the only need of init-0.
    EXPECT_EQ(maker.getSegment("2.m4s"), nullptr);
    EXPECT_EQ(maker.getSegment("init-0.mp4"), nullptr);
    auto init = maker.getSegment("init-1.mp4");
    ASSERT_TRUE(init);
    EXPECT_EQ(*init->data, "initB");
    auto seg = maker.getSegment("3.m4s");
    ASSERT_TRUE(seg);
    EXPECT_EQ(*seg->data, "k3");
    EXPECT_EQ(seg->map, init);
}

// TS segments: a stream that starts over with other codec parameters completes the open segment; the next
// one starts at a key frame behind an EXT-X-DISCONTINUITY.
TEST(HlsMaker, RestartedStreamIsADiscontinuity) {
    HlsMaker::Options opt;
    opt.segment_duration = 1.0f;
    opt.playlist_size = 3;
    HlsMaker maker(opt);
    std::vector<std::string> playlists;
    maker.setOnSegmentAdded([&](const HlsMaker::Segment::Ptr &) { playlists.push_back(maker.getPlaylist()); });
    auto bytes = [](const std::string &s) { return std::make_shared<const std::string>(s); };
    maker.inputDiscontinuity(); // nothing before it: no tag
    maker.inputTs(bytes("k0"), 0, true);
    maker.inputTs(bytes("k1"), 1000, true); // 0.ts
    maker.inputTs(bytes("p1"), 1500, false);
    maker.inputDiscontinuity();               // 1.ts, cut short (its last frame counted as long as the one before)
    maker.inputTs(bytes("p1b"), 1600, false); // before a key frame: not in any segment
    maker.inputTs(bytes("k2"), 2000, true);
    maker.inputTs(bytes("k3"), 3000, true); // 2.ts
    ASSERT_EQ(playlists.size(), 3u);
    EXPECT_EQ(playlists[0], "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            "#EXTINF:1.000,\n0.ts\n");
    EXPECT_EQ(playlists[2], "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            "#EXTINF:1.000,\n0.ts\n#EXTINF:1.000,\n1.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:1.000,\n2.ts\n");
    auto seg = maker.getSegment("2.ts");
    ASSERT_TRUE(seg);
    EXPECT_EQ(*seg->data, "k2");
    EXPECT_EQ(*maker.getSegment("1.ts")->data, "k1p1");
}

// Fragments of real encoder output (Fmp4Muxer) behind their initialisation segment read back as one stream.
TEST(HlsMaker, Fmp4SegmentsPlayBack) {
    HlsMaker::Options opt;
    opt.segment_duration = 1.0f;
    opt.playlist_size = 0;
    opt.segment_extension = ".m4s";
    const std::string dir = TempDir::instance().sub("hls_fmp4");
    HlsMaker maker(opt);
    std::vector<HlsMaker::Segment::Ptr> added;
    maker.setOnSegmentAdded([&](const HlsMaker::Segment::Ptr &s) {
        writeFile(dir + "/" + s->uri, *s->data);
        writeFile(dir + "/" + s->map->uri, *s->map->data);
        added.push_back(s);
    });
    Fmp4Muxer mp4(nullptr, 500);
    mp4.setOnSegment([&](const Fmp4Muxer::Buffer &bytes, bool init, bool key) {
        if (init) {
            maker.inputInit(bytes);
        } else {
            maker.inputTs(bytes, mp4.fragmentStartMs(), key);
        }
    });
    Media media = loadMedia(inputFile(Input::H264Aac));
    for (auto &t : media.tracks) EXPECT_TRUE(mp4.addTrack(t));
    feed(media, [&](const Frame::Ptr &f) { mp4.inputFrame(f); });
    mp4.flush();
    maker.flush();
    writeFile(dir + "/playlist.m3u8", maker.getPlaylist());
    ASSERT_GE(added.size(), 4u);
    for (size_t i = 0; i + 1 < added.size(); ++i) {
        EXPECT_EQ(added[i]->duration_ms, 1000u) << "segment " << i << " cut at the 1 s key picture";
    }
    auto kv = probe(dir + "/playlist.m3u8");
    EXPECT_GE(streamIndex(kv, "video"), 0);
    EXPECT_GE(streamIndex(kv, "audio"), 0);
    EXPECT_NEAR(probeDuration(kv), kInputSeconds, 0.15);
    EXPECT_EQ(decodeErrors(dir + "/playlist.m3u8"), "");
}
