/*
 * Converts between packed AAC configuration bytes, ADTS headers and the plain structs that hold
 * their fields, and produces silent frames. Configuration bytes are read through BitReader and
 * written through the local BitWriter, while ADTS headers are unpacked and packed with shifts on
 * seven bytes. The two formats meet in toConfig() and fromConfig(), so a header can yield a
 * configuration and the reverse. Parsers fill a local object and assign it only after the checks
 * pass; builders answer unsuitable fields with an empty string.
 */
#include "mediakit/Codec/AAC.h"

#include "mediakit/Codec/NalUtil.h"

namespace mediakit {

static const int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

int getAacSampleRate(int index) {
    return index >= 0 && index < 13 ? kSampleRates[index] : 0;
}

int getAacSampleRateIndex(int sample_rate) {
    for (int i = 0; i < 13; ++i) {
        if (kSampleRates[i] == sample_rate) return i;
    }
    return -1;
}

namespace {

// Five bits hold types up to 30; the value 31 announces six more bits that are added to 32. So 31
// followed by 2 means type 34, and the largest type is 32 + 63 = 95, the limit build() checks.
int readObjectType(BitReader &br) {
    int aot = static_cast<int>(br.readBits(5));
    if (aot == 31) aot = 32 + static_cast<int>(br.readBits(6));
    return aot;
}

// Index and, for the escape index 15, the explicit 24-bit rate. 0 for a reserved index.
int readSampleRate(BitReader &br, int &index) {
    index = static_cast<int>(br.readBits(4));
    if (index == 15) return static_cast<int>(br.readBits(24));
    return getAacSampleRate(index);
}

// Packs fields most significant bit first, the order in which BitReader's fields are laid out
// here. Whole bytes go to _out; _cur collects the bits of an unfinished byte and _bits counts
// them, staying between 0 and 7 from one call to the next.
class BitWriter {
public:
    // Writes the low n bits of v and drops higher ones, so range checks belong to the caller. n
    // may be at most 32, the width of v.
    void put(uint32_t v, unsigned n) {
        for (unsigned i = n; i > 0; --i) {
            _cur = static_cast<uint8_t>((_cur << 1) | ((v >> (i - 1)) & 1));
            if (++_bits == 8) {
                _out.push_back(static_cast<char>(_cur));
                _cur = 0;
                _bits = 0;
            }
        }
    }
    std::string finish() {
        // Zero bits fill up the last byte; without them its bits would be lost, as put() stores a
        // byte only once it has eight.
        if (_bits) put(0, 8 - _bits);
        // Moves the buffer out, so a writer serves for one result.
        return std::move(_out);
    }

private:
    std::string _out;
    uint8_t _cur = 0;
    unsigned _bits = 0;
};

void writeObjectType(BitWriter &bw, int aot) {
    if (aot >= 31) {
        bw.put(31, 5);
        bw.put(static_cast<uint32_t>(aot - 32), 6);
    } else {
        bw.put(static_cast<uint32_t>(aot), 5);
    }
}

// An index of -1 from getAacSampleRateIndex() lands in the escape branch: 15, then the rate in 24
// bits, 28 bits in place of 4. The caller must have checked that the rate fits.
void writeSampleRate(BitWriter &bw, int index, int rate) {
    if (index < 0 || index > 12) {
        bw.put(15, 4);
        bw.put(static_cast<uint32_t>(rate), 24);
    } else {
        bw.put(static_cast<uint32_t>(index), 4);
    }
}

} // namespace

// Configurations 1 to 6 equal their channel count, but the higher ones do not: 11 means 7
// channels, and 7, 12 and 14 mean 8. The remaining values, such as 9, give 0.
int AudioSpecificConfig::channels() const {
    switch (channel_configuration) {
    case 7:
        return 8;
    case 11:
        return 7;
    case 12:
    case 14:
        return 8;
    default:
        return channel_configuration <= 6 ? channel_configuration : 0;
    }
}

bool AudioSpecificConfig::parse(const char *data, size_t size) {
    // The shortest configuration takes 5 + 4 + 4 = 13 bits, hence two bytes.
    if (!data || size < 2) return false;
    BitReader br(reinterpret_cast<const uint8_t *>(data), size);
    AudioSpecificConfig asc;
    asc.audio_object_type = readObjectType(br);
    asc.sampling_frequency = readSampleRate(br, asc.sampling_frequency_index);
    asc.channel_configuration = static_cast<int>(br.readBits(4));
    // Types 5 and 29 put the extension rate and the core type behind the channel configuration.
    // With a core rate of 24000 and an extension rate of 48000, sampling_frequency stays 24000 and
    // outputSampleRate() returns 48000.
    if (asc.audio_object_type == 5 || asc.audio_object_type == 29) {
        int ext_index = 0;
        asc.extension_sampling_frequency = readSampleRate(br, ext_index);
        asc.core_object_type = readObjectType(br);
        if (asc.extension_sampling_frequency <= 0) return false;
    }
    if (!br.ok() || asc.audio_object_type == 0 || asc.sampling_frequency <= 0) return false;
    *this = asc;
    return true;
}

// AAC LC at 44100 Hz in stereo is 00010 0100 0010 plus three padding bits, giving the bytes 0x12
// 0x10. A default object has rate 0 and gives an empty string.
std::string AudioSpecificConfig::build() const {
    if (audio_object_type <= 0 || audio_object_type > 95 || channel_configuration < 0 || channel_configuration > 15)
        return std::string();
    // The rate wins when index and rate disagree: index 3 with 44100 Hz is written as index 4.
    int index = sampling_frequency_index;
    // Prefer the standard index when the rate has one; an out-of-range index means "use the rate".
    if (index < 0 || index > 12 || getAacSampleRate(index) != sampling_frequency) {
        index = getAacSampleRateIndex(sampling_frequency);
    }
    if (index < 0 && (sampling_frequency <= 0 || sampling_frequency > 0xffffff)) return std::string();
    BitWriter bw;
    writeObjectType(bw, audio_object_type);
    writeSampleRate(bw, index, sampling_frequency);
    bw.put(static_cast<uint32_t>(channel_configuration), 4);
    if (audio_object_type == 5 || audio_object_type == 29) {
        // The extension rate obeys the same 24-bit limit as the core rate. Bits already written
        // are dropped with bw on failure.
        if (extension_sampling_frequency <= 0 || extension_sampling_frequency > 0xffffff || core_object_type <= 0)
            return std::string();
        writeSampleRate(bw, getAacSampleRateIndex(extension_sampling_frequency), extension_sampling_frequency);
        writeObjectType(bw, core_object_type);
    }
    return bw.finish();
}

AudioSpecificConfig AudioSpecificConfig::make(int sample_rate, int channels, int object_type) {
    AudioSpecificConfig asc;
    asc.audio_object_type = object_type;
    asc.sampling_frequency = sample_rate;
    asc.sampling_frequency_index = getAacSampleRateIndex(sample_rate);
    // 15 is the value parse() leaves in the index for an explicit rate, so made and parsed objects
    // look alike.
    if (asc.sampling_frequency_index < 0) asc.sampling_frequency_index = 15;
    asc.channel_configuration = channels == 8 ? 7 : channels;
    return asc;
}

// The outputs are left untouched on failure. channels can be 0 on success, for instance with
// channel configuration 0.
bool parseAacConfig(const std::string &config, int &sample_rate, int &channels) {
    AudioSpecificConfig asc;
    if (!asc.parse(config)) return false;
    sample_rate = asc.outputSampleRate();
    channels = asc.channels();
    return true;
}

std::string makeAacConfig(int sample_rate, int channels, int object_type) {
    return AudioSpecificConfig::make(sample_rate, channels, object_type).build();
}

// ---------------------------------------------------------------- ADTS

bool AdtsHeader::parse(const char *data, size_t size) {
    // Seven bytes are enough even for a nine-byte header, since the last two are not read.
    // frame_length is not compared with size, so success does not mean that the whole frame is in
    // the buffer.
    if (!data || size < 7) return false;
    auto p = reinterpret_cast<const uint8_t *>(data);
    if (p[0] != 0xff || (p[1] & 0xf0) != 0xf0) return false;
    AdtsHeader h;
    h.mpeg_version = (p[1] >> 3) & 1;
    if (((p[1] >> 1) & 3) != 0) return false; // layer
    h.protection_absent = p[1] & 1;
    h.profile = (p[2] >> 6) & 3;
    h.sampling_frequency_index = (p[2] >> 2) & 0x0f;
    if (h.sampling_frequency_index > 12) return false;
    // The field straddles two bytes: its top bit is the lowest bit of p[2], its other two bits
    // lead p[3].
    h.channel_configuration = ((p[2] & 1) << 2) | (p[3] >> 6);
    // Thirteen bits from three bytes, 2 + 8 + 3. With 0, 25 and 7 in those parts the length is 25
    // * 8 + 7 = 207.
    h.frame_length = (size_t(p[3] & 3) << 11) | (size_t(p[4]) << 3) | (p[5] >> 5);
    h.buffer_fullness = ((p[5] & 0x1f) << 6) | (p[6] >> 2);
    h.raw_data_blocks = p[6] & 3;
    // Ensures that subtracting headerSize() from frame_length cannot wrap around.
    if (h.frame_length < h.headerSize()) return false;
    *this = h;
    return true;
}

std::string AdtsHeader::build() const {
    // These limits match the bit widths, as an oversized value would spill into its neighbours
    // when shifted. 0x1fff is the largest 13-bit length.
    if (profile < 0 || profile > 3 || sampling_frequency_index < 0 || sampling_frequency_index > 12 ||
        channel_configuration < 0 || channel_configuration > 7 || frame_length < 7 || frame_length > 0x1fff ||
        raw_data_blocks < 0 || raw_data_blocks > 3)
        return std::string();
    uint8_t b[7];
    b[0] = 0xff;
    // Sets the low sync bits, the version, layer 0 and the protection_absent bit.
    b[1] = static_cast<uint8_t>(0xf0 | ((mpeg_version & 1) << 3) | 1);
    b[2] = static_cast<uint8_t>((profile << 6) | (sampling_frequency_index << 2) | (channel_configuration >> 2));
    b[3] = static_cast<uint8_t>(((channel_configuration & 3) << 6) | ((frame_length >> 11) & 3));
    b[4] = static_cast<uint8_t>((frame_length >> 3) & 0xff);
    b[5] = static_cast<uint8_t>(((frame_length & 7) << 5) | ((buffer_fullness >> 6) & 0x1f));
    b[6] = static_cast<uint8_t>(((buffer_fullness & 0x3f) << 2) | raw_data_blocks);
    return std::string(reinterpret_cast<char *>(b), 7);
}

AudioSpecificConfig AdtsHeader::toConfig() const {
    AudioSpecificConfig asc;
    // The profile is the object type less one, so profile 1 becomes type 2, AAC LC.
    asc.audio_object_type = profile + 1;
    asc.sampling_frequency_index = sampling_frequency_index;
    asc.sampling_frequency = getAacSampleRate(sampling_frequency_index);
    asc.channel_configuration = channel_configuration;
    return asc;
}

// Uses the core rate and derives the index from it, so the index stored in config does not matter.
// Types 5 and 29 are refused because the two-bit profile reaches only type 4. out changes only on
// success.
bool AdtsHeader::fromConfig(const AudioSpecificConfig &config, size_t raw_size, AdtsHeader &out) {
    if (config.audio_object_type < 1 || config.audio_object_type > 4) return false;
    int index = getAacSampleRateIndex(config.sampling_frequency);
    if (index < 0 || config.channel_configuration < 0 || config.channel_configuration > 7) return false;
    // Tested before the header is added, so the sum cannot overflow; the longest raw frame is 8191
    // - 7 = 8184 bytes.
    if (raw_size > 0x1fff - 7) return false;
    AdtsHeader h;
    h.profile = config.audio_object_type - 1;
    h.sampling_frequency_index = index;
    h.channel_configuration = config.channel_configuration;
    h.frame_length = raw_size + 7;
    out = h;
    return true;
}

std::string makeAdtsHeader(const std::string &config, size_t raw_size) {
    AudioSpecificConfig asc;
    AdtsHeader h;
    if (!asc.parse(config) || !AdtsHeader::fromConfig(asc, raw_size, h)) return std::string();
    return h.build();
}

std::string getAacConfigFromAdts(const char *data, size_t size) {
    AdtsHeader h;
    if (!h.parse(data, size)) return std::string();
    return h.toConfig().build();
}

// ---------------------------------------------------------------- silence

namespace {

// individual_channel_stream() (14496-3 4.4.2.7) of a long window with no scale factor bands: no
// section, scale factor or spectral data follows, so the channel decodes to zeros.
void writeEmptyChannelStream(BitWriter &bw) {
    bw.put(0, 8); // global_gain: unused without bands
    // ics_info()
    bw.put(0, 1); // ics_reserved_bit
    bw.put(0, 2); // window_sequence ONLY_LONG_SEQUENCE
    bw.put(0, 1); // window_shape
    bw.put(0, 6); // max_sfb
    bw.put(0, 1); // predictor_data_present
    bw.put(0, 1); // pulse_data_present
    bw.put(0, 1); // tns_data_present
    bw.put(0, 1); // gain_control_data_present
}

} // namespace

// Mono takes 3 + 4 + 22 + 3 = 32 bits, the bytes 00 00 00 07. Stereo takes 3 + 4 + 1 + 22 + 22 + 3
// = 55 bits, padded to seven bytes.
std::string makeSilentAacFrame(int channels) {
    constexpr uint32_t kIdSce = 0, kIdCpe = 1, kIdEnd = 7;
    if (channels != 1 && channels != 2) return std::string();
    BitWriter bw;
    // raw_data_block() (4.4.2.1): one element for the channel configuration, then ID_END.
    if (channels == 1) {
        bw.put(kIdSce, 3);
        bw.put(0, 4); // element_instance_tag
        writeEmptyChannelStream(bw);
    } else {
        bw.put(kIdCpe, 3);
        bw.put(0, 4); // element_instance_tag
        bw.put(0, 1); // common_window: each channel carries its own ics_info
        writeEmptyChannelStream(bw);
        writeEmptyChannelStream(bw);
    }
    bw.put(kIdEnd, 3);
    // byte_alignment()
    return bw.finish();
}

} // namespace mediakit
