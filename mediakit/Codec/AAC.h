#pragma once
// AAC (ISO/IEC 14496-3): AudioSpecificConfig (1.6.2.1) and ADTS headers (1.A.2.2).
#include <cstddef>
#include <cstdint>
#include <string>

#include "mediakit/Codec/Frame.h"

namespace mediakit {

// Rate of a sampling_frequency_index (0..12), 0 for reserved/escape indices.
int getAacSampleRate(int index);
// Index of a standard rate, -1 when the rate needs the explicit (escape) form.
int getAacSampleRateIndex(int sample_rate);

struct AudioSpecificConfig {
    int audio_object_type = 2; // 2 = AAC LC
    int sampling_frequency_index = 0;
    int sampling_frequency = 0; // Hz; explicit when the index is 15
    int channel_configuration = 0;
    // Explicit SBR/PS signalling (object type 5 or 29): the output rate and the object type of the core coder.
    int extension_sampling_frequency = 0;
    int core_object_type = 0;

    // Rate the decoder outputs: the SBR extension rate when signalled explicitly, else the core rate.
    int outputSampleRate() const {
        return extension_sampling_frequency > 0 ? extension_sampling_frequency : sampling_frequency;
    }
    // Channel count the configuration stands for (7 -> 8 channels, 0 = given by a program config element).
    int channels() const;

    // False for truncated or invalid configuration (reserved index, zero rate); the object is then unchanged.
    bool parse(const char *data, size_t size);
    bool parse(const std::string &data) { return parse(data.data(), data.size()); }
    // Two bytes for the usual case; uses the escape forms for object types >= 31 and non-standard rates.
    std::string build() const;

    // Configuration for a rate and channel count (standard index when there is one).
    static AudioSpecificConfig make(int sample_rate, int channels, int object_type = 2);
};

// Convenience over AudioSpecificConfig; sample_rate is the output rate.
bool parseAacConfig(const std::string &config, int &sample_rate, int &channels);
std::string makeAacConfig(int sample_rate, int channels, int object_type = 2);

struct AdtsHeader {
    int mpeg_version = 0; // ID: 0 MPEG-4, 1 MPEG-2
    bool protection_absent = true;
    int profile = 1; // audio_object_type - 1
    int sampling_frequency_index = 0;
    int channel_configuration = 0;
    size_t frame_length = 0; // header included
    int buffer_fullness = 0x7ff;
    int raw_data_blocks = 0; // number_of_raw_data_blocks_in_frame

    size_t headerSize() const { return protection_absent ? 7 : 9; }

    // Parses the fixed and variable header. False when there is no sync word, the layer is not 0, the index is
    // reserved or frame_length is smaller than the header.
    bool parse(const char *data, size_t size);
    // Seven bytes (protection_absent is forced on); empty when a field does not fit the header.
    std::string build() const;

    // The AudioSpecificConfig this header implies.
    AudioSpecificConfig toConfig() const;
    // Header for a raw frame of `raw_size` bytes under `config`; false when ADTS cannot express the config
    // (object type > 4, escape rate, channel configuration > 7) or the frame is too long.
    static bool fromConfig(const AudioSpecificConfig &config, size_t raw_size, AdtsHeader &out);
};

// Convenience: ADTS header bytes for a raw frame, empty when not expressible.
std::string makeAdtsHeader(const std::string &config, size_t raw_size);
// Configuration from an ADTS header, empty when the header does not parse.
std::string getAacConfigFromAdts(const char *data, size_t size);

// One AAC-LC raw_data_block (no ADTS header) that decodes to a frame of 1024 samples of digital
// silence, for a configuration of 1 (mono) or 2 (stereo) channels; empty for other counts.
std::string makeSilentAacFrame(int channels);

class AACFrame : public FrameImp {
public:
    using Ptr = std::shared_ptr<AACFrame>;
    AACFrame() { _codec_id = CodecAAC; }
};

} // namespace mediakit
