/*
 * Distributes one stream's tracks and frames to its protocol forms, recorders and added sinks. A
 * frame goes from inputFrame(), where its timestamps may be revised, into the track of its type,
 * whose delegate passes it to onTrackFrame() and so to each sink in _fed. _forms and _others own
 * the sinks, while _fed is the subset the muxer feeds, without the forms a producer writes itself.
 * _mtx guards these lists; the methods copy what they need under it and call the sinks after
 * releasing it, as the mutex is not recursive.
 */
#include "mediakit/Muxer/MultiMediaSourceMuxer.h"

#include <algorithm>
#include <cstdint>

#include "mediakit/Forms/Rtmp/RtmpMuxer.h"
#include "mediakit/Forms/Rtmp/RtmpPassthrough.h"
#include "mediakit/Muxer/MediaForms.h"
#include "mediakit/Muxer/MuteAudio.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

StatisticImp(mediakit::MultiMediaSourceMuxer);

using namespace toolkit;

namespace mediakit {

MultiMediaSourceMuxer::MultiMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option)
    : _tuple(tuple), _option(option), _stamps(option.modify_stamp) {
    // Only a fallback: getOwnerPoller() prefers the poller the delegate names.
    _poller = EventPoller::getCurrentPoller();
    if (!_poller) {
        _poller = EventPollerPool::Instance().getPoller();
    }
    auto form = [](bool on, bool demand) { return on ? (demand ? "on demand" : "on") : "off"; };
    InfoL << "muxer created for " << _tuple.shortUrl() << " (rtmp " << form(_option.enable_rtmp, _option.rtmp_demand)
          << ", fmp4 " << form(_option.enable_fmp4, _option.fmp4_demand) << ", ts "
          << form(_option.enable_ts, _option.ts_demand) << ", hls " << form(_option.enable_hls, _option.hls_demand)
          << ", mp4 recording " << (_option.enable_mp4 ? "on" : "off") << ", audio "
          << (_option.enable_audio ? "on" : "off") << (_option.add_mute_audio ? ", silent audio when none" : "") << ")";
}

MultiMediaSourceMuxer::~MultiMediaSourceMuxer() {
    // The forms unregister their sources while the muxer, their listener, is still whole.
    std::vector<Form> forms;
    std::vector<MediaSinkInterface::Ptr> others, fed;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        forms.swap(_forms);
        others.swap(_others);
        fed.swap(_fed);
        // Clearing under the lock destroys no recorder, because others still holds each of them.
        // The sinks are released further down, outside the lock.
        _recorders.clear();
    }
    _rtmp_input.reset();
    dropMuteAudio();
    fed.clear();
    others.clear();
    forms.clear();
    InfoL << "muxer released for " << _tuple.shortUrl();
}

// Runs on the first input, not in the constructor, because weak_from_this() is empty until a
// shared_ptr owns the muxer.
void MultiMediaSourceMuxer::setupForms() {
    if (_forms_ready) {
        return;
    }
    _forms_ready = true;
    std::weak_ptr<MultiMediaSourceMuxer> weak_self = weak_from_this();
    if (weak_self.expired()) {
        WarnL << "muxer of " << _tuple.shortUrl() << " is not owned by a shared_ptr: its sources have no listener";
    }
    std::vector<Form> forms;
    for (auto &factory : mediaForms()) {
        if (!factory.enabled(_option)) {
            continue;
        }
        // A factory that returns null leaves its form out; the remaining ones are still created.
        if (auto sink = factory.create(_tuple, _option, weak_self)) {
            forms.push_back({factory.schema, std::move(sink), false});
        }
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _forms = std::move(forms);
        _fed.clear();
        for (auto &form : _forms) {
            _fed.push_back(form.sink);
        }
        // Sinks added before the first input are already in _others. They are put back behind the
        // forms, or the rebuild would lose them.
        _fed.insert(_fed.end(), _others.begin(), _others.end());
    }
    // Recorders start after the lists are stored, so they come behind the forms in _fed. The 0
    // keeps the file length of the options.
    for (auto &kind : recorderTypes()) {
        if (kind.autostart(_option)) {
            setupRecorder(kind.type, true, "", 0);
        }
    }
}

