/*
 * Finds, opens and checks the libavformat plugin, then creates inputs and outputs through its
 * function table. The first call to plugin() does the search under the mutex and publishes the
 * table through an atomic pointer, which later calls read without locking. A failure is remembered
 * with its text, so the search runs once whatever its outcome. The factory calls go through
 * plugin() first, so they trigger loading themselves.
 */
#include "mediakit/Av/AvLoader.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "toolkit/Util/logger.h"

namespace mediakit {
namespace av {

namespace {

std::mutex s_mtx;
// Guarded by s_mtx, as is s_error. It is set before the attempt, so a failed search counts as done
// too.
bool s_tried = false;
std::string s_error;
std::atomic<const AvPluginApi *> s_api{nullptr};

// The folder of the binary this function is part of, with a trailing "/", or "".
std::string ownFolder() {
    Dl_info info;
    // Looks up the binary by the address of this very function, so the result follows the library
    // holding this code, not the executable that loaded it.
    if (dladdr(reinterpret_cast<void *>(&ownFolder), &info) == 0 || !info.dli_fname) {
        return "";
    }
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Tries each candidate in turn and returns the first whose entry point and version fit. A path
// from the environment that fails does not end the search. The reasons of all failures are
// gathered into `err` only when none fits.
const AvPluginApi *openPlugin(std::string &err) {
    std::vector<std::string> candidates;
    if (const char *env = getenv("QXZLMK_AV_PLUGIN")) {
        if (*env) {
            candidates.emplace_back(env);
        }
    }
    const std::string folder = ownFolder();
    if (!folder.empty()) {
        candidates.push_back(folder + kAvPluginFile);
    }
    // Without a slash in the name, dlopen uses the system's library search.
    candidates.emplace_back(kAvPluginFile);

    std::string tried;
    for (auto &path : candidates) {
        // Local: the plugin's FFmpeg symbols never take part in the module's own symbol lookups.
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            tried += "\n  " + path + ": " + (why ? why : "not found");
            continue;
        }
        auto entry = reinterpret_cast<AvPluginEntry>(dlsym(handle, kAvPluginEntry));
        const AvPluginApi *api = entry ? entry() : nullptr;
        if (!api || api->abi_version != kAvAbiVersion) {
            tried += "\n  " + path + ": " +
                     (api ? "interface version " + std::to_string(api->abi_version) + ", expected " +
                                std::to_string(kAvAbiVersion)
                          : std::string("no entry point ") + kAvPluginEntry);
            dlclose(handle);
            continue;
        }
        InfoL << "libavformat plugin loaded from " << path << " (" << (api->versions ? api->versions() : "") << ")";
        // The handle is deliberately left open, because the returned table and its functions live
        // inside the plugin.
        return api;
    }
    err = "the libavformat plugin could not be loaded:" + tried;
    return nullptr;
}

} // namespace

const AvPluginApi *AvLoader::plugin(std::string *err) {
    if (auto api = s_api.load(std::memory_order_acquire)) {
        return api;
    }
    std::lock_guard<std::mutex> lck(s_mtx);
    // Tested again under the lock, since another thread may have finished the search while this
    // one waited.
    if (!s_tried) {
        s_tried = true;
        auto api = openPlugin(s_error);
        if (api) {
            s_api.store(api, std::memory_order_release);
        } else {
            ErrorL << s_error;
        }
    }
    auto api = s_api.load(std::memory_order_acquire);
    if (!api && err) {
        *err = s_error;
    }
    return api;
}

bool AvLoader::loaded() {
    return s_api.load(std::memory_order_acquire) != nullptr;
}

std::unique_ptr<AvInput> AvLoader::createInput(std::string *err) {
    auto api = plugin(err);
    // plugin() has already filled `err` when it returns null; only a loaded plugin lacking this
    // factory needs its own text.
    if (!api || !api->createInput) {
        if (api && err) {
            *err = "the libavformat plugin has no input side";
        }
        return nullptr;
    }
    return std::unique_ptr<AvInput>(api->createInput());
}

std::unique_ptr<AvOutput> AvLoader::createOutput(std::string *err) {
    auto api = plugin(err);
    if (!api || !api->createOutput) {
        if (api && err) {
            *err = "the libavformat plugin has no output side";
        }
        return nullptr;
    }
    return std::unique_ptr<AvOutput>(api->createOutput());
}

} // namespace av
} // namespace mediakit
