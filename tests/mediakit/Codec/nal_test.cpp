/*
 * Checks the Annex-B splitter, the Annex-B/AVCC conversions and the bit reader against
 * hand-written bytes, an ffmpeg-encoded clip and pseudo-random input. The splitting tests collect
 * the splitter's callbacks into units that keep the payload and the start code length apart. A
 * conversion back from AVCC writes 4-byte start codes throughout, so round trips are compared with
 * a normalised stream instead of the input. The failure cases also check that the caller's output
 * string stays as it was.
 */
#include <gtest/gtest.h>

#include <random>

#include "mediakit/Codec/NalUtil.h"
#include "media_fixture.h"
#include "tests/support/bytes.h"

using namespace mediakit;

namespace {

using testsupport::bytes;

// One NAL unit without its start code, plus that code's length: 3, 4, or 0 for bytes that no start
// code precedes. Both fields take part in the comparison, so a right payload behind a wrongly
// measured start code still fails.
struct Unit {
    std::string nal;
    size_t prefix;
    bool operator==(const Unit &o) const { return nal == o.nal && prefix == o.prefix; }
};

std::vector<Unit> split(const std::string &s) {
    std::vector<Unit> out;
    // The callback's length counts the start code too, so both the pointer and the length are
    // moved past it.
    splitAnnexB(s.data(), s.size(), [&](const char *p, size_t n, size_t prefix) {
        out.push_back({std::string(p + prefix, n - prefix), prefix});
    });
    return out;
}

} // namespace

// A zero in front of 00 00 01 belongs to the start code, and further zeros are dropped. In
// "trailing zero bytes dropped" five zeros follow 65 07: three go into the 4-byte code, two
// vanish. In the emulation case the last zero goes the same way, but the 03 before it stays, as
// splitting does not unescape.
TEST(AnnexB, SplitTable) {
    struct Case {
        const char *what;
        std::string in;
        std::vector<Unit> out;
    } cases[] = {
        {"empty", "", {}},
        {"4-byte codes",
         bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}),
         {{bytes({0x67, 1, 2}), 4}, {bytes({0x68, 3}), 4}}},
        {"3-byte codes", bytes({0, 0, 1, 0x65, 9, 0, 0, 1, 0x41, 8}), {{bytes({0x65, 9}), 3}, {bytes({0x41, 8}), 3}}},
        {"mixed", bytes({0, 0, 0, 1, 0x67, 0, 0, 1, 0x68}), {{bytes({0x67}), 4}, {bytes({0x68}), 3}}},
        {"trailing zero bytes dropped",
         bytes({0, 0, 1, 0x65, 7, 0, 0, 0, 0, 0, 1, 0x41, 0, 0}),
         {{bytes({0x65, 7}), 3}, {bytes({0x41}), 4}}},
        {"empty units skipped", bytes({0, 0, 1, 0, 0, 1, 0x09, 0xf0}), {{bytes({0x09, 0xf0}), 3}}},
        {"bytes before the first code", bytes({0x41, 5, 0, 0, 1, 0x65}), {{bytes({0x41, 5}), 0}, {bytes({0x65}), 3}}},
        {"no start code", bytes({0x65, 1, 2}), {{bytes({0x65, 1, 2}), 0}}},
        {"emulation-prevented payload is not split",
         bytes({0, 0, 1, 0x65, 0, 0, 3, 1, 0, 0, 3, 0}),
         {{bytes({0x65, 0, 0, 3, 1, 0, 0, 3}), 3}}},
        {"only a start code", bytes({0, 0, 0, 1}), {}},
        {"two zero bytes", bytes({0, 0}), {}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(split(c.in), c.out) << c.what;
    }
}

TEST(AnnexB, FindStartCodeAndPrefixSize) {
    std::string s = bytes({9, 0, 0, 0, 1, 0x67, 0, 0, 1, 0x68});
    size_t prefix = 0;
    EXPECT_EQ(findStartCode(s.data(), s.size(), 0, &prefix), 1u);
    EXPECT_EQ(prefix, 4u);
    EXPECT_EQ(findStartCode(s.data(), s.size(), 5, &prefix), 6u);
    EXPECT_EQ(prefix, 3u);
    // From offset 7 just 00 01 68 is left, one zero short of a start code. The answer for "not
    // found" is the size of the buffer.
    EXPECT_EQ(findStartCode(s.data(), s.size(), 7, &prefix), s.size());
    EXPECT_EQ(startCodeSize(s.data() + 1, 4), 4u);
    EXPECT_EQ(startCodeSize(s.data() + 6, 3), 3u);
    // startCodeSize looks at the given position alone and does not search: the leading 9 gives 0
    // although a code follows one byte later.
    EXPECT_EQ(startCodeSize(s.data(), s.size()), 0u);
    EXPECT_EQ(startCodeSize(s.data() + 1, 3), 0u); // 00 00 00 alone
}

