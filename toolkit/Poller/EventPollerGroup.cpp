/*
 * Builds a fixed list of pollers, picks one for new work by load, and shuts them all down. The
 * list has no lock: createPollers() and shutdownAll() change it while the other methods just read
 * it, so neither may overlap with use of the group. Settings are atomics that can be changed until
 * the created flag is set. Loads are read directly from the pollers, while delays are gathered by
 * tasks that run on their threads.
 */
#include "toolkit/Poller/EventPollerGroup.h"

#include <chrono>
#include <openssl/crypto.h>
#include <thread>

#include "toolkit/Util/logger.h"

namespace toolkit {

EventPollerGroup::~EventPollerGroup() {
    shutdownAll();
}

void EventPollerGroup::createPollers(const std::string &name_prefix, size_t size, bool affinity) {
    // Only the CPUs this process may use: under taskset or in a cgroup, CPU i of the machine may
    // be none of them.
    const std::vector<int> cpus = processCpus();
    if (size == 0) {
        size = cpus.size();
    }
    for (size_t i = 0; i < size; ++i) {
        // With allowed CPUs {2, 5} and size 3, the pollers are pinned to 2, 5 and 2.
        _pollers.emplace_back(
            EventPoller::create(name_prefix + " " + std::to_string(i), affinity ? cpus[i % cpus.size()] : -1));
    }
}

void EventPollerGroup::Settings::setPoolSize(size_t size) {
    if (created.load()) {
        WarnL << group_name << " already created, pool size " << size << " ignored";
        return;
    }
    pool_size = size;
}

void EventPollerGroup::Settings::enableCpuAffinity(bool enable) {
    if (created.load()) {
        WarnL << group_name << " already created, cpu affinity setting ignored";
        return;
    }
    affinity = enable;
}

void EventPollerGroup::createPollers(Settings &settings, const std::string &name_prefix) {
    // Set before the values are read, so a setter called from here on warns instead of being
    // accepted without effect.
    settings.created = true;
    Logger::Instance();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    createPollers(name_prefix, settings.pool_size.load(), settings.affinity.load());
}

void EventPollerGroup::shutdownAll() {
    for (auto &poller : _pollers) {
        poller->shutdown();
    }
    // A repeated call finds the list empty and does nothing, so the destructor may follow
    // stopAll().
    _pollers.clear();
}

EventPoller::Ptr EventPollerGroup::getFirstPoller() const {
    return _pollers.empty() ? nullptr : _pollers.front();
}

EventPoller::Ptr EventPollerGroup::getPoller(bool prefer_current_thread) {
    if (_pollers.empty()) {
        return nullptr;
    }
    if (prefer_current_thread) {
        auto current = EventPoller::getCurrentPoller();
        if (current) {
            // The calling thread may belong to a poller of another group, so membership is checked
            // before it is returned.
            for (auto &poller : _pollers) {
                if (poller == current) {
                    return current;
                }
            }
        }
    }
    auto n = _pollers.size();
    // With 4 pollers and a counter of 6, the scan visits 2, 3, 0, 1. Relaxed order is enough
    // because the counter guards no other data.
    auto start = _next.fetch_add(1, std::memory_order_relaxed) % n;
    EventPoller::Ptr best;
    // One above the highest load, so even a fully busy poller is accepted and the result is not
    // null.
    int best_load = 101;
    for (size_t i = 0; i < n; ++i) {
        auto &poller = _pollers[(start + i) % n];
        auto load = poller->load();
        // Strictly less keeps the first of equals: loads 30, 10, 10, 50 give poller 2 when
        // starting at 2, but poller 1 when starting at 1.
        if (load < best_load) {
            best_load = load;
            best = poller;
            if (load == 0) {
                break;
            }
        }
    }
    return best;
}

void EventPollerGroup::for_each(const std::function<void(const EventPoller::Ptr &)> &cb) const {
    for (auto &poller : _pollers) {
        cb(poller);
    }
}

void EventPollerGroup::getExecutorDelay(const std::function<void(const std::vector<int> &)> &callback) const {
    struct Collect {
        std::vector<int> delays;
        std::atomic<size_t> remain;
        std::function<void(const std::vector<int> &)> cb;
    };
    // Without pollers no task would make the final call, so the callback runs here on the caller's
    // thread.
    if (_pollers.empty()) {
        if (callback) {
            callback({});
        }
        return;
    }
    auto collect = std::make_shared<Collect>();
    collect->delays.resize(_pollers.size());
    // Must be complete before the first post, since a poller may answer while later ones are still
    // being posted to.
    collect->remain = _pollers.size();
    collect->cb = callback;
    for (size_t i = 0; i < _pollers.size(); ++i) {
        auto posted = std::chrono::steady_clock::now();
        // The false argument forces queueing even on the caller's own poller; running at once
        // would hide the waiting time being measured.
        _pollers[i]->async(
            [collect, i, posted]() {
                auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - posted);
                collect->delays[i] = (int)ms.count();
                // fetch_sub returns the old value, so 1 marks the last answer. Each task writes
                // its own slot, and acquire-release makes those writes visible to the last one.
                if (collect->remain.fetch_sub(1, std::memory_order_acq_rel) == 1 && collect->cb) {
                    collect->cb(collect->delays);
                }
            },
            false);
    }
}

std::vector<int> EventPollerGroup::getExecutorLoad() const {
    std::vector<int> ret;
    ret.reserve(_pollers.size());
    for (auto &poller : _pollers) {
        ret.push_back(poller->load());
    }
    return ret;
}

} // namespace toolkit
