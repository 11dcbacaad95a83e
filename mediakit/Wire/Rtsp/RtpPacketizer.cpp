/*
 * Turns encoded media frames into RTP packets laid out in one block, and turns such packets back
 * into frames. create() picks an encoder by codec; its inputFrame() works out the RTP time, splits
 * the frame to the payload limit and writes each piece through beginPacket() and endPacket() into
 * the caller's RtpBlockWriter. The writer fills in lengths as packets close, and finish() hands
 * over the bytes and the packet list. Sequence numbers and sent totals live in the encoder and
 * carry on across blocks; the totals feed makeSenderReport(). RtpDecoder keeps only the state of
 * an unfinished fragmented unit.
 */
#include "mediakit/Wire/Rtsp/RtpPacketizer.h"

#include <cstring>

#include "mediakit/Codec/H264.h"
#include "mediakit/Codec/H265.h"
#include "mediakit/Wire/Rtsp/RtspParser.h"
#include "toolkit/Util/util.h"

StatisticImp(mediakit::RtpPacket);

namespace mediakit {

namespace {

// Writes in network byte order over two bytes that must already exist; the block writer appends
// zero placeholders for this before it knows a length.
void put16(std::string &s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

void append32(std::string &s, uint32_t v) {
    s.push_back(static_cast<char>(v >> 24));
    s.push_back(static_cast<char>((v >> 16) & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
    s.push_back(static_cast<char>(v & 0xFF));
}

// High nibble first, and two digits for every byte: 0x4D gives "4D" and 0x05 gives "05".
std::string hexByte(uint8_t b) {
    static const char kHex[] = "0123456789ABCDEF";
    return std::string{kHex[b >> 4], kHex[b & 15]};
}

std::string hexText(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += hexByte(c);
    }
    return out;
}

} // namespace

// ------------------------------------------------------------------------------------------------
// RtpBlock

RtpBlock::RtpBlock(std::string bytes, std::vector<RtpPacket> packets, uint64_t stamp, bool key)
    : _buffer(std::make_shared<toolkit::BufferString>(std::move(bytes))), _packets(std::move(packets)), _stamp(stamp),
      _key(key) {}

// Opens a packet and remembers its place as an offset, because _bytes may reallocate while the
// payload grows. The previous packet must be closed first: only endPacket() lists a packet and
// fills in its length.
void RtpBlockWriter::beginRtp(uint8_t track, uint8_t pt, bool marker, uint16_t seq, uint32_t stamp, uint32_t ssrc) {
    _start = _bytes.size();
    _track = track;
    _seq = seq;
    _stamp = stamp;
    _open = true;
    _bytes.push_back('$');
    _bytes.push_back(static_cast<char>(track * 2));
    // Placeholder for the length, which is known only when endPacket() overwrites these two bytes.
    _bytes.append(2, '\0');
    // V=2, no padding, no extension, no CSRC.
    _bytes.push_back(static_cast<char>(0x80));
    // The marker shares this byte with the payload type, so pt is cut to seven bits to keep it out
    // of the marker bit. Marker set with type 96 gives 0xE0.
    _bytes.push_back(static_cast<char>((marker ? 0x80 : 0) | (pt & 0x7F)));
    _bytes.push_back(static_cast<char>(seq >> 8));
    _bytes.push_back(static_cast<char>(seq & 0xFF));
    append32(_bytes, stamp);
    append32(_bytes, ssrc);
}

// Does nothing when no packet is open, which lets finish() call it without checking.
void RtpBlockWriter::endPacket() {
    if (!_open) {
        return;
    }
    _open = false;
    // Counts the RTP header and payload but not the interleaved header: 1400 payload bytes give
    // 1412, stored as 05 84.
    const size_t size = _bytes.size() - _start - kRtpTcpHeaderSize;
    put16(_bytes, _start + 2, static_cast<uint16_t>(size));
    _packets.emplace_back(_start, size, _track, false, _seq, _stamp);
}

// Must not be called between beginRtp() and endPacket(), or these bytes would be counted into the
// open RTP packet.
void RtpBlockWriter::addRtcp(uint8_t track, const std::string &rtcp) {
    // The length field has 16 bits, so a longer report cannot be framed; it is dropped, as is an
    // empty one.
    if (rtcp.empty() || rtcp.size() > 0xFFFF) {
        return;
    }
    const size_t start = _bytes.size();
    _bytes.push_back('$');
    _bytes.push_back(static_cast<char>(track * 2 + 1));
    _bytes.append(2, '\0');
    put16(_bytes, start + 2, static_cast<uint16_t>(rtcp.size()));
    _bytes += rtcp;
    _packets.emplace_back(start, rtcp.size(), track, true, 0, 0);
}

// Closes a packet left open, then moves the contents into the block. Returns null when nothing was
// written, so callers have to check the result.
RtpBlock::Ptr RtpBlockWriter::finish(uint64_t stamp, bool key) {
    endPacket();
    if (_packets.empty()) {
        return nullptr;
    }
    auto block = std::make_shared<RtpBlock>(std::move(_bytes), std::move(_packets), stamp, key);
    // A moved-from string or vector has an unspecified value; clearing both leaves the writer
    // ready to build another block.
    _bytes.clear();
    _packets.clear();
    return block;
}

// ------------------------------------------------------------------------------------------------
// RtpEncoder

RtpEncoder::RtpEncoder(const Track::Ptr &track, uint8_t index, uint8_t pt, uint32_t clock, uint32_t ssrc,
                       size_t max_payload)
    : _track(track), _index(index), _pt(pt), _clock(clock ? clock : 90000), _ssrc(ssrc),
      _max_payload(max_payload < 64 ? 64 : max_payload) {
    // A random first sequence number (RFC 3550 section 5.1).
    auto r = toolkit::makeRandStr(2, false);
    // Bytes 0x12 and 0x34 give 0x1234. beginPacket() counts up from here, and the 16-bit type
    // wraps 65535 to 0 as RTP expects.
    _seq = static_cast<uint16_t>((uint8_t(r[0]) << 8) | uint8_t(r[1]));
}

// Every packet takes its sequence number here, so the numbering has no holes between frames,
// fragments or blocks.
void RtpEncoder::beginPacket(RtpBlockWriter &out, bool marker, uint32_t stamp) {
    out.beginRtp(_index, _pt, marker, _seq++, stamp, _ssrc);
    _last_stamp = stamp;
}

// payload_bytes has to include the payload format's own headers (FU or AU header) but not the RTP
// header, since the sum becomes the octet count of the sender report.
void RtpEncoder::endPacket(RtpBlockWriter &out, size_t payload_bytes) {
    out.endPacket();
    ++_packets;
    _octets += payload_bytes;
}

// Both times must describe the same instant: a receiver uses the pair to map this track's RTP time
// to wall-clock time and so line up audio with video. The report changes no counters.
std::string RtpEncoder::makeSenderReport(uint64_t stamp_ms, uint64_t ntp_ms) const {
    std::string out;
    // SR: V=2, RC=0, PT=200, length 6 (32-bit words minus one).
    out.push_back(static_cast<char>(0x80));
    out.push_back(static_cast<char>(200));
    out.push_back(0);
    out.push_back(6);
    append32(out, _ssrc);
    // NTP counts seconds from 1900 and ntp_ms from 1970; the constant is the distance between the
    // two.
    const uint64_t secs = ntp_ms / 1000 + 2208988800ULL;
    // The fraction is in units of 1/2^32 second: 500 ms gives 0x80000000. The shift fits 64 bits
    // because the remainder is below 1000.
    const uint64_t frac = ((ntp_ms % 1000) << 32) / 1000;
    append32(out, static_cast<uint32_t>(secs));
    append32(out, static_cast<uint32_t>(frac));
    append32(out, rtpStamp(stamp_ms));
    // The totals are kept in 64 bits and only their low 32 bits are sent, so the reported values
    // wrap around.
    append32(out, static_cast<uint32_t>(_packets));
    append32(out, static_cast<uint32_t>(_octets));
    // SDES with a CNAME: a compound RTCP packet begins with SR and carries one (RFC 3550 6.1).
    std::string cname = "qx" + std::to_string(_ssrc);
    std::string sdes;
    append32(sdes, _ssrc);
    // Item type 1 is CNAME. Its length takes one byte, which is enough for "qx" and at most ten
    // digits.
    sdes.push_back(1);
    sdes.push_back(static_cast<char>(cname.size()));
    sdes += cname;
    // One zero byte ends the item list and is needed even when the size is already a multiple of
    // four; the loop then pads to a 32-bit boundary. SSRC 12345 gives 4 + 2 + 7 + 1 = 14 bytes,
    // padded to 16.
    sdes.push_back(0);
    while (sdes.size() % 4) {
        sdes.push_back(0);
    }
    out.push_back(static_cast<char>(0x81));
    out.push_back(static_cast<char>(202));
    out.push_back(0);
    // RTCP length is the number of words minus one. The 4-byte header is that one word, so the
    // chunk's own word count is the right value: 4 for 16 bytes.
    out.push_back(static_cast<char>(sdes.size() / 4));
    out += sdes;
    return out;
}

namespace {

// ------------------------------------------------------------------------------------------------
// H.264 and H.265

class VideoEncoder : public RtpEncoder {
public:
    // Both codecs use a 90 kHz clock, so 40 ms become 3600 ticks. The h265 flag must match the
    // track's codec, because the track is later cast to H264Track or H265Track without a check.
    VideoEncoder(const Track::Ptr &track, uint8_t index, uint8_t pt, uint32_t ssrc, size_t max_payload, bool h265)
        : RtpEncoder(track, index, pt, 90000, ssrc, max_payload), _h265(h265) {}

    // Takes one NAL unit per frame. The start code counted by prefixSize() is stripped, and a
    // frame with nothing after it is ignored.
    void inputFrame(const Frame::Ptr &frame, RtpBlockWriter &out) override {
        if (!frame || frame->size() <= frame->prefixSize()) {
            return;
        }
        const uint32_t stamp = rtpStamp(frame->pts());
        const char *nal = frame->data() + frame->prefixSize();
        const size_t size = frame->size() - frame->prefixSize();
        // Parameter sets that arrive in the stream record their time, so a key frame with the same
        // time does not get a second copy in front of it.
        if (frame->configFrame()) {
            _config_stamp = stamp;
            _config_valid = true;
        } else if (frame->keyFrame() && !(_config_valid && _config_stamp == stamp)) {
            // Parameter sets in band before every key frame: a player that joins here, or after a
            // change, can decode without the SDP.
            for (auto &ps : parameterSets()) {
                // Sent with the key frame's own time and no marker, since the picture data still
                // follows.
                packNal(ps.data(), ps.size(), stamp, false, out);
            }
            // Further key-frame NAL units with this time, such as more slices of the picture, then
            // go out without repeating the sets.
            _config_valid = true;
            _config_stamp = stamp;
        }
        packNal(nal, size, stamp, isVcl(nal), out);
    }

    // Keeps the order in which the sets refer to each other: VPS, SPS, PPS. Sets the track does
    // not have yet are left out, so the result may be empty.
    std::vector<std::string> parameterSets() const {
        std::vector<std::string> out;
        if (_h265) {
            auto t = std::static_pointer_cast<H265Track>(_track);
            for (auto s : {t->getVps(), t->getSps(), t->getPps()}) {
                if (!s.empty()) out.push_back(s);
            }
        } else {
            auto t = std::static_pointer_cast<H264Track>(_track);
            for (auto s : {t->getSps(), t->getPps()}) {
                if (!s.empty()) out.push_back(s);
            }
        }
        return out;
    }

    std::string sdpMedia() const override {
        const std::string pt = std::to_string(_pt);
        std::string s = "m=video 0 RTP/AVP " + pt + "\r\n";
        // The bitrate is divided by 1000 because AS is given in kilobits per second; an unknown
        // bitrate of 0 leaves the line out.
        if (auto bitrate = _track->getBitRate()) {
            s += "b=AS:" + std::to_string(bitrate / 1000) + "\r\n";
        }
        if (_h265) {
            auto t = std::static_pointer_cast<H265Track>(_track);
            s += "a=rtpmap:" + pt + " H265/90000\r\n";
            s += "a=fmtp:" + pt + " sprop-vps=" + base64Encode(t->getVps()) +
                 ";sprop-sps=" + base64Encode(t->getSps()) + ";sprop-pps=" + base64Encode(t->getPps()) + "\r\n";
        } else {
            auto t = std::static_pointer_cast<H264Track>(_track);
            const std::string sps = t->getSps();
            s += "a=rtpmap:" + pt + " H264/90000\r\n";
            s += "a=fmtp:" + pt + " packetization-mode=1";
            // Guards the read of bytes 1 to 3. An SPS starting 67 42 C0 1F gives
            // profile-level-id=42C01F.
            if (sps.size() >= 4) {
                // profile_idc, constraint flags, level_idc: the three bytes after the NAL header.
                s += ";profile-level-id=" + hexText(sps.substr(1, 3));
            }
            s += ";sprop-parameter-sets=" + base64Encode(sps) + "," + base64Encode(t->getPps()) + "\r\n";
        }
        if (auto v = std::dynamic_pointer_cast<VideoTrack>(_track)) {
            if (v->getVideoWidth() > 0 && v->getVideoHeight() > 0) {
                s += "a=framesize:" + pt + " " + std::to_string(v->getVideoWidth()) + "-" +
                     std::to_string(v->getVideoHeight()) + "\r\n";
            }
        }
        s += "a=control:trackID=" + std::to_string(_index) + "\r\n";
        return s;
    }

private:
    // Tells picture data from parameter sets and other units, which decides the marker. In H.264,
    // 0x65 has type 5 and counts, while 0x67 has type 7 and does not; in H.265, 0x26 has type 19
    // and counts, while 0x40 has type 32 and does not.
    bool isVcl(const char *nal) const {
        const uint8_t b = static_cast<uint8_t>(nal[0]);
        if (_h265) {
            return ((b >> 1) & 0x3F) < 32;
        }
        const int type = b & 0x1F;
        return type >= 1 && type <= 5;
    }

    // Sends the NAL unit whole if it fits, otherwise as fragments that all carry the same time.
    // `last` asks for the marker, which goes on the final packet only.
    void packNal(const char *nal, size_t size, uint32_t stamp, bool last, RtpBlockWriter &out) {
        const size_t hdr = _h265 ? 2 : 1;
        if (size < hdr) {
            return;
        }
        if (size <= _max_payload) {
            beginPacket(out, last, stamp);
            out.append(nal, size);
            endPacket(out, size);
            return;
        }
        // Fragmentation units: the NAL header is carried in the FU headers, not in the fragments.
        const uint8_t b0 = static_cast<uint8_t>(nal[0]);
        const uint8_t b1 = _h265 ? static_cast<uint8_t>(nal[1]) : 0;
        const char *p = nal + hdr;
        size_t left = size - hdr;
        // Each fragment spends the NAL header's size plus one byte on FU headers. With a limit of
        // 1400, a 3000-byte H.264 unit has 2999 bytes to send in pieces of 1398, 1398 and 203.
        const size_t room = _max_payload - hdr - 1;
        bool first = true;
        while (left) {
            const size_t n = left < room ? left : room;
            const bool end = n == left;
            beginPacket(out, end && last, stamp);
            if (_h265) {
                // PayloadHdr with type 49 (FU), layer id and TID kept; FU header: S, E, type.
                out.appendByte(static_cast<uint8_t>((b0 & 0x81) | (49 << 1)));
                out.appendByte(b1);
                // The unit type moves into this byte because the payload header now says 49. A NAL
                // starting 26 01 gives 62 01 93 in its first fragment. Start and end never meet in
                // one packet: a unit over the limit always needs at least two fragments.
                out.appendByte(static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | ((b0 >> 1) & 0x3F)));
            } else {
                // FU indicator: F and NRI of the NAL, type 28 (FU-A); FU header: S, E, R=0, type.
                out.appendByte(static_cast<uint8_t>((b0 & 0xE0) | 28));
                // For a NAL header of 0x65 the indicator is 0x7C, and this byte is 0x85 in the
                // first fragment, 0x05 in the middle and 0x45 in the last.
                out.appendByte(static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | (b0 & 0x1F)));
            }
            out.append(p, n);
            endPacket(out, n + hdr + 1);
            p += n;
            left -= n;
            first = false;
        }
    }

    const bool _h265;
    // Needed beside the stamp because 0 is a valid RTP time and cannot stand for "none yet".
    bool _config_valid = false;
    uint32_t _config_stamp = 0;
};

// ------------------------------------------------------------------------------------------------
// Audio

// Audio RTP time counts samples; frame times in whole milliseconds would make it jitter, so the
// time continues from the last frame's when the frame follows it closely.
class AudioStamp {
public:
    // samples_before is the length of the previous frame in samples. At 44100 Hz with 1024 samples
    // per frame, a second frame at 23 ms converts to 1014 but is sent as 1024, exactly one frame
    // after the first.
    uint32_t next(uint64_t pts_ms, uint32_t clock, uint32_t samples_before) {
        const uint32_t from_pts = static_cast<uint32_t>(pts_ms * clock / 1000);
        if (_valid) {
            const uint32_t expected = _last + samples_before;
            // Unsigned subtraction read as signed gives the short distance even across the 32-bit
            // wrap: 0x10 against an expected 0xFFFFFFF0 is 32.
            const int32_t diff = static_cast<int32_t>(from_pts - expected);
            // Within 20 ms either way: the frame follows on; farther: a gap or a jump, resync.
            if (diff < static_cast<int32_t>(clock / 50) && diff > -static_cast<int32_t>(clock / 50)) {
                // Keeps the counted time and not the frame's, so rounding errors do not add up. A
                // slow drift is still corrected once it reaches the limit.
                _last = expected;
                return _last;
            }
        }
        _valid = true;
        _last = from_pts;
        return _last;
    }

private:
    bool _valid = false;
    uint32_t _last = 0;
};

// Puts one access unit in a packet, behind a fixed 4-byte AU header section, or spreads it over
// several packets with the same time.
class AacEncoder : public RtpEncoder {
public:
    AacEncoder(const Track::Ptr &track, uint8_t index, uint8_t pt, uint32_t ssrc, size_t max_payload)
        : RtpEncoder(track, index, pt, sampleRate(track), ssrc, max_payload) {}

