// The none-reader check: a registered stream without readers for
// General::kStreamNoneReaderDelayMS raises kBroadcastStreamNoneReader once.
#include "mediakit/Source/MediaSource.h"

#include <mutex>
#include <unordered_map>

#include "mediakit/Core/config.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

// ---------------------------------------------------------------------------------------------------
// None-reader check

namespace {

// One running countdown. The generation ties the map entry to its task, so that a task outlived by
// a newer watch can tell that the entry is not its own.
struct NoneReaderWatch {
    std::weak_ptr<MediaSource> src;
    DelayTask::Ptr task;
    uint64_t generation = 0;
};

// Never destroyed (see toolkit::Runtime): watches end on pollers.
std::mutex &noneReaderMutex() {
    static auto *s_mtx = new std::mutex;
    return *s_mtx;
}

// Keyed by the source's shortUrl(); use it only with noneReaderMutex() held.
std::unordered_map<std::string, NoneReaderWatch> &noneReaderWatches() {
    static auto *s_map = new std::unordered_map<std::string, NoneReaderWatch>;
    return *s_map;
}

void checkNoneReaderOnPoller(const MediaSource::Ptr &src, const EventPoller::Ptr &poller) {
    const auto key = src->shortUrl();
    const int total = src->totalReaderCount();
    std::lock_guard<std::mutex> lck(noneReaderMutex());
    auto &watches = noneReaderWatches();
    auto it = watches.find(key);
    if (total > 0 || !src->isRegisted()) {
        // Readers end the countdown whichever source started it. An unregistered source may only
        // remove its own watch, not that of a successor under the same key.
        if (it != watches.end() && (total > 0 || it->second.src.lock() == src)) {
            it->second.task->cancel();
            watches.erase(it);
        }
        return;
    }
    if (it != watches.end()) {
        auto pending = it->second.src.lock();
        if (pending && pending->isRegisted()) {
            // Already counting down for this stream.
            return;
        }
        // The watched source is gone or unregistered, so the new one gets a full delay of its own.
        it->second.task->cancel();
        watches.erase(it);
    }
    // Guarded by the mutex held here.
    static uint64_t s_generation = 0;
    const uint64_t generation = ++s_generation;
    GET_CONFIG(uint32_t, delay_ms, General::kStreamNoneReaderDelayMS);
    std::weak_ptr<MediaSource> weak_src = src;
    auto task = poller->doDelayTask(delay_ms ? delay_ms : 1, [weak_src, key, generation, delay_ms]() -> uint64_t {
        {
            std::lock_guard<std::mutex> lck(noneReaderMutex());
            auto &watches = noneReaderWatches();
            auto it = watches.find(key);
            // Cancelled or replaced meanwhile: if watch 1 gave way to watch 2, task 1 finds
            // generation 2 here and stops.
            if (it == watches.end() || it->second.generation != generation) {
                return 0;
            }
            // Removed before the event, and the lock is released too, so a listener can cause a
            // new check without deadlock.
            watches.erase(it);
        }
        auto src = weak_src.lock();
        // Readers may have come or the source may have gone during the delay, so the state is read
        // afresh.
        if (!src || !src->isRegisted() || src->totalReaderCount() > 0) {
            return 0;
        }
        InfoL << "stream has had no reader for " << delay_ms << " ms: " << src->getUrl();
        if (!NOTICE_EMIT(BroadcastStreamNoneReaderArgs, Broadcast::kBroadcastStreamNoneReader, *src)) {
            DebugL << "nobody listens for streams without readers: " << src->getUrl();
        }
        return 0;
    });
    // Still under the lock, so a task that fires at once waits until its watch is stored.
    watches[key] = NoneReaderWatch{weak_src, task, generation};
}

} // namespace

// Moves the check to the source's owner poller. The weak capture keeps a queued check from
// prolonging the source's life.
void MediaSource::checkNoneReader(MediaSource &sender) {
    auto src = sender.weak_from_this().lock();
    if (!src) {
        return;
    }
    auto poller = src->getOwnerPoller();
    std::weak_ptr<MediaSource> weak_src = src;
    poller->async(
        [weak_src, poller]() {
            if (auto src = weak_src.lock()) {
                checkNoneReaderOnPoller(src, poller);
            }
        },
        false);
}

} // namespace mediakit
