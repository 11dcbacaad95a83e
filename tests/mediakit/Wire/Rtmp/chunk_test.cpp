/*
 * Checks RTMP chunk demuxing and muxing, and the packet's key and config flags, against bytes
 * assembled by hand. Small helpers build chunk headers without calling the muxer, so both
 * directions are compared with an independent encoding. demux() pushes a byte string through a
 * demuxer in pieces of a chosen size and turns the packets into Msg values that compare by
 * content. Chunk streams are stateful: short headers lean on earlier ones with the same csid and
 * on the current chunk size, so the order of appends to a wire string matters.
 */
#include "mediakit/Wire/Rtmp/RtmpChunk.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace mediakit;

namespace {

using testsupport::bytes;

// Keeps only the low 24 bits, so callers must swap in 0xFFFFFF for larger values first; 0x01000000
// would come out as zero.
std::string be24(uint32_t v) {
    return bytes({int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}
std::string be32(uint32_t v) {
    return bytes({int(v >> 24), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}
// The message stream id is the one little-endian field in a chunk message header.
std::string le32(uint32_t v) {
    return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
}

// Chunk headers written by hand from the chunk format description.
std::string basic(int fmt, uint32_t csid) {
    // Ids below 64 share the first byte with fmt. Low bits 0 announce one more byte (319 gives
    // 255), low bits 1 announce two, low byte first (320 gives 00 01, 65599 gives FF FF). Ids 0
    // and 1 would therefore read as these markers.
    if (csid < 64) return bytes({fmt << 6 | int(csid)});
    if (csid < 320) return bytes({fmt << 6, int(csid - 64)});
    return bytes({fmt << 6 | 1, int((csid - 64) & 0xFF), int((csid - 64) >> 8)});
}
std::string type0(uint32_t csid, uint32_t ts, uint32_t len, int type, uint32_t sid) {
    // The comparison is >= because 0xFFFFFF in the 24-bit field is itself the marker for an
    // extended timestamp, so that exact value needs the extra four bytes too.
    bool ext = ts >= 0xFFFFFF;
    return basic(0, csid) + be24(ext ? 0xFFFFFF : ts) + be24(len) + bytes({type}) + le32(sid) + (ext ? be32(ts) : "");
}
// Carries no stream id: the reader takes it from the previous header on the same csid.
std::string type1(uint32_t csid, uint32_t delta, uint32_t len, int type) {
    bool ext = delta >= 0xFFFFFF;
    return basic(1, csid) + be24(ext ? 0xFFFFFF : delta) + be24(len) + bytes({type}) + (ext ? be32(delta) : "");
}
// Carries only the delta; length, type and stream id come from the previous header on this csid.
std::string type2(uint32_t csid, uint32_t delta) {
    bool ext = delta >= 0xFFFFFF;
    return basic(2, csid) + be24(ext ? 0xFFFFFF : delta) + (ext ? be32(delta) : "");
}

struct Msg {
    uint32_t csid;
    int type;
    uint32_t ts;
    uint32_t sid;
    std::string body;
    bool operator==(const Msg &o) const {
        return csid == o.csid && type == o.type && ts == o.ts && sid == o.sid && body == o.body;
    }
};

// Prints the body's length instead of its bytes, which keeps gtest failure output readable for
// bodies of thousands of bytes.
std::ostream &operator<<(std::ostream &os, const Msg &m) {
    return os << "{csid " << m.csid << " type " << m.type << " ts " << m.ts << " sid " << m.sid << " len "
              << m.body.size() << "}";
}

Msg toMsg(const RtmpPacket &p) {
    return {p._chunk_id, p._type_id, p._time_stamp, p._stream_id, p._body};
}

// Feeds the stream in pieces of `step` bytes; returns the messages, and the error if one came.
std::vector<Msg> demux(const std::string &wire, size_t step, const char **error = nullptr,
                       RtmpChunkDemuxer *use = nullptr) {
    RtmpChunkDemuxer local;
    // Passing `use` lets a test preset limits or chunk size, or carry decoder state from one call
    // to the next.
    RtmpChunkDemuxer &d = use ? *use : local;
    std::vector<Msg> out;
    // `step` must not be zero, or the loop would not advance.
    for (size_t i = 0; i < wire.size(); i += step) {
        size_t n = std::min(step, wire.size() - i);
        auto r = d.inputAll(wire.data() + i, n, [&](RtmpPacket::Ptr p) { out.push_back(toMsg(*p)); });
        if (r.failed()) {
            if (error) *error = r.error;
            // Messages completed before the error are still returned.
            return out;
        }
        // Unused bytes are not fed again, so each successful call has to take its whole piece.
        EXPECT_EQ(r.used, n);
    }
    // Clears an error left from an earlier call, so tests can reuse one variable.
    if (error) *error = nullptr;
    return out;
}

std::string pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    // Bytes 128 apart differ by 128 (128 * 7 = 896, which is 128 modulo 256), so swapped or
    // repeated 128-byte chunks show up in a comparison.
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + seed) & 0xFF);
    return s;
}

// A crafted stream exercising the header forms, and the messages it stands for.
struct Crafted {
    std::string wire;
    std::vector<Msg> expect;
};

// Wire and expectations are built side by side. Messages are listed in the order they complete,
// not the order they start, and chunks are 128 bytes until the Set Chunk Size message below.
Crafted craftedStream() {
    Crafted c;
    std::string a = pattern(300, 1), b = pattern(10, 2), big = pattern(3000, 3);
    // Interleaving: message A (300 bytes on csid 4: chunks of 128, 128, 44) with message B on csid 6
    // between its chunks; B completes first.
    c.wire += type0(4, 1000, 300, 9, 1) + a.substr(0, 128);
    c.wire += type0(6, 1005, 10, 8, 1) + b;
    c.wire += basic(3, 4) + a.substr(128, 128);
    c.wire += basic(3, 4) + a.substr(256);
    c.expect.push_back({6, 8, 1005, 1, b});
    c.expect.push_back({4, 9, 1000, 1, a});
    // Deltas: type 2 adds 20, a type 3 new message adds the same again, type 1 changes length/type.
    c.wire += type2(6, 20) + b;
    // The same header form continued message A above; here csid 6 has no unfinished message, so it
    // starts a new one.
    c.wire += basic(3, 6) + b;
    c.wire += type1(6, 5, 3, 8) + "xyz";
    c.expect.push_back({6, 8, 1025, 1, b});
    c.expect.push_back({6, 8, 1045, 1, b});
    // Timestamps accumulate from 1005: +20 gives 1025, +20 again 1045, +5 gives 1050.
    c.expect.push_back({6, 8, 1050, 1, "xyz"});
    // Extended timestamp on a type-0 header, repeated on the type-3 continuation chunk.
    c.wire += type0(5, 0x01000000, 200, 18, 1) + a.substr(0, 128) + basic(3, 5) + be32(0x01000000) + a.substr(128, 72);
    c.expect.push_back({5, 18, 0x01000000, 1, a.substr(0, 200)});
    // 32-bit wrap: 0xFFFFFFF0 + 0x20.
    c.wire += type0(7, 0xFFFFFFF0, 1, 9, 1) + "k" + type2(7, 0x20) + "l";
    c.expect.push_back({7, 9, 0xFFFFFFF0, 1, "k"});
    // The sum 0x100000010 keeps its low 32 bits, 0x10.
    c.expect.push_back({7, 9, 0x10, 1, "l"});
    // Two- and three-byte basic headers.
    c.wire += type0(64, 1, 2, 20, 0) + "ab" + type0(319, 2, 1, 20, 0) + "c" + type0(320, 3, 1, 20, 0) + "d" +
              type0(65599, 4, 1, 20, 0) + "e";
    // The ids sit on the edges of the forms: 64 and 319 take two bytes, 320 and 65599 three.
    c.expect.push_back({64, 20, 1, 0, "ab"});
    c.expect.push_back({319, 20, 2, 0, "c"});
    c.expect.push_back({320, 20, 3, 0, "d"});
    c.expect.push_back({65599, 20, 4, 0, "e"});
    // Chunk size change mid-stream: the next 3000-byte message comes in one chunk.
    c.wire += type0(2, 0, 4, 1, 0) + be32(4096);
    c.wire += type0(4, 2000, 3000, 9, 1) + big;
    // Control messages are handed to the caller as well as applied, so they belong in the expected
    // list.
    c.expect.push_back({2, 1, 0, 0, be32(4096)});
    c.expect.push_back({4, 9, 2000, 1, big});
    // Abort: a message on csid 8 is dropped after its first chunk, and csid 8 starts afresh with a
    // type-0 header.
    c.wire += type0(8, 0, 5000, 9, 1) + pattern(4096);
    // The abort body names the csid to drop. Without it, the type-0 header that follows would land
    // inside a message still short of 904 bytes and be an error.
    c.wire += type0(2, 0, 4, 2, 0) + be32(8);
    c.wire += type0(8, 50, 2, 9, 1) + "ok";
    c.expect.push_back({2, 2, 0, 0, be32(8)});
    c.expect.push_back({8, 9, 50, 1, "ok"});
    // An empty message.
    c.wire += type0(3, 9, 0, 20, 0);
    // With no body to wait for, the message is complete once its header is read.
    c.expect.push_back({3, 20, 9, 0, ""});
    return c;
}

} // namespace

TEST(RtmpChunkDemuxer, CraftedStreamInAnyPieces) {
    Crafted c = craftedStream();
    // Step 1 splits each multi-byte field across calls, while the full size delivers many messages
    // from one call. 129 is one chunk plus a one-byte type-3 header.
    for (size_t step : {c.wire.size(), size_t(1), size_t(2), size_t(3), size_t(13), size_t(129), size_t(1000)}) {
        SCOPED_TRACE(step);
        const char *err = nullptr;
        auto got = demux(c.wire, step, &err);
        EXPECT_EQ(err, nullptr) << err;
        EXPECT_EQ(got, c.expect);
    }
}

TEST(RtmpChunkDemuxer, InputReturnsOneMessageAtATime) {
    // Each header takes 12 bytes, so a message with one body byte spans 13. The third message
    // declares two bytes but carries one.
    std::string wire = type0(3, 1, 1, 20, 0) + "a" + type0(3, 2, 1, 20, 0) + "b" + type0(3, 3, 2, 20, 0) + "c";
    RtmpChunkDemuxer d;
    RtmpPacket::Ptr p;
    auto r = d.input(wire.data(), wire.size(), p);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.used, 13u);
    EXPECT_EQ(p->_body, "a");
    r = d.input(wire.data() + 13, wire.size() - 13, p);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(p->_body, "b");
    r = d.input(wire.data() + 26, wire.size() - 26, p);
    ASSERT_TRUE(r.needMore()); // one byte of the third body is still missing
    // The partial message is consumed and kept inside the demuxer, so the next call passes only
    // new bytes.
    EXPECT_EQ(r.used, wire.size() - 26);
    r = d.input("d", 1, p);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(p->_body, "cd");
    EXPECT_EQ(d.bytesConsumed(), wire.size() + 1);
}

