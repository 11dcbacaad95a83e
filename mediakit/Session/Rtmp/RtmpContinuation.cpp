/*
 * Keeps streams whose publisher has gone in one process-wide map, guarded by a mutex, until a new
 * publisher takes them over, a delay task expires or keeping is switched off. Whoever removes an
 * entry under the lock decides its fate, so a stream is not both taken over and ended. The ending
 * itself is queued on the stream's own poller with the lock released.
 */
#include "mediakit/Session/Rtmp/RtmpContinuation.h"

#include <map>
#include <mutex>

#include "toolkit/Util/logger.h"

namespace mediakit {

namespace {

struct Registry {
    std::mutex mtx;
    bool enabled = true;
    std::map<std::string, RtmpContinuation::Ptr> kept;
};

Registry &registry() {
    // Sessions end on their pollers until the very end of the process.
    static auto *r = new Registry;
    return *r;
}

} // namespace

void RtmpContinuations::end(const RtmpContinuation::Ptr &c) {
    if (!c) {
        return;
    }
    if (c->timer) {
        c->timer->cancel();
        c->timer = nullptr;
    }
    // The claim is released last, after the muxer is flushed and dropped, so a new producer cannot
    // claim the name while the old stream is still being dismantled.
    auto finish = [c]() {
        auto input = std::move(c->input);
        c->input = nullptr;
        auto muxer = std::move(c->muxer);
        c->muxer = nullptr;
        input.reset();
        if (muxer) {
            muxer->flush();
        }
        // The muxer unregisters the stream's sources as it goes.
        muxer.reset();
        if (c->claimed) {
            c->claimed = false;
            MediaSource::releaseStream(c->claim);
        }
    };
    if (c->poller) {
        c->poller->async(finish);
    } else {
        finish();
    }
}

bool RtmpContinuations::keep(const std::string &key, const RtmpContinuation::Ptr &c, uint32_t ms) {
    // On false the caller still owns the stream and has to end it itself; a wait of 0 ms therefore
    // means no waiting at all.
    if (!c || !c->muxer || !c->poller || ms == 0) {
        return false;
    }
    RtmpContinuation::Ptr replaced;
    {
        auto &r = registry();
        std::lock_guard<std::mutex> lck(r.mtx);
        if (!r.enabled) {
            return false;
        }
        auto &slot = r.kept[key];
        // An older stream under the same key is moved out here and ended after the lock is
        // released. For a new key this is null, which end() ignores.
        replaced = std::move(slot);
        slot = c;
    }
    end(replaced);
    // The stream holds its timer, so a strong capture would make a reference cycle.
    std::weak_ptr<RtmpContinuation> weak = c;
    auto timer = c->poller->doDelayTask(ms, [key, weak, ms]() -> uint64_t {
        auto strong = weak.lock();
        if (!strong) {
            return 0;
        }
        {
            auto &r = registry();
            std::lock_guard<std::mutex> lck(r.mtx);
            auto it = r.kept.find(key);
            // The key may hold a later stream by now; comparing pointers stops an old timer from
            // ending it.
            if (it == r.kept.end() || it->second != strong) {
                return 0;
            }
            r.kept.erase(it);
        }
        InfoL << "no new publisher of " << key << " within " << ms << " ms: the stream ends";
        strong->timer = nullptr;
        end(strong);
        return 0;
    });
    // Set under the registry's lock, as take() finds it: a new publisher on another poller may take
    // the stream at any moment from its insertion on.
    {
        auto &r = registry();
        std::lock_guard<std::mutex> lck(r.mtx);
        auto it = r.kept.find(key);
        if (it != r.kept.end() && it->second == c) {
            c->timer = std::move(timer);
        }
    }
    if (timer) {
        // Taken over (or ended) already.
        timer->cancel();
    }
    return true;
}

RtmpContinuation::Ptr RtmpContinuations::take(const std::string &key) {
    RtmpContinuation::Ptr c;
    {
        auto &r = registry();
        std::lock_guard<std::mutex> lck(r.mtx);
        auto it = r.kept.find(key);
        if (it == r.kept.end()) {
            return nullptr;
        }
        c = std::move(it->second);
        r.kept.erase(it);
    }
    if (c->timer) {
        c->timer->cancel();
        c->timer = nullptr;
    }
    return c;
}

bool RtmpContinuations::has(const std::string &key) {
    auto &r = registry();
    std::lock_guard<std::mutex> lck(r.mtx);
    return r.kept.count(key) != 0;
}

void RtmpContinuations::setEnabled(bool enabled) {
    std::map<std::string, RtmpContinuation::Ptr> ended;
    {
        auto &r = registry();
        std::lock_guard<std::mutex> lck(r.mtx);
        r.enabled = enabled;
        if (!enabled) {
            // Swapped out under the lock, so end() runs without it.
            ended.swap(r.kept);
        }
    }
    for (auto &kv : ended) {
        end(kv.second);
    }
}

} // namespace mediakit
