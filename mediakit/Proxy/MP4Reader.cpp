/*
 * Plays recorded MP4 files as streams on demand, with one shared playback for the players of a
 * file. A request checks the path and puts a reader in a global table; its thread opens the file,
 * has the muxer built on the owner poller, then reads packets, waits until each is due and posts
 * it there. Seek, pause and speed only set fields under the reader's mutex and wake the thread.
 * Every ending goes through release(), which stops the thread and lets the poller join it, drop
 * the muxer and clear the table entry. Where both mutexes are held, the table's is taken first.
 */
#include "mediakit/Proxy/MP4Reader.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <unordered_map>
#include <vector>

#include "mediakit/Av/AvFrames.h"
#include "mediakit/Av/AvLoader.h"
#include "mediakit/Core/config.h"
#include "mediakit/Record/RecordFiles.h"
#include "mediakit/Record/Recorder.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

namespace {

// The lower bound also keeps the division by the speed in waitUntilDue() away from zero.
constexpr float kMinSpeed = 0.1f;
constexpr float kMaxSpeed = 20.0f;
// A local file answers at once; the limit only guards against a stuck file system.
constexpr uint32_t kOpenTimeoutMs = 10000;

using Clock = std::chrono::steady_clock;

// Playbacks by vhost/app/stream, from the request that creates one until it is released, so that
// players asking at once share one.
std::mutex s_mtx;
// The strong pointer here keeps a reader alive between its callbacks, which hold it weakly.
// releaseOnPoller() removes or replaces the entry.
std::unordered_map<std::string, MP4Reader::Ptr> s_readers;

// The length test comes first, as the subtraction would wrap for a text shorter than the tail.
// Upper and lower case differ: "a.MP4" does not end in ".mp4".
bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Resolves symbolic links and dots. Empty when the path does not exist or cannot be resolved.
std::string realPath(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

} // namespace

void MP4Reader::install() {
    MediaSource::setOnDemandLoader(&MP4Reader::playRecord);
}

size_t MP4Reader::count() {
    std::lock_guard<std::mutex> lck(s_mtx);
    return s_readers.size();
}

// The pointers are copied out first, because releasing a reader ends in releaseOnPoller(), which
// takes s_mtx itself. `_final` is set before the release so that a player asking meanwhile does
// not bring the playback back.
void MP4Reader::releaseAll(const std::string &why) {
    std::vector<Ptr> readers;
    {
        std::lock_guard<std::mutex> lck(s_mtx);
        for (auto &pr : s_readers) {
            readers.push_back(pr.second);
        }
    }
    for (auto &reader : readers) {
        {
            std::lock_guard<std::mutex> lck(reader->_mtx);
            reader->_final = true;
            reader->_play_again = false;
        }
        reader->release(why);
    }
}

// Gives the resolved path of the recording, or an empty string with the reason in `err`. The name
// is checked before the file system is asked, and the resolved path after it.
std::string MP4Reader::recordFilePath(const MediaTuple &tuple, std::string &err) {
    GET_CONFIG(std::string, app_name, Record::kAppName);
    if (app_name.empty() || tuple.app != app_name || !endsWith(tuple.stream, ".mp4")) {
        err = "not a recorded file";
        return "";
    }
    if (!record_files::isSafeRelativePath(tuple.stream)) {
        err = "not a safe recording path";
        return "";
    }
    const std::string root = Recorder::getSaveRoot(Recorder::type_mp4);
    const std::string real_root = realPath(root);
    if (root.empty() || real_root.empty()) {
        err = "no MP4 recording root";
        return "";
    }
    const std::string real = realPath(root + tuple.app + "/" + tuple.stream);
    if (real.empty()) {
        err = "no such recording";
        return "";
    }
    // A symbolic link below the root may point anywhere: what counts is where the file really is.
    if (real.compare(0, real_root.size() + 1, real_root + "/") != 0) {
        // The slash in the comparison matters: with the root /rec, the path /rec2/a.mp4 begins
        // with the five characters "/rec2", which is not "/rec/".
        err = "recording outside the MP4 recording root";
        return "";
    }
    struct stat st;
    // A directory may carry a name ending in .mp4 too.
    if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        err = "not a recording file";
        return "";
    }
    return real;
}

