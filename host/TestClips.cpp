/*
 * Encodes one test clip per channel on a single background thread and lets callers wait for the
 * one they need. start() marks clips already on disk as Ready and queues the rest; run() takes the
 * queue from the front and has encode() drive ffmpeg for each. waitClip() can reorder that queue
 * and sleeps until run() reports a result. The states, the queue and the quit flag are shared
 * under _mtx, which is released while ffmpeg works. stop() sets _quit for good, so an object
 * encodes nothing after it.
 */
#include "TestClips.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "HostLog.h"

namespace qx {
namespace host {

namespace {

constexpr unsigned kClipSeconds = 10;

bool usableFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// One hue per channel, spread around the circle, for the pattern without text.
unsigned channelHue(unsigned channel) {
    return (channel * 24) % 360;
}

} // namespace

TestClips::TestClips(std::string folder, std::string ffmpeg, unsigned channels)
    : _folder(std::move(folder)), _ffmpeg(std::move(ffmpeg)), _channels(channels) {
    // Channels count from 1; a number without an entry here, such as 0, makes waitClip() return
    // Failed at once.
    for (unsigned c = 1; c <= _channels; ++c) {
        _states[c] = State::Missing;
    }
}

TestClips::~TestClips() {
    stop();
}

std::string TestClips::clipName(unsigned channel) {
    char name[32];
    snprintf(name, sizeof(name), "channel%02u.flv", channel);
    return name;
}

void TestClips::start() {
    std::lock_guard<std::mutex> lock(_mtx);
    if (_thread.joinable()) {
        return;
    }
    // Decided before the folder is looked at, so clips left by an earlier run count as Failed too.
    if (_ffmpeg.empty()) {
        for (auto &st : _states) {
            st.second = State::Failed;
        }
        return;
    }
    mkdir(_folder.c_str(), 0755);
    for (unsigned c = 1; c <= _channels; ++c) {
        if (usableFile(_folder + "/" + clipName(c))) {
            _states[c] = State::Ready;
        } else {
            _todo.push_back(c);
        }
    }
    if (_todo.empty()) {
        HOST_LOG_INFO("test clips of %u channels found in %s", _channels, _folder.c_str());
        return;
    }
    HOST_LOG_INFO("encoding %zu test clips into %s (once; later runs reuse them)", _todo.size(), _folder.c_str());
    // The new thread blocks on _mtx until start() returns, so it sees the finished queue.
    _thread = std::thread([this] { run(); });
}

void TestClips::stop() {
    std::unique_lock<std::mutex> lock(_mtx);
    // Set under the lock that encode() holds while it checks _quit and launches ffmpeg: either
    // encode() sees the flag, or the running encoder is seen here and gets the signal.
    _quit = true;
    if (_encoder.running()) {
        kill(_encoder.pid(), SIGTERM);
    }
    _cv.notify_all();
    // run() needs the mutex to finish, so joining with it held would deadlock.
    lock.unlock();
    if (_thread.joinable()) {
        _thread.join();
    }
}

TestClips::State TestClips::waitClip(unsigned channel, unsigned ms, std::string &path) {
    std::unique_lock<std::mutex> lock(_mtx);
    auto it = _states.find(channel);
    if (it == _states.end()) {
        return State::Failed;
    }
    if (it->second == State::Missing) {
        // Wanted now: ahead of the channels nobody asked for yet.
        auto pos = std::find(_todo.begin(), _todo.end(), channel);
        // With 2, 3, 4, 5 queued, asking for 4 gives 4, 2, 3, 5. A channel being encoded has
        // already left the queue and is simply waited for.
        if (pos != _todo.end() && pos != _todo.begin()) {
            _todo.erase(pos);
            _todo.push_front(channel);
        }
        // A timeout leaves the state Missing, which is then returned with `path` untouched; the
        // caller may ask again.
        _cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return _quit || _states[channel] != State::Missing; });
    }
    State s = _states[channel];
    if (s == State::Ready) {
        path = _folder + "/" + clipName(channel);
    }
    return s;
}

