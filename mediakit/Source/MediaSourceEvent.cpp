// Defaults of the source events and the forwarding interceptor.
#include "mediakit/Source/MediaSource.h"

#include "mediakit/Codec/Track.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Poller/EventPollerPool.h"

using namespace toolkit;

namespace mediakit {

// ---------------------------------------------------------------------------------------------------
// MediaSourceEvent defaults

MediaOriginType MediaSourceEvent::getOriginType(MediaSource &) const {
    // These defaults answer for a listener that does not override an event, and also for an
    // interceptor whose delegate is gone.
    return MediaOriginType::unknown;
}
std::string MediaSourceEvent::getOriginUrl(MediaSource &) const {
    return "";
}
std::shared_ptr<SockInfo> MediaSourceEvent::getOriginSock(MediaSource &) const {
    return nullptr;
}
// A plain false is also what MediaSource::seekTo() returns without a listener, so callers cannot
// tell the two cases apart. The same holds for pause, speed and close.
bool MediaSourceEvent::seekTo(MediaSource &, uint32_t) {
    return false;
}
bool MediaSourceEvent::pause(MediaSource &, bool) {
    return false;
}
bool MediaSourceEvent::speed(MediaSource &, float) {
    return false;
}
bool MediaSourceEvent::close(MediaSource &) {
    return false;
}
// Counts one form only. If one form has 2 readers and another has 3, asking through the first
// gives 2; a listener that knows all forms must override this to give 5.
int MediaSourceEvent::totalReaderCount(MediaSource &sender) {
    return sender.readerCount();
}
// The reported size is ignored; the check receives only the sender.
void MediaSourceEvent::onReaderChanged(MediaSource &sender, int) {
    MediaSource::checkNoneReader(sender);
}
void MediaSourceEvent::onRegist(MediaSource &, bool) {}
bool MediaSourceEvent::setupRecord(MediaSource &, int, bool, const std::string &, size_t) {
    return false;
}
bool MediaSourceEvent::isRecording(MediaSource &, int) {
    return false;
}
std::vector<std::shared_ptr<Track>> MediaSourceEvent::getMediaTracks(MediaSource &, bool) const {
    return {};
}
// Null sends MediaSource::getOwnerPoller() on to the source's own poller.
EventPoller::Ptr MediaSourceEvent::getOwnerPoller(MediaSource &) {
    return nullptr;
}
std::shared_ptr<MultiMediaSourceMuxer> MediaSourceEvent::getMuxer(MediaSource &) const {
    return nullptr;
}
// Lies outside the 0..1 range, so it cannot be mistaken for a stream without loss.
float MediaSourceEvent::getLossRate(MediaSource &, TrackType) {
    return -1;
}

// ---------------------------------------------------------------------------------------------------
// MediaSourceEventInterceptor

void MediaSourceEventInterceptor::setDelegate(const std::weak_ptr<MediaSourceEvent> &delegate) {
    // Forwarding to itself would recurse without end. A refused call keeps the previous delegate,
    // whereas an empty or expired pointer passes this test and is stored, which puts the defaults
    // back in charge.
    if (delegate.lock().get() == this) {
        WarnL << "refusing to make an event interceptor its own delegate";
        return;
    }
    std::lock_guard<std::mutex> lck(_mtx);
    _delegate = delegate;
}

std::shared_ptr<MediaSourceEvent> MediaSourceEventInterceptor::getDelegate() const {
    std::lock_guard<std::mutex> lck(_mtx);
    // The shared pointer is made under the mutex but used after its release, so a delegate may
    // call setDelegate() on this interceptor from inside an event without deadlocking.
    return _delegate.lock();
}

// Expands to the whole body of a forwarding method. The local d keeps the delegate alive until the
// call returns. The qualified MediaSourceEvent:: call bypasses virtual dispatch; an unqualified
// one would land in the same override again and never finish. Each event fetches the delegate
// afresh, so a change made by setDelegate() applies from the next event on.
#define FORWARD_OR_DEFAULT(call)                                                                                       \
    auto d = getDelegate();                                                                                            \
    return d ? d->call : MediaSourceEvent::call

MediaOriginType MediaSourceEventInterceptor::getOriginType(MediaSource &sender) const {
    FORWARD_OR_DEFAULT(getOriginType(sender));
}
std::string MediaSourceEventInterceptor::getOriginUrl(MediaSource &sender) const {
    FORWARD_OR_DEFAULT(getOriginUrl(sender));
}
std::shared_ptr<SockInfo> MediaSourceEventInterceptor::getOriginSock(MediaSource &sender) const {
    FORWARD_OR_DEFAULT(getOriginSock(sender));
}
bool MediaSourceEventInterceptor::seekTo(MediaSource &sender, uint32_t stamp) {
    FORWARD_OR_DEFAULT(seekTo(sender, stamp));
}
bool MediaSourceEventInterceptor::pause(MediaSource &sender, bool pause) {
    FORWARD_OR_DEFAULT(pause(sender, pause));
}
bool MediaSourceEventInterceptor::speed(MediaSource &sender, float speed) {
    FORWARD_OR_DEFAULT(speed(sender, speed));
}
// The delegate's refusal is passed back unchanged, and without a delegate the default refuses, so
// an interceptor alone cannot close a stream.
bool MediaSourceEventInterceptor::close(MediaSource &sender) {
    FORWARD_OR_DEFAULT(close(sender));
}
int MediaSourceEventInterceptor::totalReaderCount(MediaSource &sender) {
    FORWARD_OR_DEFAULT(totalReaderCount(sender));
}
// Returning the conditional is valid in a void method because both branches are void. Exactly one
// branch runs: with a live delegate, the none-reader check happens only if that delegate starts
// it.
void MediaSourceEventInterceptor::onReaderChanged(MediaSource &sender, int size) {
    FORWARD_OR_DEFAULT(onReaderChanged(sender, size));
}
// Without a delegate the notification is dropped, as the default body is empty.
void MediaSourceEventInterceptor::onRegist(MediaSource &sender, bool regist) {
    FORWARD_OR_DEFAULT(onRegist(sender, regist));
}
bool MediaSourceEventInterceptor::setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path,
                                              size_t max_second) {
    FORWARD_OR_DEFAULT(setupRecord(sender, type, start, custom_path, max_second));
}
bool MediaSourceEventInterceptor::isRecording(MediaSource &sender, int type) {
    FORWARD_OR_DEFAULT(isRecording(sender, type));
}
std::vector<std::shared_ptr<Track>> MediaSourceEventInterceptor::getMediaTracks(MediaSource &sender, bool ready) const {
    FORWARD_OR_DEFAULT(getMediaTracks(sender, ready));
}
// A null from the delegate is returned as it is and does not lead to the default; the choice
// depends only on whether a delegate exists.
EventPoller::Ptr MediaSourceEventInterceptor::getOwnerPoller(MediaSource &sender) {
    FORWARD_OR_DEFAULT(getOwnerPoller(sender));
}
std::shared_ptr<MultiMediaSourceMuxer> MediaSourceEventInterceptor::getMuxer(MediaSource &sender) const {
    FORWARD_OR_DEFAULT(getMuxer(sender));
}
float MediaSourceEventInterceptor::getLossRate(MediaSource &sender, TrackType type) {
    FORWARD_OR_DEFAULT(getLossRate(sender, type));
}

#undef FORWARD_OR_DEFAULT

} // namespace mediakit
