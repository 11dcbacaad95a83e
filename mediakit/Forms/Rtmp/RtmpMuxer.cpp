/*
 * Feeds an RtmpMediaSource from either of two inputs: frames, which an encoder turns into RTMP
 * messages, or ready messages from an RTMP producer. Both meet in onPacket, which registers the
 * source at the first media message and applies the on-demand rule. Metadata takes its own way to
 * the source, made from the tracks once they are complete, or taken from the producer and filled
 * in with the audio track it did not describe.
 */
#include "mediakit/Forms/Rtmp/RtmpMuxer.h"

#include "toolkit/Util/logger.h"

namespace mediakit {

RtmpMuxer::RtmpMuxer(const MediaTuple &tuple, const ProtocolOption &option,
                     const std::weak_ptr<MediaSourceEvent> &listener)
    : _option(option) {
    _source = std::make_shared<RtmpMediaSource>(tuple);
    _source->setListener(listener);
    // The callback holds a bare `this`, which is sound because the muxer owns the encoder. The
    // source is made first, as every packet from the encoder ends up there.
    _encoder = std::make_unique<RtmpFrameEncoder>([this](const RtmpPacket::Ptr &pkt) { onPacket(pkt); });
}

// Others may hold the source longer than the muxer does, so its destruction cannot be relied on to
// end the registration.
RtmpMuxer::~RtmpMuxer() {
    if (_source->isRegisted()) {
        _source->unregist();
    }
}

void RtmpMuxer::onPacket(const RtmpPacket::ConstPtr &pkt) {
    if (!pkt || (!pkt->isAudio() && !pkt->isVideo())) {
        return;
    }
    const bool config = pkt->isConfigFrame();
    // Sequence headers alone do not register the stream. A failed attempt is repeated at each
    // media packet, but warned of once; packets are written meanwhile all the same.
    if (!config && !_source->isRegisted()) {
        if (!_source->regist() && !_warned_regist) {
            _warned_regist = true;
            WarnL << "could not register " << _source->getUrl() << ": another source holds it";
        }
    }
    // Comes after registration, since players must be able to find a stream that is not being
    // muxed. Sequence headers pass even with no reader, so the configuration is current when one
    // arrives.
    if (!config && _option.rtmp_demand && _source->readerCount() == 0) {
        // On demand: nothing is muxed while nobody plays; a new player starts at the next key frame.
        return;
    }
    _source->onWrite(pkt);
}

bool RtmpMuxer::addTrack(const Track::Ptr &track) {
    if (!track || (getRtmpVideoCodecId(track->getCodecId()) < 0 && getRtmpAudioCodecId(track->getCodecId()) < 0)) {
        return false;
    }
    _tracks.push_back(track);
    if (track->getCodecId() == CodecAAC) {
        _encoder->setAacConfig(track->getExtraData());
    }
    if (auto audio = std::dynamic_pointer_cast<AudioTrack>(track)) {
        _encoder->setAudioChannels(audio->getAudioChannel());
        // The producer's metadata may have come before this track, so it is sent again with the
        // audio fields filled in.
        if (_producer_meta.isObject()) {
            announceProducerMeta();
        }
    }
    return true;
}

void RtmpMuxer::announceProducerMeta() {
    // Works on a copy: _producer_meta stays as the producer sent it and can be announced again
    // with other tracks.
    AMFValue meta = _producer_meta;
    if (!meta.has("audiocodecid")) {
        for (auto &track : _tracks) {
            if (auto audio = std::dynamic_pointer_cast<AudioTrack>(track)) {
                meta.set("audiocodecid", getRtmpAudioCodecId(audio->getCodecId()));
                meta.set("audiosamplerate", audio->getAudioSampleRate());
                meta.set("audiosamplesize", audio->getAudioSampleBit());
                meta.set("stereo", audio->getAudioChannel() > 1);
                break;
            }
        }
    }
    _source->setMetaData(meta);
}

void RtmpMuxer::addTrackCompleted() {
    RtmpMetaInfo info;
    for (auto &track : _tracks) {
        if (auto video = std::dynamic_pointer_cast<VideoTrack>(track)) {
            info.video = video->getCodecId();
            info.width = video->getVideoWidth();
            info.height = video->getVideoHeight();
            info.fps = video->getVideoFps();
            // Parameter sets known only out of band reach the encoder as config frames.
            std::vector<std::string> sets;
            if (auto h264 = std::dynamic_pointer_cast<H264Track>(track)) {
                sets = {h264->getSps(), h264->getPps()};
            } else if (auto h265 = std::dynamic_pointer_cast<H265Track>(track)) {
                sets = {h265->getVps(), h265->getSps(), h265->getPps()};
            }
            for (auto &nal : sets) {
                if (!nal.empty()) {
                    // The length 4 is needed because the literal starts with a zero byte and would
                    // otherwise give an empty string. The last argument is the size of that start
                    // code.
                    _encoder->inputFrame(
                        FrameImp::create(track->getCodecId(), std::string("\x00\x00\x00\x01", 4) + nal, 0, 0, 4));
                }
            }
        } else if (auto audio = std::dynamic_pointer_cast<AudioTrack>(track)) {
            info.audio = audio->getCodecId();
            info.sample_rate = audio->getAudioSampleRate();
            info.channels = audio->getAudioChannel();
            info.sample_bits = audio->getAudioSampleBit();
        }
    }
    _source->setMetaData(makeMetaData(info));
}

void RtmpMuxer::resetTracks() {
    // Must be read before the tracks are cleared. With no tracks nothing had been added to the
    // metadata, so there is nothing to take back.
    const bool announced_extra = _producer_meta.isObject() && !_tracks.empty();
    _tracks.clear();
    // A new encoder forgets the AAC configuration and channel count of the old tracks; the source
    // and its registration stay.
    _encoder = std::make_unique<RtmpFrameEncoder>([this](const RtmpPacket::Ptr &pkt) { onPacket(pkt); });
    if (announced_extra) {
        // The producer's own metadata again, without the tracks it did not send.
        announceProducerMeta();
    }
}

bool RtmpMuxer::inputFrame(const Frame::Ptr &frame) {
    return _encoder->inputFrame(frame);
}

void RtmpMuxer::flush() {
    // The encoder goes first: packets it still gives out land in the source's merge cache, which
    // the second call empties.
    _encoder->flush();
    _source->flush();
}

int RtmpMuxer::readerCount() {
    return _source->readerCount();
}

void RtmpMuxer::inputMetaData(const AMFValue &meta) {
    if (!meta.isObject()) {
        return;
    }
    _producer_meta = meta;
    announceProducerMeta();
}

bool RtmpMuxer::inputRtmp(const RtmpPacket::ConstPtr &pkt) {
    onPacket(pkt);
    return true;
}

} // namespace mediakit
