#pragma once
// Box fields that both MP4 writers (the fMP4 muxer and the recording file) write alike.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mediakit/Wire/Bytes.h"

namespace mediakit {
namespace mp4box {

// ISO/IEC 14496-12 8.8.3.1 sample_flags: sample_depends_on = 2 (an I picture) / 1 plus
// sample_is_non_sync_sample.
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kNonSyncSampleFlags = 0x01010000;

// tfhd and trun flags (8.8.7.1, 8.8.8.1). default-base-is-moof: data offsets count from the
// start of the moof box.
constexpr uint32_t kTfhdBaseIsMoof = 0x020000;
constexpr uint32_t kTrunDataOffset = 0x000001;
constexpr uint32_t kTrunDuration = 0x000100;
constexpr uint32_t kTrunSize = 0x000200;
constexpr uint32_t kTrunFlags = 0x000400;
constexpr uint32_t kTrunCtsOffset = 0x000800;

// The identity transformation matrix of mvhd and tkhd.
inline void writeMatrix(ByteWriter &w) {
    const uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : unity) w.u32(v);
}

// ISO/IEC 14496-1 expandable descriptor header.
inline void writeDescriptorHeader(ByteWriter &w, uint8_t tag, size_t len) {
    w.u8(tag);
    if (len < 0x80) {
        w.u8(static_cast<uint32_t>(len));
    } else {
        w.u8(0x80 | ((len >> 21) & 0x7F));
        w.u8(0x80 | ((len >> 14) & 0x7F));
        w.u8(0x80 | ((len >> 7) & 0x7F));
        w.u8(len & 0x7F);
    }
}

inline size_t descriptorSize(size_t len) {
    return 1 + (len < 0x80 ? 1 : 4) + len;
}

// hdlr of a video or sound track (8.4.3).
inline void writeHandler(ByteWriter &w, bool video) {
    Mp4Box hdlr(w, "hdlr", 0, 0);
    w.u32(0);
    w.fourcc(video ? "vide" : "soun");
    w.zeros(12);
    const char *name = video ? "VideoHandler" : "SoundHandler";
    w.bytes(name, strlen(name) + 1);
}

// What minf holds before its sample table: vmhd or smhd, and dinf naming this file as the
// place of the media (8.4.5, 8.7.1).
inline void writeMediaInformationHeader(ByteWriter &w, bool video) {
    if (video) {
        Mp4Box vmhd(w, "vmhd", 0, 1);
        w.zeros(8);
    } else {
        Mp4Box smhd(w, "smhd", 0, 0);
        w.zeros(4);
    }
    Mp4Box dinf(w, "dinf");
    Mp4Box dref(w, "dref", 0, 0);
    w.u32(1);
    Mp4Box url(w, "url ", 0, 1);
}

} // namespace mp4box
} // namespace mediakit
