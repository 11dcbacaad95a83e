#pragma once
// Frames: the unit every muxer, track and source passes around.
//
// Video payload is ONE NAL unit in Annex-B form with a 4-byte start code (prefixSize() == 4); an access unit is
// the run of NAL frames that share a dts. AAC payload is raw AAC without ADTS (prefixSize() == 0); G.711 payload is
// raw samples. Times are milliseconds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

enum CodecId : int { CodecInvalid = -1, CodecH264 = 0, CodecH265, CodecAAC, CodecG711A, CodecG711U, CodecOpus };

enum TrackType : int { TrackInvalid = -1, TrackVideo = 0, TrackAudio, TrackTitle };

// "H264", "H265", "AAC", "PCMA", "PCMU", "opus"; "invalid" for anything else.
const char *getCodecName(CodecId codec);
// Video for H.264/H.265, audio for AAC/G.711/Opus, TrackInvalid otherwise.
TrackType getTrackType(CodecId codec);
// Inverse of getCodecName (case-insensitive); CodecInvalid when unknown.
CodecId getCodecId(const std::string &name);

class Frame {
public:
    using Ptr = std::shared_ptr<Frame>;

    virtual ~Frame() = default;

    virtual CodecId getCodecId() const = 0;
    TrackType getTrackType() const;
    const char *getCodecName() const;

    // Whole payload including the prefix (start code); size() counts the prefix too.
    virtual const char *data() const = 0;
    virtual size_t size() const = 0;
    virtual uint64_t dts() const = 0;
    // Defaults to dts() for codecs without reordering.
    virtual uint64_t pts() const;
    // Bytes of start code / header in front of the payload proper.
    virtual size_t prefixSize() const = 0;
    // IDR (H.264) / IRAP (H.265) slice.
    virtual bool keyFrame() const = 0;
    // Parameter set (SPS/PPS/VPS).
    virtual bool configFrame() const = 0;
    // May be discarded without harming decoding (SEI, AUD, ...).
    virtual bool dropAble() const;
    // False when data() points into memory the frame does not own; such a frame must be copied before it is kept
    // past the call that delivered it (see getCacheAbleFrame).
    virtual bool cacheAble() const;

    // `frame` itself when it owns its bytes, else an owning copy.
    static Ptr getCacheAbleFrame(const Ptr &frame);

private:
    toolkit::ObjectStatistic<Frame> _statistic;
};

// A frame that owns its bytes. keyFrame()/configFrame()/dropAble() are worked out from the codec and the NAL header
// behind the prefix, so a FrameImp of any codec answers them correctly.
class FrameImp : public Frame {
public:
    using Ptr = std::shared_ptr<FrameImp>;

    template <typename C = FrameImp> static std::shared_ptr<C> create() { return std::make_shared<C>(); }
    static Ptr create(CodecId codec, std::string buffer, uint64_t dts, uint64_t pts = 0, size_t prefix_size = 0);
    static Ptr create(CodecId codec, const char *data, size_t size, uint64_t dts, uint64_t pts = 0,
                      size_t prefix_size = 0);

    CodecId getCodecId() const override { return _codec_id; }
    const char *data() const override { return _buffer.data(); }
    size_t size() const override { return _buffer.size(); }
    uint64_t dts() const override { return _dts; }
    uint64_t pts() const override { return _pts ? _pts : _dts; }
    size_t prefixSize() const override { return _prefix_size; }
    bool keyFrame() const override;
    bool configFrame() const override;
    bool dropAble() const override;

    // Takes one NAL unit, given with or without start code, and stores it behind a 4-byte start code.
    void assignNal(const char *nal, size_t size, uint64_t dts, uint64_t pts);
    // First byte of the NAL unit behind the prefix, -1 for an empty frame.
    int nalHeader() const;

public:
    CodecId _codec_id = CodecInvalid;
    uint64_t _dts = 0;
    uint64_t _pts = 0;
    size_t _prefix_size = 0;
    std::string _buffer;

private:
    toolkit::ObjectStatistic<FrameImp> _statistic;
};