MediaSinkInterface::Ptr MultiMediaSourceMuxer::takeOverForm(const std::string &schema) {
    // Lets a producer take a form over before it has added a track.
    setupForms();
    std::lock_guard<std::mutex> lck(_mtx);
    MediaSinkInterface::Ptr found;
    for (auto &form : _forms) {
        if (form.schema == schema) {
            form.native = true;
            found = form.sink;
        }
    }
    if (found) {
        // The form leaves _fed but stays in _forms, so resets, flushes and reader counts still
        // reach it.
        _fed.erase(std::remove(_fed.begin(), _fed.end(), found), _fed.end());
    }
    return found;
}

MediaSinkInterface::Ptr MultiMediaSourceMuxer::getForm(const std::string &schema) const {
    std::lock_guard<std::mutex> lck(_mtx);
    for (auto &form : _forms) {
        if (form.schema == schema) {
            return form.sink;
        }
    }
    return nullptr;
}

bool MultiMediaSourceMuxer::addTrack(const Track::Ptr &track) {
    if (!track) {
        return false;
    }
    setupForms();
    if (track->getTrackType() == TrackAudio && !_option.enable_audio) {
        DebugL << "audio of " << _tuple.shortUrl() << " is turned off, track " << track->getCodecName() << " dropped";
        return false;
    }
    // Real audio after the silent track was added: it takes the silent track's place.
    const bool replaces_mute = _mute && track->getTrackType() == TrackAudio;
    // The silent track has to go before the check below, which would otherwise find an audio track
    // in the list and refuse the real one.
    if (replaces_mute) {
        dropMuteAudio();
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        // One track per type is a rule inputFrame() relies on: it finds the track by type alone.
        for (auto &t : _tracks) {
            if (t->getTrackType() == track->getTrackType()) {
                WarnL << "second " << track->getCodecName() << " track of " << _tuple.shortUrl() << " ignored";
                return false;
            }
        }
        _tracks.push_back(track);
    }
    // Frames reach the forms after the track has updated its parameters and statistics. The track
    // is ours (dropped with the muxer or by resetTracks), so the delegate never outlives us.
    track->addDelegate([this](const Frame::Ptr &frame) {
        onTrackFrame(frame);
        return true;
    });
    if (replaces_mute) {
        InfoL << "track " << track->getCodecName() << " of " << _tuple.shortUrl()
              << " replaces its silent audio: every form starts over with the real tracks";
        // The track is already in _tracks, so the restart hands it to the fed sinks. Going on to
        // the loop below would add it to them twice.
        restartSinks();
        return true;
    }
    for (auto &sink : sinks()) {
        sink->addTrack(track);
    }
    InfoL << "track " << track->getCodecName() << " added to " << _tuple.shortUrl();
    return true;
}

void MultiMediaSourceMuxer::addMuteAudioIfWanted() {
    if (!_option.add_mute_audio || !_option.enable_audio || _mute) {
        return;
    }
    std::vector<MediaSinkInterface::Ptr> native;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        bool video = false, audio = false;
        for (auto &t : _tracks) {
            video |= t->getTrackType() == TrackVideo;
            audio |= t->getTrackType() == TrackAudio;
        }
        // Silence is paced by the video, so a stream without video gets none.
        if (!video || audio) {
            return;
        }
        // Natively fed forms are missing from sinks(), so they are collected separately. The list
        // is fixed here, while sinks() is read anew for each frame and includes sinks added later.
        for (auto &form : _forms) {
            if (form.native) {
                native.push_back(form.sink);
            }
        }
    }
    _mute = std::make_unique<MuteAudioMaker>();
    _mute_native = std::move(native);
    auto track = _mute->track();
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _tracks.push_back(track);
    }
    // A natively fed form gets the silent frames too: its producer has no audio to give it.
    track->addDelegate([this](const Frame::Ptr &frame) {
        for (auto &sink : sinks()) {
            sink->inputFrame(frame);
        }
        for (auto &sink : _mute_native) {
            sink->inputFrame(frame);
        }
        return true;
    });
    for (auto &sink : sinks()) {
        sink->addTrack(track);
    }
    for (auto &sink : _mute_native) {
        sink->addTrack(track);
    }
    InfoL << _tuple.shortUrl() << " has no audio: a silent AAC track (" << MuteAudioMaker::kSampleRate << " Hz, "
          << MuteAudioMaker::kChannels << " channel) is added to its forms";
}

void MultiMediaSourceMuxer::dropMuteAudio() {
    if (!_mute) {
        return;
    }
    auto track = _mute->track();
    // Detached first, so that no silent frame can reach the sinks while the track is being
    // removed.
    track->clearDelegates();
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _tracks.erase(std::remove(_tracks.begin(), _tracks.end(), track), _tracks.end());
    }
    _mute.reset();
    _mute_native.clear();
}

