// Per-player fMP4 timelines: a late player's fragments rewritten to start at time 0 and sequence 1,
// checked with ffprobe and by reading the rewritten boxes back.
#include <gtest/gtest.h>

#include "mediakit/Wire/Mp4/Fmp4Muxer.h"
#include "mediakit/Wire/Mp4/Fmp4Rebase.h"
#include "tests/mediakit/Wire/format_fixture.h"

using namespace mediakit;
using namespace fmtest;

namespace {

struct Segment {
    bool init = false;
    bool key = false;
    std::shared_ptr<const std::string> bytes;
};

std::vector<Segment> muxAll(const Media &media) {
    std::vector<Segment> out;
    Fmp4Muxer muxer([&](const Fmp4Muxer::Buffer &b, bool init, bool key) { out.push_back({init, key, b}); });
    for (auto &t : media.tracks) EXPECT_TRUE(muxer.addTrack(t));
    feed(media, [&](const Frame::Ptr &f) { muxer.inputFrame(f); });
    muxer.flush();
    return out;
}

// What a player joining at the `key`-th key fragment is sent, rebased or as the stream has it.
std::string playerBytes(const std::vector<Segment> &segs, size_t key, bool rebase, Fmp4Rebase &rb) {
    std::string out;
    size_t keys = 0;
    bool on = false;
    for (auto &s : segs) {
        if (s.init) {
            out += *s.bytes;
            EXPECT_TRUE(rb.setInitSegment(s.bytes->data(), s.bytes->size()));
            continue;
        }
        if (s.key && keys++ == key) on = true;
        if (!on) continue;
        if (!rebase) {
            out += *s.bytes;
            continue;
        }
        std::string moof;
        size_t rest = 0;
        EXPECT_TRUE(rb.rebase(s.bytes->data(), s.bytes->size(), moof, rest));
        out += moof;
        out.append(*s.bytes, rest, std::string::npos);
    }
    return out;
}

uint32_t be32(const std::string &s, size_t at) {
    return getBe32(reinterpret_cast<const uint8_t *>(s.data() + at));
}

// Sequence number and tfdt of every traf of one fragment (moof layout as the muxer writes it).
struct FragInfo {
    uint32_t seq = 0;
    std::vector<uint64_t> tfdt;
};
FragInfo readFragment(const std::string &frag) {
    FragInfo info;
    size_t moof_end = be32(frag, 0);
    for (size_t pos = 8; pos + 8 <= moof_end;) {
        size_t size = be32(frag, pos);
        std::string type = frag.substr(pos + 4, 4);
        if (type == "mfhd") info.seq = be32(frag, pos + 12);
        if (type == "traf") {
            for (size_t p = pos + 8; p + 8 <= pos + size;) {
                size_t sz = be32(frag, p);
                if (frag.compare(p + 4, 4, "tfdt") == 0) {
                    info.tfdt.push_back((uint64_t(be32(frag, p + 12)) << 32) | be32(frag, p + 16));
                }
                p += sz;
            }
        }
        pos += size;
    }
    return info;
}

} // namespace

// A player joining two key fragments in plays from time 0 with the same packets, key first, audio
// and video in the same relation as without the rewrite, and decodes clean.
TEST(Fmp4Rebase, LatePlayerStartsAtZero) {
    Media media = loadMedia(inputFile(Input::H264Aac));
    auto segs = muxAll(media);
    Fmp4Rebase plain_rb, rb;
    std::string shared = playerBytes(segs, 2, false, plain_rb);
    std::string own = playerBytes(segs, 2, true, rb);
    ASSERT_EQ(shared.size(), own.size()) << "only fields are rewritten, nothing is added or lost";

    auto shared_path = TempDir::instance().path() + "/rebase_shared.mp4";
    auto own_path = TempDir::instance().path() + "/rebase_own.mp4";
    writeFile(shared_path, shared);
    writeFile(own_path, own);
    EXPECT_EQ(decodeErrors(own_path), "");

    auto sv = probePackets(shared_path, "video"), sa = probePackets(shared_path, "audio");
    auto v = probePackets(own_path, "video"), a = probePackets(own_path, "audio");
    ASSERT_FALSE(v.empty());
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(v.size(), sv.size());
    ASSERT_EQ(a.size(), sa.size());
    EXPECT_TRUE(v.front().key);
    EXPECT_GT(sv.front().dts, 1.5) << "the shared fragments are timed from the stream's start";
    EXPECT_LT(std::min(v.front().dts, a.front().dts), 0.001);
    EXPECT_GE(std::min(v.front().dts, a.front().dts), 0.0);
    EXPECT_NEAR(a.front().dts - v.front().dts, sa.front().dts - sv.front().dts, 0.001);
    EXPECT_NEAR(v.back().dts - v.front().dts, sv.back().dts - sv.front().dts, 0.001);
}

