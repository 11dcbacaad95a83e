#pragma once
// The test clip of every simulated camera: a short H.264 + AAC recording with the channel
// number in the picture. Each is encoded once by ffmpeg and kept in the run folder, so a push
// later costs only a copy ("-c copy"), however many channels run.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ChildProcess.h"

namespace qx {
namespace host {

class TestClips {
public:
    enum class State { Missing, Ready, Failed };

    // `folder` holds the clips (created when missing); `ffmpeg` is the program's path, empty
    // when there is none (every clip then fails).
    TestClips(std::string folder, std::string ffmpeg, unsigned channels);
    ~TestClips();

    TestClips(const TestClips &) = delete;
    TestClips &operator=(const TestClips &) = delete;

    // Encodes, in the background, every clip not yet in the folder, channel 1 first.
    void start();
    // Ends the background work; an encoder running is stopped.
    void stop();

    // Waits up to `ms` for the clip of `channel`, moving it to the front of the work; the path
    // is set once it is Ready.
    State waitClip(unsigned channel, unsigned ms, std::string &path);

    static std::string clipName(unsigned channel);

private:
    void run();
    bool encode(unsigned channel, bool withText);

    const std::string _folder;
    const std::string _ffmpeg;
    const unsigned _channels;

    std::mutex _mtx;
    std::condition_variable _cv;
    std::map<unsigned, State> _states;
    std::deque<unsigned> _todo;
    bool _quit = false;
    // Once the channel text could not be drawn (no drawtext filter or no font), every clip uses
    // the plain per-channel pattern instead.
    bool _text_works = true;
    ChildProcess _encoder; // guarded by _mtx for stop(); run() alone starts it
    std::thread _thread;
};

} // namespace host
} // namespace qx
