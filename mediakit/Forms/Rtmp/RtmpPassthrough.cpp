#include "mediakit/Forms/Rtmp/RtmpPassthrough.h"

#include <atomic>

#include "toolkit/Util/logger.h"

namespace mediakit {

RtmpPassthrough::RtmpPassthrough(const MediaTuple &tuple, const ProtocolOption &option,
                                 std::weak_ptr<MediaSinkInterface> target, std::shared_ptr<RtmpMuxer> form)
    : _tuple(tuple), _enable_audio(option.enable_audio), _target(std::move(target)), _form(std::move(form)),
      _stamps(option.modify_stamp) {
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
    pkt->_time_stamp = _stamps.revise(pkt->isAudio(), pkt->_time_stamp);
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
