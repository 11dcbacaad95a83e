#pragma once
// The file side of a recorder: one thread that runs the recorder's file jobs in order, so that disk
// I/O never happens on the stream's poller.
//
// The queue is bounded by bytes of media: a job that carries media is refused when the bytes
// already waiting have reached the budget (the caller drops the frame and counts it). Jobs without
// media (opening and finishing files, deleting old segments) are always taken, so a file is always
// finished properly.
//
// close() never blocks: the thread runs what is queued, then the end job given at creation, then
// ends on its own. At process exit every writer still running is closed and waited for (bounded),
// so files being written are finished rather than cut off.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mediakit {

class RecordWriter {
public:
    using Ptr = std::shared_ptr<RecordWriter>;
    using Job = std::function<void()>;

    // name: the thread's name. max_bytes: budget of waiting media bytes. on_end: runs once on the
    // writer thread after the last job (also when the writer is closed at process exit).
    static Ptr create(const std::string &name, size_t max_bytes, Job on_end);
    // Closes the writer (see close()).
    ~RecordWriter();

    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    // Queues a job carrying `bytes` of media. False (job discarded) when the writer is closed, or
    // when bytes > 0 and the waiting media already fill the budget. A single job larger than the
    // whole budget is taken when nothing else waits, so an oversized key frame is not refused
    // forever.
    bool post(Job job, size_t bytes = 0);
    // No more jobs; queued ones still run, then on_end. Idempotent, never blocks.
    void close();

    // Media bytes waiting now.
    size_t pendingBytes() const;
    // Writers whose thread has not finished yet, over the whole process.
    static size_t liveCount();
    // Waits until no writer thread is running (closing none of them), at most timeout_ms. True
    // when all had finished. For shutdown paths and tests.
    static bool waitAllFinished(uint64_t timeout_ms);

    // Shared by the handle and its thread; defined in the .cpp.
    struct State;

private:
    explicit RecordWriter(std::shared_ptr<State> state);
    std::shared_ptr<State> _state;
};

} // namespace mediakit
