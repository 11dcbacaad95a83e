// The bridge object, its thread, and the request/answer exchange with the host.
#include "src/qxZlmkVa.h"

#include "qx/osal/qx_time.h"
#include "src/zlmkLog.h"

namespace qx {
namespace zlmk {

using qx::osal::get_tickcount32;
using qx::osal::sleep_ms;

qxZlmkVa *qxZlmkVa::getInstance() {
    static qxZlmkVa instance;
    return &instance;
}

qxZlmkVa::qxZlmkVa() : qx_executor("qx_zlmk_psdk", false) {}

qxZlmkVa::~qxZlmkVa() {
    // A host that exits without stopping the service: end the thread while this object is
    // still whole, so that its exit hook runs on a complete bridge.
    Quit();
    Join();
}

bool qxZlmkVa::OnThreadInit() {
    // Learn the host's channels once at start (nothing is sent without a callback or when they
    // are known already).
    std::vector<int> channels;
    GetVideoChannel(channels);
    void *handle = StartTimer(this, kTimerPeriodMs, true);
    std::lock_guard<std::mutex> lk(_mtx);
    timerHandle = handle;
    return true;
}

void qxZlmkVa::OnThreadExit() {
    void *handle;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        handle = timerHandle;
        timerHandle = nullptr;
    }
    StopTimer(handle);
    // Nothing the module asked the host to push outlives the bridge thread.
    StopRealVideo(255);
    StopHistoryVideo();
}

void qxZlmkVa::OnTimer(const void *, void *) {
    onPeriodicCheck();
}

void qxZlmkVa::onPeriodicCheck() {
    ParseHttpMedia();
}

void qxZlmkVa::SetPort(unsigned int rtmp, unsigned int http) {
    std::lock_guard<std::mutex> lk(_mtx);
    rtmpPort = rtmp;
    httpPort = http;
}

void qxZlmkVa::SetMsgCB(t_zlmk_msg_callback cb) {
    std::lock_guard<std::mutex> lk(_mtx);
    msgCallback = cb;
}

bool qxZlmkVa::SendToHost(const std::shared_ptr<t_zlmk_msg_base> &msg) {
    t_zlmk_msg_callback cb;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        cb = msgCallback;
    }
    if (!cb || !msg) {
        return false;
    }
    cb(msg);
    return true;
}

std::shared_ptr<t_zlmk_msg_base> qxZlmkVa::WaitVAAck(unsigned int timeoutMs) {
    const uint32_t start = get_tickcount32(1);
    if (timeoutMs == 0) {
        return nullptr;
    }
    for (;;) {
        if (ackQueue.size_approx() != 0) {
            std::shared_ptr<t_zlmk_msg_base> msg;
            if (ackQueue.try_dequeue(msg)) {
                return msg;
            }
            // Another waiter took it between the look and the take. Our own answer may still
            // come, so go on waiting out our time instead of failing early.
        }
        sleep_ms(10);
        if (get_tickcount32(1) - start >= timeoutMs) {
            return nullptr;
        }
    }
}

std::shared_ptr<t_zlmk_msg_base> qxZlmkVa::WaitVAAckFor(unsigned int timeoutMs, const AckFilter &mine) {
    const uint32_t start = get_tickcount32(1);
    for (;;) {
        const uint32_t elapsed = get_tickcount32(1) - start;
        if (elapsed >= timeoutMs) {
            return nullptr;
        }
        auto answer = WaitVAAck(timeoutMs - elapsed);
        if (!answer || mine(answer)) {
            return answer;
        }
        if (returnToQueue(answer)) {
            ackQueue.enqueue(answer);
            // Let its own waiter take it before this one looks again.
            sleep_ms(10);
        } else {
            ZLMK_LOG_WARN("ZLMK: answer <%d> dropped: nobody waited for it", static_cast<int>(answer->GetMsgId()));
        }
    }
}

bool qxZlmkVa::returnToQueue(const std::shared_ptr<t_zlmk_msg_base> &answer) {
    const uint32_t now = get_tickcount32(1);
    std::lock_guard<std::mutex> lk(_returned_mtx);
    for (auto it = _returned.begin(); it != _returned.end();) {
        it = it->second.first.expired() ? _returned.erase(it) : std::next(it);
    }
    auto it = _returned.find(answer.get());
    if (it == _returned.end() || it->second.first.lock() != answer) {
        _returned[answer.get()] = {answer, now};
        return true;
    }
    if (now - it->second.second < kWaitMs) {
        return true;
    }
    _returned.erase(it);
    return false;
}