void MultiMediaSourceMuxer::restartSinks() {
    std::vector<MediaSinkInterface::Ptr> all;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &form : _forms) {
            all.push_back(form.sink);
        }
        all.insert(all.end(), _others.begin(), _others.end());
    }
    // Natively fed forms are reset too, but the tracks below go only to the fed sinks: a native
    // form has to get its tracks from its producer again.
    for (auto &sink : all) {
        sink->resetTracks();
    }
    const auto tracks = getTracks(false);
    const auto fed = sinks();
    for (auto &sink : fed) {
        for (auto &track : tracks) {
            sink->addTrack(track);
        }
    }
    if (_tracks_completed.load()) {
        for (auto &sink : fed) {
            sink->addTrackCompleted();
        }
    }
}

void MultiMediaSourceMuxer::addTrackCompleted() {
    // Only the first call after construction or resetTracks() has an effect. The flag is set
    // before the sinks are told.
    if (_tracks_completed.exchange(true)) {
        return;
    }
    setupForms();
    // Has to precede the loop below, so that the sinks know the silent track before they hear that
    // the track list is complete.
    addMuteAudioIfWanted();
    for (auto &sink : sinks()) {
        sink->addTrackCompleted();
    }
}

void MultiMediaSourceMuxer::resetTracks() {
    // Done while _mute still knows its track, so the delegate is cleared and the list of native
    // forms emptied. The next addTrackCompleted() decides afresh whether silence is needed.
    dropMuteAudio();
    std::vector<MediaSinkInterface::Ptr> all;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _tracks.clear();
        // The forms themselves survive a reset, and so does their native mark: a form taken over
        // stays with its producer.
        for (auto &form : _forms) {
            all.push_back(form.sink);
        }
        all.insert(all.end(), _others.begin(), _others.end());
    }
    _tracks_completed = false;
    if (_rtmp_input) {
        _rtmp_input->reset();
    }
    for (auto &sink : all) {
        sink->resetTracks();
    }
}

std::vector<Track::Ptr> MultiMediaSourceMuxer::getTracks(bool ready) const {
    std::lock_guard<std::mutex> lck(_mtx);
    std::vector<Track::Ptr> out;
    for (auto &t : _tracks) {
        // With ready false, tracks still waiting for their parameters are returned as well. The
        // muxer uses that to hand its tracks to sinks that start late or over.
        if (!ready || t->ready()) {
            out.push_back(t);
        }
    }
    return out;
}

// Returns false for a null frame or one whose type has no track, such as audio that addTrack()
// refused. Otherwise the result is that of the track, which calls onTrackFrame() through its
// delegate.
bool MultiMediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    if (!frame) {
        return false;
    }
    Track::Ptr track;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &t : _tracks) {
            if (t->getTrackType() == frame->getTrackType()) {
                track = t;
                break;
            }
        }
    }
    if (!track) {
        return false;
    }
    // Stamps pass unchanged when the producer revises them itself or the mode is 0; a second
    // revision would shift them again.
    if (_producer_revises || _stamps.mode() == 0) {
        return track->inputFrame(frame);
    }
    // Revised before any form shares it; the composition offset (pts - dts) is kept.
    const uint64_t dts = _stamps.revise(frame->getTrackType() == TrackAudio, static_cast<uint32_t>(frame->dts()));
    // If dts 5000 is revised to 0, pts 5040 becomes 40. A pts below its dts would underflow the
    // unsigned subtraction, so it is set to the new dts.
    const uint64_t pts = frame->pts() >= frame->dts() ? dts + (frame->pts() - frame->dts()) : dts;
    // Stamps that come out unchanged need no wrapper frame.
    if (dts == frame->dts() && pts == frame->pts()) {
        return track->inputFrame(frame);
    }
    return track->inputFrame(std::make_shared<FrameRestamped>(frame, dts, pts));
}

void MultiMediaSourceMuxer::onTrackFrame(const Frame::Ptr &frame) {
    for (auto &sink : sinks()) {
        sink->inputFrame(frame);
    }
    // Configuration frames are not pictures and do not move the silence forward.
    if (_mute && frame->getTrackType() == TrackVideo && !frame->configFrame()) {
        // The silence due until this picture, after it (as the natively fed forms have it).
        _mute->onVideo(frame->dts());
    }
}

