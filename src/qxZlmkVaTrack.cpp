// Play and publish tracking: how many players watch each stream name, which sources of each
// stream name are registered, and the waits built on them. Fed by the media event listeners.
#include <string>
#include <vector>

#include "qx/osal/qx_time.h"
#include "src/qxZlmkVa.h"

namespace qx {
namespace zlmk {

using qx::osal::get_tickcount32;
using qx::osal::sleep_ms;

namespace {

// A start adds one; an end takes one away but keeps the entry at 0, and an end for an entry
// that is absent or already 0 removes it (so a stray end is absorbed without error).
void countEvent(std::map<std::string, unsigned int> &book, const std::string &key, bool start) {
    if (start) {
        ++book[key];
        return;
    }
    auto it = book.find(key);
    if (it == book.end()) {
        return;
    }
    if (it->second == 0) {
        book.erase(it);
    } else {
        --it->second;
    }
}

// Source URL prefixes the URL-type bits ask for, in the order they are matched.
std::vector<std::string> wantedPrefixes(unsigned int urlType) {
    std::vector<std::string> out;
    if (urlType & 2) {
        out.emplace_back("fmp4://");
    }
    if (urlType & 1) {
        out.emplace_back("rtmp://");
    }
    if (urlType & 4) {
        out.emplace_back("hls://");
    }
    return out;
}

} // namespace

void qxZlmkVa::MediaPlayCtrl(std::string stream, bool play) {
    std::lock_guard<std::mutex> lk(_mtx);
    countEvent(playerCounts, stream, play);
}

void qxZlmkVa::MediaRegisterCtrl(std::string url, std::string stream, bool regist) {
    std::lock_guard<std::mutex> lk(_mtx);
    countEvent(sourceRegistrations[stream], url, regist);
}

bool qxZlmkVa::prepareHttpRegedit(unsigned int urlType, std::string stream) {
    const auto prefixes = wantedPrefixes(urlType);
    std::map<std::string, unsigned int> sources;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        sources = sourceRegistrations[stream];
    }
    size_t matches = 0;
    for (const auto &src : sources) {
        for (const auto &prefix : prefixes) {
            if (src.second != 0 && src.first.compare(0, prefix.size(), prefix) == 0) {
                ++matches;
            }
        }
    }
    // Exactly one source per wanted form: a second source of the same form (another vhost or
    // application under the same stream name) makes the answer ambiguous.
    return matches == prefixes.size();
}

bool qxZlmkVa::WaitHttpRegedit(std::string stream, unsigned int urlType, unsigned int timeoutMs) {
    const uint32_t start = get_tickcount32(1);
    if (timeoutMs == 0) {
        return false;
    }
    for (;;) {
        if (prepareHttpRegedit(urlType, stream)) {
            return true;
        }
        sleep_ms(10);
        if (get_tickcount32(1) - start >= timeoutMs) {
            return false;
        }
    }
}

bool qxZlmkVa::WaitHttpExit(std::string stream, unsigned int urlType, unsigned int timeoutMs) {
    const uint32_t start = get_tickcount32(1);
    if (timeoutMs == 0) {
        return false;
    }
    for (;;) {
        if (!prepareHttpRegedit(urlType, stream)) {
            return true;
        }
        sleep_ms(10);
        if (get_tickcount32(1) - start >= timeoutMs) {
            return false;
        }
    }
}

} // namespace zlmk
} // namespace qx