// A 03 is removed after two or more zeros, even as the last byte. The zero count starts again
// behind a removed 03, so 00 00 03 00 00 03 loses both, while 00 03 00 03 keeps its bytes.
TEST(AnnexB, EmulationPreventionRemoval) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {bytes({0, 0, 3, 1}), bytes({0, 0, 1})},
        {bytes({0, 0, 3, 0, 0, 3}), bytes({0, 0, 0, 0})},
        {bytes({0, 0, 3}), bytes({0, 0})},
        {bytes({0, 3, 0, 3}), bytes({0, 3, 0, 3})},
        {bytes({0, 0, 0, 3}), bytes({0, 0, 0})},
        {bytes({1, 2, 3}), bytes({1, 2, 3})},
        {"", ""},
    };
    for (auto &c : cases) EXPECT_EQ(removeEmulationPrevention(c.in.data(), c.in.size()), c.out);
}

TEST(Avcc, ConversionTable) {
    std::string annexb = bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3});
    struct Case {
        size_t length_size;
        std::string avcc;
    } cases[] = {
        {4, bytes({0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3})},
        {2, bytes({0, 3, 0x67, 1, 2, 0, 2, 0x68, 3})},
        {1, bytes({3, 0x67, 1, 2, 2, 0x68, 3})},
    };
    for (auto &c : cases) {
        std::string out;
        ASSERT_TRUE(annexBToAvcc(annexb.data(), annexb.size(), out, c.length_size));
        EXPECT_EQ(out, c.avcc) << c.length_size;
        std::string back;
        ASSERT_TRUE(avccToAnnexB(out.data(), out.size(), back, c.length_size));
        // The second unit came in behind a 3-byte code and returns behind a 4-byte one, since AVCC
        // does not record which it was.
        EXPECT_EQ(back, bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3})) << c.length_size;
    }
    // One sentinel serves the three failing calls below: if one of them wrote to the output, the
    // last check would show it. Length sizes 3 and 0 are refused.
    std::string out = "keep";
    EXPECT_FALSE(annexBToAvcc(annexb.data(), annexb.size(), out, 3));
    EXPECT_FALSE(avccToAnnexB(annexb.data(), annexb.size(), out, 0));
    // A unit too long for a 1-byte length.
    std::string big = bytes({0, 0, 1}) + std::string(300, '\x41');
    EXPECT_FALSE(annexBToAvcc(big.data(), big.size(), out, 1));
    EXPECT_EQ(out, "keep");
}

TEST(Avcc, MalformedLengthsFailWithoutOutput) {
    const std::string good = bytes({0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41});
    // Every cut that is not on a unit boundary fails and leaves the output alone.
    for (size_t n = 0; n <= good.size(); ++n) {
        std::string out = "x";
        bool ok = avccToAnnexB(good.data(), n, out, 4);
        // The first unit takes 4 + 2 bytes and the second 4 + 1, so clean cuts are at 0, 6 and 11.
        // A cut at 8 splits a length field, and one at 10 leaves a length of 1 with no payload.
        // Empty input counts as success.
        bool boundary = n == 0 || n == 6 || n == good.size();
        EXPECT_EQ(ok, boundary) << n;
        if (!ok) {
            EXPECT_EQ(out, "x") << n;
        }
    }
    // The length claims 0xffffffff bytes where one follows. Adding the 4 length bytes in 32 bits
    // would wrap to 3 and seem to fit, so this catches a bounds check done that way.
    std::string huge = bytes({0xff, 0xff, 0xff, 0xff, 0x65});
    std::string out;
    EXPECT_FALSE(avccToAnnexB(huge.data(), huge.size(), out, 4));
    size_t units = 0;
    EXPECT_FALSE(splitAvcc(huge.data(), huge.size(), 4, [&](const char *, size_t) { ++units; }));
    EXPECT_EQ(units, 0u);
}

TEST(Avcc, RoundTripOfRealStream) {
    std::string path = testmedia::generate("nal_roundtrip.h264", "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 "
                                                                 "-c:v libx264 -preset veryfast -x264-params slices=4 "
                                                                 "-f h264");
    ASSERT_FALSE(path.empty());
    std::string annexb = testmedia::readFile(path);
    auto units = split(annexb);
    // 25 pictures of 4 slices make 100 units; the parameter sets push the count above that.
    ASSERT_GT(units.size(), 25u * 4);

    // Splitting loses nothing: joining the units with their own start codes gives the file back.
    std::string joined;
    // This holds for a stream without padding zeros, as the splitter would drop those.
    for (auto &u : units) joined += (u.prefix == 4 ? bytes({0, 0, 0, 1}) : bytes({0, 0, 1})) + u.nal;
    EXPECT_EQ(joined, annexb);

    std::string avcc, back;
    ASSERT_TRUE(annexBToAvcc(annexb.data(), annexb.size(), avcc));
    ASSERT_TRUE(avccToAnnexB(avcc.data(), avcc.size(), back));
    std::string normalised;
    // Built from the split units because the file itself may mix 3-byte and 4-byte codes.
    for (auto &u : units) normalised += bytes({0, 0, 0, 1}) + u.nal;
    EXPECT_EQ(back, normalised);

    // ffmpeg reads the re-framed stream as the same video.
    std::string out = testmedia::TempDir::instance().path() + "/nal_roundtrip_back.h264";
    testmedia::writeFile(out, back);
    EXPECT_EQ(testmedia::probeKeyFlags(out), testmedia::probeKeyFlags(path));
}

