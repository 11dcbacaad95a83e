#include "toolkit/Poller/EventPollerPool.h"

#include <atomic>
#include <openssl/crypto.h>

#include "toolkit/Util/logger.h"

namespace toolkit {

namespace {
std::atomic<size_t> s_pool_size{0};
std::atomic<bool> s_affinity{false};
std::atomic<bool> s_created{false};
} // namespace

EventPollerPool &EventPollerPool::Instance() {
    static EventPollerPool instance;
    return instance;
}

void EventPollerPool::setPoolSize(size_t size) {
    if (s_created.load()) {
        WarnL << "EventPollerPool already created, pool size " << size << " ignored";
        return;
    }
    s_pool_size = size;
}

void EventPollerPool::enableCpuAffinity(bool enable) {
    if (s_created.load()) {
        WarnL << "EventPollerPool already created, cpu affinity setting ignored";
        return;
    }
    s_affinity = enable;
}

EventPollerPool::EventPollerPool() {
    s_created = true;
    // Logger first, so that it outlives the pollers at exit. OpenSSL too: its exit
    // handler must run after the pollers have stopped, or the per-thread state of
    // pollers that used TLS is never freed.
    Logger::Instance();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    createPollers("event poller", s_pool_size.load(), s_affinity.load());
    InfoL << "EventPollerPool: " << getExecutorSize() << " pollers" << (s_affinity.load() ? ", pinned to cpus" : "");
}

EventPollerPool::~EventPollerPool() {
    shutdownAll();
}

} // namespace toolkit
