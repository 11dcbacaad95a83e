#pragma once
// Codec layer of RTMP/FLV audio and video bodies: codec id mapping (FLV 10.1 annex E, Enhanced
// RTMP FourCC forms), tag header parsing, and the conversion between bodies and frames.
//
// Video: legacy codec id 7 (AVC) and 12 (HEVC), enhanced "avc1" and "hvc1" with the packet types
// SequenceStart, CodedFrames, CodedFramesX and SequenceEnd. Audio: sound format 10 (AAC with its
// AACPacketType), 7 (G.711 A-law) and 8 (G.711 µ-law).
#include "mediakit/Codec/Frame.h"
#include "mediakit/Wire/Rtmp/RtmpPacket.h"
#include "mediakit/Wire/Rtmp/amf.h"

#include <functional>
#include <string>

namespace mediakit {

CodecId getVideoCodecIdByRtmp(uint8_t codecId);
CodecId getVideoCodecIdByFourCC(uint32_t fourcc);
CodecId getAudioCodecIdByRtmp(uint8_t soundFormat);
// Legacy ids: 7 / 12 for video, 10 / 7 / 8 for audio; -1 for codecs RTMP does not carry that way.
int getRtmpVideoCodecId(CodecId codec);
int getRtmpAudioCodecId(CodecId codec);
// "videocodecid" / "audiocodecid" of onMetaData: a legacy id, a FourCC as number, or a FourCC text.
CodecId getVideoCodecIdFromMeta(const AMFValue &value);
CodecId getAudioCodecIdFromMeta(const AMFValue &value);

struct RtmpVideoHeader {
    CodecId codec = CodecInvalid; // CodecInvalid for codecs not handled here
    bool enhanced = false;
    uint32_t fourcc = 0;     // enhanced form
    uint8_t codec_id = 0;    // legacy form
    uint8_t frame_type = 0;  // RtmpFrameType
    uint8_t packet_type = 0; // RtmpPacketType; legacy AVCPacketType 0/1/2 maps to SequenceStart/CodedFrames/SequenceEnd
    int32_t cts = 0;         // composition time offset (ms)
    size_t payload = 0;      // offset of the configuration record or of the NAL units
};
// False for a body too short for its header.
bool parseVideoHeader(const char *body, size_t size, RtmpVideoHeader &out);

struct RtmpAudioHeader {
    CodecId codec = CodecInvalid;
    uint8_t sound_format = 0;
    uint8_t sound_rate = 0; // 0 5.5 kHz, 1 11 kHz, 2 22 kHz, 3 44 kHz
    uint8_t sound_size = 0; // 0 8-bit, 1 16-bit
    uint8_t sound_type = 0; // 0 mono, 1 stereo
    bool config = false;    // AAC sequence header
    size_t payload = 0;

    // Rate and channels the flags stand for (G.711 is always 8000 Hz; AAC's real values are in its
    // AudioSpecificConfig).
    int sampleRate() const;
    int channels() const { return sound_type ? 2 : 1; }
};
bool parseAudioHeader(const char *body, size_t size, RtmpAudioHeader &out);

// Turns received audio/video bodies into frames: sequence headers give the parameter sets as
// config frames (and the AAC configuration), coded frames give one Annex-B frame per NAL unit
// (dts = message timestamp, pts = dts + composition offset), AAC and G.711 give raw frames.
class RtmpFrameDecoder {
public:
    using onFrame = std::function<void(const Frame::Ptr &frame)>;

    // False for a malformed body or a codec not handled here; error() says which.
    bool inputVideo(const char *body, size_t size, uint32_t timeStamp, const onFrame &cb);
    bool inputAudio(const char *body, size_t size, uint32_t timeStamp, const onFrame &cb);
    // Dispatch by message type; other message types are ignored (true).
    bool input(const RtmpPacket &pkt, const onFrame &cb);

