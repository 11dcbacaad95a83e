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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    // WaitVAAck for an answer of class T, for callers that may wait at the same time as callers
    // of other kinds (a snapshot while recordings are listed): an answer of another class goes
    // back to the queue for its own waiter, and is dropped once it has waited there longer than
    // any waiter does (kWaitMs).
    template <typename T> std::shared_ptr<T> WaitVAAckOf(unsigned int timeoutMs) {
        return std::dynamic_pointer_cast<T>(WaitVAAckFor(timeoutMs, [](const std::shared_ptr<t_zlmk_msg_base> &m) {
            return dynamic_cast<T *>(m.get()) != nullptr;
        }));
    }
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
    // Device channels are numbered 1 to 15.
    static constexpr unsigned int kMaxChannel = 15;
    // Time limit of every wait for the host or for a stream (ms).
    static constexpr unsigned int kWaitMs = 5000;

    // ---- live video (qxZlmkVaLive.cpp) ----
    // IPv4 address of the first interface of the setting "device.interfaces" (";"-separated, in
    // order) that has one, as dotted text; empty when none has.
    std::string GetLocalIp();
    // Appends the host's channels (1 to 15), ascending. Asks the host once, while none is known.
    // 0, or -1 when no channel is known (the vector is then untouched).
    int GetVideoChannel(std::vector<int> &channels);
    // Asks the host to start/stop pushing a channel into the RTMP server; no answer is awaited.
    int StartRealVideoRtmp(unsigned int channel, unsigned int streamType);
    int StopRealVideoRtmp(unsigned int channel);
    // Whole live start: push the channel if needed, wait until it is registered in every form of
    // `urlType` (bit 1 FLV, 2 fMP4, 4 HLS) and add the play URLs to `urls`. 0, or -1 (push stopped).
    int PlayRealVideo(unsigned int channel, unsigned int streamType, unsigned int urlType,
                      std::map<std::string, std::string> &urls);
    // Stops a channel the module started; a value outside 1 to 15 stops every one.
    int StopRealVideo(unsigned int channel);
    // Starts the push of `channel` for a player that asked for its stream before any start call,
    // without waiting for the stream: the player's own wait serves it once the push registers.
    // False when the device has no such channel or it pushes already. May wait for the host's
    // channel list: never call it on a poller.
    bool StartOnDemand(unsigned int channel);

    // ---- recorded video (qxZlmkVaHistory.cpp) ----
    // The host's recordings of a span, cut into pieces of at most three minutes per channel and
    // sorted by start. `channel` goes to the host unchanged (a number or a channel mask).
    void GetHistoryVideo(unsigned int channel, std::string startTime, std::string endTime,
                         std::vector<tag_historyquery_item> &items);
    // Playback start as the stream "history"; stops live pushes and any earlier playback first.
    int PlayHistoryVideo(unsigned int channel, std::string startTime, std::string endTime, unsigned int streamType,
                         unsigned int urlType, std::map<std::string, std::string> &urls);
    int StartHistoryVideoRtmp(unsigned int channel, std::string startTime, std::string endTime,
                              unsigned int streamType);
    int StopHistoryVideoRtmp(unsigned int channel);
    int StopHistoryVideo();
    // Control type 0 or 1 is passed to the host while a playback runs; any other stops it.
    void HistoryVideoCtrl(unsigned int ctrlType, unsigned int channel);
    // A 14-digit device time text as seconds, minus the device's 8-hour offset.
    int StringTimeToUint32(std::string text);

    // ---- snapshots (qxZlmkVaSnap.cpp) ----
    // Asks the host for a picture of the channel and stores it as a JPEG of width x height (0:
    // the picture's own) under "snap/<channel>/" of the HTTP root. The file's URL, or empty.
    std::string SanpPicture(unsigned int channel, unsigned int width, unsigned int height, unsigned int quality);
    // NV12 of w x h to a JPEG of W x H at JPEG quality q. Non-zero when a JPEG was produced; the
    // buffer in *out is then the caller's, released with FreeJpeg.
    int YuvToJpeg(unsigned char *src, unsigned int w, unsigned int h, unsigned char **out, unsigned int *outLength,
                  unsigned int W, unsigned int H, unsigned int q);
    void NV12ToYuv420P(unsigned char *src, unsigned char *dst, unsigned int width, unsigned int height);
    void ScaleI420(unsigned char *src, unsigned int srcWidth, unsigned int srcHeight, unsigned char *dst,
                   unsigned int dstWidth, unsigned int dstHeight);
    // Packed I420 (strides 0: the plane widths) to a JPEG; non-zero when produced (FreeJpeg).
    int JpegEncode(unsigned char *i420, unsigned int width, unsigned int height, unsigned int strideY,
                   unsigned int strideUV, unsigned char **out, unsigned int *outLength, unsigned int q);
    static void FreeJpeg(unsigned char *jpeg);
    // JPEG quality of a client's quality value: 95 - 10 x v, 75 outside 1 to 99.
    static unsigned int JpegQuality(unsigned int v);

    // ---- downloads and exports (qxZlmkVaDownload.cpp) ----
    // Creates the HTTP root when missing and keeps it for snapshots and exports.
    void CreateHttpDirectory(const char *path);
    // Media-data export (kind 1: log files): control 0 starts or polls, 2 cleans up. 0 handled,
    // 1 no host callback, 6 not handled. `percent` and `url` are written only where it says.
    int DownloadMediaData(unsigned char ctrl, unsigned char mediaType, unsigned int channel, std::string startTime,
                          std::string endTime, int &percent, std::string &url);
    // Poll of a recorded-video export the host runs on its own. 0 handled, 6 none known.
    int DownloadHistoryVideo(unsigned int channel, std::string startTime, std::string endTime, int &percent,
                             std::string &url);

    // ---- play and publish tracking (qxZlmkVaTrack.cpp) ----
    // One player started (true) or stopped watching a stream name.
    void MediaPlayCtrl(std::string stream, bool play);
    // A source URL ("rtmp://vhost/app/stream") of a stream name was registered or unregistered.
    void MediaRegisterCtrl(std::string url, std::string stream, bool regist);
    // True when the stream is registered in exactly the forms the URL-type bits ask for.
    bool prepareHttpRegedit(unsigned int urlType, std::string stream);
    // Waits (10 ms steps, up to timeoutMs) until prepareHttpRegedit holds / no longer holds.
    bool WaitHttpRegedit(std::string stream, unsigned int urlType, unsigned int timeoutMs);
    bool WaitHttpExit(std::string stream, unsigned int urlType, unsigned int timeoutMs);

    // ---- idle check (qxZlmkVaIdle.cpp) ----
    // Stops live channels and the playback nobody has watched for kIdleTicks.
    int ParseHttpMedia();
    static constexpr uint32_t kIdleTicks = 30000;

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
    uint32_t mediaPeakPercent = 0; // highest media-data estimate handed out in the current export

    // Answers waiting to be taken; lock-free, needs no _mtx.
    qx::asio::qx_cv_queue<std::shared_ptr<t_zlmk_msg_base>> ackQueue;

    // The one lock of the bridge state above.
    std::mutex _mtx;

private:
    qxZlmkVa();

    // Periodic work of the bridge thread, called every kTimerPeriodMs: the idle-stream check.
    void onPeriodicCheck();

    // localIp, looked up first while it is still empty.
    std::string ensureLocalIp();

    using AckFilter = std::function<bool(const std::shared_ptr<t_zlmk_msg_base> &)>;
    std::shared_ptr<t_zlmk_msg_base> WaitVAAckFor(unsigned int timeoutMs, const AckFilter &mine);
    // True when an answer another waiter handed back may go back to the queue once more.
    bool returnToQueue(const std::shared_ptr<t_zlmk_msg_base> &answer);
    // Answers handed back at least once: when they were first handed back (tick).
    std::mutex _returned_mtx;
    std::map<const t_zlmk_msg_base *, std::pair<std::weak_ptr<t_zlmk_msg_base>, uint32_t>> _returned;
};

} // namespace zlmk
} // namespace qx
