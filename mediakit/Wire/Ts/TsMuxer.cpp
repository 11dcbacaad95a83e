/*
 * Packs H.264/H.265 NAL units and AAC frames into transport stream packets and hands them to a
 * callback in chunks. inputFrame() puts timestamps on a continuous timeline; video NALs then
 * gather in _au until the decode time changes, and audio gathers in _audio until a time or size
 * limit. A finished buffer goes through writePes(), preceded by writePsi() at join points, and
 * emit() passes the bytes on. Continuity counters outlive the chunks, so packet numbering runs on
 * from one to the next. The last picture has no successor to push it out, so input must end with
 * flush().
 */
#include "mediakit/Wire/Ts/TsMuxer.h"

#include <algorithm>
#include <cstring>

#include "mediakit/Codec/AAC.h"
#include "mediakit/Wire/Bytes.h"

StatisticImp(mediakit::TsMuxer);

namespace mediakit {

namespace {

constexpr uint8_t kSyncByte = 0x47;
// What a 188-byte packet has left after its 4-byte header; an adaptation field is taken out of
// this too.
constexpr size_t kTsPayload = 184;
constexpr uint64_t kClock33 = (1ULL << 33) - 1;
// PES_packet_length is 16 bits: merged audio stays below it.
constexpr size_t kMaxAudioPes = 60000;

// ISO/IEC 13818-1 Table 2-34 stream_type
constexpr uint8_t kStreamTypeAac = 0x0F;
constexpr uint8_t kStreamTypeH264 = 0x1B;
constexpr uint8_t kStreamTypeH265 = 0x24;

// Not null-terminated, and full of zero bytes, so lengths must be passed explicitly wherever these
// arrays are copied.
const char kStartCode[4] = {0, 0, 0, 1};
// Access unit delimiters: H.264 primary_pic_type 7 (any slice type); H.265 pic_type 2 (any).
const char kAudH264[] = {0, 0, 0, 1, 0x09, static_cast<char>(0xF0)};
const char kAudH265[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

// Spreads 33 bits over five bytes as 3 + 15 + 15, each group followed by a marker bit of 1. With
// prefix 2, one second (90000) becomes 21 00 05 BF 21 in hex.
void writeTimestamp(ByteWriter &w, uint8_t prefix, uint64_t ts) {
    ts &= kClock33;
    w.u8((prefix << 4) | ((ts >> 29) & 0x0E) | 1);
    w.u8(ts >> 22);
    w.u8(((ts >> 14) & 0xFE) | 1);
    w.u8(ts >> 7);
    w.u8(((ts << 1) & 0xFE) | 1);
}

// Wraps after about 26.5 hours, as the 33-bit clock must. The mask also keeps the result right if
// the 64-bit product overflows, since 2^33 divides 2^64.
uint64_t to90k(uint64_t ms) {
    return (ms * 90) & kClock33;
}

// H.264 keeps the type in the low 5 bits (0x65 gives 5), H.265 in the 6 bits above the lowest one
// (0x26 gives 19).
int nalType(CodecId codec, uint8_t header) {
    return codec == CodecH264 ? (header & 0x1F) : ((header >> 1) & 0x3F);
}

} // namespace

// Works from the most significant bit, starts from all ones and does not invert the result, unlike
// the common zip CRC-32, so the two are not interchangeable.
uint32_t TsMuxer::crc32(const uint8_t *data, size_t size) {
    // Built once, on the first call; the language makes this initialisation thread-safe.
    static const auto table = [] {
        struct T {
            uint32_t v[256];
        } t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) {
                c = (c & 0x80000000U) ? (c << 1) ^ 0x04C11DB7U : (c << 1);
            }
            t.v[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFU;
    for (size_t i = 0; i < size; ++i) {
        crc = (crc << 8) ^ table.v[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

TsMuxer::TsMuxer(onChunk cb) : _on_chunk(std::move(cb)) {}

TsMuxer::~TsMuxer() = default;

// Every refusal happens before _streams or an index changes, so a failed call leaves the muxer as
// it was.
bool TsMuxer::addTrack(const Track::Ptr &track) {
    if (!track || _started) {
        return false;
    }
    Stream s;
    s.track = track;
    s.codec = track->getCodecId();
    int *index;
    switch (s.codec) {
    case CodecH264:
    case CodecH265:
        index = &_video_index;
        s.pid = kVideoPid;
        s.stream_id = 0xE0;
        s.stream_type = s.codec == CodecH264 ? kStreamTypeH264 : kStreamTypeH265;
        break;
    case CodecAAC:
        index = &_audio_index;
        s.pid = kAudioPid;
        s.stream_id = 0xC0;
        s.stream_type = kStreamTypeAac;
        break;
    default:
        return false;
    }
    // An index, unlike a pointer, stays valid when _streams grows. A value of 0 or more means this
    // kind of track is already present.
    if (*index >= 0) {
        return false;
    }
    *index = static_cast<int>(_streams.size());
    _streams.push_back(s);
    return true;
}

// Discards buffered video and audio without writing them; call flush() first to keep them. The
// callback stays set, and _last_psi_ms needs no reset because it is ignored while _have_psi_time
// is false.
void TsMuxer::resetTracks() {
    _streams.clear();
    _video_index = _audio_index = -1;
    _started = false;
    _pat_cc = _pmt_cc = 0;
    _have_psi_time = false;
    _au = PendingAu();
    _audio = PendingAudio();
    _unwrap.reset();
    _aac_config.clear();
}

bool TsMuxer::inputFrame(const Frame::Ptr &frame) {
    if (!frame) {
        return false;
    }
    Stream *s = nullptr;
    TrackType type = frame->getTrackType();
    if (type == TrackVideo) {
        s = video();
    } else if (type == TrackAudio) {
        s = audio();
    }
    // The size test guarantees at least one byte after the prefix, which inputVideoNal() relies on
    // when it reads nal[0].
    if (!s || s->codec != frame->getCodecId() || frame->size() <= frame->prefixSize()) {
        return false;
    }
    // Both tracks share one unwrapper, so audio and video land on the same timeline. Rejected
    // frames have already returned and do not disturb its state.
    uint64_t dts = _unwrap.unwrap(frame->dts());
    uint64_t pts = StampUnwrap::unwrapPts(frame->pts(), frame->dts(), dts);
    if (type == TrackVideo) {
        inputVideoNal(frame, dts, pts);
    } else {
        inputAudio(frame, dts, pts);
    }
    return true;
}

void TsMuxer::inputVideoNal(const Frame::Ptr &frame, uint64_t dts, uint64_t pts) {
    // A changed decode time is the only sign that a picture is complete, so each one is held until
    // the next begins or flush() is called.
    if (_au.valid && dts != _au.dts) {
        writeAccessUnit(_au);
        _au = PendingAu();
    }
    CodecId codec = video()->codec;
    const char *nal = frame->data() + frame->prefixSize();
    size_t len = frame->size() - frame->prefixSize();
    int type = nalType(codec, static_cast<uint8_t>(nal[0]));
    bool h264 = codec == CodecH264;
    if (!_au.valid) {
        _au.valid = true;
        _au.dts = dts;
        _au.pts = pts;
    }
    // Delimiter NAL types: 9 in H.264, 35 in H.265.
    if (type == (h264 ? 9 : 35)) {
        // A delimiter belongs in front of the access unit only.
        if (!_au.first_nal) {
            return;
        }
        _au.have_aud = true;
    }
    if (h264) {
        _au.have_sps = _au.have_sps || type == 7;
        _au.have_pps = _au.have_pps || type == 8;
    } else {
        _au.have_vps = _au.have_vps || type == 32;
        _au.have_sps = _au.have_sps || type == 33;
        _au.have_pps = _au.have_pps || type == 34;
    }
    _au.first_nal = false;
    // One key NAL marks the whole picture, even when parameter sets or other NALs came before it.
    _au.key = _au.key || frame->keyFrame();
    _au.nals.append(kStartCode, 4);
    _au.nals.append(nal, len);
}

void TsMuxer::writeAccessUnit(PendingAu &au) {
    // Output opens with a key picture. Earlier pictures are dropped here, and the caller then
    // clears the buffer.
    if (!_started) {
        if (!au.key) {
            return;
        }
        _started = true;
    }
    Stream &v = *video();
    bool h264 = v.codec == CodecH264;
    // Audio gathered so far precedes this picture in the stream.
    flushAudio();

    std::string prefix;
    if (!au.have_aud) {
        if (h264) {
            prefix.assign(kAudH264, sizeof(kAudH264));
        } else {
            prefix.assign(kAudH265, sizeof(kAudH265));
        }
    }
    if (au.key) {
        // A player joining here needs the parameter sets in front of the key picture.
        auto add = [&](const std::string &ps) {
            if (!ps.empty()) {
                prefix.append(kStartCode, 4);
                prefix.append(ps);
            }
        };
        // If even one parameter set is missing from the picture, the full group is taken from the
        // track.
        if (h264 && !(au.have_sps && au.have_pps)) {
            if (auto t = std::dynamic_pointer_cast<H264Track>(v.track)) {
                add(t->getSps());
                add(t->getPps());
            }
        } else if (!h264 && !(au.have_vps && au.have_sps && au.have_pps)) {
            if (auto t = std::dynamic_pointer_cast<H265Track>(v.track)) {
                add(t->getVps());
                add(t->getSps());
                add(t->getPps());
            }
        }
    }
    std::string out;
    // Only a capacity hint: 190/184 slightly exceeds the real 188/184 packet overhead, and three
    // packets allow for PAT, PMT and a partly filled last packet.
    out.reserve((au.nals.size() + prefix.size()) * 190 / 184 + 3 * kPacketSize);
    if (au.key) {
        writePsi(out);
    }
    // Pieces only point into prefix and au.nals, so neither string may change until writePes()
    // returns.
    Piece pieces[2] = {{prefix.data(), prefix.size()}, {au.nals.data(), au.nals.size()}};
    writePes(out, v, au.pts, au.dts, true, au.key, pieces, 2);
    emit(std::move(out), au.dts, au.key);
}

void TsMuxer::inputAudio(const Frame::Ptr &frame, uint64_t dts, uint64_t pts) {
    if (!_started) {
        // With video the stream starts at its first key picture.
        if (_video_index >= 0) {
            return;
        }
        _started = true;
    }
    Stream &a = *audio();
    const char *raw = frame->data() + frame->prefixSize();
    size_t len = frame->size() - frame->prefixSize();
    std::string config = a.track->getExtraData();
    // An empty result means no header could be made from this configuration; the fallback below
    // gets one more try before the frame is dropped.
    std::string adts = makeAdtsHeader(config, len);
    if (adts.empty()) {
        // ADTS has no field for explicit SBR/PS signalling: describe the core coder, as decoders find the rest.
        AudioSpecificConfig asc;
        if (asc.parse(config) && asc.core_object_type > 0) {
            asc.audio_object_type = asc.core_object_type;
            asc.extension_sampling_frequency = 0;
            asc.core_object_type = 0;
            adts = makeAdtsHeader(asc.build(), len);
        }
        if (adts.empty()) {
            return;
        }
    }
    // The dts < _audio.dts test must come first, because the unsigned subtraction would wrap. With
    // a buffer begun at 0 ms, frames at 21, 43, 64 and 85 join it, while one at 107 flushes it and
    // starts the next.
    if (!_audio.data.empty() && (dts < _audio.dts || dts - _audio.dts >= kAudioMergeMs ||
                                 _audio.data.size() + adts.size() + len > kMaxAudioPes)) {
        flushAudio();
    }
    // The PES carries the times of its first frame only.
    if (_audio.data.empty()) {
        _audio.dts = dts;
        _audio.pts = pts;
    }
    _audio.data.append(adts);
    _audio.data.append(raw, len);
}

void TsMuxer::flushAudio() {
    if (_audio.data.empty() || _audio_index < 0) {
        return;
    }
    std::string out;
    out.reserve(_audio.data.size() * 190 / 184 + 3 * kPacketSize);
    bool key = false;
    bool no_video = _video_index < 0;
    // Without video there are no key pictures, so tables and join points are paced by time. A
    // clock that stepped back also triggers them, which keeps the unsigned difference from
    // wrapping.
    if (no_video && (!_have_psi_time || _audio.dts < _last_psi_ms || _audio.dts - _last_psi_ms >= kPsiIntervalMs)) {
        writePsi(out);
        key = true;
        _have_psi_time = true;
        _last_psi_ms = _audio.dts;
    }
    Piece piece{_audio.data.data(), _audio.data.size()};
    // Passing pts for both times makes writePes() leave out the DTS field; in audio-only streams
    // it also becomes the PCR.
    writePes(out, *audio(), _audio.pts, _audio.pts, no_video, key, &piece, 1);
    uint64_t ts = _audio.dts;
    // The piece points into this buffer, so it can be cleared only after writePes() has copied it.
    _audio.data.clear();
    emit(std::move(out), ts, key);
}

void TsMuxer::flush() {
    if (_au.valid) {
        writeAccessUnit(_au);
        _au = PendingAu();
    }
    // Writing a picture has already flushed the audio before it; this call covers audio-only
    // streams and audio with no picture pending.
    flushAudio();
}

void TsMuxer::writePsi(std::string &out) {
    std::string pat;
    {
        ByteWriter w(pat);
        w.u8(0x00);              // table_id: program_association_section
        // section_length counts what follows it: 9 bytes of fields plus the 4-byte CRC.
        w.u16(0xB000 | 13);      // section_syntax_indicator, reserved, section_length
        w.u16(0x0001);           // transport_stream_id
        w.u8(0xC1);              // version 0, current_next_indicator
        w.u8(0);                 // section_number
        w.u8(0);                 // last_section_number
        w.u16(0x0001);           // program_number
        w.u16(0xE000 | kPmtPid); // program_map_PID
        // The CRC covers all bytes from table_id up to here, so it must be written last.
        w.u32(crc32(reinterpret_cast<const uint8_t *>(pat.data()), pat.size()));
    }
    writeSection(out, 0x0000, _pat_cc, pat);

    std::string pmt;
    {
        ByteWriter w(pmt);
        // Must agree with the with_pcr arguments of writeAccessUnit() and flushAudio(), or players
        // look for the clock on the wrong PID.
        uint16_t pcr_pid = _video_index >= 0 ? kVideoPid : kAudioPid;
        w.u8(0x02); // table_id: TS_program_map_section
        // 9 fixed bytes, 5 per stream and the CRC: 23 with both tracks.
        w.u16(0xB000 | static_cast<uint32_t>(9 + 5 * _streams.size() + 4));
        w.u16(0x0001); // program_number
        w.u8(0xC1);
        w.u8(0);
        w.u8(0);
        w.u16(0xE000 | pcr_pid);
        w.u16(0xF000); // program_info_length 0
        for (auto &s : _streams) {
            w.u8(s.stream_type);
            w.u16(0xE000 | s.pid);
            w.u16(0xF000); // ES_info_length 0
        }
        w.u32(crc32(reinterpret_cast<const uint8_t *>(pmt.data()), pmt.size()));
    }
    writeSection(out, kPmtPid, _pmt_cc, pmt);
}

// The section must fit one packet: 188 - 5 leaves 183 bytes. A PAT of 16 bytes is followed by 167
// bytes of 0xFF stuffing.
void TsMuxer::writeSection(std::string &out, uint16_t pid, uint8_t &cc, const std::string &section) {
    ByteWriter w(out);
    size_t start = w.pos();
    w.u8(kSyncByte);
    w.u8(0x40 | (pid >> 8)); // payload_unit_start_indicator
    w.u8(pid & 0xFF);
    w.u8(0x10 | cc); // payload only
    cc = (cc + 1) & 0x0F;
    w.u8(0); // pointer_field
    w.bytes(section);
    out.append(kPacketSize - (w.pos() - start), static_cast<char>(0xFF));
}

void TsMuxer::writePes(std::string &out, Stream &s, uint64_t pts, uint64_t dts, bool with_pcr, bool random_access,
                       const Piece *pieces, size_t count) {
    size_t payload = 0;
    for (size_t i = 0; i < count; ++i) {
        payload += pieces[i].size;
    }
    // Converted before the comparison, so the DTS is left out exactly when both written values
    // would be equal.
    pts = to90k(pts);
    dts = to90k(dts);
    bool with_dts = pts != dts;
    // Largest case: 9 fixed bytes plus two 5-byte timestamps.
    char header[19];
    size_t header_len;
    {
        std::string h;
        ByteWriter w(h);
        w.u32(0x00000100 | s.stream_id);
        size_t header_data = with_dts ? 10 : 5;
        // Counts the bytes after the length field: 1000 payload bytes with PTS only give 3 + 5 +
        // 1000 = 1008.
        size_t pes_len = 3 + header_data + payload;
        // Video may leave the length open (0) when it does not fit 16 bits.
        w.u16(pes_len > 0xFFFF ? 0 : static_cast<uint32_t>(pes_len));
        w.u8(0x84); // '10', data_alignment_indicator
        w.u8(with_dts ? 0xC0 : 0x80);
        w.u8(static_cast<uint32_t>(header_data));
        writeTimestamp(w, with_dts ? 0x3 : 0x2, pts);
        if (with_dts) {
            writeTimestamp(w, 0x1, dts);
        }
        header_len = h.size();
        memcpy(header, h.data(), header_len);
    }

    // Walks header then pieces without gathering them into one buffer first.
    size_t piece = 0, piece_pos = 0, header_pos = 0;
    // Copies the next n bytes and remembers the position between packets. n must not exceed what
    // is left, as nothing here checks the piece count.
    auto take = [&](char *dst, size_t n) {
        if (header_pos < header_len) {
            size_t k = std::min(n, header_len - header_pos);
            memcpy(dst, header + header_pos, k);
            header_pos += k;
            dst += k;
            n -= k;
        }
        while (n) {
            const Piece &p = pieces[piece];
            size_t k = std::min(n, p.size - piece_pos);
            memcpy(dst, p.data + piece_pos, k);
            dst += k;
            n -= k;
            piece_pos += k;
            // Also steps over an empty piece, such as an empty prefix, where k is 0.
            if (piece_pos == p.size) {
                ++piece;
                piece_pos = 0;
            }
        }
    };
    size_t remaining = header_len + payload;
    bool first = true;
    while (remaining) {
        size_t at = out.size();
        out.resize(at + kPacketSize);
        char *pkt = &out[at];
        bool pcr = first && with_pcr;
        bool rai = first && random_access;
        // adaptation_field_length counts the bytes after it: flags, PCR, stuffing.
        size_t af_len = 0;
        bool af = pcr || rai;
        if (af) {
            af_len = 1 + (pcr ? 6 : 0);
        }
        size_t space = kTsPayload - (af ? 1 + af_len : 0);
        // The last packet is filled by growing the adaptation field, as a PES payload cannot be
        // padded at its end. With 100 bytes left, af_len becomes 83 with or without a PCR: 1 + 83
        // + 100 = 184.
        if (remaining < space) {
            if (af) {
                af_len += space - remaining;
            } else {
                af = true;
                af_len = kTsPayload - remaining - 1;
            }
            space = remaining;
        }
        pkt[0] = kSyncByte;
        pkt[1] = static_cast<char>((first ? 0x40 : 0) | (s.pid >> 8));
        pkt[2] = static_cast<char>(s.pid & 0xFF);
        pkt[3] = static_cast<char>((af ? 0x30 : 0x10) | s.cc);
        // Every packet here carries payload, so the 4-bit counter advances each time.
        s.cc = (s.cc + 1) & 0x0F;
        char *p = pkt + 4;
        if (af) {
            *p++ = static_cast<char>(af_len);
            // A length of 0 is the one-byte field used when exactly 183 bytes remain; it has no
            // flags byte.
            if (af_len) {
                char *af_end = p + af_len;
                *p++ = static_cast<char>((rai ? 0x40 : 0) | (pcr ? 0x10 : 0));
                if (pcr) {
                    // The clock reference equals the decode time, with its 33 bits laid out as 8 +
                    // 8 + 8 + 8 + 1.
                    uint64_t base = dts;
                    *p++ = static_cast<char>(base >> 25);
                    *p++ = static_cast<char>(base >> 17);
                    *p++ = static_cast<char>(base >> 9);
                    *p++ = static_cast<char>(base >> 1);
                    *p++ = static_cast<char>(((base & 1) << 7) | 0x7E); // 6 reserved bits, extension 0
                    *p++ = 0;
                }
                memset(p, 0xFF, af_end - p);
                p = af_end;
            }
        }
        take(p, space);
        remaining -= space;
        first = false;
    }
}

// Without a callback the bytes are dropped, though counters and state have already moved on. The
// shared, constant buffer lets a receiver keep the chunk after the call.
void TsMuxer::emit(std::string &&bytes, uint64_t ts, bool key) {
    if (_on_chunk && !bytes.empty()) {
        _on_chunk(std::make_shared<const std::string>(std::move(bytes)), ts, key);
    }
}

} // namespace mediakit
