/*
 * Tests codec lookup, the flags a frame derives from its first NAL byte, the life of frame data
 * and the fan-out of frames to delegates. Frames come in two kinds here: FrameImp owns its bytes,
 * while FrameFromPtr points at storage held elsewhere, and getCacheAbleFrame turns a borrowed
 * frame into one that may be kept. The dispatcher tests pass frames through a changing list of
 * delegates, first from within a callback and then from a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mediakit/Codec/H264.h"
#include "mediakit/Codec/H265.h"

using namespace mediakit;
using toolkit::ObjectStatistic;

namespace {
// Builds a start code, a NAL header and one payload byte. H.264 has a one-byte header, so header1
// stays at -1 and is left out; H.265 needs both bytes. The length 4 keeps the zero bytes of the
// literal.
std::string nal(int header0, int header1 = -1) {
    std::string s("\x00\x00\x00\x01", 4);
    s.push_back(static_cast<char>(header0));
    if (header1 >= 0) s.push_back(static_cast<char>(header1));
    s.push_back('\x80');
    return s;
}
} // namespace

TEST(Codec, NamesAndTypes) {
    struct Case {
        CodecId id;
        const char *name;
        TrackType type;
    } cases[] = {
        {CodecH264, "H264", TrackVideo},  {CodecH265, "H265", TrackVideo},  {CodecAAC, "AAC", TrackAudio},
        {CodecG711A, "PCMA", TrackAudio}, {CodecG711U, "PCMU", TrackAudio}, {CodecOpus, "opus", TrackAudio},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(getCodecName(c.id), c.name);
        EXPECT_EQ(getTrackType(c.id), c.type);
        EXPECT_EQ(getCodecId(c.name), c.id);
    }
    EXPECT_EQ(getTrackType(CodecInvalid), TrackInvalid);
    // A number cast to the enum must come back as invalid and not be taken for a known codec.
    EXPECT_EQ(getTrackType(static_cast<CodecId>(42)), TrackInvalid);
    // The name lookup ignores case, since the table above spells this codec in capitals.
    EXPECT_EQ(getCodecId("h264"), CodecH264);
    EXPECT_EQ(getCodecId("vp8"), CodecInvalid);
}

TEST(Frame, KeyConfigAndDropFlagsFromNalHeader) {
    struct Case {
        CodecId codec;
        std::string data;
        bool key, config, drop;
    } cases[] = {
        {CodecH264, nal(0x41), false, false, false},    // non-IDR slice
        {CodecH264, nal(0x65), true, false, false},     // IDR
        {CodecH264, nal(0x67), false, true, false},     // SPS
        {CodecH264, nal(0x68), false, true, false},     // PPS
        {CodecH264, nal(0x06), false, false, true},     // SEI
        {CodecH264, nal(0x09), false, false, true},     // AUD
        {CodecH265, nal(0x02, 1), false, false, false}, // TRAIL_R
        {CodecH265, nal(0x20, 1), true, false, false},  // BLA_W_LP
        {CodecH265, nal(0x26, 1), true, false, false},  // IDR_W_RADL
        {CodecH265, nal(0x28, 1), true, false, false},  // IDR_N_LP
        {CodecH265, nal(0x2a, 1), true, false, false},  // CRA
        {CodecH265, nal(0x40, 1), false, true, false},  // VPS
        {CodecH265, nal(0x42, 1), false, true, false},  // SPS
        {CodecH265, nal(0x44, 1), false, true, false},  // PPS
        {CodecH265, nal(0x46, 1), false, false, true},  // AUD
        {CodecH265, nal(0x4e, 1), false, false, true},  // prefix SEI
        {CodecAAC, std::string("\x65\x01", 2), false, false, false},
        {CodecH264, std::string("\x00\x00\x00\x01", 4), false, false, false}, // nothing behind the start code
    };
    // The expected flags follow from the NAL type: the low five bits for H.264 (65 gives 5, IDR)
    // and bits 1 to 6 for H.265 (26 gives 19, IDR_W_RADL). The AAC row starts with the same 65 and
    // must set no flag, because the byte is not a NAL header there.
    for (auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        size_t prefix = c.codec == CodecAAC ? 0 : 4;
        auto owned = FrameImp::create(c.codec, c.data, 40, 80, prefix);
        FrameFromPtr borrowed(c.codec, c.data.data(), c.data.size(), 40, 80, prefix);
        // The owning and the borrowing frame are both read through the base class, so the two
        // kinds have to agree on flags and times.
        for (const Frame *f : {static_cast<const Frame *>(owned.get()), static_cast<const Frame *>(&borrowed)}) {
            EXPECT_EQ(f->keyFrame(), c.key);
            EXPECT_EQ(f->configFrame(), c.config);
            EXPECT_EQ(f->dropAble(), c.drop);
            EXPECT_EQ(f->dts(), 40u);
            EXPECT_EQ(f->pts(), 80u);
        }
    }
    // A prefix claimed longer than the frame does not read past it.
    FrameFromPtr odd(CodecH264, "\x00\x00", 2, 0, 0, 4);
    EXPECT_FALSE(odd.keyFrame());
    EXPECT_FALSE(odd.configFrame());
    // pts defaults to dts.
    EXPECT_EQ(FrameImp::create(CodecAAC, "x", 1, 33)->pts(), 33u);
}

TEST(Frame, LiveInstanceCounters) {
    // The counters cover the whole process, so the test compares against the values at its start
    // and not against zero.
    size_t frames = ObjectStatistic<Frame>::count(), imps = ObjectStatistic<FrameImp>::count();
    {
        auto a = FrameImp::create(CodecAAC, "abc", 3, 0);
        auto b = H264Frame::fromNal("\x65\x88", 2, 0);
        FrameFromPtr c(CodecH264, "\x00\x00\x01\x65", 4, 0, 0, 3);
        // All three objects count as Frame, but only a and b are FrameImp; c merely points at its
        // bytes.
        EXPECT_EQ(ObjectStatistic<Frame>::count(), frames + 3);
        EXPECT_EQ(ObjectStatistic<FrameImp>::count(), imps + 2);
        // The shared FrameFromPtr is a temporary and is gone after this line. What remains is the
        // copy with its own bytes, the third FrameImp.
        auto copy = Frame::getCacheAbleFrame(std::make_shared<FrameFromPtr>(c));
        EXPECT_EQ(ObjectStatistic<FrameImp>::count(), imps + 3);
    }
    EXPECT_EQ(ObjectStatistic<Frame>::count(), frames);
    EXPECT_EQ(ObjectStatistic<FrameImp>::count(), imps);
}

TEST(Frame, CacheAbleCopiesBorrowedBytesOnly) {
    std::string bytes("\x00\x00\x00\x01\x65\x11\x22", 7);
    auto borrowed = std::make_shared<FrameFromPtr>(CodecH264, bytes.data(), bytes.size(), 10, 20, 4);
    EXPECT_FALSE(borrowed->cacheAble());
    auto kept = Frame::getCacheAbleFrame(borrowed);
    ASSERT_NE(kept, borrowed);
    // The new content has the same length and so overwrites the old bytes in place; a kept frame
    // that still pointed there would now read zeros.
    bytes.assign(7, '\0'); // the borrowed storage goes away
    EXPECT_EQ(std::string(kept->data(), kept->size()), std::string("\x00\x00\x00\x01\x65\x11\x22", 7));
    EXPECT_EQ(kept->dts(), 10u);
    EXPECT_EQ(kept->pts(), 20u);
    EXPECT_EQ(kept->prefixSize(), 4u);
    EXPECT_TRUE(kept->keyFrame());

    // A frame holding its storage alive, and an owning frame, are kept as they are.
    auto owner = FrameImp::create(CodecH264, std::string("\x00\x00\x01\x41\x9a", 5), 0, 0, 3);
    // The last argument ties the owner's lifetime to this frame. The bytes therefore cannot vanish
    // while it exists, and no copy is needed.
    auto held = std::make_shared<FrameFromPtr>(CodecH264, owner->data(), owner->size(), 0, 0, 3, owner);
    EXPECT_EQ(Frame::getCacheAbleFrame(held), held);
    EXPECT_EQ(Frame::getCacheAbleFrame(owner), owner);
    EXPECT_EQ(Frame::getCacheAbleFrame(nullptr), nullptr);
}

TEST(FrameDispatcher, FanOutAndDelegateChanges) {
    FrameDispatcher d;
    std::vector<int> order;
    auto a = d.addDelegate([&](const Frame::Ptr &) {
        order.push_back(1);
        return false;
    });
    auto b = d.addDelegate([&](const Frame::Ptr &) {
        order.push_back(2);
        return true;
    });
    d.addDelegate(a); // already there
    EXPECT_EQ(d.sizeOfDelegates(), 2u);
    auto f = FrameImp::create(CodecAAC, "x", 1, 0);
    // The first delegate returns false and the second true, so one success is enough for a true
    // result, and a false does not stop the round.
    EXPECT_TRUE(d.inputFrame(f));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // A delegate that removes itself and adds another while being called: this round still reaches the others,
    // the next one sees the new list.
    FrameWriterInterface::Ptr self;
    int self_calls = 0, late_calls = 0;
    // self is captured by reference because the pointer is assigned only after addDelegate
    // returns, before the first frame arrives.
    self = d.addDelegate([&](const Frame::Ptr &) {
        ++self_calls;
        d.delDelegate(self.get());
        d.addDelegate([&](const Frame::Ptr &) {
            ++late_calls;
            return true;
        });
        return true;
    });
    order.clear();
    d.inputFrame(f);
    d.inputFrame(f);
    // In the first round the delegate removes itself and its successor is not called yet; in the
    // second only the successor runs. Each counter therefore ends at 1.
    EXPECT_EQ(self_calls, 1);
    EXPECT_EQ(late_calls, 1);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));

    EXPECT_TRUE(d.delDelegate(b.get()));
    // Removing the same delegate again finds nothing and returns false.
    EXPECT_FALSE(d.delDelegate(b.get()));
    d.clearDelegates();
    EXPECT_EQ(d.sizeOfDelegates(), 0u);
    // With no delegates left nobody can accept the frame, so the result is false.
    EXPECT_FALSE(d.inputFrame(f));
}

TEST(FrameDispatcher, ChangesFromAnotherThreadWhileDispatching) {
    FrameDispatcher d;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0};
    auto counter = d.addDelegate([&](const Frame::Ptr &) {
        ++delivered;
        return true;
    });
    // Adds and removes a delegate as fast as it can while the main thread dispatches. The
    // permanent counter must still get each of the 20000 frames exactly once, neither skipped nor
    // repeated when the list changes.
    std::thread churn([&] {
        while (!stop) {
            auto tmp = d.addDelegate([](const Frame::Ptr &) { return false; });
            d.delDelegate(tmp.get());
        }
    });
    auto f = FrameImp::create(CodecAAC, "x", 1, 0);
    for (int i = 0; i < 20000; ++i) d.inputFrame(f);
    // The join has to come before the size check: the thread finishes its current pass and removes
    // its last delegate, which leaves only the counter.
    stop = true;
    churn.join();
    EXPECT_EQ(delivered.load(), 20000u);
    EXPECT_EQ(d.sizeOfDelegates(), 1u);
}
