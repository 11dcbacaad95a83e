/*
 * Translates between RTMP audio and video message bodies and codec frames. RtmpFrameDecoder parses
 * the tag header, keeps the decoder configuration and emits each NAL unit as a frame of its own,
 * splitting coded frames with the NAL length size of the last video configuration.
 * RtmpFrameEncoder gathers the NAL units of one decode time into an access unit and sends it when
 * the decode time or the codec changes or flush() is called, whereas audio goes out at once. It
 * sends a configuration message ahead of the media that depends on it. Free functions build the
 * headers, configuration bodies and metadata.
 */
#include "mediakit/Wire/Rtmp/RtmpCodec.h"
#include "mediakit/Codec/AAC.h"
#include "mediakit/Codec/H264.h"
#include "mediakit/Codec/H265.h"
#include "mediakit/Codec/NalUtil.h"
#include "mediakit/Wire/Bytes.h"

#include <algorithm>

namespace mediakit {

using namespace byteorder;

////////////////////////////////////////// codec ids //////////////////////////////////////////

CodecId getVideoCodecIdByRtmp(uint8_t codecId) {
    switch (codecId) {
    case RTMP_VIDEO_CODEC_H264:
        return CodecH264;
    case RTMP_VIDEO_CODEC_H265:
        return CodecH265;
    default:
        return CodecInvalid;
    }
}

CodecId getVideoCodecIdByFourCC(uint32_t fourcc) {
    switch (fourcc) {
    case FOURCC_AVC1:
        return CodecH264;
    case FOURCC_HVC1:
        return CodecH265;
    default:
        return CodecInvalid;
    }
}

CodecId getAudioCodecIdByRtmp(uint8_t soundFormat) {
    switch (soundFormat) {
    case RTMP_AUDIO_CODEC_AAC:
        return CodecAAC;
    case RTMP_AUDIO_CODEC_G711A:
        return CodecG711A;
    case RTMP_AUDIO_CODEC_G711U:
        return CodecG711U;
    default:
        return CodecInvalid;
    }
}

// Codecs without an id here give -1, which makeVideoFrameHeader() answers with an empty string.
int getRtmpVideoCodecId(CodecId codec) {
    switch (codec) {
    case CodecH264:
        return RTMP_VIDEO_CODEC_H264;
    case CodecH265:
        return RTMP_VIDEO_CODEC_H265;
    default:
        return -1;
    }
}

int getRtmpAudioCodecId(CodecId codec) {
    switch (codec) {
    case CodecAAC:
        return RTMP_AUDIO_CODEC_AAC;
    case CodecG711A:
        return RTMP_AUDIO_CODEC_G711A;
    case CodecG711U:
        return RTMP_AUDIO_CODEC_G711U;
    default:
        return -1;
    }
}

namespace {
// Text that is not four characters long gives 0, which matches none of the known codes, so the
// callers end at CodecInvalid.
uint32_t fourccOfText(const std::string &s) {
    return s.size() == 4 ? makeFourCC(s[0], s[1], s[2], s[3]) : 0;
}
} // namespace

// The metadata may name the codec as four characters of text, as a classic id or as a FourCC
// packed into a number. Numbers below 16 are taken as classic ids, since that field is four bits
// wide in the tag header.
CodecId getVideoCodecIdFromMeta(const AMFValue &value) {
    if (value.isString()) return getVideoCodecIdByFourCC(fourccOfText(value.asString()));
    if (!value.isNumber()) return CodecInvalid;
    int64_t id = value.asInteger();
    if (id >= 0 && id < 16) return getVideoCodecIdByRtmp(uint8_t(id));
    // The range is checked before the cast; otherwise 2^32 plus a FourCC would be cut down to a
    // valid code.
    return id > 0 && id <= 0xFFFFFFFF ? getVideoCodecIdByFourCC(uint32_t(id)) : CodecInvalid;
}

// G.711 is recognised only by its classic number, AAC also by its FourCC as text or number.
CodecId getAudioCodecIdFromMeta(const AMFValue &value) {
    if (value.isString())
        return fourccOfText(value.asString()) == makeFourCC('m', 'p', '4', 'a') ? CodecAAC : CodecInvalid;
    if (!value.isNumber()) return CodecInvalid;
    int64_t id = value.asInteger();
    if (id >= 0 && id < 16) return getAudioCodecIdByRtmp(uint8_t(id));
    return id == makeFourCC('m', 'p', '4', 'a') ? CodecAAC : CodecInvalid;
}

////////////////////////////////////////// tag headers //////////////////////////////////////////

bool parseVideoHeader(const char *body, size_t size, RtmpVideoHeader &out) {
    // Brings the classic and the enhanced form to the same packet types. False means too few bytes
    // or an unknown classic packet type. An unknown codec is no failure here; the caller has to
    // look at out.codec.
    auto p = reinterpret_cast<const uint8_t *>(body);
    if (size < 1) return false;
    out = RtmpVideoHeader();
    if (p[0] & RTMP_EX_HEADER_FLAG) {
        out.enhanced = true;
        // The flag takes the top bit, which leaves three bits for the frame type: 0x91 holds the
        // flag, frame type 1 and packet type 1.
        out.frame_type = (p[0] >> 4) & 0x07;
        out.packet_type = p[0] & 0x0F;
        if (out.packet_type == RTMP_PKT_MULTITRACK || out.packet_type == RTMP_PKT_MODEX) {
            // Not handled here: the FourCC sits elsewhere in these forms.
            out.payload = 1;
            return true;
        }
        if (size < 5) return false;
        out.fourcc = load32(p + 1);
        out.codec = getVideoCodecIdByFourCC(out.fourcc);
        out.payload = 5;
        // Only this packet type has a 24-bit composition offset behind the FourCC, so the payload
        // starts at byte 8 here and at byte 5 otherwise.
        if (out.packet_type == RTMP_PKT_CODED_FRAMES && (out.fourcc == FOURCC_AVC1 || out.fourcc == FOURCC_HVC1) &&
            out.frame_type != RTMP_FRAME_COMMAND) {
            if (size < 8) return false;
            out.cts = loadS24(p + 5);
            out.payload = 8;
        }
        return true;
    }
    out.frame_type = p[0] >> 4;
    out.codec_id = p[0] & 0x0F;
    out.codec = getVideoCodecIdByRtmp(out.codec_id);
    out.payload = 1;
    // The bytes behind the first one have a known layout only for the codecs handled here, and a
    // command frame holds no coded data, so parsing ends with the payload at byte 1.
    if (out.codec == CodecInvalid || out.frame_type == RTMP_FRAME_COMMAND) return true;
    if (size < 5) return false;
    switch (p[1]) {
    case RTMP_AVC_SEQUENCE_HEADER:
        out.packet_type = RTMP_PKT_SEQUENCE_START;
        break;
    case RTMP_AVC_NALU:
        out.packet_type = RTMP_PKT_CODED_FRAMES;
        break;
    case RTMP_AVC_END_OF_SEQUENCE:
        out.packet_type = RTMP_PKT_SEQUENCE_END;
        break;
    default:
        return false;
    }
    out.cts = loadS24(p + 2);
    out.payload = 5;
    return true;
}

// For AAC the decoder does not use this value; inputAudio() takes the rate from the
// AudioSpecificConfig.
int RtmpAudioHeader::sampleRate() const {
    if (codec == CodecG711A || codec == CodecG711U) return 8000;
    static const int rates[4] = {5512, 11025, 22050, 44100};
    return rates[sound_rate & 3];
}

bool parseAudioHeader(const char *body, size_t size, RtmpAudioHeader &out) {
    auto p = reinterpret_cast<const uint8_t *>(body);
    if (size < 1) return false;
    out = RtmpAudioHeader();
    // 0xAF splits into format 10, rate code 3 (44100 Hz), size bit 1 and type bit 1.
    out.sound_format = p[0] >> 4;
    out.sound_rate = (p[0] >> 2) & 3;
    out.sound_size = (p[0] >> 1) & 1;
    out.sound_type = p[0] & 1;
    out.codec = getAudioCodecIdByRtmp(out.sound_format);
    out.payload = 1;
    // AAC has a second byte that tells the configuration from raw frames. Any value but the
    // sequence header one counts as a raw frame.
    if (out.codec == CodecAAC) {
        if (size < 2) return false;
        out.config = p[1] == RTMP_AAC_SEQUENCE_HEADER;
        out.payload = 2;
    }
    return true;
}

//////////////////////////////////////////// decoding ////////////////////////////////////////////

namespace {

Frame::Ptr makeNalFrame(CodecId codec, const char *nal, size_t size, uint64_t dts, uint64_t pts) {
    std::string buf;
    buf.reserve(4 + size);
    // The length must be given, because the start code begins with zero bytes and would end at
    // once as a C string. The 4 passed to create() below matches it.
    buf.assign("\x00\x00\x00\x01", 4);
    buf.append(nal, size);
    return FrameImp::create(codec, std::move(buf), dts, pts, 4);
}

} // namespace

// _error is cleared on each call, so one bad message does not keep later ones from being decoded.
bool RtmpFrameDecoder::inputVideo(const char *body, size_t size, uint32_t timeStamp, const onFrame &cb) {
    _error = nullptr;
    RtmpVideoHeader hdr;
    if (!parseVideoHeader(body, size, hdr)) return fail("truncated video tag header");
    if (hdr.frame_type == RTMP_FRAME_COMMAND) return true; // seek markers and video info carry no picture
    if (hdr.codec == CodecInvalid) return fail("unsupported video codec");
    _video_codec = hdr.codec;
    const char *payload = body + hdr.payload;
    // A successful parse guarantees size >= hdr.payload, so the subtraction cannot wrap.
    size_t len = size - hdr.payload;

    switch (hdr.packet_type) {
    case RTMP_PKT_SEQUENCE_START: {
        std::vector<std::string> nals;
        if (hdr.codec == CodecH264) {
            AVCDecoderConfigurationRecord rec;
            if (!rec.parse(payload, len)) return fail("bad AVCDecoderConfigurationRecord");
            // Later coded frames are split with this length size, so it is replaced only after the
            // record has parsed.
            _nal_length_size = rec.length_size;
            nals.insert(nals.end(), rec.sps.begin(), rec.sps.end());
            nals.insert(nals.end(), rec.pps.begin(), rec.pps.end());
        } else {
            HEVCDecoderConfigurationRecord rec;
            if (!rec.parse(payload, len)) return fail("bad HEVCDecoderConfigurationRecord");
            _nal_length_size = rec.length_size;
            for (auto &array : rec.arrays) nals.insert(nals.end(), array.nalus.begin(), array.nalus.end());
        }
        _video_extra.assign(payload, len);
        // The parameter sets go out as ordinary frames with the time of this message: SPS before
        // PPS for H.264, the order of the record for H.265.
        for (auto &nal : nals) {
            if (!nal.empty() && cb) cb(makeNalFrame(hdr.codec, nal.data(), nal.size(), timeStamp, timeStamp));
        }
        return true;
    }
    case RTMP_PKT_CODED_FRAMES:
    case RTMP_PKT_CODED_FRAMES_X: {
        // Signed 64-bit arithmetic, because a negative offset can be larger than an early
        // timestamp: 20 with an offset of -40 gives -20, which is set to 0 and does not wrap to a
        // huge value.
        int64_t pts = int64_t(timeStamp) + hdr.cts;
        if (pts < 0) pts = 0;
        bool ok = splitAvcc(payload, len, _nal_length_size, [&](const char *nal, size_t n) {
            if (n && cb) cb(makeNalFrame(hdr.codec, nal, n, timeStamp, uint64_t(pts)));
        });
        return ok ? true : fail("bad NAL unit lengths in video message");
    }
    case RTMP_PKT_SEQUENCE_END:
    case RTMP_PKT_METADATA:
        return true;
    default:
        return fail("unsupported video packet type");
    }
}

// An AAC configuration only updates the decoder's state and emits no frame. G.711 has no
// configuration, so its rate and channel count are read again from each tag.
bool RtmpFrameDecoder::inputAudio(const char *body, size_t size, uint32_t timeStamp, const onFrame &cb) {
    _error = nullptr;
    RtmpAudioHeader hdr;
    if (!parseAudioHeader(body, size, hdr)) return fail("truncated audio tag header");
    if (hdr.codec == CodecInvalid) return fail("unsupported audio codec");
    _audio_codec = hdr.codec;
    const char *payload = body + hdr.payload;
    size_t len = size - hdr.payload;
    if (hdr.codec == CodecAAC) {
        if (hdr.config) {
            AudioSpecificConfig asc;
            if (!asc.parse(payload, len)) return fail("bad AudioSpecificConfig");
            _aac_config.assign(payload, len);
            // With SBR the extension rate is the output rate, for example 48000 over a core rate
            // of 24000, so it wins when present.
            _sample_rate = asc.extension_sampling_frequency ? asc.extension_sampling_frequency : asc.sampling_frequency;
            _channels = asc.channels();
            return true;
        }
    } else {
        _sample_rate = hdr.sampleRate();
        _channels = hdr.channels();
    }
    if (len && cb) cb(FrameImp::create(hdr.codec, payload, len, timeStamp, timeStamp, 0));
    return true;
}

// Other message types are no error; they return true and change nothing.
bool RtmpFrameDecoder::input(const RtmpPacket &pkt, const onFrame &cb) {
    switch (pkt._type_id) {
    case MSG_VIDEO:
        return inputVideo(pkt.data(), pkt.size(), pkt._time_stamp, cb);
    case MSG_AUDIO:
        return inputAudio(pkt.data(), pkt.size(), pkt._time_stamp, cb);
    default:
        return true;
    }
}

//////////////////////////////////////////// encoding ////////////////////////////////////////////

std::string makeVideoFrameHeader(CodecId codec, bool keyFrame, int32_t cts, bool enhanced) {
    std::string out;
    uint8_t frameType = keyFrame ? RTMP_FRAME_KEY : RTMP_FRAME_INTER;
    if (codec == CodecH265 && enhanced) {
        // A zero offset selects the packet type that has no offset field, which saves three bytes
        // per message.
        uint8_t packetType = cts ? RTMP_PKT_CODED_FRAMES : RTMP_PKT_CODED_FRAMES_X;
        put8(out, uint8_t(RTMP_EX_HEADER_FLAG | frameType << 4 | packetType));
        put32(out, FOURCC_HVC1);
        if (cts) put24(out, uint32_t(cts) & 0xFFFFFF);
        return out;
    }
    int id = getRtmpVideoCodecId(codec);
    if (id < 0) return out;
    put8(out, uint8_t(frameType << 4 | id));
    put8(out, RTMP_AVC_NALU);
    // The mask keeps the low 24 bits of the two's complement: -40 goes out as FFFFD8, which
    // loadS24() reads back as -40.
    put24(out, uint32_t(cts) & 0xFFFFFF);
    return out;
}

// An empty result means that no record could be built from these sets; flushVideo() then tries
// again at its next access unit.
std::string makeAvcSequenceHeader(const std::string &sps, const std::string &pps) {
    std::string record = AVCDecoderConfigurationRecord::fromParameterSets(sps, pps).build();
    if (record.empty()) return record;
    std::string out;
    put8(out, RTMP_FRAME_KEY << 4 | RTMP_VIDEO_CODEC_H264);
    put8(out, RTMP_AVC_SEQUENCE_HEADER);
    put24(out, 0);
    return out + record;
}

std::string makeHevcSequenceHeader(const std::string &vps, const std::string &sps, const std::string &pps,
                                   bool enhanced) {
    std::string record = HEVCDecoderConfigurationRecord::fromParameterSets(vps, sps, pps).build();
    if (record.empty()) return record;
    std::string out;
    // The enhanced form names the codec by FourCC and has no offset. The classic form borrows the
    // H.264 layout, with its packet type byte and a zero offset, under the H.265 codec id.
    if (enhanced) {
        put8(out, RTMP_EX_HEADER_FLAG | RTMP_FRAME_KEY << 4 | RTMP_PKT_SEQUENCE_START);
        put32(out, FOURCC_HVC1);
    } else {
        put8(out, RTMP_FRAME_KEY << 4 | RTMP_VIDEO_CODEC_H265);
        put8(out, RTMP_AVC_SEQUENCE_HEADER);
        put24(out, 0);
    }
    return out + record;
}

// Only the first byte of the frame header is reused, because its second byte marks raw data.
std::string makeAacSequenceHeader(const std::string &audioSpecificConfig) {
    return makeAudioFrameHeader(CodecAAC).substr(0, 1) + std::string(1, char(RTMP_AAC_SEQUENCE_HEADER)) +
           audioSpecificConfig;
}

std::string makeAudioFrameHeader(CodecId codec, int channels) {
    std::string out;
    switch (codec) {
    case CodecAAC:
        // FLV fixes the flags of AAC to 44 kHz, 16-bit, stereo; the real values are in the config.
        put8(out, RTMP_AUDIO_CODEC_AAC << 4 | 3 << 2 | 1 << 1 | 1);
        put8(out, RTMP_AAC_RAW);
        break;
    case CodecG711A:
    case CodecG711U:
        // 8 kHz has no rate code; readers take 8000 Hz for G.711 whatever the field says.
        put8(out, uint8_t(getRtmpAudioCodecId(codec) << 4 | 1 << 1 | (channels > 1 ? 1 : 0)));
        break;
    default:
        break;
    }
    return out;
}

RtmpFrameEncoder::RtmpFrameEncoder(onPacket cb, uint32_t streamId, bool enhancedHevc)
    : _cb(std::move(cb)), _stream_id(streamId), _enhanced_hevc(enhancedHevc) {}

// Setting the same configuration again returns early and so does not cause another configuration
// message.
void RtmpFrameEncoder::setAacConfig(const std::string &audioSpecificConfig) {
    if (audioSpecificConfig == _aac_config) return;
    _aac_config = audioSpecificConfig;
    _audio_config.reset(); // sent again before the next frame
}

bool RtmpFrameEncoder::inputFrame(const Frame::Ptr &frame) {
    if (!frame) return false;
    switch (frame->getCodecId()) {
    case CodecH264:
    case CodecH265:
        return inputVideo(frame);
    case CodecAAC:
    case CodecG711A:
    case CodecG711U:
        return inputAudio(frame);
    default:
        return false;
    }
}

// Frames must come in decode order with one dts per access unit. The given frame is held back; at
// most the access unit before it is sent here.
bool RtmpFrameEncoder::inputVideo(const Frame::Ptr &frame) {
    CodecId codec = frame->getCodecId();
    if (_video_codec != codec) {
        // The old access unit has to go out first, while _video_codec and the parameter sets still
        // belong to it.
        flushVideo();
        _video_codec = codec;
        _vps.clear();
        _sps.clear();
        _pps.clear();
        _video_config.reset();
    }
    // This comes before the new NAL units are added; otherwise parameter sets in this frame would
    // change the configuration of the access unit that is still waiting.
    if (_au_pending && frame->dts() != _au_dts) flushVideo();
    // One NAL unit per frame is the rule; a frame holding several (or none with a start code) is
    // split all the same.
    splitAnnexB(frame->data(), frame->size(), [&](const char *ptr, size_t size, size_t prefix) {
        // Empty NAL units stop here, since addNal() reads the first byte unchecked.
        if (size <= prefix) return;
        addNal(frame, ptr + prefix, size - prefix);
    });
    return true;
}

// Sorts one NAL unit, given without its start code: parameter sets are stored, delimiters dropped,
// and the rest is appended to the access unit.
void RtmpFrameEncoder::addNal(const Frame::Ptr &frame, const char *nal, size_t len) {
    uint8_t header = uint8_t(nal[0]);
    bool h264 = _video_codec == CodecH264;
    int type = h264 ? H264Frame::getNalType(header) : H265Frame::getNalType(header);

    // Parameter sets travel in the sequence header; access unit delimiters are not needed in AVCC.
    std::string *slot = nullptr;
    if (h264) {
        if (type == H264Frame::NAL_SPS) slot = &_sps;
        if (type == H264Frame::NAL_PPS) slot = &_pps;
        if (type == H264Frame::NAL_AUD) return;
    } else {
        if (type == H265Frame::NAL_VPS) slot = &_vps;
        if (type == H265Frame::NAL_SPS) slot = &_sps;
        if (type == H265Frame::NAL_PPS) slot = &_pps;
        if (type == H265Frame::NAL_AUD) return;
    }
    if (slot) {
        // Only a set that differs marks the configuration as changed, so sets repeated in front of
        // each key frame cause no new sequence header. A slot holds just the latest set.
        if (slot->size() != len || slot->compare(0, len, nal, len) != 0) {
            slot->assign(nal, len);
            _config_changed = true;
        }
        return;
    }
    // The first NAL unit that is kept fixes dts and composition offset for the whole access unit.
    // Parameter sets alone never open one.
    if (!_au_pending) {
        _au_pending = true;
        _au_key = false;
        _au_dts = frame->dts();
        int64_t cts = int64_t(frame->pts()) - int64_t(frame->dts());
        // Clamped to the range of the signed 24-bit field, so that the mask in
        // makeVideoFrameHeader() cannot change the value.
        _au_cts = int32_t(std::max<int64_t>(-0x800000, std::min<int64_t>(0x7FFFFF, cts)));
        _au.clear();
    }
    // One key NAL unit is enough to make the whole access unit a key frame.
    _au_key = _au_key || (h264 ? type == H264Frame::NAL_IDR : H265Frame::isKeyNal(type));
    // A four-byte length takes the place of the start code: a NAL unit of 5 bytes is preceded by
    // 00 00 00 05.
    put32(_au, uint32_t(len));
    _au.append(nal, len);
}

// Sends the waiting access unit, with a new sequence header of the same timestamp in front when
// the parameter sets have changed. With nothing waiting it returns at once, so calling it twice
// does no harm.
void RtmpFrameEncoder::flushVideo() {
    if (!_au_pending) return;
    _au_pending = false;
    // RTMP timestamps are 32-bit milliseconds, so the value wraps after about 49.7 days.
    uint32_t ts = uint32_t(_au_dts);
    if (_config_changed) {
        bool complete = !_sps.empty() && !_pps.empty() && (_video_codec == CodecH264 || !_vps.empty());
        std::string body;
        if (complete) {
            body = _video_codec == CodecH264 ? makeAvcSequenceHeader(_sps, _pps)
                                             : makeHevcSequenceHeader(_vps, _sps, _pps, _enhanced_hevc);
        }
        if (!body.empty()) {
            // Cleared only once a sequence header has been built; until then each flush with a
            // waiting access unit tries again.
            _config_changed = false;
            _video_config = RtmpPacket::create(CHUNK_VIDEO, MSG_VIDEO, ts, _stream_id, std::move(body));
            if (_cb) _cb(_video_config);
        }
    }
    if (!_video_config) return; // nothing could decode this access unit yet
    std::string body = makeVideoFrameHeader(_video_codec, _au_key, _au_cts, _enhanced_hevc);
    body += _au;
    _au.clear();
    if (_cb) _cb(RtmpPacket::create(CHUNK_VIDEO, MSG_VIDEO, ts, _stream_id, std::move(body)));
}

// Audio is not held back, so it can reach the callback before a video access unit with an earlier
// dts that is still waiting.
bool RtmpFrameEncoder::inputAudio(const Frame::Ptr &frame) {
    CodecId codec = frame->getCodecId();
    const char *data = frame->data();
    size_t size = frame->size();
    uint32_t ts = uint32_t(frame->dts());
    if (codec == CodecAAC) {
        // An ADTS header has at least 7 bytes.
        if (_aac_config.empty() && size >= 7) {
            // An ADTS header in front of the frame still tells the configuration.
            std::string config = getAacConfigFromAdts(data, size);
            if (!config.empty()) _aac_config = config;
        }
        if (_aac_config.empty()) return true; // undecodable until the configuration is known
        // Empty at the start and after setAacConfig() has brought a different configuration, so
        // the message goes out once for each configuration.
        if (!_audio_config) {
            _audio_config =
                RtmpPacket::create(CHUNK_AUDIO, MSG_AUDIO, ts, _stream_id, makeAacSequenceHeader(_aac_config));
            if (_cb) _cb(_audio_config);
        }
    }
    size_t prefix = frame->prefixSize();
    // AAC travels here without ADTS headers, so a frame that reports no prefix is checked for one
    // and the header is cut off.
    if (codec == CodecAAC && prefix == 0 && size >= 7) {
        AdtsHeader adts;
        if (adts.parse(data, size)) prefix = adts.headerSize();
    }
    // A frame with nothing behind its prefix is accepted but not sent.
    if (size <= prefix) return true;
    std::string body = makeAudioFrameHeader(codec, _channels);
    body.append(data + prefix, size - prefix);
    if (_cb) _cb(RtmpPacket::create(CHUNK_AUDIO, MSG_AUDIO, ts, _stream_id, std::move(body)));
    return true;
}

// Needed at the end of a stream, because the last access unit has no later frame whose dts would
// push it out.
void RtmpFrameEncoder::flush() {
    flushVideo();
}

// Width, height, frame rate and sample rate are left out when they are zero, so a reader does not
// take 0 for a real value.
AMFValue makeMetaData(const RtmpMetaInfo &info) {
    AMFValue meta(AMF_ECMA_ARRAY);
    meta.set("duration", 0);
    if (info.video != CodecInvalid) {
        if (info.width) meta.set("width", info.width);
        if (info.height) meta.set("height", info.height);
        if (info.fps > 0) meta.set("framerate", double(info.fps));
        // The FourCC goes out as a plain number, a form that getVideoCodecIdFromMeta() reads back.
        if (info.video == CodecH265 && info.enhanced_hevc) {
            meta.set("videocodecid", double(FOURCC_HVC1));
        } else {
            meta.set("videocodecid", getRtmpVideoCodecId(info.video));
        }
    }
    if (info.audio != CodecInvalid) {
        meta.set("audiocodecid", getRtmpAudioCodecId(info.audio));
        if (info.sample_rate) meta.set("audiosamplerate", info.sample_rate);
        meta.set("audiosamplesize", info.sample_bits);
        meta.set("stereo", info.channels > 1);
    }
    return meta;
}

} // namespace mediakit