    CodecId getVideoCodec() const { return _video_codec; }
    CodecId getAudioCodec() const { return _audio_codec; }
    // The decoder configuration record of the last video sequence header (for Track::setExtraData).
    const std::string &getVideoExtraData() const { return _video_extra; }
    // The AudioSpecificConfig of the last AAC sequence header.
    const std::string &getAacConfig() const { return _aac_config; }
    int getAudioSampleRate() const { return _sample_rate; }
    int getAudioChannels() const { return _channels; }
    const char *error() const { return _error; }

private:
    bool fail(const char *why) {
        _error = why;
        return false;
    }

    CodecId _video_codec = CodecInvalid;
    CodecId _audio_codec = CodecInvalid;
    size_t _nal_length_size = 4;
    std::string _video_extra;
    std::string _aac_config;
    int _sample_rate = 0;
    int _channels = 0;
    const char *_error = nullptr;
};

// Video bodies. Parameter sets with or without start codes; NAL units given as AVCC (4-byte
// lengths). The HEVC forms: legacy codec id 12 or enhanced "hvc1". Empty when a record cannot be
// built (no SPS, or an SPS that does not parse for HEVC).
std::string makeAvcSequenceHeader(const std::string &sps, const std::string &pps);
std::string makeHevcSequenceHeader(const std::string &vps, const std::string &sps, const std::string &pps,
                                   bool enhanced = true);
std::string makeVideoFrameHeader(CodecId codec, bool keyFrame, int32_t cts, bool enhanced = true);
// Audio bodies: AAC sequence header and raw frames (flags 0xAF, as FLV requires for AAC), G.711.
std::string makeAacSequenceHeader(const std::string &audioSpecificConfig);
std::string makeAudioFrameHeader(CodecId codec, int channels = 1);

// Turns frames into RTMP audio/video packets (stream id given, chunk streams 6 audio and 7 video):
// NAL frames of one dts become one video message in AVCC form, preceded by a sequence header
// whenever the parameter sets change; access units before the first parameter sets are dropped
// since no player could decode them. AAC frames get the sequence header from the configuration
// (set, or taken from an ADTS header in front of the first frame).
class RtmpFrameEncoder {
public:
    using onPacket = std::function<void(const RtmpPacket::Ptr &pkt)>;

    explicit RtmpFrameEncoder(onPacket cb, uint32_t streamId = 1, bool enhancedHevc = true);

    void setAacConfig(const std::string &audioSpecificConfig);
    void setAudioChannels(int channels) { _channels = channels; }
    // False for codecs RTMP cannot carry.
    bool inputFrame(const Frame::Ptr &frame);
    // Writes out the video access unit still being collected.
    void flush();

    // The latest sequence headers sent, for sources that replay them to late readers.
    const RtmpPacket::Ptr &getVideoConfig() const { return _video_config; }
    const RtmpPacket::Ptr &getAudioConfig() const { return _audio_config; }

private:
    bool inputVideo(const Frame::Ptr &frame);
    void addNal(const Frame::Ptr &frame, const char *nal, size_t len);
    bool inputAudio(const Frame::Ptr &frame);
    void flushVideo();

    onPacket _cb;
    uint32_t _stream_id;
    bool _enhanced_hevc;
    int _channels = 1;

    CodecId _video_codec = CodecInvalid;
    std::string _vps, _sps, _pps;
    bool _config_changed = false;
    RtmpPacket::Ptr _video_config;

    std::string _aac_config;
    RtmpPacket::Ptr _audio_config;

    bool _au_pending = false;
    bool _au_key = false;
    uint64_t _au_dts = 0;
    int32_t _au_cts = 0;
    std::string _au;
};

// onMetaData for a stream of the given tracks (codec ids as players expect them).
struct RtmpMetaInfo {
    CodecId video = CodecInvalid;
    int width = 0;
    int height = 0;
    float fps = 0;
    bool enhanced_hevc = true;
    CodecId audio = CodecInvalid;
    int sample_rate = 0;
    int channels = 0;
    int sample_bits = 16;
};
AMFValue makeMetaData(const RtmpMetaInfo &info);

} // namespace mediakit
