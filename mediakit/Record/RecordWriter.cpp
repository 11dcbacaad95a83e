#include "mediakit/Record/RecordWriter.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

namespace mediakit {

struct RecordWriter::State {
    std::string name;
    size_t max_bytes = 0;
    Job on_end;

    std::mutex mtx;
    std::condition_variable cv;
    std::deque<std::pair<Job, size_t>> jobs;
    size_t pending = 0;
    bool closed = false;
};

namespace {

// Every writer thread of the process, so that exit can finish their files.
class Registry {
public:
    // Never destroyed, like every process-wide object (see toolkit::Runtime): a writer still busy
    // after the bounded exit wait, or one made or closed later in the exit (the runtime's exit-time
    // stop closes streams and their recorders), still finds it. The exit wait is an exit handler
    // registered when the registry is made, at the place its destructor would have run.
    static Registry &instance() {
        static Registry *registry = [] {
            auto *r = new Registry;
            std::atexit([] { instance().finishAtExit(); });
            return r;
        }();
        return *registry;
    }

    void add(const std::shared_ptr<RecordWriter::State> &state) {
        std::lock_guard<std::mutex> lock(_mtx);
        ++_running;
        for (auto it = _live.begin(); it != _live.end();) {
            it = it->expired() ? _live.erase(it) : std::next(it);
        }
        _live.push_back(state);
    }

    void finished() {
        std::lock_guard<std::mutex> lock(_mtx);
        --_running;
        _cv.notify_all();
    }

    size_t running() {
        std::lock_guard<std::mutex> lock(_mtx);
        return _running;
    }

    bool waitAll(uint64_t timeout_ms) {
        std::unique_lock<std::mutex> lock(_mtx);
        return _cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this]() { return _running == 0; });
    }

    void finishAtExit() {
        std::list<std::shared_ptr<RecordWriter::State>> open;
        {
            std::lock_guard<std::mutex> lock(_mtx);
            for (auto &weak : _live) {
                if (auto state = weak.lock()) {
                    open.push_back(state);
                }
            }
        }
        for (auto &state : open) {
            std::lock_guard<std::mutex> lock(state->mtx);
            state->closed = true;
            state->cv.notify_all();
        }
        open.clear();
        // Files being finished need their trailer written; a stuck disk must not hang exit forever.
        if (!waitAll(kExitWaitMs)) {
            WarnL << "recording writers still busy at exit, files may be incomplete";
        }
    }

private:
    static constexpr uint64_t kExitWaitMs = 10000;

    Registry() {
        // Writer threads log and raise broadcasts while exit waits for them; both exist from here on
        // (neither is ever destroyed).
        (void)toolkit::Logger::Instance();
        (void)toolkit::NoticeCenter::Instance();
    }

    std::mutex _mtx;
    std::condition_variable _cv;
    std::list<std::weak_ptr<RecordWriter::State>> _live;
    size_t _running = 0;
};

void runJob(const std::string &name, const RecordWriter::Job &job) {
    try {
        job();
    } catch (const std::exception &ex) {
        ErrorL << "record writer " << name << ": job failed: " << ex.what();
    } catch (...) {
        ErrorL << "record writer " << name << ": job failed";
    }
}

void writerLoop(std::shared_ptr<RecordWriter::State> s) {
    toolkit::setThreadName(s->name.c_str());
    for (;;) {
        std::pair<RecordWriter::Job, size_t> item;
        {
            std::unique_lock<std::mutex> lock(s->mtx);
            s->cv.wait(lock, [&]() { return !s->jobs.empty() || s->closed; });
            if (s->jobs.empty()) {
                break;
            }
            item = std::move(s->jobs.front());
            s->jobs.pop_front();
        }
        runJob(s->name, item.first);
        // The bytes count until the job (which holds them) is gone.
        item.first = nullptr;
        std::lock_guard<std::mutex> lock(s->mtx);
        s->pending -= item.second;
    }
    RecordWriter::Job end;
    {
        std::lock_guard<std::mutex> lock(s->mtx);
        end = std::move(s->on_end);
        s->on_end = nullptr;
    }
    if (end) {
        runJob(s->name, end);
        // Whatever the end job holds is released here, on this thread.
        end = nullptr;
    }
    Registry::instance().finished();
}

} // namespace

RecordWriter::Ptr RecordWriter::create(const std::string &name, size_t max_bytes, Job on_end) {
    auto state = std::make_shared<State>();
    state->name = name;
    state->max_bytes = max_bytes;
    state->on_end = std::move(on_end);
    Registry::instance().add(state);
    try {
        std::thread(writerLoop, state).detach();
    } catch (...) {
        Registry::instance().finished();
        throw;
    }
    return Ptr(new RecordWriter(std::move(state)));
}

RecordWriter::RecordWriter(std::shared_ptr<State> state) : _state(std::move(state)) {}

RecordWriter::~RecordWriter() {
    close();
}

bool RecordWriter::post(Job job, size_t bytes) {
    std::lock_guard<std::mutex> lock(_state->mtx);
    if (_state->closed) {
        return false;
    }
    if (bytes && _state->pending && _state->pending + bytes > _state->max_bytes) {
        return false;
    }
    _state->pending += bytes;
    _state->jobs.emplace_back(std::move(job), bytes);
    _state->cv.notify_one();
    return true;
}

void RecordWriter::close() {
    std::lock_guard<std::mutex> lock(_state->mtx);
    _state->closed = true;
    _state->cv.notify_one();
}

size_t RecordWriter::pendingBytes() const {
    std::lock_guard<std::mutex> lock(_state->mtx);
    return _state->pending;
}

size_t RecordWriter::liveCount() {
    return Registry::instance().running();
}

bool RecordWriter::waitAllFinished(uint64_t timeout_ms) {
    return Registry::instance().waitAll(timeout_ms);
}

} // namespace mediakit
