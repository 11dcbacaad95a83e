#pragma once
// Configuration keys set for the life of an object and restored afterwards; the per-use caches
// follow through the reload broadcast.
#include <initializer_list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "mediakit/Core/config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mINI.h"

namespace testsupport {

class ConfigOverride {
public:
    ConfigOverride() = default;
    ConfigOverride(std::initializer_list<std::pair<std::string, std::string>> values) {
        for (auto &kv : values) {
            set(kv.first, kv.second);
        }
    }
    ~ConfigOverride() {
        {
            std::unique_lock<std::shared_mutex> lck(mediakit::configMutex());
            auto &ini = toolkit::mINI::Instance();
            for (auto &kv : _saved) {
                ini[kv.first] = kv.second;
            }
        }
        reload();
    }
    ConfigOverride(const ConfigOverride &) = delete;
    ConfigOverride &operator=(const ConfigOverride &) = delete;

    void set(const std::string &key, const std::string &value) {
        {
            // As the server writes its configuration: sessions read it on their pollers meanwhile.
            std::unique_lock<std::shared_mutex> lck(mediakit::configMutex());
            auto &ini = toolkit::mINI::Instance();
            if (!_saved.count(key)) {
                _saved[key] = ini[key];
            }
            ini[key] = value;
        }
        reload();
    }
    static void reload() { NOTICE_EMIT(BroadcastReloadConfigArgs, mediakit::Broadcast::kBroadcastReloadConfig); }

private:
    std::map<std::string, std::string> _saved;
};

// One key.
class ScopedConfig : public ConfigOverride {
public:
    ScopedConfig(const std::string &key, const std::string &value) { set(key, value); }
};

} // namespace testsupport