// Tells a stream that is not a recording, left to others as `notMine`, from one that is but cannot
// be played, which is `refused`. `loading` promises only that a reader is at work; a file that
// fails to open shows up later, on its thread.
MediaSource::LoadResult MP4Reader::playRecord(const MediaInfo &info) {
    GET_CONFIG(std::string, app_name, Record::kAppName);
    if (app_name.empty() || info.app != app_name || !endsWith(info.stream, ".mp4")) {
        return MediaSource::LoadResult::notMine;
    }
    std::string err;
    const std::string path = recordFilePath(info, err);
    if (path.empty()) {
        WarnL << "recorded file " << info.shortUrl() << " refused: " << err;
        return MediaSource::LoadResult::refused;
    }
    MediaTuple tuple = info;
    // The playback is shared, so the parameters of the player that happened to come first are not
    // carried into it.
    tuple.params.clear();
    Ptr reader;
    {
        std::lock_guard<std::mutex> lck(s_mtx);
        // This may create an empty slot, which is filled before the lock is released, so other
        // callers do not meet a null entry.
        auto &slot = s_readers[tuple.shortUrl()];
        if (slot) {
            // A playback that is closing will not register again: the player waits for a fresh
            // one, started once the old one is gone (its forms must have unregistered first).
            std::lock_guard<std::mutex> reader_lck(slot->_mtx);
            if (slot->_stop && !slot->_final) {
                slot->_play_again = true;
            }
            // Being opened for another player, or about to register.
            return MediaSource::LoadResult::loading;
        }
        reader = std::make_shared<MP4Reader>(tuple, path);
        slot = reader;
    }
    reader->start();
    return MediaSource::LoadResult::loading;
}

MP4Reader::MP4Reader(const MediaTuple &tuple, std::string path)
    : _tuple(tuple), _path(std::move(path)), _poller(EventPollerPool::Instance().getPoller()) {}

// run() holds a strong pointer, so the last reference may be dropped on the reader's own thread. A
// thread cannot join itself and is detached in that case.
MP4Reader::~MP4Reader() {
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _stop = true;
        if (_input) {
            _input->interrupt();
        }
    }
    _cv.notify_all();
    if (_thread.joinable()) {
        if (_thread.get_id() == std::this_thread::get_id()) {
            _thread.detach();
        } else {
            _thread.join();
        }
    }
}

// Needs an owning shared_ptr. The thread turns the weak pointer into a strong one when it begins,
// and does nothing if the reader is already gone.
void MP4Reader::start() {
    InfoL << "playing recorded file " << _path << " as " << _tuple.shortUrl();
    std::weak_ptr<MP4Reader> weak_self = shared_from_this();
    _thread = std::thread([weak_self]() {
        if (auto self = weak_self.lock()) {
            self->run();
        }
    });
}

