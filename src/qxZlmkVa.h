#pragma once
// The device media bridge: the one process-wide object that knows the device side (the host's
// callback, the ports, the channels being pushed, playback and export progress, the play and
// publish book) and carries requests to the host and answers back. It is also the executor
// thread "qx_zlmk_psdk" that runs the bridge's periodic work.
//
// Threads: HTTP API threads, media-library threads (hooks) and the bridge thread build requests;
// the service thread "qx_zlmk" posts the host's answers (PostMsgAck). Every member below except
// ackQueue is shared between them and is read and written only with _mtx held. _mtx is never
// held while the host callback runs or while a caller waits.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qx/asio/qx_cv_queue.h"
#include "qx/osal/qx_executor.h"
#include "qx/zlmk/qx_zlmk_msg.h"

namespace qx {
namespace zlmk {

class qxZlmkVa : public qx::osal::qx_executor {
public:
    // The bridge, constructed on first call (thread not running) and destroyed at process exit.
    static qxZlmkVa *getInstance();

    ~qxZlmkVa() override;

    // Executor hooks: start (periodic timer), stop (timer off), and the periodic tick.
    bool OnThreadInit() override;
    void OnThreadExit() override;
    void OnTimer(const void *handle, void *owner) override;

    // The RTMP port and the HTTP port, in this order.
    void SetPort(unsigned int rtmp, unsigned int http);
    // Replaces the host callback.
    void SetMsgCB(t_zlmk_msg_callback cb);

    // The next answer the host posted, or empty after `timeoutMs` milliseconds (0: empty at once).
    // Answers are not matched to requests: whoever waits takes the answer at the head of the
    // queue, so an answer that arrives after its request gave up goes to the next waiter.
    std::shared_ptr<t_zlmk_msg_base> WaitVAAck(unsigned int timeoutMs);
    // One message posted back by the host (service thread).
    void PostMsgAck(std::shared_ptr<t_zlmk_msg_base> msg);

    // Hands a request to the host callback on the calling thread. False, and nothing sent,
    // while no callback is stored. The caller keeps its own reference to `msg`.
    bool SendToHost(const std::shared_ptr<t_zlmk_msg_base> &msg);

    // Rate of an export progress report: `gain` percent over `elapsed` ticks, in percent x 1000
    // per tick (unsigned arithmetic). A report in the same tick as the previous one carries no
    // speed information, so the previous rate stays.
    static uint32_t ProgressRate(uint32_t gain, uint32_t elapsed, uint32_t previousRate);

    // Period of the bridge timer (ms).
    static constexpr unsigned short kTimerPeriodMs = 5000;

    // ---- state (guarded by _mtx) ----
    void *timerHandle = nullptr;   // repeating timer started by OnThreadInit
    uint32_t videoChannelMask = 0; // channels the host reported; 0 = not known yet
    std::string localIp;           // device IP address, found on first use
    uint32_t rtmpPort = 0;
    uint32_t httpPort = 0;
    uint32_t liveChannelMask = 0;    // bit c: live channel c is being pushed
    uint32_t historyChannelMask = 0; // bit c: playback of channel c is running
    std::map<std::string, unsigned int> playerCounts;
    std::map<std::string, std::map<std::string, unsigned int>> sourceRegistrations;
    std::map<unsigned int, unsigned int> channelWatchTicks;
    uint32_t playbackWatchTick = 0;
    uint32_t exportTick = 0;   // tick (argument 10) of the last recorded-video export report
    int32_t exportPercent = 0; // -1 = failed
    std::string exportFileName;
    uint32_t exportRate = 30;
    uint32_t mediaTick = 0; // tick of the last media-data export report; 0 = none running
    int32_t mediaPercent = 0;
    std::string mediaFileName;
    uint32_t mediaRate = 0;
    std::string httpRoot;
    t_zlmk_msg_callback msgCallback = nullptr;

    // Answers waiting to be taken; lock-free, needs no _mtx.
    qx::asio::qx_cv_queue<std::shared_ptr<t_zlmk_msg_base>> ackQueue;

    // The one lock of the bridge state above.
    std::mutex _mtx;

private:
    qxZlmkVa();

    // Periodic work of the bridge thread, called every kTimerPeriodMs. The idle-stream check
    // (stopping pushes nobody watches) goes here; until it exists the tick does nothing.
    void onPeriodicCheck();
};

} // namespace zlmk
} // namespace qx
