// The facade the host drives, and the service thread behind it.
#include "qx/zlmk/qxZlmk.h"

#include <asio/post.hpp>

#include <atomic>
#include <mutex>
#include <set>

#include "qx/zlmk/qxZlmkCtx.h"
#include "src/zlmkLog.h"
#include "toolkit/Network/Runtime.h"

namespace qx {
namespace zlmk {

namespace {
// Facades between OnInit and OnExit. Never destroyed, like the rest of the process-wide state.
std::mutex &startedMutex() {
    static auto *s_mtx = new std::mutex;
    return *s_mtx;
}
std::set<const void *> &started() {
    static auto *s_set = new std::set<const void *>;
    return *s_set;
}
std::atomic<bool> s_process_exited{false};
} // namespace

// ---- service thread ----

qxZlmkThread::qxZlmkThread(bool flag) : qx_executor("qx_zlmk", flag) {}

qxZlmkThread::~qxZlmkThread() {
    // Stop while this object is whole, so that the exit hook still stops the service.
    Quit();
    Join();
    _ctx.reset();
}

bool qxZlmkThread::OnThreadInit() {
    _ctx = std::make_shared<qxZlmkCtx>();
    return _ctx->StartService();
}

void qxZlmkThread::OnThreadExit() {
    if (_ctx) {
        _ctx->StopService();
        _ctx.reset();
    }
}

void qxZlmkThread::OnTimer(const void *, void *) {}

void qxZlmkThread::PostSetCallback(t_zlmk_msg_callback cb) {
    ::asio::post(GetIoContext(), [this, cb]() {
        if (_ctx) {
            _ctx->SetMsgCallback(cb);
        }
    });
}

void qxZlmkThread::PostOnMsgAck(std::shared_ptr<t_zlmk_msg_base> msg) {
    ::asio::post(GetIoContext(), [this, msg]() {
        if (_ctx) {
            _ctx->PostMsgAck(msg);
        }
    });
}

// ---- facade ----

qxZlmk::qxZlmk() = default;

qxZlmk::~qxZlmk() {
    OnExit();
    _thread.reset();
}

bool qxZlmk::OnInit() {
    // A running service holds the ports; a second one could not open them, so the earlier one
    // stops first.
    OnExit();
    {
        std::lock_guard<std::mutex> lck(startedMutex());
        if (s_process_exited.load()) {
            ZLMK_LOG_ERROR("ZLMK: the module cannot start after OnProcessExit in the same process");
            return true;
        }
        started().insert(this);
    }
    _thread = std::make_shared<qxZlmkThread>(false);
    _thread->Run();
    return true;
}

void qxZlmk::SetCallback(t_zlmk_msg_callback cb) {
    if (!_thread || !cb) {
        return;
    }
    _thread->PostSetCallback(cb);
}

void qxZlmk::PostOnMsgAck(std::shared_ptr<t_zlmk_msg_base> msg) {
    if (!_thread || !msg) {
        return;
    }
    _thread->PostOnMsgAck(std::move(msg));
}

void qxZlmk::OnExit() {
    if (!_thread) {
        return;
    }
    _thread->Quit();
    _thread->Join();
    std::lock_guard<std::mutex> lck(startedMutex());
    started().erase(this);
}

void qxZlmk::OnProcessExit() {
    {
        std::lock_guard<std::mutex> lck(startedMutex());
        if (!started().empty()) {
            ZLMK_LOG_WARN("ZLMK: OnProcessExit while a module still runs: ignored (call OnExit first)");
            return;
        }
        s_process_exited = true;
    }
    toolkit::Runtime::Instance().stop();
    ZLMK_LOG_INFO("ZLMK: process-wide threads stopped");
}

} // namespace zlmk
} // namespace qx