void MP4Reader::run() {
    std::string err;
    auto input = av::AvLoader::createInput(&err);
    // A failed open is turned into a null input, so that it shares the error path with a missing
    // plugin.
    if (input && input->open(_path, {}, kOpenTimeoutMs, err) != av::kAvOk) {
        input.reset();
    }
    if (!input) {
        WarnL << "recorded file " << _path << " cannot be read: " << err;
        release("cannot be read");
        return;
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        // During the open `_input` was not yet set, so a stop that came then is noticed here.
        if (_stop) {
            return;
        }
        // A bare pointer for release() and the destructor to interrupt. The ways out below set it
        // back to null under the mutex before `input` is destroyed.
        _input = input.get();
    }
    _duration_ms = input->durationMs();
    const std::vector<av::AvTrack> infos = input->tracks();

    // The stream's muxer lives on the owner poller. The thread never waits for the poller without
    // looking at the stop flag, so the poller may join it.
    // Shared with the task: the thread may give up waiting for it.
    auto made_tracks = std::make_shared<std::vector<Track::Ptr>>(infos.size());
    // Both ways through the task set the promise; otherwise the loop below would wait until a
    // stop.
    auto made = std::make_shared<std::promise<bool>>();
    auto made_future = made->get_future();
    std::weak_ptr<MP4Reader> weak_self = shared_from_this();
    _poller->async([weak_self, made, made_tracks, infos]() {
        auto self = weak_self.lock();
        if (!self || self->_released) {
            made->set_value(false);
            return;
        }
        ProtocolOption option;
        // A recording played back is not recorded again.
        option.enable_mp4 = false;
        // The reader closes the stream itself, through the timer in checkReaders().
        option.auto_close = false;
        self->_muxer = std::make_shared<MultiMediaSourceMuxer>(self->_tuple, option);
        // Makes this reader the one that answers seek, pause, speed and close for the stream.
        self->_muxer->setDelegate(self);
        for (size_t i = 0; i < infos.size(); ++i) {
            // A track that is unsupported or refused leaves a null at its index, so that packet
            // track numbers still fit `made_tracks`.
            auto track = av::makeTrack(infos[i]);
            if (track && self->_muxer->addTrack(track)) {
                (*made_tracks)[i] = track;
            }
        }
        self->_muxer->addTrackCompleted();
        // A player that gave up while the file was opened must not keep the stream alive.
        self->checkReaders();
        made->set_value(true);
    });
    // A stop is noticed within about 50 ms. Waiting on the future alone could lock up: the poller
    // may be joining this thread in releaseOnPoller() while the task still sits in the poller's
    // queue.
    for (;;) {
        if (made_future.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
            break;
        }
        std::lock_guard<std::mutex> lck(_mtx);
        if (_stop) {
            _input = nullptr;
            return;
        }
    }
    if (!made_future.get()) {
        std::lock_guard<std::mutex> lck(_mtx);
        _input = nullptr;
        return;
    }

    const std::vector<Track::Ptr> tracks = *made_tracks;
    bool has_video = false;
    for (size_t i = 0; i < infos.size(); ++i) {
        if (tracks[i] && tracks[i]->getTrackType() == TrackVideo) {
            has_video = true;
        }
    }
    GET_CONFIG(bool, repeat, Record::kFileRepeat);
    bool started = false;
    // Added to the file's times when it repeats. After one pass of a 60000 ms file, a packet at 40
    // ms is played as 60040, so the stream's clock does not jump back.
    int64_t offset = 0;
    int64_t last_stamp = 0;
    std::string why = "end of file";
    for (;;) {
        int64_t seek_to = -1;
        {
            std::unique_lock<std::mutex> lck(_mtx);
            // A pause stops the reading here, but a seek wakes the thread even then, so that the
            // position changes while paused.
            _cv.wait(lck, [&]() { return _stop || !_paused || _seek_to >= 0; });
            if (_stop) {
                // An empty reason means that someone else has begun the release, so the end of
                // run() does not ask for another.
                why.clear();
                break;
            }
            seek_to = _seek_to;
            _seek_to = -1;
        }
        if (seek_to >= 0) {
            if (input->seek(seek_to, err) != av::kAvOk) {
                // A failed seek does not end the playback: reading goes on, with a clock that
                // starts afresh.
                WarnL << "seek of " << _path << " to " << seek_to << " ms failed: " << err;
            }
            // The next key frame is the new start of the clock; times are the file's again.
            started = false;
            offset = 0;
            _last_due = -1;
        }
        av::AvPacket pkt;
        int ret = input->read(pkt, 0, err);
        // Repeating needs a known length, as the offset grows by it; with a length of 0 each pass
        // would have the same times as the one before.
        if (ret == av::kAvEof && repeat && _duration_ms > 0 && input->seek(0, err) == av::kAvOk) {
            offset += _duration_ms;
            continue;
        }
        if (ret != av::kAvOk) {
            if (ret != av::kAvEof && ret != av::kAvInterrupted) {
                why = "read failed: " + err;
            }
            break;
        }
        if (pkt.track < 0 || size_t(pkt.track) >= tracks.size() || !tracks[pkt.track]) {
            continue;
        }
        const av::AvTrack &info = infos[pkt.track];
        const bool video = info.codec == CodecH264 || info.codec == CodecH265;
        if (!started) {
            // Players start at a picture they can decode.
            if (has_video && !(video && pkt.key)) {
                continue;
            }
            started = true;
            _last_due = -1;
            std::lock_guard<std::mutex> lck(_mtx);
            _rebase = true;
        }
        const int64_t stamp = pkt.dts_ms + offset;
        // False means a stop or a new seek. The packet is given up, and the top of the loop deals
        // with either.
        if (!waitUntilDue(stamp)) {
            continue;
        }
        last_stamp = stamp;
        // The offset is passed on so that the frame's own timestamps continue over a repeat, as
        // the pacing does.
        auto frame = av::makeFrame(info, std::move(pkt), offset);
        _poller->async(
            [weak_self, frame]() {
                auto self = weak_self.lock();
                // Frames still in the poller's queue after the release find no muxer and are
                // dropped.
                if (self && self->_muxer) {
                    self->_muxer->inputFrame(frame);
                }
            },
            false);
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _input = nullptr;
    }
    if (!why.empty()) {
        InfoL << "playback of " << _path << " ends (" << why << ") at " << last_stamp << " ms";
        release(why);
    }
}

