// HLS with fMP4 segments ("/APP/STREAM/hls.fmp4.m3u8") of a stream published with ffmpeg: ffprobe
// reads it, the playlist is version 7 with an EXT-X-MAP, the initialisation segment and every
// media segment are well-formed fMP4 whose decode times keep rising, segments begin with a key
// picture, and its viewers are players like those of the TS form. Off, the URL is not served.
#include "mediakit/Session/Http/HlsViewers.h"
#include "tests/mediakit/Session/Http/http_forms_fixture.h"

using namespace formstest;
using namespace mediakit;

namespace {

// Joins four bytes, most significant first, so 00 00 01 02 gives 258. Each goes through uint8_t
// first because char may be signed, and a byte such as 0x80 would otherwise spread its sign over
// the higher bits. Nothing checks the length here: at + 3 must lie inside d.
uint32_t be32(const std::string &d, size_t at) {
    return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
           (uint32_t(uint8_t(d[at + 2])) << 8) | uint32_t(uint8_t(d[at + 3]));
}

// Both offsets count from the start of the whole string, not from the parent box, so nested boxes
// are read by passing the same string again. A box of size 100 at offset 24 has body 32, just past
// its size and type, and end 124, one past its last byte.
struct Box {
    std::string type;
    size_t body;
    size_t end;
};

// The boxes in [from, to); false when one does not fit (a broken file).
bool boxes(const std::string &d, size_t from, size_t to, std::vector<Box> &out) {
    out.clear();
    while (from < to) {
        // Size and type take eight bytes; with fewer left, be32 and substr would run past the
        // range.
        if (to - from < 8) {
            return false;
        }
        const uint32_t size = be32(d, from);
        // The size includes its own eight bytes, so anything smaller is refused, which also
        // guarantees that the loop moves forward. The special sizes 0 (to the end of the file) and
        // 1 (a 64-bit size follows) are therefore refused too.
        if (size < 8 || size > to - from) {
            return false;
        }
        out.push_back({d.substr(from + 4, 4), from + 8, from + size});
        from += size;
    }
    return true;
}

// Gives the first box of that type, or null. The pointer leads into the list, so it is valid only
// until boxes() fills that vector again.
const Box *child(const std::vector<Box> &list, const std::string &type) {
    for (auto &b : list) {
        if (b.type == type) {
            return &b;
        }
    }
    return nullptr;
}

// Track id -> handler ("vide", "soun") from an initialisation segment; empty when it is not one.
std::map<uint32_t, std::string> initTracks(const std::string &d) {
    std::map<uint32_t, std::string> tracks;
    std::vector<Box> top, moov, trak, mdia;
    // The size test has to come before the indexing. Exactly two boxes are accepted, so media data
    // appended to the initialisation segment gives an empty map.
    if (!boxes(d, 0, d.size(), top) || top.size() != 2 || top[0].type != "ftyp" || top[1].type != "moov" ||
        !boxes(d, top[1].body, top[1].end, moov)) {
        return tracks;
    }
    for (auto &t : moov) {
        if (t.type != "trak" || !boxes(d, t.body, t.end, trak)) {
            continue;
        }
        auto tkhd = child(trak, "tkhd");
        auto md = child(trak, "mdia");
        if (!tkhd || !md || !boxes(d, md->body, md->end, mdia) || !child(mdia, "hdlr")) {
            continue;
        }
        // The track id follows the version and flags (4 bytes) and two times. These are 32-bit in
        // version 0, so 4 + 4 + 4 = 12, and 64-bit in version 1, so 4 + 8 + 8 = 20.
        const bool v1 = d[tkhd->body] == 1;
        // In hdlr the handler type comes after the version and flags and one 32-bit field, hence
        // 8.
        tracks[be32(d, tkhd->body + (v1 ? 20 : 12))] = d.substr(child(mdia, "hdlr")->body + 8, 4);
    }
    return tracks;
}

// One traf box. The decode time is in its track's own timescale, so it compares only with times of
// the same track.
struct Fragment {
    uint32_t track;
    uint64_t decode_time;
    bool first_sync; // the first sample is a sync sample
};

// The track fragments of a media segment, in order; empty when the segment is not (moof mdat)+.
std::vector<Fragment> segmentFragments(const std::string &d) {
    std::vector<Fragment> out;
    std::vector<Box> top, moof, traf;
    // The boxes are read in pairs below, so an odd count cannot be valid, and top[i + 1] relies on
    // this test.
    if (!boxes(d, 0, d.size(), top) || top.empty() || top.size() % 2) {
        return {};
    }
    for (size_t i = 0; i < top.size(); i += 2) {
        if (top[i].type != "moof" || top[i + 1].type != "mdat" || !boxes(d, top[i].body, top[i].end, moof)) {
            return {};
        }
        // A moof may carry several traf boxes, such as one for each track, and each gives its own
        // entry; other children are passed over.
        for (auto &t : moof) {
            if (t.type != "traf" || !boxes(d, t.body, t.end, traf)) {
                continue;
            }
            auto tfhd = child(traf, "tfhd");
            auto tfdt = child(traf, "tfdt");
            auto trun = child(traf, "trun");
            if (!tfhd || !tfdt || !trun) {
                return {};
            }
            // The track id follows tfhd's version and flags. The sync value is a placeholder until
            // the sample flags have been read.
            Fragment f{be32(d, tfhd->body + 4), 0, true};
            // Version 1 holds a 64-bit time, high half first: halves 1 and 5 give 4294967301.
            // Version 0 holds 32 bits.
            f.decode_time = d[tfdt->body] == 1 ? (uint64_t(be32(d, tfdt->body + 4)) << 32) | be32(d, tfdt->body + 8)
                                               : be32(d, tfdt->body + 4);
            // trun: flags, sample count, then the optional fields before the first sample's record.
            const uint32_t flags = be32(d, trun->body) & 0xFFFFFF;
            // The 8 skips the flags word and the sample count; bit 0x1 adds a data offset of four
            // bytes.
            size_t at = trun->body + 8 + ((flags & 0x1) ? 4 : 0);
            uint32_t sample_flags = 0;
            bool have_flags = false;
            // Flags given for the first sample alone (0x4) take precedence over those in each
            // sample's record (0x400). In a record they come after the duration (0x100) and size
            // (0x200) when present: with flags 0x701 they are at body + 12 + 8. With neither bit
            // set, the fragment counts as starting on a sync sample.
            if (flags & 0x4) {
                sample_flags = be32(d, at);
                have_flags = true;
            } else if (flags & 0x400) {
                at += ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0);
                sample_flags = be32(d, at);
                have_flags = true;
            }
            // ISO/IEC 14496-12 8.8.3.1: sample_is_non_sync_sample.
            f.first_sync = !have_flags || !(sample_flags & 0x10000);
            out.push_back(f);
        }
    }
    return out;
}

