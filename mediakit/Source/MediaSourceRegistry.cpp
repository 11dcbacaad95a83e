// The registry of sources (schema, vhost, app, stream) and the claims of producers.
#include "mediakit/Source/MediaSource.h"

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "mediakit/Core/config.h"
#include "toolkit/Network/Runtime.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

// ---------------------------------------------------------------------------------------------------
// Registry

namespace {

using RegistryKey = std::tuple<std::string, std::string, std::string, std::string>;

struct RegistryEntry {
    std::weak_ptr<MediaSource> weak;
    // Identifies the entry's owner also while it is being destroyed (its weak_ptr has expired then).
    MediaSource *raw = nullptr;
};

// Never destroyed (see toolkit::Runtime): sources unregister on pollers until they stop.
std::recursive_mutex &registryMutex() {
    // Recursive because claimStream() holds this lock while it calls find(), which takes it again
    // on the same thread.
    static auto *s_mtx = new std::recursive_mutex;
    return *s_mtx;
}

// Callers hold registryMutex() for as long as they use the map or an iterator into it. The schema
// leads the key, so a look-up that leaves the schema out has to scan.
std::map<RegistryKey, RegistryEntry> &registry() {
    static auto *s_map = new std::map<RegistryKey, RegistryEntry>;
    return *s_map;
}

} // namespace

namespace {
// The registry's step of the runtime's stop: once the sessions have ended, a source still registered
// has no producer left to stop it; it is taken out so that nothing finds it on a stopped poller.
void addRegistryStopStep() {
    // regist() comes through here on each call, but the stop step must be added just once per
    // process.
    static std::once_flag once;
    std::call_once(once, []() {
        toolkit::Runtime::Instance().addStopStep("media registry", []() {
            // The strong pointers keep each source alive until its unregist() has returned and its
            // listeners have been told.
            std::vector<MediaSource::Ptr> left;
            MediaSource::for_each_media([&](const MediaSource::Ptr &src) { left.push_back(src); }, "", "", "", "");
            for (auto &src : left) {
                WarnL << "media source " << src->getUrl() << " still registered at the stop, taken out";
                src->unregist();
            }
        });
    });
}
} // namespace

// Publishes this source under its four-part key. The entry is made under the lock, while the
// listener and the broadcast run after it is released. False means that nothing was changed or
// announced.
bool MediaSource::regist() {
    addRegistryStopStep();
    std::shared_ptr<MediaSource> self;
    try {
        self = shared_from_this();
    } catch (std::bad_weak_ptr &) {
        ErrorL << "a media source must be owned by a shared_ptr to be registered: " << getUrl();
        return false;
    }
    // Both find() overloads return null for an empty app or stream, so such an entry could not be
    // looked up.
    if (_tuple.app.empty() || _tuple.stream.empty()) {
        WarnL << "refusing to register a media source without app or stream: " << getUrl();
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lck(registryMutex());
        // Tested under the lock, so of two concurrent calls on one source only one announces it.
        if (_registered.load()) {
            return false;
        }
        // operator[] creates an entry with a null raw when the key is new, and that passes the
        // duplicate test below. A refusal therefore only happens on an entry that already existed,
        // and leaves no empty one behind.
        auto &entry = registry()[RegistryKey(_schema, _tuple.vhost, _tuple.app, _tuple.stream)];
        // An expired weak pointer means the former owner is being destroyed, so its slot may be
        // taken over. When that owner's unregist() runs later, it finds another raw pointer and
        // leaves the new entry alone.
        if (entry.raw && entry.raw != this && !entry.weak.expired()) {
            WarnL << "media source already registered, refusing the duplicate: " << getUrl();
            return false;
        }
        entry.weak = self;
        entry.raw = this;
        _registered = true;
    }
    InfoL << "media source registered: " << getUrl();
    if (auto l = listener()) {
        l->onRegist(*this, true);
    }
    // Sent after the entry is in the map. findAsync() adds its listener first and then looks
    // again, so a source registering in between is caught by one or the other.
    NOTICE_EMIT(BroadcastMediaChangedArgs, Broadcast::kBroadcastMediaChanged, true, *this);
    // Starts the countdown for a stream that no reader ever joins.
    checkNoneReader(*this);
    return true;
}

