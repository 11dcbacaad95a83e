#pragma once
// The owner of the library's process-wide objects. One lifetime policy for all of them (the event
// pollers and work threads, the event bus, the session map, the configuration store, the logger, the
// media registry and the per-use configuration caches): each is created on first use and never
// destroyed, so no thread still running while the process exits can meet a destroyed one. What they
// do is stopped here, once, in this order:
//
//   1. sessions: every live session is shut down on its own poller, through its close path
//      (onError with "process stops"), and the poller is waited for;
//   2. the stop steps of higher layers, in the reverse order of their registration (the media
//      library's registry, for instance);
//   3. work threads, then event pollers: their loops end, tasks still queued or scheduled are
//      released, the threads are joined;
//   4. the event bus: every listener is dropped.
//
// The configuration store, the session map and the logger keep their data. stop() runs when the
// host (or a test) calls it, and otherwise at exit, at the point where it was created: after the
// logger and OpenSSL, before their own exit handlers.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace toolkit {

class Runtime {
public:
    static Runtime &Instance();

    // A step of stage 2. Steps added after stop() are not run.
    void addStopStep(const std::string &name, std::function<void()> step);
    // Idempotent; call it from a thread that is not a poller or work thread of the library.
    void stop();
    bool stopped() const;

    ~Runtime();

private:
    Runtime() = default;

    mutable std::mutex _mtx;
    bool _stopped = false;
    std::vector<std::pair<std::string, std::function<void()>>> _steps;
};

} // namespace toolkit
