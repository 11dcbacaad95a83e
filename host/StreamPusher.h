#pragma once
// One push slot of the simulated device: while wanted, an ffmpeg copies a channel's test clip
// in a loop, at its own pace ("-re"), to an RTMP URL. One slot per live channel and one for
// playback, so a slot never runs two pushes at once.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "ChildProcess.h"

namespace qx {
namespace host {

class TestClips;

class StreamPusher {
public:
    // `name` appears in the log ("live 3", "playback").
    StreamPusher(std::string name, std::string ffmpeg, TestClips &clips);
    ~StreamPusher();

    StreamPusher(const StreamPusher &) = delete;
    StreamPusher &operator=(const StreamPusher &) = delete;

    // Pushes the clip of `channel` to `url` until stop(). False when exactly that push was
    // already wanted (nothing changes); another target replaces the running push.
    bool start(unsigned channel, const std::string &url);
    // False when nothing was pushing.
    bool stop();
    // Stops the push and ends the slot's thread; the ffmpeg is gone when this returns.
    void shutdown();

    bool wanted() const;
    // Process id of the running ffmpeg, 0 when none.
    pid_t childPid() const;

private:
    void run();
    // Waits for the clip of the current target; false when the target changed or the slot ends.
    bool waitForClip(uint64_t generation, unsigned channel, std::string &clip);
    bool current(uint64_t generation) const { return !_quit && _generation == generation; }

    const std::string _name;
    const std::string _ffmpeg;
    TestClips &_clips;

    mutable std::mutex _mtx;
    std::condition_variable _cv;
    bool _wanted = false;
    bool _quit = false;
    unsigned _channel = 0;
    std::string _url;
    uint64_t _generation = 0; // changes with every new target and every stop
    pid_t _child_pid = 0;
    std::thread _thread;
};

} // namespace host
} // namespace qx