void MultiMediaSourceMuxer::flush() {
    // Collected from _forms and _others rather than taken from sinks(), so that natively fed forms
    // are flushed too.
    std::vector<MediaSinkInterface::Ptr> all;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &form : _forms) {
            all.push_back(form.sink);
        }
        all.insert(all.end(), _others.begin(), _others.end());
    }
    for (auto &sink : all) {
        sink->flush();
    }
}

void MultiMediaSourceMuxer::inputRtmpMetaData(const AMFValue &meta) {
    // Metadata or a packet may come first, so both RTMP inputs create the passthrough on demand,
    // and creating it takes the "rtmp" form over. With that form disabled the cast yields null,
    // and the passthrough is created with a null form.
    if (!_rtmp_input) {
        _rtmp_input = std::make_unique<RtmpPassthrough>(_tuple, _option, weak_from_this(),
                                                        std::dynamic_pointer_cast<RtmpMuxer>(takeOverForm("rtmp")));
    }
    _rtmp_input->inputMetaData(meta);
}

bool MultiMediaSourceMuxer::inputRtmp(const std::shared_ptr<RtmpPacket> &pkt) {
    // Audio is refused here under the same option as in addTrack(), since these packets do not
    // come in through that method.
    if (!pkt || (!pkt->isAudio() && !pkt->isVideo()) || (pkt->isAudio() && !_option.enable_audio)) {
        return false;
    }
    if (!_rtmp_input) {
        _rtmp_input = std::make_unique<RtmpPassthrough>(_tuple, _option, weak_from_this(),
                                                        std::dynamic_pointer_cast<RtmpMuxer>(takeOverForm("rtmp")));
    }
    return _rtmp_input->inputRtmp(pkt);
}

void MultiMediaSourceMuxer::addSink(const MediaSinkInterface::Ptr &sink) {
    if (!sink) {
        return;
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _others.push_back(sink);
        _fed.push_back(sink);
    }
    // A sink that joins late is brought level: first the tracks known so far, then the completion
    // if it has already happened. Frames sent earlier are not repeated.
    for (auto &track : getTracks(false)) {
        sink->addTrack(track);
    }
    if (_tracks_completed.load()) {
        sink->addTrackCompleted();
    }
}

bool MultiMediaSourceMuxer::delSink(const MediaSinkInterface::Ptr &sink) {
    std::lock_guard<std::mutex> lck(_mtx);
    // Only _others is searched, so a protocol form cannot be removed this way; asking for one
    // returns false.
    auto it = std::find(_others.begin(), _others.end(), sink);
    if (it == _others.end()) {
        return false;
    }
    _others.erase(it);
    _fed.erase(std::remove(_fed.begin(), _fed.end(), sink), _fed.end());
    return true;
}

std::vector<MediaSinkInterface::Ptr> MultiMediaSourceMuxer::sinks() const {
    std::lock_guard<std::mutex> lck(_mtx);
    // The copy lets callers walk the list without the lock while sinks are added or removed.
    return _fed;
}

std::shared_ptr<RtmpMediaSource> MultiMediaSourceMuxer::getRtmpSource() const {
    auto rtmp = std::dynamic_pointer_cast<RtmpMuxer>(getForm("rtmp"));
    return rtmp ? rtmp->getSource() : nullptr;
}

int MultiMediaSourceMuxer::totalReaderCount() {
    std::vector<MediaSinkInterface::Ptr> all;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        // Natively fed forms count as well: their viewers keep the stream open just like the
        // others.
        for (auto &form : _forms) {
            all.push_back(form.sink);
        }
        all.insert(all.end(), _others.begin(), _others.end());
    }
    int total = 0;
    for (auto &sink : all) {
        total += sink->readerCount();
    }
    return total;
}

int MultiMediaSourceMuxer::totalReaderCount(MediaSource &) {
    return totalReaderCount();
}

void MultiMediaSourceMuxer::onReaderChanged(MediaSource &sender, int size) {
    // The sender's own count does not decide: an RTMP source falling to 0 while the TS form has 2
    // readers closes nothing. When the stream is closed, the event is not passed on.
    if (_option.auto_close && totalReaderCount() == 0) {
        InfoL << "last reader of " << _tuple.shortUrl() << " left, closing it (auto_close)";
        close(sender);
        return;
    }
    MediaSourceEventInterceptor::onReaderChanged(sender, size);
}