    // Static because the constructor needs it before the base class exists. The result is the RTP
    // clock, with 44100 used when the track is not audio or its rate is unknown.
    static uint32_t sampleRate(const Track::Ptr &track) {
        auto a = std::dynamic_pointer_cast<AudioTrack>(track);
        return a && a->getAudioSampleRate() > 0 ? a->getAudioSampleRate() : 44100;
    }

    void inputFrame(const Frame::Ptr &frame, RtpBlockWriter &out) override {
        if (!frame || frame->size() <= frame->prefixSize()) {
            return;
        }
        // A frame that still carries its ADTS header is sent without it.
        const char *au = frame->data() + frame->prefixSize();
        const size_t size = frame->size() - frame->prefixSize();
        // The largest size that fits is 8191. A bigger unit is dropped before the running time or
        // the sequence number changes.
        if (size >= (1u << 13)) {
            // AU-size has 13 bits.
            return;
        }
        // Assumes 1024 samples per access unit. The first call has no predecessor and passes 0.
        const uint32_t stamp = _stamp.next(frame->pts(), _clock, _started ? 1024 : 0);
        _started = true;
        // One AU per packet, fragmented when larger than a packet (RFC 3640 section 3.2.3): every
        // fragment repeats the AU header with the size of the whole AU.
        const size_t room = _max_payload - 4;
        size_t left = size;
        const char *p = au;
        while (left) {
            const size_t n = left < room ? left : room;
            const bool end = n == left;
            // The marker closes the access unit; RtpDecoder relies on it to know when the
            // fragments are complete.
            beginPacket(out, end, stamp);
            // AU-headers-length in bits (one 16-bit header), then AU-size (13 bits) and AU-Index 0.
            out.appendByte(0x00);
            out.appendByte(0x10);
            // The size sits in the upper 13 bits of two bytes, above a 3-bit index of 0. A size of
            // 300 gives 09 60, and 0x0960 >> 3 is 300 again.
            out.appendByte(static_cast<uint8_t>(size >> 5));
            out.appendByte(static_cast<uint8_t>((size & 0x1F) << 3));
            out.append(p, n);
            endPacket(out, n + 4);
            p += n;
            left -= n;
        }
    }