// A frame over bytes it does not own, for zero-copy splitting of a buffer the caller keeps alive for the duration
// of the call. An optional holder keeps the underlying storage alive when the frame is kept longer.
class FrameFromPtr : public Frame {
public:
    using Ptr = std::shared_ptr<FrameFromPtr>;

    FrameFromPtr(CodecId codec, const char *ptr, size_t size, uint64_t dts, uint64_t pts = 0, size_t prefix_size = 0,
                 std::shared_ptr<const void> holder = nullptr);

    CodecId getCodecId() const override { return _codec_id; }
    const char *data() const override { return _ptr; }
    size_t size() const override { return _size; }
    uint64_t dts() const override { return _dts; }
    uint64_t pts() const override { return _pts ? _pts : _dts; }
    size_t prefixSize() const override { return _prefix_size; }
    bool keyFrame() const override;
    bool configFrame() const override;
    bool dropAble() const override;
    bool cacheAble() const override { return _holder != nullptr; }

private:
    CodecId _codec_id;
    const char *_ptr;
    size_t _size;
    uint64_t _dts;
    uint64_t _pts;
    size_t _prefix_size;
    std::shared_ptr<const void> _holder;
};

// Another frame with revised timestamps: the bytes stay those of the frame it wraps (shared, not
// copied), which is never changed once delivered.
class FrameRestamped : public Frame {
public:
    FrameRestamped(Frame::Ptr inner, uint64_t dts, uint64_t pts) : _inner(std::move(inner)), _dts(dts), _pts(pts) {}

    CodecId getCodecId() const override { return _inner->getCodecId(); }
    const char *data() const override { return _inner->data(); }
    size_t size() const override { return _inner->size(); }
    uint64_t dts() const override { return _dts; }
    uint64_t pts() const override { return _pts; }
    size_t prefixSize() const override { return _inner->prefixSize(); }
    bool keyFrame() const override { return _inner->keyFrame(); }
    bool configFrame() const override { return _inner->configFrame(); }
    bool dropAble() const override { return _inner->dropAble(); }
    bool cacheAble() const override { return _inner->cacheAble(); }

private:
    Frame::Ptr _inner;
    uint64_t _dts;
    uint64_t _pts;
};

class FrameWriterInterface {
public:
    using Ptr = std::shared_ptr<FrameWriterInterface>;
    virtual ~FrameWriterInterface() = default;
    // True when the frame was taken.
    virtual bool inputFrame(const Frame::Ptr &frame) = 0;
    // End of input: write out anything buffered.
    virtual void flush() {}
};

// Adapts a callable to FrameWriterInterface.
class FrameWriterInterfaceHelper : public FrameWriterInterface {
public:
    using onWriteFrame = std::function<bool(const Frame::Ptr &frame)>;
    explicit FrameWriterInterfaceHelper(onWriteFrame cb) : _cb(std::move(cb)) {}
    bool inputFrame(const Frame::Ptr &frame) override { return _cb ? _cb(frame) : false; }

private:
    onWriteFrame _cb;
};

// Fans each frame out to every delegate. Delegates may be added or removed from any thread, also from inside a
// delegate's inputFrame: the list is copied on change, so dispatch never holds the lock while delegates run.
class FrameDispatcher : public FrameWriterInterface {
public:
    using Ptr = std::shared_ptr<FrameDispatcher>;

    FrameDispatcher();
    FrameDispatcher(const FrameDispatcher &) = delete;
    FrameDispatcher &operator=(const FrameDispatcher &) = delete;
    ~FrameDispatcher() override = default;

    // True when at least one delegate took the frame.
    bool inputFrame(const Frame::Ptr &frame) override;
    void flush() override;

    // Adding the same delegate twice keeps one entry.
    void addDelegate(FrameWriterInterface::Ptr delegate);
    // Wraps the callable; the returned pointer identifies it for delDelegate.
    FrameWriterInterface::Ptr addDelegate(std::function<bool(const Frame::Ptr &)> cb);
    // True when it was present.
    bool delDelegate(FrameWriterInterface *delegate);
    void clearDelegates();
    size_t sizeOfDelegates() const;

private:
    using List = std::vector<FrameWriterInterface::Ptr>;
    mutable std::mutex _mtx;
    std::shared_ptr<const List> _delegates;
};

} // namespace mediakit
