/*
 * Plays the device's side of the module's messages. Requests go into a time-ordered task queue and
 * are handled one at a time on a single worker thread, which answers through the stored poster;
 * exports advance by queueing their own next step. Live and playback controls post no answer and
 * only act on a push slot. The queue and the poster have a mutex each, so a request can be queued
 * while an answer is being posted. Nothing is handled before start(), and shutdown() ends the
 * worker for good.
 */
#include "SimDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DeviceModel.h"
#include "HostLog.h"
#include "StreamPusher.h"
#include "TestClips.h"

namespace qx {
namespace host {

using namespace qx::zlmk;

namespace {

constexpr unsigned kSnapWidth = 1280;
constexpr unsigned kSnapHeight = 720;
constexpr unsigned kProgressStepMs = 300;
// A recordings query over years would answer hundreds of thousands of spans; a month of hours
// is plenty for a simulation and keeps the answer small.
constexpr size_t kMaxRecordings = 31 * 24;
constexpr size_t kMaxLogHours = 7 * 24;

const char *ctrlName(e_ZLMK_VIDEO_CTRL_ID id) {
    switch (id) {
    case E_ZLMK_VIDEO_CTRL_START:
        return "start";
    case E_ZLMK_VIDEO_CTRL_STOP:
        return "stop";
    case E_ZLMK_VIDEO_CTRL_PLAYBACK_TYPE1:
        return "control 2";
    case E_ZLMK_VIDEO_CTRL_PLAYBACK_TYPE0:
        return "control 3";
    }
    return "unknown";
}

// The push target comes from the module; anything but an RTMP URL would make ffmpeg write a
// local file of that name instead.
bool isRtmpUrl(const std::string &url) {
    return url.compare(0, 7, "rtmp://") == 0 || url.compare(0, 8, "rtmps://") == 0;
}

} // namespace

// A media-data export in progress: the log lines go into "<path>.part" a quarter at a time,
// and the file takes its final name just before 100 is reported.
struct SimDevice::MediaExport {
    std::string path;
    std::string partPath;
    std::vector<std::string> lines;
    FILE *file = nullptr;
    int step = 0; // quarters written
    bool done = false;