// Sequence numbers count from 1; when the stream's muxer restarts (numbering and time from the
// beginning again, after a new initialisation segment) the player's timeline goes on instead.
TEST(Fmp4Rebase, RestartedStreamContinuesThePlayersTimeline) {
    Media media = loadMedia(inputFile(Input::H264Aac));
    auto first = muxAll(media);
    auto second = muxAll(media);
    // The player joins at the second key fragment of the first run and stays through the second.
    std::vector<Segment> stream{first.front()};
    size_t keys = 0;
    for (auto &s : first) {
        if (!s.init && s.key) ++keys;
        if (!s.init && keys >= 2) stream.push_back(s);
    }
    stream.insert(stream.end(), second.begin(), second.end());

    Fmp4Rebase rb;
    uint32_t expect_seq = 1;
    uint64_t last_video = 0;
    bool any = false;
    for (auto &s : stream) {
        if (s.init) {
            ASSERT_TRUE(rb.setInitSegment(s.bytes->data(), s.bytes->size()));
            continue;
        }
        std::string moof;
        size_t rest = 0;
        ASSERT_TRUE(rb.rebase(s.bytes->data(), s.bytes->size(), moof, rest));
        FragInfo f = readFragment(moof + s.bytes->substr(rest));
        EXPECT_EQ(f.seq, expect_seq++);
        ASSERT_FALSE(f.tfdt.empty());
        if (!any) {
            EXPECT_EQ(f.tfdt.front(), 0u);
        } else {
            EXPECT_GT(f.tfdt.front(), last_video) << "fragment " << f.seq;
        }
        any = true;
        last_video = f.tfdt.front();
    }
    EXPECT_GT(expect_seq, 20u);
}

// Whatever the bytes, a fragment is rewritten or refused, never read out of bounds (run under
// the address sanitizer), and a refused one leaves the timeline as it was.
TEST(Fmp4Rebase, RefusesWhatItCannotRewrite) {
    Media media = loadMedia(inputFile(Input::H264Aac));
    auto segs = muxAll(media);
    ASSERT_GT(segs.size(), 3u);
    const std::string &init = *segs[0].bytes;
    const std::string &frag = *segs[1].bytes;
    std::string no_moof = frag;
    no_moof.replace(4, 4, "moov");
    std::string bad_count = frag;
    // The first traf's trun sample count (moof > mfhd(16) > traf > tfhd(16) tfdt(20) trun).
    size_t trun = 8 + 16 + 8 + 16 + 20;
    ASSERT_EQ(frag.compare(trun + 4, 4, "trun"), 0);
    bad_count[trun + 12] = '\x7f';
    struct Case {
        const char *name;
        std::string bytes;
        bool with_init;
    } cases[] = {
        {"empty", "", true},
        {"not a fragment", no_moof, true},
        {"unknown track", frag, false},
        {"huge sample count", bad_count, true},
        {"cut in the moof", frag.substr(0, 40), true},
        {"moof size past the end", frag.substr(0, be32(frag, 0) - 1), true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fmp4Rebase rb;
        if (c.with_init) {
            ASSERT_TRUE(rb.setInitSegment(init.data(), init.size()));
        }
        std::string moof;
        size_t rest = 0;
        EXPECT_FALSE(rb.rebase(c.bytes.data(), c.bytes.size(), moof, rest));
        EXPECT_FALSE(rb.started());
        // Every prefix of the init segment is read safely too.
        for (size_t n = 0; n < init.size(); n += 7) rb.setInitSegment(init.data(), n);
    }
    EXPECT_FALSE(Fmp4Rebase().setInitSegment(frag.data(), frag.size())) << "a fragment names no timescale";
}

TEST(Fmp4Rebase, MulDiv) {
    struct Case {
        uint64_t a;
        uint32_t b, c;
        uint64_t want;
    } cases[] = {
        {0, 90000, 44100, 0},
        {44100, 90000, 44100, 90000},
        {95400000000ULL, 44100, 90000, 46746000000ULL}, // 1060000 s at 90 kHz in 44.1 kHz
        {UINT64_MAX, 2, 1, UINT64_MAX},                 // saturates
        {UINT64_MAX, 90000, 90000, UINT64_MAX},
        {7, 3, 2, 10},
        {5, 1, 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(mulDiv(c.a, c.b, c.c), c.want) << c.a << " * " << c.b << " / " << c.c;
    }
}
