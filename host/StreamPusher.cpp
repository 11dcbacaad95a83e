/*
 * Keeps one ffmpeg pushing a looped test clip to a target URL, on a thread of its own. Callers
 * only change the wanted target under _mtx and raise _generation; run() works on a copy of both
 * and drops that work once the generation has moved on. A push that ends on its own is started
 * again after a pause, until a stop, a new target or the shutdown.
 */
#include "StreamPusher.h"

#include <chrono>
#include <vector>

#include "HostLog.h"
#include "TestClips.h"

namespace qx {
namespace host {

namespace {

// An ffmpeg that ends on its own while the push is still wanted (the server went away, the
// connection broke) is started again after this pause, as a camera would keep retrying.
constexpr unsigned kRetryMs = 2000;
// ffmpeg ends promptly on SIGTERM; one that hangs in a network write is killed after this.
constexpr unsigned kStopGraceMs = 2000;

} // namespace

StreamPusher::StreamPusher(std::string name, std::string ffmpeg, TestClips &clips)
    : _name(std::move(name)), _ffmpeg(std::move(ffmpeg)), _clips(clips) {}

StreamPusher::~StreamPusher() {
    shutdown();
}

// Returns false when nothing changes: the same target is already wanted, or the slot is shut down.
// A new target during a push makes run() end the old ffmpeg first. The thread is created on the
// first start and then reused.
bool StreamPusher::start(unsigned channel, const std::string &url) {
    std::lock_guard<std::mutex> lock(_mtx);
    if (_quit) {
        return false;
    }
    if (_wanted && _channel == channel && _url == url) {
        return false;
    }
    _wanted = true;
    _channel = channel;
    _url = url;
    ++_generation;
    if (!_thread.joinable()) {
        _thread = std::thread([this] { run(); });
    }
    _cv.notify_all();
    return true;
}

// Only signals; the ffmpeg ends later on the slot's thread, and childPid() turns 0 after that.
bool StreamPusher::stop() {
    std::lock_guard<std::mutex> lock(_mtx);
    if (!_wanted) {
        return false;
    }
    _wanted = false;
    ++_generation;
    _cv.notify_all();
    return true;
}

void StreamPusher::shutdown() {
    {
        std::lock_guard<std::mutex> lock(_mtx);
        _quit = true;
        _wanted = false;
        ++_generation;
        _cv.notify_all();
    }
    // Joined outside the lock, since run() needs _mtx to see _quit.
    if (_thread.joinable()) {
        _thread.join();
    }
}

bool StreamPusher::wanted() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _wanted;
}

pid_t StreamPusher::childPid() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _child_pid;
}

bool StreamPusher::waitForClip(uint64_t generation, unsigned channel, std::string &clip) {
    bool logged = false;
    for (;;) {
        // Called without _mtx, so start() and stop() are not held up by a clip still being made; a
        // change of target is noticed after this wait of 200 ms.
        TestClips::State s = _clips.waitClip(channel, 200, clip);
        if (s == TestClips::State::Ready) {
            return true;
        }
        std::unique_lock<std::mutex> lock(_mtx);
        if (!current(generation)) {
            return false;
        }
        if (s == TestClips::State::Failed) {
            HOST_LOG_ERROR("%s: no test clip for channel %u, nothing to push", _name.c_str(), channel);
            // Wait for a new target or the end; this one cannot be served.
            _cv.wait(lock, [&] { return !current(generation); });
            return false;
        }
        if (!logged) {
            HOST_LOG_INFO("%s: waiting for the test clip of channel %u", _name.c_str(), channel);
            logged = true;
        }
    }
}

void StreamPusher::run() {
    std::unique_lock<std::mutex> lock(_mtx);
    while (!_quit) {
        if (!_wanted) {
            _cv.wait(lock, [&] { return _quit || _wanted; });
            continue;
        }
        const uint64_t generation = _generation;
        const unsigned channel = _channel;
        const std::string url = _url;
        lock.unlock();

        std::string clip;
        if (!waitForClip(generation, channel, clip)) {
            lock.lock();
            continue;
        }

        std::vector<std::string> argv = {_ffmpeg, "-nostdin",     "-hide_banner", "-loglevel", "error",
                                         "-re",   "-stream_loop", "-1",           "-i",        clip,
                                         "-c",    "copy",         "-f",           "flv",       url};
        ChildProcess child;
        std::string error;
        // The lock stays held from this check until _child_pid is set, so a stop() cannot slip in
        // between and leave an ffmpeg running for an old target. The continue paths below also
        // need it, as the loop head expects the lock held.
        lock.lock();
        if (!current(generation)) {
            continue;
        }
        if (!child.start(argv, error)) {
            HOST_LOG_ERROR("%s: %s", _name.c_str(), error.c_str());
            _cv.wait_for(lock, std::chrono::milliseconds(kRetryMs), [&] { return !current(generation); });
            continue;
        }
        _child_pid = child.pid();
        HOST_LOG_INFO("%s: pushing channel %u to %s (ffmpeg pid %d)", _name.c_str(), channel, url.c_str(),
                      (int)child.pid());

        bool endedAlone = false;
        while (current(generation)) {
            // An exiting child does not signal _cv, so it is polled every 100 ms, while a stop or
            // a new target ends the wait at once.
            _cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !current(generation); });
            if (!current(generation)) {
                break;
            }
            if (child.poll()) {
                endedAlone = true;
                break;
            }
        }
        // Ending the child can take the 2 seconds of grace, and callers must not block on _mtx
        // meanwhile.
        lock.unlock();
        if (endedAlone) {
            HOST_LOG_WARN("%s: ffmpeg pushing channel %u ended (%s); trying again in %u ms", _name.c_str(), channel,
                          child.describeExit().c_str(), kRetryMs);
        } else {
            child.stop(kStopGraceMs);
            HOST_LOG_INFO("%s: push of channel %u stopped", _name.c_str(), channel);
        }
        lock.lock();
        // Cleared only after the child has ended, because SimDevice::stopPushes() waits for this
        // zero.
        _child_pid = 0;
        if (endedAlone) {
            _cv.wait_for(lock, std::chrono::milliseconds(kRetryMs), [&] { return !current(generation); });
        }
    }
}

} // namespace host
} // namespace qx