// Removes the entry only if this source still owns it, and returns false without any event
// otherwise. A second call is therefore harmless.
bool MediaSource::unregist() {
    {
        std::lock_guard<std::recursive_mutex> lck(registryMutex());
        auto &reg = registry();
        auto it = reg.find(RegistryKey(_schema, _tuple.vhost, _tuple.app, _tuple.stream));
        bool mine = it != reg.end() && it->second.raw == this;
        _registered = false;
        if (!mine) {
            return false;
        }
        // Erased before the events go out, so a listener that looks this key up no longer gets
        // this source.
        reg.erase(it);
    }
    InfoL << "media source unregistered: " << getUrl();
    if (auto l = listener()) {
        l->onRegist(*this, false);
    }
    try {
        NOTICE_EMIT(BroadcastMediaChangedArgs, Broadcast::kBroadcastMediaChanged, false, *this);
    } catch (std::exception &ex) {
        // Also runs from the destructor, which must not throw.
        ErrorL << "media changed listener failed for " << getUrl() << ": " << ex.what();
    }
    return true;
}

MediaSource::Ptr MediaSource::find(const std::string &schema, const std::string &vhost_in, const std::string &app,
                                   const std::string &stream, bool) {
    if (schema.empty() || app.empty() || stream.empty()) {
        return nullptr;
    }
    const std::string &vhost = vhost_in.empty() ? std::string(DEFAULT_VHOST) : vhost_in;
    std::lock_guard<std::recursive_mutex> lck(registryMutex());
    auto &reg = registry();
    auto it = reg.find(RegistryKey(schema, vhost, app, stream));
    // lock() yields null for a source whose last owner has gone, even if its entry is still in the
    // map.
    return it == reg.end() ? nullptr : it->second.weak.lock();
}

// Look-up under any schema: walks the map in key order and returns the first live match, passing
// over expired entries.
MediaSource::Ptr MediaSource::find(const std::string &vhost_in, const std::string &app, const std::string &stream,
                                   bool) {
    if (app.empty() || stream.empty()) {
        return nullptr;
    }
    const std::string vhost = vhost_in.empty() ? std::string(DEFAULT_VHOST) : vhost_in;
    std::lock_guard<std::recursive_mutex> lck(registryMutex());
    for (auto &pr : registry()) {
        if (std::get<1>(pr.first) == vhost && std::get<2>(pr.first) == app && std::get<3>(pr.first) == stream) {
            if (auto src = pr.second.weak.lock()) {
                return src;
            }
        }
    }
    return nullptr;
}

namespace {
// Claimed streams ("vhost/app/stream"), under the registry's lock. Never destroyed, like the registry.
std::set<std::string> &streamClaims() {
    static auto *s_claims = new std::set<std::string>;
    return *s_claims;
}

// Applies the same vhost default as find(), so an empty vhost and DEFAULT_VHOST give one claim.
// With app "live" and stream "cam" the key is DEFAULT_VHOST followed by "/live/cam".
std::string claimKey(const MediaTuple &tuple) {
    return (tuple.vhost.empty() ? std::string(DEFAULT_VHOST) : tuple.vhost) + "/" + tuple.app + "/" + tuple.stream;
}
} // namespace

// Reserves a stream name for one producer before its sources register. The look-up and the insert
// share one lock, so two producers cannot both succeed; false means the name is live under some
// schema or already claimed.
bool MediaSource::claimStream(const MediaTuple &tuple) {
    if (tuple.app.empty() || tuple.stream.empty()) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lck(registryMutex());
    if (find(tuple.vhost, tuple.app, tuple.stream)) {
        return false;
    }
    return streamClaims().insert(claimKey(tuple)).second;
}

// Claims record no owner, so only the producer whose claimStream() returned true should call this,
// with the same tuple. Releasing an absent claim does nothing.
void MediaSource::releaseStream(const MediaTuple &tuple) {
    std::lock_guard<std::recursive_mutex> lck(registryMutex());
    streamClaims().erase(claimKey(tuple));
}

// An empty filter matches everything. Matches are first collected as strong pointers and the
// callbacks run once this function has released the lock, so a callback may register or unregister
// sources without disturbing the iteration.
void MediaSource::for_each_media(const std::function<void(const Ptr &src)> &cb, const std::string &schema,
                                 const std::string &vhost, const std::string &app, const std::string &stream) {
    std::vector<Ptr> matches;
    {
        std::lock_guard<std::recursive_mutex> lck(registryMutex());
        for (auto &pr : registry()) {
            if ((!schema.empty() && std::get<0>(pr.first) != schema) ||
                (!vhost.empty() && std::get<1>(pr.first) != vhost) || (!app.empty() && std::get<2>(pr.first) != app) ||
                (!stream.empty() && std::get<3>(pr.first) != stream)) {
                continue;
            }
            if (auto src = pr.second.weak.lock()) {
                matches.emplace_back(std::move(src));
            }
        }
    }
    for (auto &src : matches) {
        cb(src);
    }
}

} // namespace mediakit
