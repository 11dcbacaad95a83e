#include "mediakit/Forms/Rtmp/RtmpPassthrough.h"

#include <atomic>

#include "toolkit/Util/logger.h"

namespace mediakit {

RtmpPassthrough::RtmpPassthrough(const MediaTuple &tuple, const ProtocolOption &option,
                                 std::weak_ptr<MediaSinkInterface> target, std::shared_ptr<RtmpMuxer> form)
    : _tuple(tuple), _enable_audio(option.enable_audio), _target(std::move(target)), _form(std::move(form)),
      _stamps(option.modify_stamp) {
    // The messages' stamps are revised here, before the rtmp form shares them; the frames decoded
    // from them must not be revised again.
    if (auto target = _target.lock()) {
        target->producerRevisesStamps();
    }
    setupDemuxer();
}

void RtmpPassthrough::setupDemuxer() {
    // Tracks and frames for the statistics and for every form other than "rtmp". The demuxer is
    // ours, so its callbacks never outlive this object.
    _demuxer = std::make_unique<RtmpDemuxer>();
    _demuxer->enableAudio(_enable_audio);
    _demuxer->setOnTrack([this](const Track::Ptr &track) {
        if (auto target = _target.lock()) {
            target->addTrack(track);
        }
    });
    _demuxer->setOnFrame([this](const Frame::Ptr &frame) {
        if (auto target = _target.lock()) {
            target->inputFrame(frame);
        }
    });
    _demuxer->setOnTracksCompleted([this]() {
        if (auto target = _target.lock()) {
            target->addTrackCompleted();
        }
    });
}

void RtmpPassthrough::reset() {
    _stamps.reset();
    setupDemuxer();
}

void RtmpPassthrough::continueStream() {
    _stamps.reset();
    setupDemuxer();
    _continue = _any_out;
}

void RtmpPassthrough::inputMetaData(const AMFValue &meta) {
    _demuxer->loadMetaData(meta);
    if (_form) {
        _form->inputMetaData(meta);
    }
}

bool RtmpPassthrough::inputRtmp(const RtmpPacket::Ptr &pkt) {
    if (!pkt || (!pkt->isAudio() && !pkt->isVideo())) {
        return false;
    }
    if (pkt->isAudio() && !_enable_audio) {
        return false;
    }
    // Revised before the form shares it with its readers.
    const uint32_t revised = _stamps.revise(pkt->isAudio(), pkt->_time_stamp);
    if (_continue) {
        // One frame interval after the last message of the publisher that ended, and after the
        // last picture it showed (B-frames show after they are decoded).
        constexpr int64_t kGapMs = 40;
        _continue = false;
        _offset = int64_t(_last_out) + kGapMs - int64_t(revised);
    }
    pkt->_time_stamp = static_cast<uint32_t>(int64_t(revised) + _offset);
    uint32_t shown = pkt->_time_stamp;
    const auto *body = reinterpret_cast<const uint8_t *>(pkt->data());
    if (pkt->isVideo() && pkt->size() >= 5 && ((body[0] & 0x0f) == 7 || (body[0] & 0x0f) == 12) && body[1] == 1) {
        // AVC/HEVC NAL units: a signed 24-bit composition offset follows (FLV video tag header).
        int32_t cts = (int32_t(body[2]) << 16) | (int32_t(body[3]) << 8) | int32_t(body[4]);
        if (cts & 0x800000) {
            cts -= 0x1000000;
        }
        if (cts > 0) {
            shown += static_cast<uint32_t>(cts);
        }
    }
    if (!_any_out || int32_t(shown - _last_out) > 0) {
        _last_out = shown;
    }
    _any_out = true;
    if (_form) {
        _form->inputRtmp(pkt);
    }
    if (!_demuxer->inputRtmp(*pkt)) {
        static std::atomic<uint64_t> s_errors{0};
        if (s_errors.fetch_add(1) % 100 == 0) {
            WarnL << "media of " << _tuple.shortUrl() << " not decoded into frames: " << _demuxer->error();
        }
    }
    return true;
}

} // namespace mediakit
