#pragma once
// Sets a configuration key for the scope and lets the per-use caches see it.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "mediakit/Core/config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mINI.h"

namespace testsupport {

class ScopedConfig {
public:
    ScopedConfig(std::string key, const std::string &value) : _key(std::move(key)) {
        {
            // As the server writes its configuration: sessions read it on their pollers meanwhile.
            std::unique_lock<std::shared_mutex> lck(mediakit::configMutex());
            _old = toolkit::mINI::Instance()[_key];
            toolkit::mINI::Instance()[_key] = value;
        }
        reload();
    }
    ~ScopedConfig() {
        {
            std::unique_lock<std::shared_mutex> lck(mediakit::configMutex());
            toolkit::mINI::Instance()[_key] = _old;
        }
        reload();
    }
    ScopedConfig(const ScopedConfig &) = delete;
    ScopedConfig &operator=(const ScopedConfig &) = delete;
    static void reload() { NOTICE_EMIT(BroadcastReloadConfigArgs, mediakit::Broadcast::kBroadcastReloadConfig); }

private:
    std::string _key;
    std::string _old;
};

} // namespace testsupport
