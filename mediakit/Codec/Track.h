#pragma once
// Tracks: one per elementary stream of a media source. A track learns its codec parameters from the frames that
// pass through it (or from a decoder configuration record given up front), keeps frame statistics, and hands every
// frame on to its delegates.
//
// Threading: frames are input on one thread (the source's poller). Counters and video/audio properties may be read
// from any thread; parameter-set getters take a lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mediakit/Codec/Frame.h"

namespace mediakit {

class Track : public FrameDispatcher {
public:
    using Ptr = std::shared_ptr<Track>;

    Track() = default;
    ~Track() override = default;

    virtual CodecId getCodecId() const = 0;
    TrackType getTrackType() const;
    const char *getCodecName() const;

    // Codec parameters are known (parameter sets / audio configuration seen), so muxers can start.
    virtual bool ready() const = 0;
    // A new track with the same codec parameters; no delegates, counters at zero.
    virtual Ptr clone() const = 0;

    // Decoder configuration as containers carry it: AVCDecoderConfigurationRecord (H.264),
    // HEVCDecoderConfigurationRecord (H.265), AudioSpecificConfig (AAC); empty when not ready or not applicable.
    virtual std::string getExtraData() const { return std::string(); }
    // Learns the codec parameters from such a configuration; false when it does not parse.
    virtual bool setExtraData(const std::string &data);

    // Updates the codec state and statistics, then passes the frame to the delegates. Returns whether a delegate
    // took it. Video frames holding several Annex-B NAL units are split, so delegates always get one NAL per frame.
    bool inputFrame(const Frame::Ptr &frame) override;

    // Bits per second as signalled by the publisher (0 when unknown).
    int getBitRate() const { return _bit_rate.load(std::memory_order_relaxed); }
    void setBitRate(int bit_rate) { _bit_rate.store(bit_rate, std::memory_order_relaxed); }

    // Frames seen: pictures for video (one per access unit, however many slices), frames for audio.
    uint64_t getFrames() const { return _frames.load(std::memory_order_relaxed); }
    // Key pictures seen (video only, 0 for audio).
    uint64_t getVideoKeyFrames() const { return _key_frames.load(std::memory_order_relaxed); }
    // Pictures in the last complete group of pictures (key frame included), 0 until two key frames were seen.
    size_t getVideoGopSize() const { return _gop_size.load(std::memory_order_relaxed); }
    // Milliseconds between the last two key frames, 0 until two key frames were seen.
    size_t getVideoGopInterval() const { return _gop_interval_ms.load(std::memory_order_relaxed); }
    // Packet loss rate 0..1 reported by the transport, -1 when unknown.
    float getLossRate() const { return _loss_rate.load(std::memory_order_relaxed); }
    void setLossRate(float rate) { _loss_rate.store(rate, std::memory_order_relaxed); }

protected:
    // For clone(): copies the signalled bit rate only.
    Track(const Track &other);

    // Codec hook, called for each single-NAL (video) or single frame (audio) before statistics and dispatch.
    // Return false to drop the frame (it does not reach the delegates and is not counted).
    virtual bool inputFrame_l(const Frame::Ptr &frame) = 0;

    // Whether a (single NAL) video frame is the first slice of a new picture; audio frames always are.
    virtual bool isNewPicture(const Frame::Ptr &frame) const;

private:
    bool dispatchOne(const Frame::Ptr &frame);
    void updateStatistics(const Frame::Ptr &frame);

private:
    std::atomic<int> _bit_rate{0};
    std::atomic<uint64_t> _frames{0};
    std::atomic<uint64_t> _key_frames{0};
    std::atomic<size_t> _gop_size{0};
    std::atomic<size_t> _gop_interval_ms{0};
    std::atomic<float> _loss_rate{-1.0f};
    // Input-thread only.
    size_t _frames_since_key = 0;
    bool _have_key = false;
    uint64_t _last_key_dts = 0;
};

class VideoTrack : public Track {
public:
    using Ptr = std::shared_ptr<VideoTrack>;

    // Picture size after cropping; 0 until known.
    int getVideoWidth() const { return _width.load(std::memory_order_relaxed); }
    int getVideoHeight() const { return _height.load(std::memory_order_relaxed); }
    // Frame rate from the sequence parameters' timing information; 0 when the stream does not signal it.
    float getVideoFps() const { return _fps.load(std::memory_order_relaxed); }

protected:
    VideoTrack() = default;
    VideoTrack(const VideoTrack &other);
    void setVideoInfo(int width, int height, float fps);

private:
    std::atomic<int> _width{0};
    std::atomic<int> _height{0};
    std::atomic<float> _fps{0.0f};
};

class AudioTrack : public Track {
public:
    using Ptr = std::shared_ptr<AudioTrack>;