TEST(BitReader, ExpGolombAndBounds) {
    // ue: 1 -> 0, 010 -> 1, 011 -> 2, 00100 -> 3, 00111 -> 6; se from the same codes: 0, 1, -1, 2, -3.
    std::string buf = bytes({0xa6, 0x42, 0x98, 0xe0}); // 1 010 011 00100 00101 00110 00111 + padding
    {
        BitReader br(buf);
        // With n leading zeros the value is 2^n - 1 plus the n bits after the 1: 00101 gives 3 + 1
        // = 4. The seven codes take 27 bits.
        EXPECT_EQ(br.readUE(), 0u);
        EXPECT_EQ(br.readUE(), 1u);
        EXPECT_EQ(br.readUE(), 2u);
        EXPECT_EQ(br.readUE(), 3u);
        EXPECT_EQ(br.readUE(), 4u);
        EXPECT_EQ(br.readUE(), 5u);
        EXPECT_EQ(br.readUE(), 6u);
        EXPECT_TRUE(br.ok());
    }
    {
        // A new reader starts again at the first bit. Odd code numbers map to positive values and
        // even ones to negative: 5 gives 3, 6 gives -3.
        BitReader br(buf);
        EXPECT_EQ(br.readSE(), 0);
        EXPECT_EQ(br.readSE(), 1);
        EXPECT_EQ(br.readSE(), -1);
        EXPECT_EQ(br.readSE(), 2);
        EXPECT_EQ(br.readSE(), -2);
        EXPECT_EQ(br.readSE(), 3);
        EXPECT_EQ(br.readSE(), -3);
    }
    {
        // Reading past the end sticks and yields zeros.
        BitReader br(buf);
        // Uses up the four bytes, so the next single bit is already out of bounds.
        EXPECT_EQ(br.readBits(32), 0xa64298e0u);
        EXPECT_EQ(br.readBits(1), 0u);
        EXPECT_FALSE(br.ok());
        EXPECT_EQ(br.readUE(), 0u);
        EXPECT_EQ(br.bitsLeft(), 0u);
    }
    {
        // 32 leading zeros cannot be a 32-bit value.
        std::string zeros = bytes({0, 0, 0, 0, 0x80, 0});
        BitReader br(zeros);
        br.readUE();
        EXPECT_FALSE(br.ok());
        // The largest 32-bit code: 31 zeros, 1, 31 ones.
        std::string max = bytes({0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe});
        BitReader br2(max);
        // 2^31 - 1 plus 31 one bits, another 2^31 - 1, gives 2^32 - 2.
        EXPECT_EQ(br2.readUE(), 0xfffffffeu);
        EXPECT_TRUE(br2.ok());
    }
}

TEST(AnnexB, RandomInputNeverBreaksTheSplitter) {
    // A fixed seed gives the same inputs in each run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
        std::string s(rng() % 200, '\0');
        // Mostly zeros and ones, so start codes of both lengths appear everywhere.
        for (auto &c : s) c = static_cast<char>(rng() % 4 == 0 ? rng() : rng() % 2);
        size_t total = 0;
        splitAnnexB(s.data(), s.size(), [&](const char *p, size_t n, size_t prefix) {
            ASSERT_GE(p, s.data());
            ASSERT_LE(p + n, s.data() + s.size());
            // A unit must hold at least one byte besides its start code. A failed ASSERT in here
            // leaves the callback, not the test.
            ASSERT_GT(n, prefix);
            total += n;
        });
        // Dropped zeros are in no unit, so the sum may be smaller than the input.
        EXPECT_LE(total, s.size());
        std::string avcc, back;
        ASSERT_TRUE(annexBToAvcc(s.data(), s.size(), avcc));
        ASSERT_TRUE(avccToAnnexB(avcc.data(), avcc.size(), back));
        std::string again;
        ASSERT_TRUE(annexBToAvcc(back.data(), back.size(), again));
        // The first pass already lost the padding and the start code lengths, so AVCC is compared
        // with AVCC: a second pass must change nothing.
        EXPECT_EQ(again, avcc);
    }
}
