#pragma once
// RTP packetisation of the stream's frames, built once per stream and shared by every reader.
//
// The packets of one frame (and any RTCP sender reports sent with it) are laid out back to back in
// one immutable block, each behind the 4-byte interleaved header of RFC 2326 section 10.12
// ("$", channel, length). A TCP reader whose channels are the block's sends the whole block with
// one write; a UDP reader sends each packet (the bytes after its interleaved header) as a datagram.
// Channels are 2 * track index for RTP and 2 * track index + 1 for RTCP.
//
// Payload formats: H.264 single NAL unit and FU-A (RFC 6184), H.265 single NAL unit and FU
// (RFC 7798), AAC as MPEG4-GENERIC in the AAC-hbr mode (RFC 3640), G.711 (RFC 3551). RTCP sender
// reports per RFC 3550 section 6.4.1.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mediakit/Codec/Frame.h"
#include "mediakit/Codec/Track.h"
#include "toolkit/Network/Buffer.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

constexpr size_t kRtpHeaderSize = 12;
constexpr size_t kRtpTcpHeaderSize = 4;
// Largest RTP payload: an RTP packet stays within a 1500-byte Ethernet frame over IPv4 or IPv6 UDP.
constexpr size_t kRtpMaxPayload = 1400;

// One RTP or RTCP packet inside a block.
class RtpPacket {
public:
    // offset: of the interleaved header in the block; size: of the RTP/RTCP packet after it.
    RtpPacket(size_t offset, size_t size, uint8_t track, bool rtcp, uint16_t seq, uint32_t stamp)
        : _offset(offset), _size(size), _track(track), _rtcp(rtcp), _seq(seq), _stamp(stamp) {}

    size_t offset() const { return _offset; }
    size_t size() const { return _size; }
    uint8_t track() const { return _track; }
    bool rtcp() const { return _rtcp; }
    uint16_t seq() const { return _seq; }
    uint32_t stamp() const { return _stamp; }

private:
    size_t _offset;
    size_t _size;
    uint8_t _track;
    bool _rtcp;
    uint16_t _seq;
    uint32_t _stamp;
    toolkit::ObjectStatistic<RtpPacket> _statistic;
};

// The packets of one frame, immutable once built.
class RtpBlock {
public:
    using Ptr = std::shared_ptr<const RtpBlock>;

    RtpBlock(std::string bytes, std::vector<RtpPacket> packets, uint64_t stamp, bool key);

    // The whole block: interleaved header and packet, one after the other.
    const toolkit::Buffer::Ptr &buffer() const { return _buffer; }
    const char *data() const { return _buffer->data(); }
    size_t size() const { return _buffer->size(); }
    const std::vector<RtpPacket> &packets() const { return _packets; }
    // Frame time in ms.
    uint64_t stamp() const { return _stamp; }
    // A reader may start here.
    bool keyFrame() const { return _key; }
    // The RTP/RTCP bytes of one packet (after its interleaved header).
    const char *packetData(const RtpPacket &p) const { return data() + p.offset() + kRtpTcpHeaderSize; }

private:
    toolkit::Buffer::Ptr _buffer;
    std::vector<RtpPacket> _packets;
    uint64_t _stamp;
    bool _key;
};

// Collects the packets of one block.
class RtpBlockWriter {
public:
    explicit RtpBlockWriter(size_t reserve = 0) { _bytes.reserve(reserve); }

    // Starts a packet on `channel`: appends the interleaved header and the RTP header, returns the
    // offset of the RTP header (the payload follows, appended with append()).
    void beginRtp(uint8_t track, uint8_t pt, bool marker, uint16_t seq, uint32_t stamp, uint32_t ssrc);
    void append(const void *data, size_t size) { _bytes.append(static_cast<const char *>(data), size); }
    void appendByte(uint8_t b) { _bytes.push_back(static_cast<char>(b)); }
    void endPacket();
    // A finished RTCP packet for `track`.
    void addRtcp(uint8_t track, const std::string &rtcp);

    bool empty() const { return _packets.empty(); }
    RtpBlock::Ptr finish(uint64_t stamp, bool key);

private:
    std::string _bytes;
    std::vector<RtpPacket> _packets;
    size_t _start = 0;
    uint8_t _track = 0;
    uint16_t _seq = 0;
    uint32_t _stamp = 0;
    bool _open = false;
};

// Packetiser of one track.
class RtpEncoder {
public:
    using Ptr = std::shared_ptr<RtpEncoder>;

    // A packetiser for the track's codec (null for codecs without a payload format here).
    // track_index: position of the track in the SDP; ssrc: the stream's source of that track.
    static Ptr create(const Track::Ptr &track, uint8_t track_index, uint32_t ssrc, size_t max_payload = kRtpMaxPayload);
    virtual ~RtpEncoder() = default;

    // The frame's packets go into `out`.
    virtual void inputFrame(const Frame::Ptr &frame, RtpBlockWriter &out) = 0;

    // SDP media description of the track ("m=" line, rtpmap, fmtp, control "trackID=N").
    virtual std::string sdpMedia() const = 0;

    // Sender report for this track at the stream time `stamp_ms`, with the wall-clock time
    // `ntp_ms` (ms since 1970) that stream time corresponds to.
    std::string makeSenderReport(uint64_t stamp_ms, uint64_t ntp_ms) const;

    uint8_t payloadType() const { return _pt; }
    uint32_t clockRate() const { return _clock; }
    uint32_t ssrc() const { return _ssrc; }
    uint8_t trackIndex() const { return _index; }
    TrackType trackType() const { return _track->getTrackType(); }
    const Track::Ptr &track() const { return _track; }
    // Sequence number the next packet will carry.
    uint16_t nextSeq() const { return _seq; }
    // RTP time of a stream time.
    uint32_t rtpStamp(uint64_t ms) const { return static_cast<uint32_t>(ms * _clock / 1000); }
    uint32_t lastRtpStamp() const { return _last_stamp; }

protected:
    RtpEncoder(const Track::Ptr &track, uint8_t index, uint8_t pt, uint32_t clock, uint32_t ssrc, size_t max_payload);

    void beginPacket(RtpBlockWriter &out, bool marker, uint32_t stamp);
    void endPacket(RtpBlockWriter &out, size_t payload_bytes);

    Track::Ptr _track;
    const uint8_t _index;
    const uint8_t _pt;
    const uint32_t _clock;
    const uint32_t _ssrc;
    const size_t _max_payload;
    uint16_t _seq;
    uint32_t _last_stamp = 0;
    uint64_t _packets = 0;
    uint64_t _octets = 0;
};

// The SDP session description of a stream: session part, then one media part per encoder.
std::string makeSdp(const std::vector<RtpEncoder::Ptr> &encoders, const std::string &session_name);

// ------------------------------------------------------------------------------------------------
// Depacketisation, for the tests and the fuzz target: the frames (Annex-B NAL units with 4-byte start
// codes, raw AAC, raw G.711) that a compliant receiver gets back from the packets of one track.
class RtpDecoder {
public:
    explicit RtpDecoder(CodecId codec) : _codec(codec) {}
    // One RTP packet; false when it is malformed for the codec.
    bool input(const char *data, size_t size, std::vector<std::string> &frames);

private:
    CodecId _codec;
    std::string _fu;
    bool _in_fu = false;
    std::string _aac_frag;
};

} // namespace mediakit
