#pragma once
// What a proxy's libavformat worker thread shares with its owner on the poller: whether the owner
// stopped it, and the plugin object the worker is inside, which a stop interrupts at once.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "toolkit/Network/SockException.h"
#include "toolkit/Poller/EventPoller.h"

namespace mediakit {

template <typename PluginObject> class AvWorkerState {
public:
    std::mutex mtx;
    std::condition_variable cv; // waits of the worker end at a stop
    bool stop = false;          // under mtx

    bool stopped() {
        std::lock_guard<std::mutex> lck(mtx);
        return stop;
    }
    // The owner's stop: the call the worker is in returns, its waits end.
    void requestStop() {
        {
            std::lock_guard<std::mutex> lck(mtx);
            stop = true;
            if (_object) {
                _object->interrupt();
            }
        }
        cv.notify_all();
    }
    // The worker uses `object` from now on; false when a stop came first.
    bool attach(PluginObject *object) {
        std::lock_guard<std::mutex> lck(mtx);
        if (stop) {
            return false;
        }
        _object = object;
        return true;
    }
    void detach() {
        std::lock_guard<std::mutex> lck(mtx);
        _object = nullptr;
    }

private:
    PluginObject *_object = nullptr;
};

// Runs `cb(ex)` on `poller`, unless the worker was stopped by then: what a stopped worker says is
// not for its successor.
template <typename State, typename Callback>
void reportUnlessStopped(const toolkit::EventPoller::Ptr &poller, const std::shared_ptr<State> &state,
                         const Callback &cb, const toolkit::SockException &ex) {
    poller->async([state, cb, ex]() {
        if (!state->stopped() && cb) {
            cb(ex);
        }
    });
}

// Waits for the worker, or lets it go when its owner is torn down on the worker itself.
inline void joinWorker(std::thread &thread) {
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

} // namespace mediakit
