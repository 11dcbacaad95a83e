#pragma once
// The module as the host drives it: create a qxZlmk, OnInit() it, give it a message callback,
// hand acknowledgements back with PostOnMsgAck(), and OnExit() it.
//
// OnInit() starts the service thread "qx_zlmk" (qxZlmkThread), which creates the service
// context, opens the listeners and installs the HTTP API. Every later call only posts work onto
// that thread and returns; OnExit() is the one call that waits (until the service has stopped).
// The facade has no lock of its own: do not call OnInit, OnExit or the destructor concurrently
// with other calls on the same object.
#include <memory>

#include "qx/osal/qx_executor.h"
#include "qx/zlmk/qx_zlmk_export.h"
#include "qx/zlmk/qx_zlmk_msg.h"

namespace qx {
namespace zlmk {

class qxZlmkCtx;

// The service thread. It alone creates, uses and destroys the service context.
class QX_ZLMK_API qxZlmkThread : public qx::osal::qx_executor {
public:
    // `flag` is the executor's construction flag (the facade passes false).
    explicit qxZlmkThread(bool flag);
    ~qxZlmkThread() override;

    // Creates the context and starts the service; false when start-up failed.
    bool OnThreadInit() override;
    // Stops the service and releases the context.
    void OnThreadExit() override;
    // This thread starts no timers.
    void OnTimer(const void *handle, void *owner) override;

    // Both post onto this thread and return at once. Without a context when the posted work runs
    // (start-up not done, or stopped), the callback or message is dropped.
    void PostSetCallback(t_zlmk_msg_callback cb);
    void PostOnMsgAck(std::shared_ptr<t_zlmk_msg_base> msg);

private:
    std::shared_ptr<qxZlmkCtx> _ctx;
};

class QX_ZLMK_API qxZlmk {
public:
    qxZlmk();
    // Stops the service if it still runs.
    virtual ~qxZlmk();

    qxZlmk(const qxZlmk &) = delete;
    qxZlmk &operator=(const qxZlmk &) = delete;

    // Starts the service thread. Always true: a failed start shows only in the log.
    bool OnInit();
    // The host's message callback; ignored before OnInit() and when null.
    void SetCallback(t_zlmk_msg_callback cb);
    // An answer or progress report for the module; ignored before OnInit() and when empty.
    // The host may drop its own reference as soon as this returns.
    void PostOnMsgAck(std::shared_ptr<t_zlmk_msg_base> msg);
    // Stops the service and waits for the service thread to end. Harmless when repeated.
    void OnExit();

    // For a host about to return from main, after the last OnExit: ends the library's
    // process-wide threads (event pollers, work threads) in order and drops its event listeners,
    // so that nothing of the library still runs while the process exits. Those threads do not
    // start again: a module cannot be started in this process afterwards. Ignored (with a warning)
    // while a module still runs; harmless when repeated.
    static void OnProcessExit();

private:
    std::shared_ptr<qxZlmkThread> _thread;
};

} // namespace zlmk
} // namespace qx
