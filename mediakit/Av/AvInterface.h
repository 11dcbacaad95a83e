#pragma once
// The boundary between the media library and the libavformat plugin (libqx_zlmk_av.so).
//
// FFmpeg's libraries are large; a device that never reads an RTSP, HLS or HTTP-TS source, nor plays
// a recorded file, should not map them. So they live in a plugin that AvLoader opens with dlopen the
// first time such a source is used. This header is all the plugin and the library share: pure
// interfaces and plain records, no symbol of either side. Both are built by the same compiler and
// standard library in one tree, so standard types may cross; kAvAbiVersion guards against a plugin
// from another build.
//
// Units: times are milliseconds. Codecs are numbered like mediakit::CodecId (0 H.264, 1 H.265,
// 2 AAC, 3 G.711 A-law, 4 G.711 mu-law, 5 Opus); streams of other codecs are not offered.
//
// Threads: one AvInput/AvOutput is used by one thread at a time, except interrupt(), which any
// thread may call at any moment: the blocked call (open, read, seek, write) returns kAvInterrupted
// at once, and so does every later call.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mediakit {
namespace av {

// Raised whenever a record or interface below changes shape, together with the plugin's
// SOVERSION in mediakit/CMakeLists.txt and kAvPluginFile.
constexpr int kAvAbiVersion = 1;

// Results of the blocking calls.
enum AvResult : int {
    kAvOk = 0,
    // End of the input.
    kAvEof = 1,
    kAvError = -1,
    // interrupt() was called.
    kAvInterrupted = -2,
    // The call's time limit passed.
    kAvTimeout = -3,
};

// One elementary stream.
struct AvTrack {
    // Position in tracks(); AvPacket::track refers to it.
    int index = 0;
    // mediakit::CodecId value.
    int codec = -1;
    // Video.
    int width = 0;
    int height = 0;
    double fps = 0;
    // Audio.
    int sample_rate = 0;
    int channels = 0;
    int sample_bit = 16;
    int bit_rate = 0;
    // Codec configuration as the container carries it: AVCDecoderConfigurationRecord,
    // HEVCDecoderConfigurationRecord, AudioSpecificConfig, or Annex-B parameter sets; may be empty
    // (the parameters then come in-band).
    std::string extra;
    // Media length of this stream, -1 unknown.
    int64_t duration_ms = -1;
};

// One coded frame.
struct AvPacket {
    int track = 0;
    // Video: Annex-B NAL units with 4-byte start codes (length-prefixed input is converted).
    // Audio: one frame as coded; AAC may keep an ADTS header (see prefix).
    std::string data;
    // Bytes of header in front of the payload (an ADTS header), else 0.
    int prefix = 0;
    int64_t dts_ms = 0;
    int64_t pts_ms = 0;
    bool key = false;
};

// Options of AvInput::open and AvOutput::open: FFmpeg's own option names and texts ("rtsp_transport"
// "tcp", "user_agent" ...), passed through unchanged.
using AvOptions = std::map<std::string, std::string>;

// Reads a URL or a file.
class AvInput {
public:
    virtual ~AvInput() = default;

    // Opens and probes the input; `timeout_ms` bounds the whole call (0: no limit). On failure the
    // text says why.
    virtual int open(const std::string &url, const AvOptions &options, uint32_t timeout_ms, std::string &err) = 0;
    // After a successful open.
    virtual std::vector<AvTrack> tracks() const = 0;
    // Media length, -1 unknown (a live input).
    virtual int64_t durationMs() const = 0;
    // The container's name ("mov,mp4,m4a,3gp,3g2,mj2", "rtsp", "mpegts" ...).
    virtual std::string formatName() const = 0;
    // The next packet of an offered stream; `timeout_ms` bounds the call (0: no limit).
    virtual int read(AvPacket &pkt, uint32_t timeout_ms, std::string &err) = 0;
    // Moves to the key frame at or before `ms` from the start of the media.
    virtual int seek(int64_t ms, std::string &err) = 0;
    virtual void interrupt() = 0;
};

// Writes a URL or a file (pushing RTSP and the like).
class AvOutput {
public:
    virtual ~AvOutput() = default;

    // `format` empty: guessed from the URL. The tracks are those of the packets that will follow.
    virtual int open(const std::string &url, const std::string &format, const AvOptions &options,
                     const std::vector<AvTrack> &tracks, uint32_t timeout_ms, std::string &err) = 0;
    virtual int write(const AvPacket &pkt, uint32_t timeout_ms, std::string &err) = 0;
    // Writes the trailer and closes.
    virtual int close(std::string &err) = 0;
    virtual void interrupt() = 0;
};

// What the plugin exports, under the C name kAvPluginEntry.
struct AvPluginApi {
    int abi_version;
    // Versions of the FFmpeg libraries in use, for the log.
    const char *(*versions)();
    // Owned by the caller; release with delete. Null when the side is not built.
    AvInput *(*createInput)();
    AvOutput *(*createOutput)();
};

using AvPluginEntry = const AvPluginApi *(*)();
constexpr const char *kAvPluginEntry = "qx_zlmk_av_plugin";
// Named by the interface version (the library's SOVERSION).
constexpr const char *kAvPluginFile = "libqx_zlmk_av.so.1";

} // namespace av
} // namespace mediakit