// Blocks the reader thread until `stamp` should go out, and returns true then. A stop or a pending
// seek makes it return false. Each wake-up goes round the loop again, so a change of pause or
// speed takes effect on the packet already waiting.
bool MP4Reader::waitUntilDue(int64_t stamp) {
    std::unique_lock<std::mutex> lck(_mtx);
    for (;;) {
        if (_stop || _seek_to >= 0) {
            return false;
        }
        if (_rebase) {
            _rebase = false;
            // The base pairs a wall time with a media time. If the last frame was at 10000 ms,
            // this one is at 10040 and the speed has become 2, the base is 10000 and the frame is
            // due in 20 ms.
            _base_wall = Clock::now();
            // After a speed change the clock goes on from the last frame sent; after a start or a
            // seek, from this one.
            _base_stamp = _last_due < 0 || stamp < _last_due ? stamp : _last_due;
        }
        if (_paused) {
            _cv.wait(lck);
            // Set again after each wait, so that the time spent paused does not count as played.
            _rebase = true;
            continue;
        }
        // Milliseconds of wall time from the base: 400 ms of media take 200 ms at speed 2 and 800
        // ms at 0.5.
        const double ahead_ms = double(stamp - _base_stamp) / _speed;
        auto due = _base_wall + std::chrono::microseconds(int64_t(ahead_ms * 1000.0));
        if (Clock::now() >= due) {
            _last_due = stamp;
            return true;
        }
        _cv.wait_until(lck, due);
    }
}

// Callable from the reader thread as well as from others: it only raises the flag, interrupts a
// blocked read and posts the rest to the poller, which owns the muxer. The flag must be up before
// that task runs, because the task joins the thread.
void MP4Reader::release(const std::string &why) {
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _stop = true;
        if (_input) {
            _input->interrupt();
        }
    }
    _cv.notify_all();
    std::weak_ptr<MP4Reader> weak_self = shared_from_this();
    _poller->async([weak_self, why]() {
        if (auto self = weak_self.lock()) {
            self->releaseOnPoller(why);
        }
    });
}

void MP4Reader::releaseOnPoller(const std::string &why) {
    // Several releases may be queued, for instance a close and the end of the file; only the first
    // does the work.
    if (_released) {
        return;
    }
    _released = true;
    if (_none_reader) {
        _none_reader->cancel();
        _none_reader = nullptr;
    }
    InfoL << "recorded file stream " << _tuple.shortUrl() << " closed: " << why;
    // The thread only reads the file and posts here; it ends at once once stopped.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
        _thread.join();
    }
    // Releasing the muxer unregisters every form; their players end.
    _muxer.reset();
    // Keeps the reader alive when its table entry is erased or replaced below, and serves to
    // recognise that entry.
    Ptr self = shared_from_this();
    Ptr next;
    {
        std::lock_guard<std::mutex> lck(s_mtx);
        auto it = s_readers.find(_tuple.shortUrl());
        // Only this reader's own entry is touched, not one that another reader may hold under the
        // same key.
        if (it != s_readers.end() && it->second == self) {
            bool again;
            {
                std::lock_guard<std::mutex> reader_lck(_mtx);
                // Read while s_mtx is held, as playRecord() sets it under the same lock: a request
                // comes either before this and is seen, or after it and finds the table already
                // changed.
                again = _play_again;
            }
            if (again) {
                next = std::make_shared<MP4Reader>(_tuple, _path);
                it->second = next;
            } else {
                s_readers.erase(it);
            }
        }
    }
    if (next) {
        InfoL << "recorded file " << _tuple.shortUrl() << " asked for while it closed: playing it again";
        // Started after the old muxer is gone, so the new one can register the same stream name.
        next->start();
    }
}

