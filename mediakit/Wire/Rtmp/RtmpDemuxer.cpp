/*
 * Turns RTMP audio and video messages into tracks and frames, leaving the parsing of bodies to
 * _decoder. inputRtmp routes each packet by type, announces a track as soon as its codec is known,
 * and passes the decoded frames to the frame callback. loadMetaData records which kinds to expect,
 * and checkCompleted uses that, or elapsed stream time without it, to report the full track list
 * once.
 */
#include "mediakit/Wire/Rtmp/RtmpDemuxer.h"

#include "mediakit/Codec/Factory.h"

namespace mediakit {

namespace {
// Without metadata, the track list is taken as complete once both kinds exist or after this much
// stream time: a publisher sends its sequence headers together at the start.
constexpr uint32_t kTrackWaitMS = 1000;
} // namespace

void RtmpDemuxer::loadMetaData(const AMFValue &meta) {
    if (!meta.isObject()) {
        return;
    }
    auto video = meta.get("videocodecid");
    auto audio = meta.get("audiocodecid");
    // Both values leave -1 here, so checkCompleted stops using the time limit. With only a known
    // videocodecid they become 1 and 0, and the video track alone completes the list. Disabled
    // audio counts as not expected, since no audio track will ever be made; enableAudio therefore
    // has to come before this call.
    _expect_video = (video && getVideoCodecIdFromMeta(*video) != CodecInvalid) ? 1 : 0;
    _expect_audio = (_enable_audio && audio && getAudioCodecIdFromMeta(*audio) != CodecInvalid) ? 1 : 0;
}

void RtmpDemuxer::ensureVideoTrack() {
    if (_video || _decoder.getVideoCodec() == CodecInvalid) {
        return;
    }
    _video = Factory::getTrackByCodecId(_decoder.getVideoCodec());
    if (_video && _on_track) {
        _on_track(_video);
    }
}

void RtmpDemuxer::ensureAudioTrack() {
    if (_audio) {
        return;
    }
    const CodecId codec = _decoder.getAudioCodec();
    if (codec == CodecAAC) {
        // Leaving _audio null lets a later packet try again.
        if (_decoder.getAacConfig().empty()) {
            // Raw AAC before its sequence header cannot be described.
            return;
        }
        _audio = Factory::getTrackByCodecId(CodecAAC);
        if (_audio) {
            _audio->setExtraData(_decoder.getAacConfig());
        }
    } else if (codec != CodecInvalid) {
        _audio = Factory::getTrackByCodecId(codec, _decoder.getAudioSampleRate() ? _decoder.getAudioSampleRate() : 8000,
                                            _decoder.getAudioChannels() ? _decoder.getAudioChannels() : 1, 16);
    }
    if (_audio && _on_track) {
        _on_track(_audio);
    }
}

void RtmpDemuxer::checkCompleted(uint32_t stamp) {
    if (_completed) {
        return;
    }
    if (!_have_first_stamp) {
        _have_first_stamp = true;
        _first_stamp = stamp;
    }
    bool done;
    if (_expect_video >= 0 && _expect_audio >= 0) {
        done = (_expect_video == 0 || _video) && (_expect_audio == 0 || _audio);
    } else {
        // The unsigned difference stays right when the 32-bit timestamp wraps: from 4294967000 to
        // 704 is 1000 ms, which reaches the limit.
        done = (_video && _audio) || (stamp - _first_stamp >= kTrackWaitMS && (_video || _audio));
    }
    if (done) {
        _completed = true;
        if (_on_completed) {
            _on_completed();
        }
    }
}

bool RtmpDemuxer::inputRtmp(const RtmpPacket &pkt) {
    const auto cb = [this](const Frame::Ptr &frame) {
        if (_on_frame) {
            _on_frame(frame);
        }
    };
    bool ok = true;
    if (pkt.isVideo()) {
        RtmpVideoHeader hdr;
        if (parseVideoHeader(pkt.data(), pkt.size(), hdr) && hdr.codec != CodecInvalid && !_video) {
            // The track must exist before the parameter sets of the sequence header reach it.
            _video = Factory::getTrackByCodecId(hdr.codec);
            if (_video && _on_track) {
                _on_track(_video);
            }
        }
        ok = _decoder.inputVideo(pkt.data(), pkt.size(), pkt._time_stamp, cb);
        if (ok && _video && pkt.isConfigFrame()) {
            _video->setExtraData(_decoder.getVideoExtraData());
        }
        ensureVideoTrack();
    } else if (pkt.isAudio()) {
        if (!_enable_audio) {
            return true;
        }
        const bool config = pkt.isConfigFrame();
        ok = _decoder.inputAudio(pkt.data(), pkt.size(), pkt._time_stamp, [&](const Frame::Ptr &frame) {
            // Called from inside the frame callback so that the track is announced before its
            // first frame is delivered.
            ensureAudioTrack();
            cb(frame);
        });
        if (ok) {
            ensureAudioTrack();
            if (config && _audio && _decoder.getAudioCodec() == CodecAAC) {
                _audio->setExtraData(_decoder.getAacConfig());
            }
        }
    } else {
        return true;
    }
    // Sequence headers neither start the clock nor complete the list. A video header followed by
    // an audio header thus yields both tracks before the first media packet is judged.
    if (!pkt.isConfigFrame()) {
        checkCompleted(pkt._time_stamp);
    }
    return ok;
}

std::vector<Track::Ptr> RtmpDemuxer::getTracks(bool ready) const {
    std::vector<Track::Ptr> out;
    for (auto &t : {_video, _audio}) {
        if (t && (!ready || t->ready())) {
            out.push_back(t);
        }
    }
    return out;
}

} // namespace mediakit