// Trimming also drops the carriage return of CRLF lines. The initialisation segment is named
// inside a tag, so it is not in the result.
std::vector<std::string> playlistUris(const std::string &text) {
    std::vector<std::string> out;
    for (auto &line : toolkit::split(text, "\n")) {
        std::string l = toolkit::trim(std::string(line));
        if (!l.empty() && l[0] != '#') {
            out.push_back(l);
        }
    }
    return out;
}

class HttpHlsFmp4Test : public FormsTest {
protected:
    void SetUp() override {
        FormsTest::SetUp();
        _config.set(Protocol::kEnableHlsFmp4, "1");
    }
    // Null when the stream has no such form. Both HLS forms use HlsMediaSource and differ in their
    // schema.
    HlsMediaSource::Ptr source(const std::string &stream) {
        return std::dynamic_pointer_cast<HlsMediaSource>(find("hls.fmp4", stream));
    }
};

TEST_F(HttpHlsFmp4Test, FfprobeReadsItAndSegmentsAreFmp4FromKeyFrames) {
    // The handle must be held for the whole test, since the stream ends when its publisher goes.
    auto ffmpeg = publish("cam");
    ASSERT_TRUE(waitRegistered("hls.fmp4", "cam"));
    ASSERT_TRUE(waitRegistered("hls", "cam")) << "the TS form is made beside it";

    // ffprobe lists an HLS input's streams twice (its program's and its own); the format counts them once.
    std::string probed;
    // The timeout is in microseconds, 15 seconds. Errors are discarded, so the checks below see
    // only key=value lines.
    rtmptest::runCapture("ffprobe -v error -rw_timeout 15000000 -show_entries format=nb_streams:stream=codec_name,"
                         "codec_type,width,sample_rate -of default=noprint_wrappers=1 '" +
                             httpUrl("/live/cam/hls.fmp4.m3u8") + "' 2>/dev/null",
                         &probed, 30);
    EXPECT_NE(probed.find("nb_streams=2\n"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_type=video"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_type=audio"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    EXPECT_NE(probed.find("width=320"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed;
    EXPECT_NE(probed.find("sample_rate=44100"), std::string::npos) << probed;

    HlsClient c(_port, "test-player");
    auto pl = c.get("/live/cam/hls.fmp4.m3u8");
    ASSERT_EQ(pl.status, 200);
    EXPECT_EQ(pl["Content-Type"], "application/vnd.apple.mpegurl");
    EXPECT_EQ(pl["Cache-Control"], "no-cache");
    EXPECT_NE(pl.body.find("#EXT-X-VERSION:7\n"), std::string::npos) << pl.body;
    EXPECT_NE(pl.body.find("#EXT-X-MAP:URI=\"init-0.mp4\"\n"), std::string::npos) << pl.body;
    // The map comes before the first segment.
    EXPECT_LT(pl.body.find("#EXT-X-MAP:"), pl.body.find("#EXTINF:")) << pl.body;

    auto init = c.get("/live/cam/init-0.mp4");
    ASSERT_EQ(init.status, 200);
    EXPECT_EQ(init["Content-Type"], "video/mp4");
    auto tracks = initTracks(init.body);
    ASSERT_EQ(tracks.size(), 2u) << "ftyp + moov with two tracks";
    // Track ids in this format are never 0, so 0 can mean that no video track was found.
    uint32_t video_id = 0;
    for (auto &t : tracks) {
        if (t.second == "vide") {
            video_id = t.first;
        }
    }
    ASSERT_NE(video_id, 0u);

    // Segments as a live player fetches them, until four were read.
    std::set<std::string> seen;
    // Kept across segments, so the times must also rise from one segment to the next.
    std::map<uint32_t, uint64_t> last_time;
    std::vector<std::string> order;
    // Returning true only ends the wait. A broken playlist is recorded with ADD_FAILURE and ends
    // it early, as ASSERT macros cannot be used in a lambda that returns bool.
    ASSERT_TRUE(waitFor(
        [&]() {
            auto list = c.get("/live/cam/hls.fmp4.m3u8");
            if (list.status != 200) {
                ADD_FAILURE() << "playlist: " << list.status;
                return true;
            }
            for (auto &name : playlistUris(list.body)) {
                if (seen.count(name)) {
                    continue;
                }
                // Marked before the fetch, so a segment that fails is reported once and not asked
                // for again.
                seen.insert(name);
                EXPECT_TRUE(toolkit::end_with(name, ".m4s")) << name;
                auto seg = c.get("/live/cam/" + name);
                if (seg.status != 200) {
                    ADD_FAILURE() << name << ": " << seg.status;
                    continue;
                }
                EXPECT_EQ(seg["Content-Type"], "video/mp4");
                order.push_back(name);
                auto fragments = segmentFragments(seg.body);
                EXPECT_FALSE(fragments.empty()) << name << " is not (moof mdat)+";
                // Only the first video fragment of a segment has to start on a key picture. If
                // this is still true after the loop, the segment had no video.
                bool first_video = true;
                for (auto &f : fragments) {
                    EXPECT_TRUE(tracks.count(f.track)) << name << " track " << f.track;
                    if (last_time.count(f.track)) {
                        EXPECT_GT(f.decode_time, last_time[f.track]) << name << " track " << f.track;
                    }
                    last_time[f.track] = f.decode_time;
                    if (f.track == video_id && first_video) {
                        first_video = false;
                        EXPECT_TRUE(f.first_sync) << name << " does not begin with a key picture";
                    }
                }
                EXPECT_FALSE(first_video) << name << " has no video";
            }
            if (order.size() >= 4) {
                return true;
            }
            // About one reload per segment, as a live player does.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return false;
        },
        40000));
    EXPECT_EQ(last_time.size(), 2u) << "both tracks in the segments";
    EXPECT_EQ(c.get("/live/cam/999999.m4s").status, 404);
    EXPECT_EQ(c.get("/live/cam/init-9.mp4").status, 404);
}

TEST_F(HttpHlsFmp4Test, AViewerIsCountedListedAndGoneAfter) {
    auto ffmpeg = publish("watch");
    ASSERT_TRUE(waitRegistered("hls.fmp4", "watch"));
    auto src = source("watch");
    ASSERT_TRUE(src);
    EXPECT_EQ(src->getSchema(), "hls.fmp4");
    HlsClient a(_port, "test-player");
    size_t init_bytes = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < end) {
        a.poll("/live/watch/", "hls.fmp4.m3u8");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The playlist names it in a tag, which the client's poll skips.
    auto init = a.get("/live/watch/init-0.mp4");
    ASSERT_EQ(init.status, 200);
    // get() does not add to a.bytes(), so this size is kept for the flow check below.
    init_bytes = init.body.size();
    EXPECT_GT(a.bytes(), 0u);
    // Takes what follows the "=". Without a cookie, find gives npos, npos + 1 wraps to 0 and the
    // empty string is checked.
    EXPECT_TRUE(HlsViewers::validPlayerId(a.cookie().substr(a.cookie().find('=') + 1))) << a.cookie();

    EXPECT_EQ(src->readerCount(), 1);
    EXPECT_GE(src->totalReaderCount(), 1);
    // All the polls and the separate fetch of the initialisation segment make a single play.
    EXPECT_EQ(_events.countPlayed("hls.fmp4/watch"), 1u);
    EXPECT_EQ(_events.countPlayed("hls/watch"), 0u);
    // The list arrives through a callback; waiting on the future keeps the captured promise alive
    // until it has been set. The second function decides what each entry holds, so the any_cast
    // below must name the same type.
    std::promise<std::list<std::any>> players;
    src->getPlayerList([&](const std::list<std::any> &list) { players.set_value(list); },
                       [](const std::shared_ptr<toolkit::SockInfo> &p) { return std::any(p->get_peer_ip()); });
    auto list = players.get_future().get();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::any_cast<std::string>(list.front()), "127.0.0.1");
    // The TS form of the same stream has its own players.
    auto ts = std::dynamic_pointer_cast<HlsMediaSource>(find("hls", "watch"));
    ASSERT_TRUE(ts);
    EXPECT_EQ(ts->readerCount(), 0);

    // It stops fetching: the play ends with one flow report of what it was served.
    ASSERT_TRUE(waitFor([&]() { return src->readerCount() == 0; }, HlsMediaSource::playerIdleMs() + 5000));
    ASSERT_TRUE(waitFor([&]() { return _events.flowsOf("hls.fmp4", "watch").size() == 1; }));
    auto flows = _events.flowsOf("hls.fmp4", "watch");
    // Playlist bodies are not part of the total: segments of 400000 bytes and an initialisation
    // segment of 1200 must be reported as 401200.
    EXPECT_EQ(flows[0].bytes, a.bytes() + init_bytes);
    EXPECT_TRUE(flows[0].player);
    std::promise<size_t> after;
    src->getPlayerList([&](const std::list<std::any> &l) { after.set_value(l.size()); }, nullptr);
    EXPECT_EQ(after.get_future().get(), 0u);
}

TEST_F(HttpHlsFmp4Test, OnDemandWakesWithItsInitSegment) {
    _config.set(Protocol::kHlsDemand, "1");
    auto ffmpeg = publish("lazy");
    ASSERT_TRUE(waitRegistered("hls.fmp4", "lazy"));
    auto src = source("lazy");
    // An empty playlist shows that the form has paused. Without this wait the request below could
    // meet a form that is still running and would prove nothing about waking.
    ASSERT_TRUE(waitFor([&]() { return src->getPlaylist().empty(); }, HlsMediaSource::playerIdleMs() + 5000));
    HlsClient c(_port, "test-player");
    // A single request, without retries: it must wake the form and be answered with a playlist
    // that already lists a segment.
    auto pl = c.get("/live/lazy/hls.fmp4.m3u8");
    ASSERT_EQ(pl.status, 200);
    EXPECT_NE(pl.body.find("#EXT-X-MAP:URI=\"init-0.mp4\""), std::string::npos) << pl.body;
    EXPECT_EQ(initTracks(c.get("/live/lazy/init-0.mp4").body).size(), 2u);
    auto uris = playlistUris(pl.body);
    ASSERT_FALSE(uris.empty());
    EXPECT_FALSE(segmentFragments(c.get("/live/lazy/" + uris.front()).body).empty());
}

// Leaves the fMP4 setting untouched, so the test depends on the form being off by default.
class HttpHlsFmp4OffTest : public FormsTest {};

TEST_F(HttpHlsFmp4OffTest, OffTheUrlIsNotFound) {
    _config.set(General::kMaxStreamWaitTimeMS, "500");
    auto ffmpeg = publish("plain");
    ASSERT_TRUE(waitRegistered("hls", "plain"));
    HlsClient c(_port, "test-player");
    // This answer shows that the stream itself is being served, so the 404s that follow concern
    // the fMP4 form alone.
    EXPECT_EQ(c.get("/live/plain/hls.m3u8").status, 200);
    EXPECT_EQ(c.get("/live/plain/hls.fmp4.m3u8").status, 404);
    EXPECT_EQ(c.get("/live/plain/0.m4s").status, 404);
    EXPECT_FALSE(find("hls.fmp4", "plain"));
}

} // namespace
