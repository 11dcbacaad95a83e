#pragma once
// MP4 recordings that survive a crash: written as a fragmented file (ISO/IEC 14496-12 movie
// fragments) and finished into the usual layout (one moov with complete sample tables) when the
// file is cut.
//
// While recording the file is
//     ftyp, uuid (who recorded it), moov (tracks, mvex), then moof + mdat per fragment,
// so what reached the disk stays readable up to the last whole fragment. Finishing reads the
// fragments back and builds the sample tables of a plain moov:
//   - in place: the moov is appended, then the boxes only a fragmented reader needs (the first
//     moov and every moof) are turned into "free" boxes. The media stay where they are; the
//     file reads ftyp, uuid, free, (free, mdat)..., moov.
//   - fast start: ftyp, uuid, moov, one mdat with the media copied behind it.
// A file cut off anywhere (power loss, a killed process, even while it was being finished) is
// finished the same way: a fragment that is not wholly on disk is dropped, "free" boxes that
// were a moof are read as one, and a moov appended by an interrupted finish is replaced.
//
// Pure code, except Mp4Finisher, which reads and writes the file it is given.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mediakit/Codec/Frame.h"

namespace mediakit {

struct Mp4TrackParams {
    CodecId codec = CodecInvalid; // H.264, H.265 or AAC
    std::string extradata;        // avcC / hvcC record, or the AudioSpecificConfig
    int width = 0, height = 0;
    int sample_rate = 0, channels = 0;
    uint32_t bitrate = 0;

    bool video() const { return codec == CodecH264 || codec == CodecH265; }
    // 90 kHz for video, the sample rate for audio.
    uint32_t timescale() const;
};

// What the recorder knows about a file and a repair must give back (kept in the uuid box).
struct Mp4RecordingInfo {
    std::string vhost, app, stream;
    uint64_t start_ms = 0; // Unix time of the first frame
};

// ftyp + uuid + moov of a fragmented recording; track ids are 1, 2, ... in the order given.
std::string mp4RecordingHeader(const std::vector<Mp4TrackParams> &tracks, const Mp4RecordingInfo &info);

// Gathers the samples of one fragment (moof + mdat; base offsets from the moof, ISO/IEC 14496-12
// 8.8.7 default-base-is-moof).
class Mp4FragmentBuilder {
public:
    explicit Mp4FragmentBuilder(size_t tracks) : _tracks(tracks) {}

    // decode_time: the sample's decode time in its track's timescale, from the file's start.
    void add(size_t track, uint64_t decode_time, uint32_t duration, int32_t cts_offset, bool sync,
             const std::string &data);
    bool empty() const;
    // Media time gathered, in milliseconds (the longest track).
    uint64_t spanMs(const std::vector<Mp4TrackParams> &params) const;
    // The fragment's bytes; the builder is empty afterwards.
    std::string take();

private:
    struct Sample {
        uint32_t duration, size;
        int32_t cts;
        bool sync;
    };
    struct Track {
        uint64_t first_decode_time = 0;
        std::vector<Sample> samples;
        std::string data;
    };
    std::vector<Track> _tracks;
    uint32_t _sequence = 0;
};

// Finishes a fragmented recording on disk (see the top of this file).
class Mp4Finisher {
public:
    struct Result {
        // Media time of the longest track, seconds (what players show as the length).
        double duration = 0;
        uint64_t file_size = 0;
        uint64_t samples = 0;
        // Bytes of a cut-off fragment (or trailing garbage) that were dropped.
        uint64_t dropped_bytes = 0;
        bool had_info = false;
        Mp4RecordingInfo info;
        std::string error;
    };

    // Finishes the file at `path` in place, or (fast_start) writes the finished file beside it
    // and renames it over `path`. False, with the reason in result.error, when the file holds no
    // header or no complete fragment, or on an I/O error; the file is then left as it was as far
    // as possible. `sync`: flush to the disk before the layout changes and at the end.
    static bool finish(const std::string &path, bool fast_start, Result &result, bool sync = true);

    // Reads only what the file's uuid box says (false when it has none).
    static bool readInfo(const std::string &path, Mp4RecordingInfo &info);
};

} // namespace mediakit