    // Runs when the last task holding the job is gone: after the final step, after a failure, or
    // when shutdown drops the queue. The partial file is removed unless the rename succeeded.
    ~MediaExport() {
        if (file) {
            fclose(file);
        }
        if (!done && !partPath.empty()) {
            unlink(partPath.c_str());
        }
    }
};

// The slots are given a reference to the clips, so the clips are created first. They also outlive
// the slots, because _clips is declared before them.
SimDevice::SimDevice(unsigned channels, std::string runDir, std::string ffmpeg)
    : _channels(channels), _run_dir(std::move(runDir)), _ffmpeg(std::move(ffmpeg)) {
    _clips = std::make_unique<TestClips>(_run_dir + "/clips", _ffmpeg, _channels);
    for (unsigned c = 1; c <= _channels; ++c) {
        _live.push_back(std::make_unique<StreamPusher>("live " + std::to_string(c), _ffmpeg, *_clips));
    }
    _playback = std::make_unique<StreamPusher>("playback", _ffmpeg, *_clips);
}

SimDevice::~SimDevice() {
    shutdown();
}

// The poster is set before the worker starts, so requests queued earlier find it when they run.
// Another call swaps the poster but keeps the running worker; after shutdown() no worker is
// started, since _quit stays set.
void SimDevice::start(AckPoster poster) {
    {
        std::lock_guard<std::mutex> lock(_post_mtx);
        _poster = std::move(poster);
        _answering = true;
    }
    {
        std::lock_guard<std::mutex> lock(_task_mtx);
        if (!_worker.joinable() && !_quit) {
            _worker = std::thread([this] { workerLoop(); });
        }
    }
    _clips->start();
    HOST_LOG_INFO("simulated device with %u channels (mask 0x%x)", _channels, channelMask());
}

void SimDevice::onMessage(std::shared_ptr<t_zlmk_msg_base> msg) {
    if (!msg) {
        return;
    }
    // The task holds its own reference, which keeps the message alive after the callback returns.
    // Without a delay, requests run in arrival order.
    schedule(0, [this, msg] { handle(msg); });
}

// The whole body runs as a task, which is why _recorded_export_running needs no lock. One status
// message is followed by progress 20, 40, 60, 80 and 100, with a pause of 300 ms before each.
void SimDevice::startRecordedExport() {
    schedule(0, [this] {
        if (_recorded_export_running) {
            HOST_LOG_WARN("a recorded-video export is already running; signal ignored");
            return;
        }
        _recorded_export_running = true;
        HOST_LOG_INFO("recorded-video export started (simulated)");
        auto status = std::make_shared<t_zlmk_export_history_video>();
        status->info = std::make_shared<tagZlmkExportVideoInfo>();
        status->info->channel = 1;
        status->result = 0;
        post(status);
        schedule(kProgressStepMs, [this] { recordedExportStep(20); });
    });
}

void SimDevice::recordedExportStep(int percent) {
    auto ack = std::make_shared<t_zlmk_export_history_video_ack>();
    ack->progress = percent;
    post(ack);
    HOST_LOG_INFO("recorded-video export at %d%%", percent);
    if (percent >= 100) {
        _recorded_export_running = false;
        return;
    }
    schedule(kProgressStepMs, [this, percent] { recordedExportStep(percent + 20); });
}

void SimDevice::stopAnswering() {
    std::lock_guard<std::mutex> lock(_post_mtx);
    _answering = false;
}

// The order matters. Answers stop first; then the worker is joined, so that no task can start a
// push while the slots shut down; the clips stop last, because the slots' threads still ask for
// them. A second call is allowed, as the destructor makes one. Must not run on the worker thread,
// which cannot join itself.
void SimDevice::shutdown() {
    stopAnswering();
    {
        std::lock_guard<std::mutex> lock(_task_mtx);
        _quit = true;
        _task_cv.notify_all();
    }
    // Joined without _task_mtx, which the worker needs to see _quit and leave its loop.
    if (_worker.joinable()) {
        _worker.join();
    }
    {
        // Exports still pending are dropped with their half-written files.
        std::lock_guard<std::mutex> lock(_task_mtx);
        while (!_tasks.empty()) {
            _tasks.pop();
        }
    }
    stopPushes();
    for (auto &p : _live) {
        p->shutdown();
    }
    _playback->shutdown();
    _clips->stop();
}

// stop() only signals, so all slots are told first and their ffmpegs end side by side, not one
// after another.
void SimDevice::stopPushes() {
    unsigned running = 0;
    for (auto &p : _live) {
        running += p->stop() ? 1 : 0;
    }
    running += _playback->stop() ? 1 : 0;
    if (running) {
        HOST_LOG_INFO("stopping %u pushes", running);
    }
    // The slots stop their ffmpeg on their own threads; wait here so that each has ended its
    // stream before the caller goes on.
    for (int i = 0; i < 300 && !pushPids().empty(); ++i) {
        // 300 rounds of 10 ms bound the wait to about 3 seconds, longer than the 2 seconds a slot
        // grants its ffmpeg before killing it. After that the caller goes on regardless.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<pid_t> SimDevice::pushPids() const {
    std::vector<pid_t> pids;
    for (const auto &p : _live) {
        if (pid_t pid = p->childPid()) {
            pids.push_back(pid);
        }
    }
    if (pid_t pid = _playback->childPid()) {
        pids.push_back(pid);
    }
    return pids;
}

// The poster runs with _post_mtx held, so it must not come back into post() or stopAnswering() on
// the same thread. Calling onMessage() from it is possible, as that takes only _task_mtx.
void SimDevice::post(std::shared_ptr<t_zlmk_msg_base> msg) {
    std::lock_guard<std::mutex> lock(_post_mtx);
    if (!_answering || !_poster) {
        HOST_LOG_DEBUG("answer %u not posted: the module is stopping", (unsigned)msg->GetMsgId());
        return;
    }
    _poster(std::move(msg));
}

void SimDevice::schedule(unsigned delayMs, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(_task_mtx);
    if (_quit) {
        return;
    }
    _tasks.push(
        Task{std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), _task_seq++, std::move(fn)});
    // Wakes the worker even if it sleeps towards a later task: with one due in 300 ms, a request
    // without delay becomes the top and runs first.
    _task_cv.notify_one();
}

// Holds _task_mtx except while a task runs, so tasks may call schedule() themselves. After each
// wait the loop looks at _quit and the earliest task afresh, which also covers spurious wake-ups.
void SimDevice::workerLoop() {
    std::unique_lock<std::mutex> lock(_task_mtx);
    while (!_quit) {
        if (_tasks.empty()) {
            _task_cv.wait(lock);
            continue;
        }
        auto due = _tasks.top().due;
        if (std::chrono::steady_clock::now() < due) {
            _task_cv.wait_until(lock, due);
            continue;
        }
        // top() gives read-only access, so the function is copied out before pop() destroys the
        // entry.
        std::function<void()> fn = _tasks.top().fn;
        _tasks.pop();
        lock.unlock();
        // An exception leaving the thread function would end the whole program; caught here, it
        // costs one task.
        try {
            fn();
        } catch (const std::exception &e) {
            HOST_LOG_ERROR("device task failed: %s", e.what());
        }
        // Releases the task's captures while the mutex is free, because the last reference to a
        // media export closes and deletes files.
        fn = nullptr;
        lock.lock();
    }
}

void SimDevice::handle(const std::shared_ptr<t_zlmk_msg_base> &msg) {
    switch (msg->GetMsgId()) {
    case E_ZLMK_MSG_GET_VIDEO_NUM:
        handleChannels(msg);
        break;
    case E_ZLMK_MSG_REAL_VIDEO_CTRL:
        handleLive(msg);
        break;
    case E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST:
        handleRecordings(msg);
        break;
    case E_ZLMK_MSG_HISTORY_VIDEO_CTRL:
        handlePlayback(msg);
        break;
    case E_ZLMK_MSG_YUV_SNAP:
        handleSnapshot(msg);
        break;
    case E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA:
        handleMediaExport(msg);
        break;
    default:
        HOST_LOG_WARN("message %u is not a request of the module; ignored", (unsigned)msg->GetMsgId());
        break;
    }
}

void SimDevice::handleChannels(const std::shared_ptr<t_zlmk_msg_base> &msg) {
    auto req = std::dynamic_pointer_cast<t_zlmk_msg_get_video_num>(msg);
    if (!req) {
        HOST_LOG_WARN("channel request of an unexpected class; ignored");
        return;
    }
    // The module accepts its own request object back with the answer filled in.
    req->channelMask = channelMask();
    req->result = 0;
    HOST_LOG_INFO("channels asked: mask 0x%x", req->channelMask);
    post(req);
}

void SimDevice::handleLive(const std::shared_ptr<t_zlmk_msg_base> &msg) {
    auto ctrl = std::dynamic_pointer_cast<t_zlmk_real_video_ctrl>(msg);
    if (!ctrl || !ctrl->info) {
        HOST_LOG_WARN("live control without its description; ignored");
        return;
    }
    const auto &info = *ctrl->info;
    // Must come before the slot lookup: channel - 1 indexes _live, and channel 0 would wrap
    // around.
    if (!validChannel(info.channel)) {
        HOST_LOG_WARN("live %s for channel %u, which this device does not have; ignored", ctrlName(ctrl->ctrlId),
                      info.channel);
        return;
    }
    StreamPusher &pusher = *_live[info.channel - 1];
    switch (ctrl->ctrlId) {
    case E_ZLMK_VIDEO_CTRL_START:
        if (!isRtmpUrl(info.url)) {
            HOST_LOG_ERROR("live start of channel %u to \"%s\": not an RTMP URL; ignored", info.channel,
                           info.url.c_str());
            return;
        }
        if (!pusher.start(info.channel, info.url)) {
            HOST_LOG_INFO("live start of channel %u: already pushing to %s", info.channel, info.url.c_str());
        } else {
            HOST_LOG_INFO("live start of channel %u (stream type %u) to %s", info.channel, info.streamType,
                          info.url.c_str());
        }
        break;
    case E_ZLMK_VIDEO_CTRL_STOP:
        if (pusher.stop()) {
            HOST_LOG_INFO("live stop of channel %u", info.channel);
        } else {
            HOST_LOG_INFO("live stop of channel %u: it was not pushing", info.channel);
        }
        break;
    default:
        HOST_LOG_WARN("live %s for channel %u is not a live control; ignored", ctrlName(ctrl->ctrlId), info.channel);
        break;
    }
}

// Each path posts one answer, with result 1 for a query that cannot be read.
void SimDevice::handleRecordings(const std::shared_ptr<t_zlmk_msg_base> &msg) {
    auto req = std::dynamic_pointer_cast<t_zlmk_get_history_video_list>(msg);
    auto ack = std::make_shared<t_zlmk_get_history_video_list_ack>();
    if (!req || !req->info) {
        HOST_LOG_WARN("recordings query without its description; answered as failed");
        ack->result = 1;
        post(ack);
        return;
    }
    const auto &info = *req->info;
    uint32_t start = 0, end = 0;
    if (!parseDeviceTime(info.startTime, start) || !parseDeviceTime(info.endTime, end)) {
        HOST_LOG_WARN("recordings query from \"%s\" to \"%s\": times must be 14 digits (year to second); "
                      "answered as failed",
                      info.startTime.c_str(), info.endTime.c_str());
        ack->result = 1;
        post(ack);
        return;
    }
    uint16_t mask = queriedChannels(info.channel, channelMask());
    bool truncated = false;
    // An overlong span still counts as success: the list ends at 31 * 24 = 744 entries, and here
    // only the log tells that it was cut.
    ack->items = simulatedRecordings(start, end, mask, kMaxRecordings, truncated);
    ack->result = 0;
    HOST_LOG_INFO("recordings of channel value %u (mask 0x%x) from %s to %s: %zu spans%s", info.channel, mask,
                  info.startTime.c_str(), info.endTime.c_str(), ack->items.size(),
                  truncated ? " (list cut, the span is too long)" : "");
    post(ack);
}

// One slot serves playback for all channels. A start for another channel or URL therefore replaces
// the running playback, and a stop ends whatever is running; its channel value is used for the log
// alone.
void SimDevice::handlePlayback(const std::shared_ptr<t_zlmk_msg_base> &msg) {
    auto ctrl = std::dynamic_pointer_cast<t_zlmk_history_video_ctrl>(msg);
    if (!ctrl || !ctrl->info) {
        HOST_LOG_WARN("playback control without its description; ignored");
        return;
    }
    const auto &info = *ctrl->info;
    switch (ctrl->ctrlId) {
    case E_ZLMK_VIDEO_CTRL_START:
        if (!validChannel(info.channel)) {
            HOST_LOG_WARN("playback start for channel %u, which this device does not have; ignored", info.channel);
            return;
        }
        if (!isRtmpUrl(info.url)) {
            HOST_LOG_ERROR("playback start of channel %u to \"%s\": not an RTMP URL; ignored", info.channel,
                           info.url.c_str());
            return;
        }
        HOST_LOG_INFO("playback start of channel %u from %s to %s (stream type %u) to %s", info.channel,
                      info.startTime.c_str(), info.endTime.c_str(), info.streamType, info.url.c_str());
        if (!_playback->start(info.channel, info.url)) {
            HOST_LOG_INFO("playback of channel %u: already pushing", info.channel);
        }
        break;
    case E_ZLMK_VIDEO_CTRL_STOP:
        if (_playback->stop()) {
            HOST_LOG_INFO("playback stop of channel %u", info.channel);
        } else {
            HOST_LOG_INFO("playback stop of channel %u: no playback was running", info.channel);
        }
        break;
    default:
        // A real device would pause, resume or change speed; the loop of the test clip goes on.
        HOST_LOG_INFO("playback %s for channel %u (%s)", ctrlName(ctrl->ctrlId), info.channel,
                      _playback->wanted() ? "playback running" : "no playback running");
        break;
    }
}

void SimDevice::handleSnapshot(const std::shared_ptr<t_zlmk_msg_base> &msg) {
    auto snap = std::dynamic_pointer_cast<t_zlmk_yuv_snap>(msg);
    if (!snap) {
        HOST_LOG_WARN("snapshot request of an unexpected class; ignored");
        return;
    }
    if (!validChannel(snap->channel)) {
        HOST_LOG_WARN("snapshot of channel %u, which this device does not have; answered as failed", snap->channel);
        snap->result = 1;
        post(snap);
        return;
    }
    auto image = std::make_shared<tagZlmkYuvImage>();
    image->frame = std::make_shared<qx::asio::qx_frame>();
    // NV12 takes one brightness byte per pixel plus half as many colour bytes: 1280 * 720 * 3 / 2
    // = 1382400.
    image->frame->Resize(kSnapWidth * kSnapHeight * 3 / 2);
    image->width = kSnapWidth;
    image->height = kSnapHeight;
    renderChannelPicture(snap->channel, kSnapWidth, kSnapHeight, image->frame->data.get());
    snap->image = image;
    snap->result = 0;
    HOST_LOG_INFO("snapshot of channel %u: NV12 %ux%u", snap->channel, kSnapWidth, kSnapHeight);
    post(snap);
}

void SimDevice::handleMediaExport(const std::shared_ptr<t_zlmk_msg_base> &msg) {
    auto req = std::dynamic_pointer_cast<t_zlmk_download_media_data>(msg);
    if (!req || !req->info || req->info->filePath.empty()) {
        HOST_LOG_WARN("media export without a file path; answered as failed");
        auto ack = std::make_shared<t_zlmk_download_media_data_ack>();
        ack->progress = 0;
        post(ack);
        return;
    }
    const auto &info = *req->info;
    auto job = std::make_shared<MediaExport>();
    job->path = info.filePath;
    job->partPath = info.filePath + ".part";
    job->lines = exportLogLines(info, channelMask(), kMaxLogHours);
    // O_NOFOLLOW refuses a symbolic link at the part path, and O_TRUNC empties a file left there
    // earlier. The part file sits beside the target, so the final rename stays within one
    // directory.
    int fd = open(job->partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        job->file = fdopen(fd, "w");
        if (!job->file) {
            close(fd);
        }
    }
    if (!job->file) {
        HOST_LOG_ERROR("media export: cannot write %s: %s", job->partPath.c_str(), strerror(errno));
        // An empty partPath makes the job's destructor unlink nothing.
        job->partPath.clear();
        auto ack = std::make_shared<t_zlmk_download_media_data_ack>();
        ack->progress = 0;
        post(ack);
        return;
    }
    HOST_LOG_INFO("media export (type %u, channel %u, %s to %s) into %s", (unsigned)info.mediaType, info.channel,
                  info.startTime.c_str(), info.endTime.c_str(), job->path.c_str());
    schedule(kProgressStepMs, [this, job] { mediaExportStep(job); });
}

// Writes a quarter of the lines per call and queues the next, so other requests get their turn in
// between.
void SimDevice::mediaExportStep(const std::shared_ptr<MediaExport> &job) {
    const size_t total = job->lines.size();
    // Multiplying before dividing spreads the remainder and makes the last bound equal `total`: 10
    // lines give the bounds 0, 2, 5, 7 and 10.
    const size_t from = total * job->step / 4;
    const size_t to = total * (job->step + 1) / 4;
    bool ok = true;
    for (size_t i = from; i < to && ok; ++i) {
        ok = fputs(job->lines[i].c_str(), job->file) >= 0 && fputc('\n', job->file) != EOF;
    }
    ++job->step;
    if (ok && job->step == 4) {
        // fclose flushes what is still buffered, so a full disk may show only here, and the rename
        // has to wait for it. The pointer is cleared even on failure: the stream is gone either
        // way, and the destructor would close it again.
        ok = fclose(job->file) == 0;
        job->file = nullptr;
        ok = ok && rename(job->partPath.c_str(), job->path.c_str()) == 0;
        if (ok) {
            job->done = true;
        }
    }
    auto ack = std::make_shared<t_zlmk_download_media_data_ack>();
    if (!ok) {
        HOST_LOG_ERROR("media export into %s failed: %s", job->path.c_str(), strerror(errno));
        ack->progress = 0;
        post(ack);
        return; // the job is released and its partial file removed
    }
    // `step` was raised above, so the four calls report 25, 50, 75 and 100.
    ack->progress = job->step * 25;
    HOST_LOG_INFO("media export at %d%%", ack->progress);
    post(ack);
    if (job->step < 4) {
        schedule(kProgressStepMs, [this, job] { mediaExportStep(job); });
    }
}

} // namespace host
} // namespace qx
