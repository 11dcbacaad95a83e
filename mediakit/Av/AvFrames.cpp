/*
 * Converts the plugin's stream records into library tracks and its packets into library frames.
 * The stream's codec number picks the track class and the frame type, and also decides how
 * configuration and start codes are treated. Configuration bytes go either to the track directly
 * or, as Annex-B, through it as ordinary frames. Nothing is kept between calls, so the caller
 * supplies any running time offset.
 */
#include "mediakit/Av/AvFrames.h"

#include "mediakit/Codec/Factory.h"

namespace mediakit {
namespace av {

namespace {

bool isVideo(int codec) {
    return codec == CodecH264 || codec == CodecH265;
}

// Feeds Annex-B parameter sets to the track so it becomes ready before the first picture.
void learnAnnexB(const Track::Ptr &track, const std::string &extra) {
    size_t pos = 0;
    // Finds the next start code at or after `from` and sets `code` to its length, 0 when there is
    // none. In 00 00 00 01 67 it stops at index 0 with 4.
    auto start = [&](size_t from, size_t &code) -> size_t {
        for (size_t i = from; i + 3 <= extra.size(); ++i) {
            if (extra[i] == 0 && extra[i + 1] == 0) {
                if (extra[i + 2] == 1) {
                    code = 3;
                    return i;
                }
                if (i + 4 <= extra.size() && extra[i + 2] == 0 && extra[i + 3] == 1) {
                    code = 4;
                    return i;
                }
            }
        }
        code = 0;
        return std::string::npos;
    };
    size_t code = 0;
    pos = start(0, code);
    while (pos != std::string::npos) {
        size_t begin = pos + code;
        size_t next_code = 0;
        size_t next = start(begin, next_code);
        size_t end = next == std::string::npos ? extra.size() : next;
        if (end > begin) {
            std::string nal("\x00\x00\x00\x01", 4);
            nal.append(extra, begin, end - begin);
            track->inputFrame(FrameImp::create(track->getCodecId(), std::move(nal), 0, 0, 4));
        }
        pos = next;
        code = next_code;
    }
}

} // namespace

Track::Ptr makeTrack(const AvTrack &info) {
    auto codec = static_cast<CodecId>(info.codec);
    auto track = Factory::getTrackByCodecId(codec, info.sample_rate, info.channels, info.sample_bit);
    if (!track) {
        return nullptr;
    }
    if (!info.extra.empty()) {
        // A configuration record begins with version byte 1, while Annex-B begins with 0. Audio
        // configuration has no Annex-B form, so it skips the test.
        const bool record = !isVideo(info.codec) || static_cast<uint8_t>(info.extra[0]) == 1;
        if (record) {
            track->setExtraData(info.extra);
        } else {
            learnAnnexB(track, info.extra);
        }
    }
    if (info.bit_rate > 0) {
        track->setBitRate(info.bit_rate);
    }
    return track;
}

Frame::Ptr makeFrame(const AvTrack &track, AvPacket &&pkt, int64_t stamp_offset_ms) {
    const auto codec = static_cast<CodecId>(track.codec);
    int64_t dts = pkt.dts_ms + stamp_offset_ms;
    int64_t pts = pkt.pts_ms + stamp_offset_ms;
    // Times are unsigned in the frame, so a negative sum would become huge: -40 gives 0, and pts
    // is then lifted to at least dts.
    if (dts < 0) {
        dts = 0;
    }
    if (pts < dts) {
        pts = dts;
    }
    const size_t prefix = isVideo(track.codec) ? 4 : static_cast<size_t>(pkt.prefix > 0 ? pkt.prefix : 0);
    return FrameImp::create(codec, std::move(pkt.data), static_cast<uint64_t>(dts), static_cast<uint64_t>(pts), prefix);
}

} // namespace av
} // namespace mediakit