MediaOriginType MP4Reader::getOriginType(MediaSource &) const {
    return MediaOriginType::mp4_vod;
}

std::string MP4Reader::getOriginUrl(MediaSource &) const {
    return _path;
}

// Only notes the position; the reader thread does the seek, so true means accepted, not done. Of
// two quick seeks the later one wins if the thread has not yet taken the first.
bool MP4Reader::seekTo(MediaSource &sender, uint32_t stamp) {
    const int64_t duration = _duration_ms;
    // A negative duration skips the check, so any position is then passed on. The end itself is
    // allowed: in a file of 60000 ms, 60000 passes and 60001 is refused.
    if (duration >= 0 && int64_t(stamp) > duration) {
        WarnL << "seek of " << sender.getUrl() << " to " << stamp << " ms refused: the file lasts " << duration
              << " ms";
        return false;
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        if (_stop) {
            return false;
        }
        _seek_to = stamp;
    }
    _cv.notify_all();
    InfoL << "seek of " << sender.getUrl() << " to " << stamp << " ms";
    return true;
}

bool MP4Reader::pause(MediaSource &, bool pause) {
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _paused = pause;
        // Starts the clock anew on resuming as well as on pausing.
        _rebase = true;
    }
    _cv.notify_all();
    return true;
}

bool MP4Reader::speed(MediaSource &sender, float speed) {
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(speed >= kMinSpeed && speed <= kMaxSpeed)) {
        WarnL << "speed " << speed << " of " << sender.getUrl() << " refused: it must be 0.1 to 20";
        return false;
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _speed = speed;
        // Without a new base the new speed would apply to the time already played: after 60 s at
        // speed 1, a change to 2 would put the clock at 120 s and send a minute of media at once.
        _rebase = true;
    }
    _cv.notify_all();
    InfoL << "speed of " << sender.getUrl() << " set to " << speed;
    return true;
}

// Returns before the stream is gone, since the release is finished on the poller.
bool MP4Reader::close(MediaSource &) {
    release("closed");
    return true;
}

void MP4Reader::onReaderChanged(MediaSource &sender, int size) {
    std::weak_ptr<MP4Reader> weak_self = shared_from_this();
    // The timer and the muxer are handled on the poller, so the check goes there. It asks the
    // muxer for the total, because `size` comes with a single source.
    _poller->async([weak_self]() {
        if (auto self = weak_self.lock()) {
            self->checkReaders();
        }
    });
    // Hooks hear of a stream without readers as of any other.
    MediaSourceEvent::onReaderChanged(sender, size);
}

// Starts the countdown to the release when nobody watches, and cancels it when a reader is back.
// Called on the owner poller.
void MP4Reader::checkReaders() {
    if (_released || !_muxer) {
        return;
    }
    if (_muxer->totalReaderCount() > 0) {
        if (_none_reader) {
            _none_reader->cancel();
            _none_reader = nullptr;
        }
        return;
    }
    // A countdown already running is left alone, so repeated notices without readers do not put
    // the end off.
    if (_none_reader) {
        return;
    }
    GET_CONFIG(uint32_t, delay_ms, General::kStreamNoneReaderDelayMS);
    std::weak_ptr<MP4Reader> weak_self = shared_from_this();
    // A delay of 0 becomes 1 ms, so the release still goes through the timer.
    _none_reader = _poller->doDelayTask(delay_ms ? delay_ms : 1, [weak_self, delay_ms]() -> uint64_t {
        auto self = weak_self.lock();
        if (!self || self->_released || !self->_muxer) {
            return 0;
        }
        // Cleared before the release, as this task is ending by itself and needs no cancel.
        self->_none_reader = nullptr;
        // Counted again when the time is up, because a player may have joined whose notice has not
        // been handled yet.
        if (self->_muxer->totalReaderCount() == 0) {
            self->release("no reader for " + std::to_string(delay_ms) + " ms");
        }
        return 0;
    });
}

// The poller that the muxer is created, fed and released on.
toolkit::EventPoller::Ptr MP4Reader::getOwnerPoller(MediaSource &) {
    return _poller;
}

} // namespace mediakit