uint32_t qxZlmkVa::ProgressRate(uint32_t gain, uint32_t elapsed, uint32_t previousRate) {
    if (elapsed == 0) {
        return previousRate;
    }
    return gain * 1000u / elapsed;
}

void qxZlmkVa::PostMsgAck(std::shared_ptr<t_zlmk_msg_base> msg) {
    if (!msg) {
        return;
    }
    const uint32_t id = msg->GetMsgId();
    const int result = msg->result;
    ZLMK_LOG_INFO("ZLMK: ... PostMsgACK <%u>", id);

    switch (id) {
    case E_ZLMK_MSG_GET_VIDEO_NUM:
        ZLMK_LOG_INFO("ZLMK: get video num <%d>", result);
        ackQueue.enqueue(msg);
        break;
    case E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST_ACK:
        ZLMK_LOG_INFO("ZLMK: get history list <%d>", result);
        ackQueue.enqueue(msg);
        break;
    case E_ZLMK_MSG_YUV_SNAP:
        ZLMK_LOG_INFO("ZLMK: snap yuv <%d>", result);
        ackQueue.enqueue(msg);
        break;
    case E_ZLMK_MSG_EXPORT_HISTORY_VIDEO:
        ZLMK_LOG_INFO("ZLMK: export video <%d>", result);
        if (result != 0) {
            std::lock_guard<std::mutex> lk(_mtx);
            exportPercent = -1;
        }
        break;
    case E_ZLMK_MSG_EXPORT_HISTORY_VIDEO_ACK: {
        ZLMK_LOG_INFO("ZLMK: export video ack <%d>", result);
        auto ack = std::dynamic_pointer_cast<t_zlmk_export_history_video_ack>(msg);
        const int32_t p = ack ? ack->progress : 0;
        uint32_t rate = 0;
        {
            std::lock_guard<std::mutex> lk(_mtx);
            if (p < 1) {
                exportPercent = -1;
                break;
            }
            exportPercent = p;
            const uint32_t now = get_tickcount32(10);
            exportRate = ProgressRate((uint32_t)p, now - exportTick, exportRate);
            exportTick = get_tickcount32(10);
            rate = exportRate;
        }
        ZLMK_LOG_INFO("ZLMK: download video progress<%d> ratio<%d>", p, (int)rate);
        break;
    }
    case E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA_ACK: {
        ZLMK_LOG_INFO("ZLMK: download media data ack <%d>", result);
        auto ack = std::dynamic_pointer_cast<t_zlmk_download_media_data_ack>(msg);
        const int32_t p = ack ? ack->progress : 0;
        uint32_t diff = 0;
        uint32_t rate = 0;
        {
            std::lock_guard<std::mutex> lk(_mtx);
            if (p < 1) {
                mediaPercent = -1;
                break;
            }
            const int32_t old = mediaPercent;
            mediaPercent = p;
            // Unlike the video export, the media rate comes from the gain since the last report.
            diff = old < p ? (uint32_t)(p - old) : 0;
            const uint32_t now = get_tickcount32(10);
            mediaRate = ProgressRate(diff, now - mediaTick, mediaRate);
            mediaTick = get_tickcount32(10);
            rate = mediaRate;
        }
        ZLMK_LOG_INFO("ZLMK: download media data progress=%d, diffPercent=%d, ratio=%d", p, (int)diff, (int)rate);
        break;
    }
    case E_ZLMK_MSG_ID_NONE:
    case E_ZLMK_MSG_REAL_VIDEO_CTRL:
    case E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST:
    case E_ZLMK_MSG_HISTORY_VIDEO_CTRL:
    case E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA:
    case E_ZLMK_MSG_ID_END:
        // Requests the module sends itself, and the unused values: never an answer.
        ZLMK_LOG_INFO("ZLMK: ...PostMsgACK INVALID... error <%d>", result);
        break;
    default:
        break;
    }
}

} // namespace zlmk
} // namespace qx