    std::string sdpMedia() const override {
        const std::string pt = std::to_string(_pt);
        auto a = std::dynamic_pointer_cast<AudioTrack>(_track);
        const int channels = a && a->getAudioChannel() > 0 ? a->getAudioChannel() : 2;
        std::string s = "m=audio 0 RTP/AVP " + pt + "\r\n";
        if (auto bitrate = _track->getBitRate()) {
            s += "b=AS:" + std::to_string(bitrate / 1000) + "\r\n";
        }
        s += "a=rtpmap:" + pt + " MPEG4-GENERIC/" + std::to_string(_clock) + "/" + std::to_string(channels) + "\r\n";
        // sizelength and indexlength describe the AU header that inputFrame() writes, so the two
        // have to change together.
        s += "a=fmtp:" + pt +
             " streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=" +
             hexText(_track->getExtraData()) + "\r\n";
        s += "a=control:trackID=" + std::to_string(_index) + "\r\n";
        return s;
    }

private:
    AudioStamp _stamp;
    bool _started = false;
};

// Splits the raw samples without a payload header. Unlike AAC fragments, each packet can be played
// on its own and has its own time.
class G711Encoder : public RtpEncoder {
public:
    G711Encoder(const Track::Ptr &track, uint8_t index, uint8_t pt, uint32_t ssrc, size_t max_payload)
        : RtpEncoder(track, index, pt, AacEncoder::sampleRate(track) == 44100 ? 8000 : AacEncoder::sampleRate(track),
                     ssrc, max_payload) {
        auto a = std::dynamic_pointer_cast<AudioTrack>(track);
        // At least 1, because the channel count is used as a divisor below.
        _channels = a && a->getAudioChannel() > 0 ? a->getAudioChannel() : 1;
    }