TEST(RtmpChunkDemuxer, MalformedStreamsFailCleanly) {
    struct Bad {
        const char *name;
        std::string wire;
        const char *error;
    } cases[] = {
        {"chunk size 0", type0(2, 0, 4, 1, 0) + be32(0), "chunk size 0"},
        {"chunk size with the top bit", type0(2, 0, 4, 1, 0) + be32(0x80000000), "chunk size over 0x7FFFFFFF"},
        {"short set chunk size", type0(2, 0, 2, 1, 0) + bytes({1, 0}), "truncated protocol control message"},
        {"type 3 first", basic(3, 5) + "x", "type 3 chunk on a chunk stream without a header"},
        {"type 2 first", type2(5, 1), "chunk stream starts without a message header"},
        {"header inside a message", type0(5, 0, 200, 9, 1) + pattern(128) + type0(5, 0, 1, 9, 1),
         "message header inside an unfinished message"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Byte-by-byte input must end in the same error as a single read, wherever the header was
        // cut.
        for (size_t step : {c.wire.size(), size_t(1)}) {
            const char *err = nullptr;
            demux(c.wire, step, &err);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(err, c.error);
        }
    }

    // Stays failed: more good data gives the same error.
    RtmpChunkDemuxer d;
    std::string bad = type0(2, 0, 4, 1, 0) + be32(0);
    // A null handler is accepted when the messages themselves don't matter.
    ASSERT_TRUE(d.inputAll(bad.data(), bad.size(), nullptr).failed());
    std::string good = type0(3, 0, 1, 20, 0) + "a";
    EXPECT_TRUE(d.inputAll(good.data(), good.size(), nullptr).failed());
    EXPECT_TRUE(d.failed());
}

TEST(RtmpChunkDemuxer, MessageLengthAndPendingBounds) {
    const char *err = nullptr;
    // Over the configured bound: an error as soon as the header is read, no allocation of it.
    RtmpChunkDemuxer small(1000);
    std::string wire = type0(4, 0, 1001, 9, 1);
    demux(wire, wire.size(), &err, &small);
    EXPECT_STREQ(err, "message length over the limit");

    RtmpChunkDemuxer exact(1000);
    // Lets the 1000-byte body travel as one chunk, with no type-3 header inside it.
    exact.setChunkSize(1000);
    std::string body = pattern(1000);
    wire = type0(4, 0, 1000, 9, 1) + body;
    auto got = demux(wire, 7, &err, &exact);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(got.size(), 1u);

    // The largest 24-bit length passes the default bound (only its header is sent here).
    RtmpChunkDemuxer dflt;
    wire = type0(4, 0, 0xFFFFFF, 9, 1);
    demux(wire, wire.size(), &err, &dflt);
    EXPECT_EQ(err, nullptr);

    // Many chunk streams each with a large unfinished message.
    RtmpChunkDemuxer bounded(1000, 2500);
    std::string chunk = pattern(128);
    // Each message is within the 1000 limit, but three declared lengths total 3000 against 2500.
    // Only 384 body bytes arrive, so the pending bound has to count declared lengths.
    wire = type0(4, 0, 1000, 9, 1) + chunk + type0(5, 0, 1000, 9, 1) + chunk + type0(6, 0, 1000, 9, 1) + chunk;
    demux(wire, wire.size(), &err, &bounded);
    EXPECT_STREQ(err, "too many unfinished messages");
}

TEST(RtmpChunkDemuxer, HugeChunkSizeIsHonoured) {
    std::string body = pattern(70000);
    // 0x7FFFFFFF is the largest chunk size accepted; the 70000 bytes then follow one header
    // without any type-3 headers between.
    std::string wire = type0(2, 0, 4, 1, 0) + be32(0x7FFFFFFF) + type0(6, 0, 70000, 9, 1) + body;
    const char *err = nullptr;
    RtmpChunkDemuxer d;
    auto got = demux(wire, 4096, &err, &d);
    EXPECT_EQ(err, nullptr);
    // The Set Chunk Size message comes first, so the large body is at index 1.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].body, body);
    EXPECT_EQ(d.chunkSize(), 0x7FFFFFFFu);
}

TEST(RtmpChunkMuxer, RoundTripsAtSeveralChunkSizes) {
    // The fixed seed makes the message sequence repeat from run to run.
    std::mt19937 gen(7);
    std::vector<Msg> msgs;
    uint32_t ts = 0;
    for (int i = 0; i < 300; ++i) {
        Msg m;
        const uint32_t csids[] = {2, 3, 6, 7, 63, 64, 319, 320, 65599};
        m.csid = csids[gen() % 9];
        // Only types 8 and 9 are used, so messages on csid 2 are not taken as protocol control and
        // the chunk size stays put.
        m.type = gen() % 2 ? 9 : 8;
        switch (gen() % 6) {
        case 0:
            break; // same timestamp
        case 1:
            // May go below zero early on; unsigned arithmetic wraps to a value near 0xFFFFFFFF,
            // which is also a valid timestamp.
            ts -= gen() % 100;
            break; // backwards
        case 2:
            ts += 0x01000000;
            break; // large jump, extended field
        default:
            ts += 20;
        }
        m.ts = ts;
        // A changed stream id needs a type-0 header, since no shorter form carries it.
        m.sid = gen() % 5 ? 1 : 0;
        size_t len = gen() % 4 == 0 ? gen() % 5000 : 40; // repeated lengths let type 2/3 headers appear
        m.body = pattern(len, i);
        msgs.push_back(m);
    }
    msgs.push_back({6, 9, 0xFFFFFFFF, 1, "wrap"}); // largest timestamp
    // Four milliseconds on from 0xFFFFFFFF, across the 32-bit wrap.
    msgs.push_back({6, 9, 3, 1, "wrapped"});

    for (size_t chunk :
         {size_t(1), size_t(2), size_t(127), size_t(128), size_t(129), size_t(4096), size_t(0x7FFFFFFF)}) {
        SCOPED_TRACE(chunk);
        // The muxer remembers earlier headers, so each chunk size starts with a new one, matched
        // by a new demuxer below.
        RtmpChunkMuxer mux(chunk);
        std::string compact, full;
        for (auto &m : msgs) {
            ASSERT_TRUE(mux.append(compact, m.csid, uint8_t(m.type), m.ts, m.sid, m.body.data(), m.body.size()));
            ASSERT_TRUE(
                rtmpChunkAppendFull(full, m.csid, uint8_t(m.type), m.ts, m.sid, m.body.data(), m.body.size(), chunk));
        }
        // Fails if the muxer falls back to full headers throughout, which would still decode
        // correctly.
        EXPECT_LT(compact.size(), full.size());
        for (auto *wire : {&compact, &full}) {
            RtmpChunkDemuxer d;
            // The wire holds no Set Chunk Size message, so the reader is told directly.
            d.setChunkSize(chunk);
            const char *err = nullptr;
            // Gives a nonzero step of at most 1000 that varies with the chunk size: 128 gives 129,
            // 4096 gives 97.
            auto got = demux(*wire, 1 + chunk % 1000, &err, &d);
            EXPECT_EQ(err, nullptr) << err;
            EXPECT_EQ(got, msgs);
        }
    }
}

TEST(RtmpChunkMuxer, CompactHeadersShrinkSteadyStreams) {
    RtmpChunkMuxer mux;
    std::string out;
    std::string body(10, 'a');
    mux.append(out, 6, 8, 0, 1, body.data(), body.size());
    EXPECT_EQ(out.size(), 12 + 10u); // type 0
    out.clear();
    mux.append(out, 6, 8, 23, 1, body.data(), body.size());
    EXPECT_EQ(out.size(), 4 + 10u); // type 2: only the delta
    out.clear();
    mux.append(out, 6, 8, 46, 1, body.data(), body.size());
    // 46 - 23 repeats the delta of 23, so one header byte is enough.
    EXPECT_EQ(out, basic(3, 6) + body); // type 3: same delta again
    out.clear();
    mux.append(out, 6, 8, 46, 1, "abc", 3);
    // The length changed from 10 to 3, which a type-2 header can't express; the delta is 0.
    EXPECT_EQ(out, type1(6, 0, 3, 8) + "abc");
    out.clear();
    mux.append(out, 6, 8, 40, 1, "abc", 3); // backwards: full header
    EXPECT_EQ(out, type0(6, 40, 3, 8, 1) + "abc");
}

TEST(RtmpChunkMuxer, SharedFormIsIndependentOfReaderState) {
    auto pkt = RtmpPacket::create(6, 9, 0x12345678, 1, pattern(500));
    std::string shared = rtmpChunkEncodeFull(*pkt, 128);
    // 12 header bytes plus a 4-byte extended timestamp, as 0x12345678 doesn't fit in 24 bits.
    EXPECT_EQ(shared.substr(0, 16), type0(6, 0x12345678, 500, 9, 1));
    // The continuation chunk follows the first 128 body bytes and repeats the extended timestamp
    // after its one-byte header.
    EXPECT_EQ(shared.substr(16 + 128, 5), basic(3, 6) + be32(0x12345678));

    // Two readers with different history on csid 6 both decode it the same way.
    RtmpChunkDemuxer fresh, used;
    // Leaves csid 6 at timestamp 12 with delta 7, state the shared form must not depend on.
    std::string before = type0(6, 5, 3, 8, 1) + "abc" + type2(6, 7) + "abc";
    demux(before, before.size(), nullptr, &used);
    auto a = demux(shared, shared.size(), nullptr, &fresh);
    auto b = demux(shared, shared.size(), nullptr, &used);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], toMsg(*pkt));

    // After a shared message the compact muxer continues relative to it.
    RtmpChunkMuxer mux;
    // Records a message sent outside this muxer. Without it, the next append would have no earlier
    // header to take a delta from.
    mux.onFullSent(6, 9, 0x12345678, 1, 500);
    std::string next;
    mux.append(next, 6, 9, 0x12345678 + 40, 1, pkt->data(), pkt->size());
    // The delta of 40 fits in 24 bits, so there is no extended field even though the absolute
    // timestamp needs one.
    EXPECT_EQ(next.substr(0, 4), type2(6, 40));
    auto c = demux(shared + next, 3, nullptr);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].ts, 0x12345678u + 40);
}

