#include "toolkit/Network/Runtime.h"

#include "toolkit/Network/Session.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Thread/WorkThreadPool.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"

namespace toolkit {

Runtime &Runtime::Instance() {
    // The one process-wide object that is destroyed at exit: its destructor is the exit-time stop.
    static Runtime instance;
    return instance;
}

Runtime::~Runtime() {
    stop();
}

bool Runtime::stopped() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _stopped;
}

void Runtime::addStopStep(const std::string &name, std::function<void()> step) {
    std::lock_guard<std::mutex> lck(_mtx);
    if (!_stopped) {
        _steps.emplace_back(name, std::move(step));
    }
}

void Runtime::stop() {
    decltype(_steps) steps;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        if (_stopped) {
            return;
        }
        _stopped = true;
        steps.swap(_steps);
    }
    if (EventPoller::getCurrentPoller()) {
        // A poller cannot wait for itself; the exit-time stop still runs the rest.
        WarnL << "runtime stop from a poller thread: sessions are not waited for";
    }

    // 1. Sessions, through their close path, on their own pollers.
    std::vector<Session::Ptr> sessions;
    SessionMap::Instance().for_each_session(
        [&](const std::string &, const Session::Ptr &session) { sessions.push_back(session); });
    for (auto &session : sessions) {
        auto poller = session->getPoller();
        auto close = [session]() { session->shutdown(SockException(Err_shutdown, "process stops")); };
        if (!poller || !poller->isRunning()) {
            continue;
        }
        if (EventPoller::getCurrentPoller()) {
            poller->async(close, false);
        } else {
            poller->sync(close);
        }
    }
    sessions.clear();

    // 2. Higher layers, the last registered first.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        try {
            it->second();
        } catch (std::exception &ex) {
            WarnL << "runtime stop step " << it->first << " threw: " << ex.what();
        }
    }
    steps.clear();

    // 3. Threads: blocking jobs first (they may post to pollers), then the pollers.
    if (WorkThreadPool::created()) {
        WorkThreadPool::Instance().stopAll();
    }
    if (EventPollerPool::created()) {
        EventPollerPool::Instance().stopAll();
    }

    // 4. The event bus.
    NoticeCenter::Instance().clearAll();
    InfoL << "runtime stopped";
}

} // namespace toolkit
