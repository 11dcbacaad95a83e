#pragma once
// Constants of the RTMP wire protocol (Adobe RTMP specification 1.0, Enhanced RTMP v1/v2)
// and the result type shared by the resumable RTMP/AMF/FLV parsers in this folder.
#include <cstddef>
#include <cstdint>

namespace mediakit {

// Outcome of one parser call. `used` is the number of input bytes consumed: on kDone the caller
// continues with the bytes after them; on kNeedMore every byte given was consumed (or, for the
// stateless AMF decoder, none were and the call can be repeated with more data); on kError the
// parser stopped at that offset and `error` says why (a static text).
struct RtmpParseResult {
    enum Code { kDone, kNeedMore, kError };
    Code code = kDone;
    size_t used = 0;
    const char *error = nullptr;

    bool done() const { return code == kDone; }
    bool needMore() const { return code == kNeedMore; }
    bool failed() const { return code == kError; }

    static RtmpParseResult makeDone(size_t used) { return {kDone, used, nullptr}; }
    static RtmpParseResult makeNeedMore(size_t used) { return {kNeedMore, used, nullptr}; }
    static RtmpParseResult makeError(size_t used, const char *why) { return {kError, used, why}; }
};

// Handshake
constexpr uint8_t RTMP_VERSION = 3;
constexpr size_t RTMP_HANDSHAKE_SIZE = 1536;

// Chunk stream ids used by convention (chunk stream ids 0 and 1 are header escapes)
constexpr uint32_t CHUNK_SERVER_REQUEST = 2;        // protocol control and user control messages
constexpr uint32_t CHUNK_CLIENT_REQUEST_BEFORE = 3; // connect, createStream (client commands)
constexpr uint32_t CHUNK_CLIENT_REQUEST_AFTER = 4;
constexpr uint32_t CHUNK_AUDIO = 6;
constexpr uint32_t CHUNK_VIDEO = 7;
constexpr uint32_t CHUNK_STREAM_MIN = 2;
constexpr uint32_t CHUNK_STREAM_MAX = 65599; // 3-byte basic header: 64 + 65535

constexpr size_t DEFAULT_CHUNK_LEN = 128;
constexpr uint32_t CHUNK_SIZE_MAX = 0x7FFFFFFF;
// The message length field has 24 bits; this is also the default bound of the demuxer.
constexpr size_t RTMP_MAX_MESSAGE_LEN = 0xFFFFFF;
constexpr uint32_t RTMP_EXTENDED_TIMESTAMP = 0xFFFFFF;

// Message type ids
constexpr uint8_t MSG_SET_CHUNK = 1;
constexpr uint8_t MSG_ABORT = 2;
constexpr uint8_t MSG_ACK = 3;
constexpr uint8_t MSG_USER_CONTROL = 4;
constexpr uint8_t MSG_WIN_SIZE = 5;
constexpr uint8_t MSG_SET_PEER_BW = 6;
constexpr uint8_t MSG_AUDIO = 8;
constexpr uint8_t MSG_VIDEO = 9;
constexpr uint8_t MSG_DATA3 = 15;
constexpr uint8_t MSG_SHARED_OBJ3 = 16;
constexpr uint8_t MSG_CMD3 = 17;
constexpr uint8_t MSG_DATA = 18;
constexpr uint8_t MSG_SHARED_OBJ = 19;
constexpr uint8_t MSG_CMD = 20;
constexpr uint8_t MSG_AGGREGATE = 22;

// User control event types
constexpr uint16_t CONTROL_STREAM_BEGIN = 0;
constexpr uint16_t CONTROL_STREAM_EOF = 1;
constexpr uint16_t CONTROL_STREAM_DRY = 2;
constexpr uint16_t CONTROL_SETBUFFER = 3;
constexpr uint16_t CONTROL_STREAM_IS_RECORDED = 4;
constexpr uint16_t CONTROL_PING_REQUEST = 6;
constexpr uint16_t CONTROL_PING_RESPONSE = 7;

// Set peer bandwidth limit types
constexpr uint8_t BANDWIDTH_LIMIT_HARD = 0;
constexpr uint8_t BANDWIDTH_LIMIT_SOFT = 1;
constexpr uint8_t BANDWIDTH_LIMIT_DYNAMIC = 2;

// FLV tag types (equal to the RTMP message type ids of the same payload)
constexpr uint8_t FLV_TAG_AUDIO = 8;
constexpr uint8_t FLV_TAG_VIDEO = 9;
constexpr uint8_t FLV_TAG_SCRIPT = 18;

// FLV/RTMP legacy video codec ids (low nibble of the first video byte)
enum RtmpVideoCodec : uint8_t {
    RTMP_VIDEO_CODEC_H263 = 2,
    RTMP_VIDEO_CODEC_SCREEN = 3,
    RTMP_VIDEO_CODEC_VP6 = 4,
    RTMP_VIDEO_CODEC_VP6A = 5,
    RTMP_VIDEO_CODEC_SCREEN2 = 6,
    RTMP_VIDEO_CODEC_H264 = 7,
    RTMP_VIDEO_CODEC_H265 = 12, // widely used extension, not in the FLV 10.1 document
};

// FLV video frame types (high nibble of the first video byte, 3 bits in the enhanced form)
enum RtmpFrameType : uint8_t {
    RTMP_FRAME_KEY = 1,
    RTMP_FRAME_INTER = 2,
    RTMP_FRAME_DISPOSABLE = 3,
    RTMP_FRAME_GENERATED_KEY = 4,
    RTMP_FRAME_COMMAND = 5, // video info / command frame, carries no picture
};

// AVCPacketType of the legacy H.264/H.265 form
enum RtmpAvcPacketType : uint8_t {
    RTMP_AVC_SEQUENCE_HEADER = 0,
    RTMP_AVC_NALU = 1,
    RTMP_AVC_END_OF_SEQUENCE = 2,
};

// Enhanced RTMP: first video byte = IsExHeader(0x80) | FrameType << 4 | PacketType
constexpr uint8_t RTMP_EX_HEADER_FLAG = 0x80;
enum RtmpPacketType : uint8_t {
    RTMP_PKT_SEQUENCE_START = 0,
    RTMP_PKT_CODED_FRAMES = 1,
    RTMP_PKT_SEQUENCE_END = 2,
    RTMP_PKT_CODED_FRAMES_X = 3, // coded frames without the composition time offset
    RTMP_PKT_METADATA = 4,
    RTMP_PKT_MPEG2TS_SEQUENCE_START = 5,
    RTMP_PKT_MULTITRACK = 6,
    RTMP_PKT_MODEX = 7,
};

constexpr uint32_t makeFourCC(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
           uint32_t(uint8_t(d));
}
constexpr uint32_t FOURCC_AVC1 = makeFourCC('a', 'v', 'c', '1');
constexpr uint32_t FOURCC_HVC1 = makeFourCC('h', 'v', 'c', '1');
constexpr uint32_t FOURCC_AV01 = makeFourCC('a', 'v', '0', '1');
constexpr uint32_t FOURCC_VP09 = makeFourCC('v', 'p', '0', '9');

// FLV audio sound formats (high nibble of the first audio byte)
enum RtmpAudioCodec : uint8_t {
    RTMP_AUDIO_CODEC_PCM = 0,
    RTMP_AUDIO_CODEC_ADPCM = 1,
    RTMP_AUDIO_CODEC_MP3 = 2,
    RTMP_AUDIO_CODEC_PCM_LE = 3,
    RTMP_AUDIO_CODEC_G711A = 7,
    RTMP_AUDIO_CODEC_G711U = 8,
    RTMP_AUDIO_CODEC_AAC = 10,
    RTMP_AUDIO_CODEC_SPEEX = 11,
    RTMP_AUDIO_CODEC_EX_HEADER = 9, // Enhanced RTMP v2 audio (FourCC follows)
};

enum RtmpAacPacketType : uint8_t {
    RTMP_AAC_SEQUENCE_HEADER = 0,
    RTMP_AAC_RAW = 1,
};

} // namespace mediakit