TEST(RtmpChunkMuxer, RejectsInvalidMessages) {
    std::string out;
    // Ids run from 2 to 65599; the next two calls try one past the top and a zero chunk size.
    EXPECT_FALSE(rtmpChunkAppendFull(out, 1, 9, 0, 1, "a", 1, 128));
    EXPECT_FALSE(rtmpChunkAppendFull(out, 65600, 9, 0, 1, "a", 1, 128));
    EXPECT_FALSE(rtmpChunkAppendFull(out, 3, 9, 0, 1, "a", 1, 0));
    // One byte more than the 24-bit length field can hold.
    std::string huge(0x1000000, 'x');
    RtmpChunkMuxer mux;
    EXPECT_FALSE(mux.append(out, 3, 9, 0, 1, huge.data(), huge.size()));
    // A rejected message must leave the output untouched, with no partial header written.
    EXPECT_TRUE(out.empty());
}

TEST(RtmpPacket, KeyAndConfigFrames) {
    struct Case {
        const char *name;
        uint8_t type;
        std::string body;
        bool key, config;
    } cases[] = {
        {"avc sequence header", MSG_VIDEO, bytes({0x17, 0x00, 0, 0, 0, 1}), false, true},
        {"avc key frame", MSG_VIDEO, bytes({0x17, 0x01, 0, 0, 0}), true, false},
        {"avc inter frame", MSG_VIDEO, bytes({0x27, 0x01, 0, 0, 0}), false, false},
        {"avc end of sequence", MSG_VIDEO, bytes({0x17, 0x02, 0, 0, 0}), false, false},
        {"legacy hevc sequence header", MSG_VIDEO, bytes({0x1C, 0x00, 0, 0, 0}), false, true},
        {"legacy hevc key frame", MSG_VIDEO, bytes({0x1C, 0x01, 0, 0, 0}), true, false},
        {"enhanced hvc1 sequence start", MSG_VIDEO, bytes({0x90, 'h', 'v', 'c', '1'}), false, true},
        {"enhanced hvc1 coded frames key", MSG_VIDEO, bytes({0x91, 'h', 'v', 'c', '1', 0, 0, 0}), true, false},
        {"enhanced hvc1 coded frames x key", MSG_VIDEO, bytes({0x93, 'h', 'v', 'c', '1'}), true, false},
        {"enhanced hvc1 inter", MSG_VIDEO, bytes({0xA1, 'h', 'v', 'c', '1', 0, 0, 0}), false, false},
        {"enhanced command frame", MSG_VIDEO, bytes({0xD1, 'h', 'v', 'c', '1'}), false, false},
        {"h263 key frame", MSG_VIDEO, bytes({0x12}), true, false},
        {"aac sequence header", MSG_AUDIO, bytes({0xAF, 0x00, 0x12, 0x10}), false, true},
        {"aac raw", MSG_AUDIO, bytes({0xAF, 0x01, 0x21}), false, false},
        {"g711a", MSG_AUDIO, bytes({0x72, 0x55}), false, false},
        {"empty video", MSG_VIDEO, "", false, false},
        {"truncated avc", MSG_VIDEO, bytes({0x17}), false, false},
        {"data message", MSG_DATA, bytes({0x17, 0x00}), false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = RtmpPacket::create(6, c.type, 0, 1, c.body);
        // No row expects both flags: a sequence header counts as config and not as a key frame.
        // The data message row starts with the same two bytes as the AVC sequence header yet
        // expects neither, so the message type has to be checked too.
        EXPECT_EQ(p->isVideoKeyFrame(), c.key);
        EXPECT_EQ(p->isConfigFrame(), c.config);
    }
}

TEST(RtmpPacket, LiveInstanceCounter) {
    // Counts are compared with this baseline, since the counter is shared by the whole process.
    size_t before = toolkit::ObjectStatistic<RtmpPacket>::count();
    {
        auto p = RtmpPacket::create();
        RtmpPacket copy = *p;
        // The copy counts as a live instance of its own.
        EXPECT_EQ(toolkit::ObjectStatistic<RtmpPacket>::count(), before + 2);
        std::string wire = type0(3, 0, 1, 20, 0) + "a" + type0(4, 0, 5, 20, 0) + "ab";
        RtmpChunkDemuxer d;
        d.inputAll(wire.data(), wire.size(), nullptr); // one delivered and dropped, one unfinished
        // The packet, its copy, and the second message, which has 2 of its 5 bytes and is still
        // held by the demuxer.
        EXPECT_EQ(toolkit::ObjectStatistic<RtmpPacket>::count(), before + 3);
    }
    // Leaving the scope destroys the demuxer too, which must release its unfinished message.
    EXPECT_EQ(toolkit::ObjectStatistic<RtmpPacket>::count(), before);
}
