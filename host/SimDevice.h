#pragma once
// The simulated device: cameras, recordings and exports behind the module's messages.
//
// The module's callback only queues a message here and returns at once; the device's own
// worker thread handles it and answers through the poster (the facade's PostOnMsgAck), as a
// real host answers from its own threads. Pushes run in their own slots (one per live channel,
// one for playback), each with its own ffmpeg.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "qx/zlmk/qx_zlmk_msg.h"

namespace qx {
namespace host {

using qx::zlmk::t_zlmk_msg_base;

class StreamPusher;
class TestClips;

class SimDevice {
public:
    using AckPoster = std::function<void(std::shared_ptr<t_zlmk_msg_base>)>;

    // `runDir` is the run folder (test clips live under it); `ffmpeg` the program's path, empty
    // when there is none.
    SimDevice(unsigned channels, std::string runDir, std::string ffmpeg);
    ~SimDevice();

    SimDevice(const SimDevice &) = delete;
    SimDevice &operator=(const SimDevice &) = delete;

    // Starts the worker thread and the encoding of missing test clips.
    void start(AckPoster poster);
    // From the module's callback, on whatever thread the module asks from: queued, not handled.
    void onMessage(std::shared_ptr<t_zlmk_msg_base> msg);
    // A recorded-video export the device runs on its own, reporting progress as it goes.
    void startRecordedExport();
    // Nothing is posted to the module once this returns (the module is about to stop).
    void stopAnswering();
    // Ends every push (the pushes end cleanly while the module still listens); the device
    // starts new ones if asked again.
    void stopPushes();
    // Ends the worker, every export and every push; no ffmpeg runs when this returns.
    void shutdown();

    uint32_t channelMask() const { return _channels >= 32 ? 0xffffffffu : (1u << _channels) - 1; }
    // Process ids of the running pushes.
    std::vector<pid_t> pushPids() const;

private:
    struct MediaExport;

    void post(std::shared_ptr<t_zlmk_msg_base> msg);
    void handle(const std::shared_ptr<t_zlmk_msg_base> &msg);
    void handleChannels(const std::shared_ptr<t_zlmk_msg_base> &msg);
    void handleLive(const std::shared_ptr<t_zlmk_msg_base> &msg);
    void handleRecordings(const std::shared_ptr<t_zlmk_msg_base> &msg);
    void handlePlayback(const std::shared_ptr<t_zlmk_msg_base> &msg);
    void handleSnapshot(const std::shared_ptr<t_zlmk_msg_base> &msg);
    void handleMediaExport(const std::shared_ptr<t_zlmk_msg_base> &msg);
    void mediaExportStep(const std::shared_ptr<MediaExport> &job);
    void recordedExportStep(int percent);
    bool validChannel(uint32_t channel) const { return channel >= 1 && channel <= _channels; }

    // Runs `fn` on the worker thread after `delayMs`.
    void schedule(unsigned delayMs, std::function<void()> fn);
    void workerLoop();

    const unsigned _channels;
    const std::string _run_dir;
    const std::string _ffmpeg;
    std::unique_ptr<TestClips> _clips;
    std::vector<std::unique_ptr<StreamPusher>> _live; // index channel - 1
    std::unique_ptr<StreamPusher> _playback;

    std::mutex _post_mtx; // held while posting, so stopAnswering() waits for a post in flight
    AckPoster _poster;
    bool _answering = false;

    struct Task {
        std::chrono::steady_clock::time_point due;
        uint64_t seq;
        std::function<void()> fn;
        bool operator<(const Task &o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };
    std::mutex _task_mtx;
    std::condition_variable _task_cv;
    std::priority_queue<Task> _tasks;
    uint64_t _task_seq = 0;
    bool _quit = false;
    std::thread _worker;

    bool _recorded_export_running = false; // worker thread only
};

} // namespace host
} // namespace qx