    int getAudioSampleRate() const { return _sample_rate.load(std::memory_order_relaxed); }
    int getAudioChannel() const { return _channels.load(std::memory_order_relaxed); }
    int getAudioSampleBit() const { return _sample_bit.load(std::memory_order_relaxed); }

protected:
    AudioTrack() = default;
    AudioTrack(const AudioTrack &other);
    void setAudioInfo(int sample_rate, int channels, int sample_bit);

private:
    std::atomic<int> _sample_rate{0};
    std::atomic<int> _channels{0};
    std::atomic<int> _sample_bit{16};
};

// H.264. Parameter sets are kept and returned as NAL units without start code (header byte first).
class H264Track : public VideoTrack {
public:
    using Ptr = std::shared_ptr<H264Track>;

    H264Track() = default;
    // Either may be empty; accepts NAL units with or without a start code.
    H264Track(const std::string &sps, const std::string &pps);

    CodecId getCodecId() const override { return CodecH264; }
    bool ready() const override;
    Track::Ptr clone() const override;
    std::string getExtraData() const override;
    bool setExtraData(const std::string &data) override;

    std::string getSps() const;
    std::string getPps() const;

protected:
    H264Track(const H264Track &other);
    bool inputFrame_l(const Frame::Ptr &frame) override;
    bool isNewPicture(const Frame::Ptr &frame) const override;

private:
    // Takes a NAL unit without start code.
    bool setSps(std::string sps);
    void setPps(std::string pps);

private:
    mutable std::mutex _mtx;
    std::string _sps;
    std::string _pps;
    std::atomic<bool> _ready{false};
};

// H.265. Parameter sets are kept and returned as NAL units without start code (2-byte header first).
class H265Track : public VideoTrack {
public:
    using Ptr = std::shared_ptr<H265Track>;

    H265Track() = default;
    H265Track(const std::string &vps, const std::string &sps, const std::string &pps);

    CodecId getCodecId() const override { return CodecH265; }
    bool ready() const override;
    Track::Ptr clone() const override;
    std::string getExtraData() const override;
    bool setExtraData(const std::string &data) override;

    std::string getVps() const;
    std::string getSps() const;
    std::string getPps() const;

protected:
    H265Track(const H265Track &other);
    bool inputFrame_l(const Frame::Ptr &frame) override;
    bool isNewPicture(const Frame::Ptr &frame) const override;

private:
    bool setSps(std::string sps);
    void setVps(std::string vps);
    void setPps(std::string pps);

private:
    mutable std::mutex _mtx;
    std::string _vps;
    std::string _sps;
    std::string _pps;
    std::atomic<bool> _ready{false};
};

// AAC. Frames are raw AAC; a frame that still carries an ADTS header (prefixSize() 7 or 9) teaches the track its
// configuration when none is known yet.
class AACTrack : public AudioTrack {
public:
    using Ptr = std::shared_ptr<AACTrack>;

    AACTrack() = default;
    // AudioSpecificConfig bytes (ISO/IEC 14496-3 1.6.2.1); an unparsable one leaves the track not ready.
    explicit AACTrack(const std::string &config);
    // AAC-LC configuration for the given rate and channel count.
    AACTrack(int sample_rate, int channels);

    CodecId getCodecId() const override { return CodecAAC; }
    bool ready() const override;
    Track::Ptr clone() const override;
    std::string getExtraData() const override { return getConfig(); }
    bool setExtraData(const std::string &data) override { return setConfig(data); }

    // AudioSpecificConfig bytes, empty until known.
    std::string getConfig() const;
    bool setConfig(const std::string &config);

protected:
    AACTrack(const AACTrack &other);
    bool inputFrame_l(const Frame::Ptr &frame) override;

private:
    mutable std::mutex _mtx;
    std::string _config;
    std::atomic<bool> _ready{false};
};

// Audio without configuration bytes: the parameters are given at construction and the track is ready at once.
class AudioTrackImp : public AudioTrack {
public:
    using Ptr = std::shared_ptr<AudioTrackImp>;

    AudioTrackImp(CodecId codec, int sample_rate, int channels, int sample_bit);

    CodecId getCodecId() const override { return _codec; }
    bool ready() const override { return true; }
    Track::Ptr clone() const override;

protected:
    AudioTrackImp(const AudioTrackImp &other) = default;
    bool inputFrame_l(const Frame::Ptr &frame) override;

private:
    CodecId _codec;
};

// G.711 A-law (CodecG711A) or µ-law (CodecG711U): 8000 Hz, 16-bit samples once decoded.
class G711Track : public AudioTrackImp {
public:
    using Ptr = std::shared_ptr<G711Track>;

    // A codec other than G.711 is taken as A-law; a sample rate of 0 means 8000 and channels 0 means 1.
    explicit G711Track(CodecId codec, int sample_rate = 8000, int channels = 1, int sample_bit = 16);

    Track::Ptr clone() const override;

protected:
    G711Track(const G711Track &other) = default;
};

} // namespace mediakit