void TestClips::run() {
    std::unique_lock<std::mutex> lock(_mtx);
    while (!_quit && !_todo.empty()) {
        unsigned channel = _todo.front();
        _todo.pop_front();
        bool withText = _text_works;
        lock.unlock();
        bool ok = encode(channel, withText);
        // An encoder ended by stop() also reports failure, so _quit is checked before the text is
        // blamed.
        if (!ok && withText) {
            lock.lock();
            bool quit = _quit;
            lock.unlock();
            if (!quit) {
                HOST_LOG_WARN("ffmpeg could not draw the channel number (drawtext filter or font missing); "
                              "clips show a per-channel colour and marker instead");
                ok = encode(channel, false);
                // Only a plain clip that succeeds shows the text was at fault; if both attempts
                // fail, the next channel tries text again.
                if (ok) {
                    lock.lock();
                    _text_works = false;
                    lock.unlock();
                }
            }
        }
        lock.lock();
        _states[channel] = ok ? State::Ready : State::Failed;
        if (!ok && !_quit) {
            HOST_LOG_ERROR("test clip of channel %u could not be encoded; its pushes fail", channel);
        }
        _cv.notify_all();
    }
    // Whatever was left is not coming any more.
    for (unsigned c : _todo) {
        _states[c] = State::Failed;
    }
    _todo.clear();
    _cv.notify_all();
}

// Blocks until ffmpeg has ended. Call it without _mtx held, because it takes that lock itself.
bool TestClips::encode(unsigned channel, bool withText) {
    if (_ffmpeg.empty()) {
        return false;
    }
    const std::string finalPath = _folder + "/" + clipName(channel);
    // Several hosts may share the run folder: each writes its own file and renames it into place.
    const std::string tmpPath = finalPath + "." + std::to_string(getpid()) + ".tmp";

    char video[512];
    if (withText) {
        snprintf(video, sizeof(video),
                 "testsrc2=size=640x360:rate=25,"
                 "drawtext=text='CH %u':fontsize=110:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=18:"
                 "x=(w-text_w)/2:y=(h-text_h)/2",
                 channel);
    } else {
        // The marker's place along the top edge tells the channel apart as well as the colour.
        snprintf(video, sizeof(video),
                 "testsrc2=size=640x360:rate=25,hue=h=%u,drawbox=x=%u:y=8:w=32:h=32:color=white:t=fill",
                 channelHue(channel), 8 + (channel - 1) * 42);
    }
    char audio[128];
    // A tone per channel, so that the channels sound apart too.
    snprintf(audio, sizeof(audio), "sine=frequency=%u:sample_rate=44100", 330 + channel * 55);

    // "-f flv" is spelled out because ffmpeg cannot tell the format from a name ending in ".tmp".
    std::vector<std::string> argv = {
        _ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi",
        "-i", audio, "-t", std::to_string(kClipSeconds), "-map", "0:v", "-map", "1:a",
        // A key frame every second: a player joining the loop starts within a second.
        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25", "-keyint_min", "25",
        "-sc_threshold", "0", "-bf", "0", "-c:a", "aac", "-b:a", "64k", "-ar", "44100", "-f", "flv", tmpPath};

    std::string error;
    {
        std::lock_guard<std::mutex> lock(_mtx);
        if (_quit) {
            return false;
        }
        if (!_encoder.start(argv, error)) {
            HOST_LOG_ERROR("%s", error.c_str());
            return false;
        }
    }
    // The exit check takes the lock only briefly, so stop() can interrupt the encoder.
    bool ended = false;
    while (!ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> lock(_mtx);
        ended = _encoder.poll();
    }
    int code = _encoder.exitCode();
    if (code != 0 || !usableFile(tmpPath)) {
        HOST_LOG_DEBUG("encoding the clip of channel %u ended with %s", channel, _encoder.describeExit().c_str());
        unlink(tmpPath.c_str());
        return false;
    }
    // A rename within one folder is atomic, so an unfinished clip is not mistaken for a usable one
    // by a later start().
    if (rename(tmpPath.c_str(), finalPath.c_str()) != 0) {
        HOST_LOG_ERROR("cannot move the clip into %s", finalPath.c_str());
        unlink(tmpPath.c_str());
        return false;
    }
    HOST_LOG_INFO("test clip of channel %u ready: %s", channel, finalPath.c_str());
    return true;
}

} // namespace host
} // namespace qx
