// The facade the host drives, and the service thread behind it.
#include "qx/zlmk/qxZlmk.h"

#include <asio/post.hpp>

#include "qx/zlmk/qxZlmkCtx.h"

namespace qx {
namespace zlmk {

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
}

} // namespace zlmk
} // namespace qx