    void inputFrame(const Frame::Ptr &frame, RtpBlockWriter &out) override {
        if (!frame || frame->size() <= frame->prefixSize()) {
            return;
        }
        const char *p = frame->data() + frame->prefixSize();
        size_t left = frame->size() - frame->prefixSize();
        // One byte per sample and channel.
        uint32_t stamp = _stamp.next(frame->pts(), _clock, _last_samples);
        // Reset only after the stamp was taken, which needed the previous frame's count; the loop
        // now gathers this frame's.
        _last_samples = 0;
        // Rounds down to whole sample groups so that no packet splits one: six channels and a
        // limit of 1400 give 1398.
        const size_t room = _max_payload - (_max_payload % _channels);
        while (left) {
            const size_t n = left < room ? left : room;
            beginPacket(out, false, stamp);
            out.append(p, n);
            endPacket(out, n);
            const uint32_t samples = static_cast<uint32_t>(n / _channels);
            // The next packet starts where this one ends: 3000 mono bytes go out at offsets 0,
            // 1400 and 2800 from the frame's time.
            stamp += samples;
            _last_samples += samples;
            p += n;
            left -= n;
        }
    }

    std::string sdpMedia() const override {
        const std::string pt = std::to_string(_pt);
        const char *name = _track->getCodecId() == CodecG711A ? "PCMA" : "PCMU";
        std::string s = "m=audio 0 RTP/AVP " + pt + "\r\n";
        s += "a=rtpmap:" + pt + " " + name + "/" + std::to_string(_clock) +
             (_channels > 1 ? "/" + std::to_string(_channels) : std::string()) + "\r\n";
        s += "a=control:trackID=" + std::to_string(_index) + "\r\n";
        return s;
    }

private:
    AudioStamp _stamp;
    uint32_t _last_samples = 0;
    int _channels = 1;
};

} // namespace

// Returns null for a null track or a codec not listed; makeSdp() skips such entries.
RtpEncoder::Ptr RtpEncoder::create(const Track::Ptr &track, uint8_t track_index, uint32_t ssrc, size_t max_payload) {
    if (!track) {
        return nullptr;
    }
    // Dynamic payload types: 96 + track index keeps them distinct within one description.
    const uint8_t dyn = static_cast<uint8_t>(96 + track_index);
    // 96 plus the index stays inside the seven-bit payload type field up to index 31.
    switch (track->getCodecId()) {
    case CodecH264:
        return std::make_shared<VideoEncoder>(track, track_index, dyn, ssrc, max_payload, false);
    case CodecH265:
        return std::make_shared<VideoEncoder>(track, track_index, dyn, ssrc, max_payload, true);
    case CodecAAC:
        return std::make_shared<AacEncoder>(track, track_index, dyn, ssrc, max_payload);
    case CodecG711A:
    case CodecG711U: {
        auto a = std::dynamic_pointer_cast<AudioTrack>(track);
        // A rate of 0 means unknown and is treated as 8000 Hz, the clock G711Encoder also ends up
        // with in that case. A track that is not an AudioTrack gets the dynamic type.
        const bool plain =
            a && (a->getAudioSampleRate() == 8000 || a->getAudioSampleRate() == 0) && a->getAudioChannel() <= 1;
        // The static payload types of RFC 3551 stand for 8 kHz mono only.
        const uint8_t pt = plain ? (track->getCodecId() == CodecG711A ? 8 : 0) : dyn;
        return std::make_shared<G711Encoder>(track, track_index, pt, ssrc, max_payload);
    }
    default:
        return nullptr;
    }
}

// Media parts follow the order of the vector, while the trackID in each comes from the encoder's
// own index. An empty name is replaced, since the s= line needs a value.
std::string makeSdp(const std::vector<RtpEncoder::Ptr> &encoders, const std::string &session_name) {
    std::string s = "v=0\r\n";
    s += "o=- " + std::to_string(toolkit::getCurrentMillisecond(true) / 1000) + " 1 IN IP4 0.0.0.0\r\n";
    s += "s=" + (session_name.empty() ? std::string("live") : session_name) + "\r\n";
    s += "c=IN IP4 0.0.0.0\r\n";
    s += "t=0 0\r\n";
    // A live stream: playing starts now and has no end.
    s += "a=range:npt=now-\r\n";
    s += "a=control:*\r\n";
    for (auto &e : encoders) {
        if (e) {
            s += e->sdpMedia();
        }
    }
    return s;
}

// ------------------------------------------------------------------------------------------------
// RtpDecoder

bool RtpDecoder::input(const char *data, size_t size, std::vector<std::string> &frames) {
    // Needs the full fixed header and RTP version 2. Sequence numbers are not looked at, so
    // packets must come in order and from one track.
    if (size < kRtpHeaderSize || (static_cast<uint8_t>(data[0]) >> 6) != 2) {
        return false;
    }
    const uint8_t b0 = static_cast<uint8_t>(data[0]);
    const bool marker = (static_cast<uint8_t>(data[1]) & 0x80) != 0;
    // The low four bits count CSRC entries of 4 bytes each, so the header takes between 12 and 72
    // bytes before any extension.
    size_t hdr = kRtpHeaderSize + 4 * (b0 & 0x0F);
    if (b0 & 0x10) {
        if (size < hdr + 4) {
            return false;
        }
        // The extension length counts 32-bit words after its 4-byte header. It may point past the
        // packet, which the later comparison with `end` catches.
        const size_t ext = ((size_t(uint8_t(data[hdr + 2])) << 8) | uint8_t(data[hdr + 3])) * 4;
        hdr += 4 + ext;
    }
    size_t end = size;
    if (b0 & 0x20) {
        // The last byte gives the padding length and counts itself, so 0 is invalid.
        const uint8_t pad = static_cast<uint8_t>(data[size - 1]);
        if (pad == 0 || pad > size) {
            return false;
        }
        end = size - pad;
    }
    // Equality is allowed and means an empty payload; without this check the subtraction below
    // would wrap.
    if (hdr > end) {
        return false;
    }
    const char *p = data + hdr;
    size_t n = end - hdr;
    // The explicit length is needed because the literal starts with a zero byte and would
    // otherwise make an empty string.
    static const std::string kStart("\x00\x00\x00\x01", 4);
    switch (_codec) {
    case CodecH264: {
        if (n < 1) return false;
        const int type = p[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            frames.push_back(kStart + std::string(p, n));
            return true;
        }
        if (type == 24) {
            // STAP-A: 16-bit sizes before each NAL unit.
            size_t i = 1;
            // Units already pushed stay in `frames` even if a later size is bad and the call
            // returns false.
            while (i + 2 <= n) {
                size_t len = (size_t(uint8_t(p[i])) << 8) | uint8_t(p[i + 1]);
                i += 2;
                if (len == 0 || i + len > n) return false;
                frames.push_back(kStart + std::string(p + i, len));
                i += len;
            }
            // A single leftover byte cannot hold a size and makes the packet malformed.
            return i == n;
        }
        if (type == 28) {
            if (n < 2) return false;
            const uint8_t fu = static_cast<uint8_t>(p[1]);
            // A start fragment rebuilds the NAL header from both bytes, 7C 85 giving 0x65, and
            // throws away any unit left unfinished.
            if (fu & 0x80) {
                _fu.assign(1, static_cast<char>((p[0] & 0xE0) | (fu & 0x1F)));
                _in_fu = true;
            } else if (!_in_fu) {
                // Without a start there is no header to continue from, as when reception begins in
                // the middle of a unit.
                return false;
            }
            _fu.append(p + 2, n - 2);
            if (fu & 0x40) {
                frames.push_back(kStart + _fu);
                _fu.clear();
                _in_fu = false;
            }
            return true;
        }
        return false;
    }
    case CodecH265: {
        if (n < 2) return false;
        const int type = (static_cast<uint8_t>(p[0]) >> 1) & 0x3F;
        if (type < 48) {
            frames.push_back(kStart + std::string(p, n));
            return true;
        }
        if (type == 49) {
            if (n < 3) return false;
            const uint8_t fu = static_cast<uint8_t>(p[2]);
            if (fu & 0x80) {
                _fu.clear();
                // Puts the real type back in place of 49, so 62 01 93 becomes 26 01 again.
                _fu.push_back(static_cast<char>((p[0] & 0x81) | ((fu & 0x3F) << 1)));
                _fu.push_back(p[1]);
                _in_fu = true;
            } else if (!_in_fu) {
                return false;
            }
            _fu.append(p + 3, n - 3);
            if (fu & 0x40) {
                frames.push_back(kStart + _fu);
                _fu.clear();
                _in_fu = false;
            }
            return true;
        }
        if (type == 48) {
            size_t i = 2;
            while (i + 2 <= n) {
                size_t len = (size_t(uint8_t(p[i])) << 8) | uint8_t(p[i + 1]);
                i += 2;
                // An H.265 unit is at least as long as its 2-byte header.
                if (len < 2 || i + len > n) return false;
                frames.push_back(kStart + std::string(p + i, len));
                i += len;
            }
            return i == n;
        }
        return false;
    }
    case CodecAAC: {
        if (n < 2) return false;
        const size_t bits = (size_t(uint8_t(p[0])) << 8) | uint8_t(p[1]);
        const size_t count = bits / 16;
        // The headers must be whole 16-bit entries, at least one, and lie inside the payload.
        if (bits % 16 || count == 0 || 2 + count * 2 > n) return false;
        std::vector<size_t> sizes;
        for (size_t i = 0; i < count; ++i) {
            const uint16_t h = static_cast<uint16_t>((uint8_t(p[2 + i * 2]) << 8) | uint8_t(p[3 + i * 2]));
            // Drops the 3-bit index and keeps the 13-bit size.
            sizes.push_back(h >> 3);
        }
        size_t i = 2 + count * 2;
        // A single unit announced as larger than the bytes present has to be a fragment. With 1396
        // bytes of room, a 3000-byte unit arrives as 1396, 1396 and 208, each announcing 3000.
        if (count == 1 && i + sizes[0] > n) {
            // A fragment of one AU: joined until the marker.
            _aac_frag.append(p + i, n - i);
            // More bytes than announced means the pieces do not belong together, so collection
            // starts afresh.
            if (_aac_frag.size() > sizes[0]) {
                _aac_frag.clear();
                return false;
            }
            if (marker) {
                // A marker that comes too early means a piece is missing: the partial unit is
                // discarded and false returned.
                bool whole = _aac_frag.size() == sizes[0];
                if (whole) frames.push_back(_aac_frag);
                _aac_frag.clear();
                return whole;
            }
            return true;
        }
        if (!_aac_frag.empty()) {
            // The last fragment of an AU arrived with the size the fragments announced.
            _aac_frag.append(p + i, n - i);
            if (_aac_frag.size() != sizes[0]) {
                _aac_frag.clear();
                return false;
            }
            frames.push_back(_aac_frag);
            _aac_frag.clear();
            return true;
        }
        // Several units lie back to back after all the headers; those pushed before a bad size
        // remain in `frames`.
        for (auto len : sizes) {
            if (i + len > n) return false;
            frames.emplace_back(p + i, len);
            i += len;
        }
        return true;
    }
    case CodecG711A:
    case CodecG711U:
        frames.emplace_back(p, n);
        return true;
    default:
        return false;
    }
}

} // namespace mediakit