bool MultiMediaSourceMuxer::close(MediaSource &sender) {
    // The muxer cannot stop its producer, so closing succeeds only if a delegate exists and
    // agrees.
    auto delegate = getDelegate();
    if (!delegate) {
        WarnL << "close of " << sender.getUrl() << " refused: the stream has no origin to stop";
        return false;
    }
    const bool closed = delegate->close(sender);
    InfoL << "close of " << sender.getUrl() << (closed ? " accepted" : " refused by its origin");
    return closed;
}

bool MultiMediaSourceMuxer::setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path,
                                        size_t max_second) {
    if (!findRecorderType(type)) {
        WarnL << "unknown recorder type " << type << " for " << sender.getUrl();
        return false;
    }
    // Recorders get their tracks and frames on the owner poller; they are added and removed there.
    auto poller = getOwnerPoller(sender);
    // On the owner poller the work runs directly; waiting there for a task on the same thread
    // could block. From another thread sync() waits for the result, which is why the lambda may
    // capture locals by reference.
    if (poller->isCurrentThread()) {
        return setupRecorder(type, start, custom_path, max_second);
    }
    bool ok = false;
    poller->sync([&]() { ok = setupRecorder(type, start, custom_path, max_second); });
    return ok;
}

bool MultiMediaSourceMuxer::setupRecorder(int type, bool start, const std::string &custom_path, size_t max_second) {
    auto *kind = findRecorderType(type);
    if (!kind) {
        WarnL << "unknown recorder type " << type << " for " << _tuple.shortUrl();
        return false;
    }
    // The pointer outlives this call, since the entry belongs to a static table.
    const char *name = kind->name.c_str();
    MediaSinkInterface::Ptr running;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        auto it = _recorders.find(type);
        if (it != _recorders.end()) {
            running = it->second;
        }
    }
    if (!start) {
        if (!running) {
            InfoL << name << " recording of " << _tuple.shortUrl() << " is not running: nothing to stop";
            return false;
        }
        {
            std::lock_guard<std::mutex> lck(_mtx);
            // From here isRecording() answers false, although the recorder is still being flushed;
            // running keeps it alive until then.
            _recorders.erase(type);
        }
        delSink(running);
        // Releasing the recorder finishes its file.
        running->flush();
        running.reset();
        InfoL << name << " recording of " << _tuple.shortUrl() << " stopped";
        return true;
    }
    if (running) {
        InfoL << name << " recording of " << _tuple.shortUrl() << " is already running";
        // Starting twice counts as success, but the running recorder keeps its own path and file
        // length; the new arguments are ignored.
        return true;
    }
    // The changed length applies to this recording only, so it goes into a copy of the options. A
    // max_second of 0 leaves the configured length.
    ProtocolOption option = _option;
    if (max_second) {
        // Clamped because a plain cast would wrap: with a 64-bit size_t, 5000000000 becomes
        // 4294967295 instead of 705032704.
        option.mp4_max_second = static_cast<uint32_t>(std::min<size_t>(max_second, UINT32_MAX));
    }
    auto recorder = kind->create(_tuple, option, custom_path);
    if (!recorder) {
        WarnL << name << " recording of " << _tuple.shortUrl() << " could not start";
        return false;
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _recorders[type] = recorder;
    }
    addSink(recorder);
    InfoL << name << " recording of " << _tuple.shortUrl() << " started"
          << (custom_path.empty() ? std::string() : " below " + custom_path);
    return true;
}

bool MultiMediaSourceMuxer::isRecording(MediaSource &, int type) {
    std::lock_guard<std::mutex> lck(_mtx);
    return _recorders.count(type) != 0;
}

std::vector<std::shared_ptr<Track>> MultiMediaSourceMuxer::getMediaTracks(MediaSource &, bool ready) const {
    return getTracks(ready);
}

EventPoller::Ptr MultiMediaSourceMuxer::getOwnerPoller(MediaSource &sender) {
    // The producer's poller comes first, since inputs arrive there. The muxer's own serves when
    // there is no delegate or it names none.
    if (auto delegate = getDelegate()) {
        if (auto poller = delegate->getOwnerPoller(sender)) {
            return poller;
        }
    }
    return _poller;
}

std::shared_ptr<MultiMediaSourceMuxer> MultiMediaSourceMuxer::getMuxer(MediaSource &) const {
    // In a const method shared_from_this() gives a pointer to const, while the interface wants a
    // mutable muxer.
    return std::const_pointer_cast<MultiMediaSourceMuxer>(shared_from_this());
}

} // namespace mediakit
