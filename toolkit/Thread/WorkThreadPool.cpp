#include "toolkit/Thread/WorkThreadPool.h"

#include <atomic>
#include <openssl/crypto.h>

#include "toolkit/Util/logger.h"

namespace toolkit {

namespace {
std::atomic<size_t> s_pool_size{0};
std::atomic<bool> s_affinity{false};
std::atomic<bool> s_created{false};
} // namespace

WorkThreadPool &WorkThreadPool::Instance() {
    static WorkThreadPool instance;
    return instance;
}

void WorkThreadPool::setPoolSize(size_t size) {
    if (s_created.load()) {
        WarnL << "WorkThreadPool already created, pool size " << size << " ignored";
        return;
    }
    s_pool_size = size;
}

void WorkThreadPool::enableCpuAffinity(bool enable) {
    if (s_created.load()) {
        WarnL << "WorkThreadPool already created, cpu affinity setting ignored";
        return;
    }
    s_affinity = enable;
}

WorkThreadPool::WorkThreadPool() {
    s_created = true;
    // See EventPollerPool: logger and OpenSSL outlive the threads.
    Logger::Instance();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    createPollers("work poller", s_pool_size.load(), s_affinity.load());
    InfoL << "WorkThreadPool: " << getExecutorSize() << " threads";
}

WorkThreadPool::~WorkThreadPool() {
    shutdownAll();
}

} // namespace toolkit
