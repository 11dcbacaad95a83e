// Finding a stream that may not be there yet: the on-demand loader, the not-found broadcast and
// a bounded wait for the registration.
#include "mediakit/Source/MediaSource.h"

#include <atomic>
#include <mutex>

#include "mediakit/Core/config.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

// ---------------------------------------------------------------------------------------------------
// Waiting for a stream

namespace {

struct StreamWaiter : public std::enable_shared_from_this<StreamWaiter> {
    MediaInfo info;
    EventPoller::Ptr poller;
    std::function<void(const MediaSource::Ptr &)> cb;
    std::atomic<bool> done{false};
    std::mutex mtx;
    // Weak: the poller's timer queue owns the task, and the task owns the waiter; a strong
    // reference back would make a cycle that outlives a poller stopped before the wait ends.
    std::weak_ptr<DelayTask> timeout;

    void finish(const MediaSource::Ptr &src) {
        if (done.exchange(true)) {
            return;
        }
        NoticeCenter::Instance().delListener(this, Broadcast::kBroadcastMediaChanged);
        DelayTask::Ptr task;
        {
            std::lock_guard<std::mutex> lck(mtx);
            task = timeout.lock();
            timeout.reset();
        }
        if (task) {
            task->cancel();
        }
        auto self = shared_from_this();
        poller->async([self, src]() {
            auto fn = std::move(self->cb);
            self->cb = nullptr;
            if (fn) {
                fn(src);
            }
        });
    }
};

} // namespace

namespace {
std::mutex s_loader_mtx;
MediaSource::OnDemandLoader s_loader;
} // namespace

void MediaSource::setOnDemandLoader(OnDemandLoader loader) {
    std::lock_guard<std::mutex> lck(s_loader_mtx);
    s_loader = std::move(loader);
}

void MediaSource::findAsync(const MediaInfo &info, const EventPoller::Ptr &poller,
                            const std::shared_ptr<SockInfo> &sender, const std::function<void(const Ptr &)> &cb) {
    auto src = find(info.schema, info.vhost, info.app, info.stream);
    if (src || !sender) {
        poller->async([cb, src]() { cb(src); });
        return;
    }
    OnDemandLoader loader;
    {
        std::lock_guard<std::mutex> lck(s_loader_mtx);
        loader = s_loader;
    }
    const LoadResult loaded = loader ? loader(info) : LoadResult::notMine;
    if (loaded == LoadResult::refused) {
        poller->async([cb]() { cb(nullptr); });
        return;
    }
    auto waiter = std::make_shared<StreamWaiter>();
    waiter->info = info;
    waiter->poller = poller;
    waiter->cb = cb;

    std::weak_ptr<StreamWaiter> weak_waiter = waiter;
    NoticeCenter::Instance().addListener(waiter.get(), Broadcast::kBroadcastMediaChanged,
                                         [weak_waiter](BroadcastMediaChangedArgs) {
                                             auto waiter = weak_waiter.lock();
                                             if (!waiter || !bRegist || sender.getSchema() != waiter->info.schema ||
                                                 !equalMediaTuple(sender.getMediaTuple(), waiter->info)) {
                                                 return;
                                             }
                                             waiter->finish(sender.shared_from_this());
                                         });

    // The timeout task owns the waiter until the wait ends; the waiter only knows the task weakly,
    // so the two never keep each other alive.
    GET_CONFIG(uint32_t, wait_ms, General::kMaxStreamWaitTimeMS);
    auto task = poller->doDelayTask(wait_ms ? wait_ms : 1, [waiter]() -> uint64_t {
        if (!waiter->done.load()) {
            WarnL << "waiting for stream timed out: " << waiter->info.getUrl();
            waiter->finish(nullptr);
        }
        return 0;
    });
    {
        std::lock_guard<std::mutex> lck(waiter->mtx);
        if (!waiter->done.load()) {
            waiter->timeout = task;
        }
    }
    if (waiter->done.load()) {
        task->cancel();
    }

    // The stream may have registered between the first look-up and the listener.
    if (auto now = find(info.schema, info.vhost, info.app, info.stream)) {
        waiter->finish(now);
        return;
    }

    if (loaded == LoadResult::loading) {
        return;
    }
    Broadcast::ClosePlayerInvoker close_player = [weak_waiter]() {
        if (auto waiter = weak_waiter.lock()) {
            waiter->finish(nullptr);
        }
    };
    InfoL << "stream not found, waiting up to " << wait_ms << " ms: " << info.getUrl();
    NOTICE_EMIT(BroadcastNotFoundStreamArgs, Broadcast::kBroadcastNotFoundStream, info, *sender, close_player);
}

} // namespace mediakit
