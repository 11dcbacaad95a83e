#pragma once
// The module started through its facade with a device host that answers like a camera: channel
// mask (channels 1 and 2), recording lists, NV12 pictures, export progress with the exported log
// file, and a real ffmpeg pushing a short test clip to the URL of every live or playback start.
// Clients are plain HTTP over loopback, ffprobe, and an HTTP-FLV reader that counts bytes.
#include <gtest/gtest.h>

#include "../../support/child_process.h"

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <set>

#include "facade_host.h"
#include "qx/osal/qx_time.h"

namespace devtest {

using namespace qxtest;
using Msg = std::shared_ptr<qx::zlmk::t_zlmk_msg_base>;

using testsupport::shellQuote;

// Exit status of a shell command bounded by `limitSec`, with its standard output.
inline int runCommand(const std::string &cmd, std::string *out = nullptr, int limitSec = 30) {
    FILE *fp = popen(("timeout -k 2 " + std::to_string(limitSec) + " " + cmd).c_str(), "r");
    if (!fp) {
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
        text.append(buf, n);
    }
    int status = pclose(fp);
    if (out) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two seconds of 320x240 H.264 (a key frame each second) with AAC, made once per build tree.
inline const std::string &testClip() {
    static const std::string path = []() {
        const std::string final = std::string(QX_BINARY_DIR) + "/deviceapi_clip.flv";
        struct stat st;
        if (stat(final.c_str(), &st) == 0 && st.st_size > 0) {
            return final;
        }
        const std::string tmp = final + "." + std::to_string(getpid());
        std::string out;
        int rc = runCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                            "-i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -preset veryfast -g 25 "
                            "-pix_fmt yuv420p -c:a aac -b:a 64k -f flv " +
                                shellQuote(tmp) + " 2>&1",
                            &out, 120);
        if (rc != 0) {
            ADD_FAILURE() << "test clip not made: " << out;
            unlink(tmp.c_str());
            return final;
        }
        // Other test processes may make it at the same time; a rename is atomic.
        rename(tmp.c_str(), final.c_str());
        return final;
    }();
    return path;
}

// ffprobe's "key=value" lines of the streams behind a URL (codec_name, codec_type, width, height).
inline std::string probe(const std::string &url, int limitSec = 25) {
    std::string out;
    runCommand("ffprobe -v error -rw_timeout 15000000 -show_entries stream=codec_name,codec_type,width,height "
               "-of default=noprint_wrappers=1 " +
                   shellQuote(url) + " 2>/dev/null",
               &out, limitSec);
    return out;
}

using testsupport::Child;

// ffmpeg publishing the test clip to an RTMP URL in real time, looping.
inline std::unique_ptr<Child> pushClip(const std::string &url) {
    return std::make_unique<Child>("exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i " +
                                   shellQuote(testClip()) + " -c copy -f flv " + shellQuote(url) + " >/dev/null 2>&1");
}

// Runs functions after a delay on a thread of its own.
class Scheduler {
public:
    Scheduler() : _thread([this]() { run(); }) {}
    ~Scheduler() {
        {
            std::lock_guard<std::mutex> lck(_mtx);
            _stop = true;
        }
        _cv.notify_all();
        _thread.join();
    }
    void after(std::chrono::milliseconds delay, std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lck(_mtx);
            _tasks.emplace(Clock::now() + delay, std::move(fn));
        }
        _cv.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lck(_mtx);
        while (!_stop) {
            if (_tasks.empty()) {
                _cv.wait(lck);
                continue;
            }
            auto first = _tasks.begin();
            if (first->first > Clock::now()) {
                _cv.wait_until(lck, first->first);
                continue;
            }
            auto fn = std::move(first->second);
            _tasks.erase(first);
            lck.unlock();
            fn();
            lck.lock();
        }
    }

    std::mutex _mtx;
    std::condition_variable _cv;
    std::multimap<Clock::time_point, std::function<void()>> _tasks;
    bool _stop = false;
    std::thread _thread;
};

// A packed NV12 picture (luma ramp, flat chroma).
inline std::shared_ptr<qx::zlmk::tagZlmkYuvImage> nv12Picture(uint32_t w, uint32_t h) {
    auto image = std::make_shared<qx::zlmk::tagZlmkYuvImage>();
    image->width = w;
    image->height = h;
    image->frame = std::make_shared<qx::asio::qx_frame>();
    image->frame->Resize(w * h * 3 / 2);
    uint8_t *p = image->frame->data.get();
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            p[y * w + x] = (uint8_t)(16 + (x * 200) / w);
        }
    }
    for (uint32_t i = w * h; i < w * h * 3 / 2; ++i) {
        p[i] = 128;
    }
    return image;
}

// What the device host received of one live or playback control.
struct Ctrl {
    uint32_t msgId;  // 2 live, 5 playback
    uint32_t ctrlId; // 0 start, 1 stop, 2/3 playback controls
    uint32_t channel;
    std::string url;
    uint32_t streamType;
};

class DeviceHost;
// The host the callback below talks to, and the facade its answers go back through.
inline std::mutex &facadeMutex() {
    static std::mutex m;
    return m;
}
inline qx::zlmk::qxZlmk *&facadePtr() {
    static qx::zlmk::qxZlmk *p = nullptr;
    return p;
}
inline std::atomic<DeviceHost *> &currentHost() {
    static std::atomic<DeviceHost *> h{nullptr};
    return h;
}

// The device side. Its callback runs on the thread that made the request, as on a device;
// answers go back through the facade's PostOnMsgAck.
class DeviceHost {
public:
    // -- how it answers; set before the requests --
    uint32_t channelMask = 0x3;
    bool answerChannels = true;
    // Live start requests left unpushed before pushing again (a host that misses a start).
    int liveStartsToIgnore = 0;
    bool pushHistory = true;
    bool answerRecordings = true;
    std::vector<qx::zlmk::tagZlmkHistoryListItem> recordings;
    bool answerPictures = true;
    uint32_t pictureWidth = 640;
    uint32_t pictureHeight = 360;
    std::vector<int> exportSteps{10, 40, 70, 100};
    std::chrono::milliseconds exportStep{400};
    std::string exportText = "device log 1\ndevice log 2\n";

    ~DeviceHost() { stopAllPushes(); }

    static void callback(Msg msg) {
        if (DeviceHost *host = currentHost().load()) {
            host->onMessage(msg);
        }
    }

    void onMessage(const Msg &msg) {
        {
            std::lock_guard<std::mutex> lck(_mtx);
            _received.push_back(msg);
        }
        using namespace qx::zlmk;
        switch (msg->GetMsgId()) {
        case E_ZLMK_MSG_GET_VIDEO_NUM: {
            if (!answerChannels) {
                break;
            }
            auto num = std::static_pointer_cast<t_zlmk_msg_get_video_num>(msg);
            num->channelMask = channelMask;
            num->result = 0;
            answer(msg);
            break;
        }
        case E_ZLMK_MSG_REAL_VIDEO_CTRL: {
            auto ctrl = std::static_pointer_cast<t_zlmk_real_video_ctrl>(msg);
            const std::string key = "live/" + std::to_string(ctrl->info->channel);
            if (ctrl->ctrlId == E_ZLMK_VIDEO_CTRL_START) {
                bool ignore;
                {
                    std::lock_guard<std::mutex> lck(_mtx);
                    ignore = liveStartsToIgnore > 0;
                    liveStartsToIgnore -= ignore ? 1 : 0;
                }
                if (!ignore) {
                    startPush(key, ctrl->info->url);
                }
            } else if (ctrl->ctrlId == E_ZLMK_VIDEO_CTRL_STOP) {
                stopPush(key);
            }
            break;
        }
        case E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST: {
            if (!answerRecordings) {
                break;
            }
            auto ack = std::make_shared<t_zlmk_get_history_video_list_ack>();
            ack->items = recordings;
            answer(ack);
            break;
        }
        case E_ZLMK_MSG_HISTORY_VIDEO_CTRL: {
            auto ctrl = std::static_pointer_cast<t_zlmk_history_video_ctrl>(msg);
            if (ctrl->ctrlId == E_ZLMK_VIDEO_CTRL_START && pushHistory) {
                startPush("history", ctrl->info->url);
            } else if (ctrl->ctrlId == E_ZLMK_VIDEO_CTRL_STOP) {
                stopPush("history");
            }
            break;
        }
        case E_ZLMK_MSG_YUV_SNAP: {
            if (!answerPictures) {
                break;
            }
            auto req = std::static_pointer_cast<t_zlmk_yuv_snap>(msg);
            auto snap = std::make_shared<t_zlmk_yuv_snap>();
            snap->channel = req->channel;
            snap->image = nv12Picture(pictureWidth, pictureHeight);
            answer(snap);
            break;
        }
        case E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA: {
            auto req = std::static_pointer_cast<t_zlmk_download_media_data>(msg);
            // The file is complete before the last report says so.
            writeFile(req->info->filePath, exportText);
            auto delay = exportStep;
            for (int step : exportSteps) {
                auto ack = std::make_shared<t_zlmk_download_media_data_ack>();
                ack->progress = step;
                _scheduler.after(delay, [ack]() { answer(ack); });
                delay += exportStep;
            }
            break;
        }
        default:
            break;
        }
    }

    static void answer(const Msg &msg) {
        std::lock_guard<std::mutex> lck(facadeMutex());
        if (facadePtr()) {
            facadePtr()->PostOnMsgAck(msg);
        }
    }

    std::vector<Msg> received() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _received;
    }
    size_t count(uint32_t msgId) {
        size_t n = 0;
        for (const auto &m : received()) {
            n += m->GetMsgId() == msgId;
        }
        return n;
    }
    // Live (2) and playback (5) controls, in the order received.
    std::vector<Ctrl> ctrls() {
        std::vector<Ctrl> out;
        for (const auto &m : received()) {
            if (auto live = std::dynamic_pointer_cast<qx::zlmk::t_zlmk_real_video_ctrl>(m)) {
                out.push_back({2, live->ctrlId, live->info->channel, live->info->url, live->info->streamType});
            } else if (auto pb = std::dynamic_pointer_cast<qx::zlmk::t_zlmk_history_video_ctrl>(m)) {
                out.push_back({5, pb->ctrlId, pb->info->channel, pb->info->url, pb->info->streamType});
            }
        }
        return out;
    }
    void clearReceived() {
        std::lock_guard<std::mutex> lck(_mtx);
        _received.clear();
    }
    bool pushing(const std::string &key) {
        std::lock_guard<std::mutex> lck(_mtx);
        return _pushes.count(key) != 0;
    }
    void stopAllPushes() {
        std::map<std::string, std::unique_ptr<Child>> pushes;
        {
            std::lock_guard<std::mutex> lck(_mtx);
            pushes.swap(_pushes);
        }
    }

private:
    void startPush(const std::string &key, const std::string &url) {
        auto child = pushClip(url);
        std::lock_guard<std::mutex> lck(_mtx);
        _pushes[key] = std::move(child);
    }
    void stopPush(const std::string &key) {
        std::unique_ptr<Child> child;
        std::lock_guard<std::mutex> lck(_mtx);
        auto it = _pushes.find(key);
        if (it != _pushes.end()) {
            child = std::move(it->second);
            _pushes.erase(it);
        }
    }

    std::mutex _mtx;
    std::vector<Msg> _received;
    std::map<std::string, std::unique_ptr<Child>> _pushes;
    Scheduler _scheduler;
};

// Reads an HTTP-FLV stream and counts its bytes until destroyed.
class FlvReader {
public:
    FlvReader(uint16_t port, const std::string &path) {
        _fd = connectLoopback(port);
        if (_fd < 0) {
            return;
        }
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send(_fd, req.data(), req.size(), MSG_NOSIGNAL);
        _thread = std::thread([this]() {
            char buf[65536];
            while (!_stop.load()) {
                pollfd p{_fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) {
                    continue;
                }
                ssize_t n = recv(_fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    break;
                }
                _bytes += (size_t)n;
            }
        });
    }
    ~FlvReader() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
        if (_fd >= 0) {
            close(_fd);
        }
    }
    size_t bytes() const { return _bytes.load(); }

private:
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::atomic<size_t> _bytes{0};
    std::thread _thread;
};

// The status of a GET as soon as the status line arrived; 0 without one.
inline int statusOf(uint16_t port, const std::string &path, std::chrono::milliseconds limit = 10s) {
    int fd = connectLoopback(port);
    if (fd < 0) {
        return 0;
    }
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    auto end = Clock::now() + limit;
    char buf[4096];
    while (head.find("\r\n") == std::string::npos && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        head.append(buf, (size_t)n);
    }
    close(fd);
    if (head.compare(0, 5, "HTTP/") != 0 || head.find(' ') == std::string::npos) {
        return 0;
    }
    return atoi(head.c_str() + head.find(' ') + 1);
}

// The module with the device host, on fresh ports and a temporary configuration.
class DeviceModule {
public:
    DeviceModule() {
        config.extra["device.interfaces"] = "lo";
        // Written out: a key missing from the file keeps what an earlier start in this process set.
        config.extra["api.appKeys"] = "RT83096";
        config.extra["protocol.continue_push_ms"] = "0";
        // Device cases start and stop channels themselves (on-demand starts have tests of their own).
        config.extra["device.startOnDemand"] = "0";
        // A play of a stream that is not registered fails at once instead of waiting for it.
        config.extra["general.maxStreamWaitMS"] = "1";
        config.extra["protocol.hls_save_path"] = config.dir.path() + "/www";
        config.extra["protocol.mp4_save_path"] = config.dir.path() + "/www";
        x_log_set_level(QX_LOG_SEVERITY_INFO);
    }
    ~DeviceModule() { stop(); }

    // Starts the service and waits until the host callback is in place.
    bool start() {
        config.write();
        size_t from = log.size();
        const size_t askedBefore = host.count(qx::zlmk::E_ZLMK_MSG_GET_VIDEO_NUM);
        _module.reset(new qx::zlmk::qxZlmk());
        {
            std::lock_guard<std::mutex> lck(facadeMutex());
            facadePtr() = _module.get();
        }
        currentHost() = &host;
        _module->OnInit();
        _module->SetCallback(&DeviceHost::callback);
        if (!log.waitFor(kStarted, from)) {
            return false;
        }
        // Posted after the callback, so handled after it is stored: a marker that changes nothing.
        auto marker = std::make_shared<qx::zlmk::t_zlmk_export_history_video>();
        DeviceHost::answer(marker);
        if (!log.waitFor("PostMsgACK <7>", from)) {
            return false;
        }
        // The bridge thread may be asking for the channels on its own right now. Answers are not
        // matched to requests, so a test request must not start before that answer was taken:
        // the channel list route asks again if the channels are still unknown (each waiter then
        // takes one of the two answers), and the answers are given a moment to be taken. A host
        // that does not answer leaves nothing to take.
        if (!host.answerChannels) {
            return true;
        }
        if (get("/index/get_stream_channel").status != 200) {
            return false;
        }
        const size_t asked = host.count(qx::zlmk::E_ZLMK_MSG_GET_VIDEO_NUM) - askedBefore;
        if (asked > 0) {
            waitFor([&]() { return countOf(log.text().substr(from), "ZLMK: get video num <") >= asked; });
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    void stop() {
        if (!_module) {
            return;
        }
        {
            std::lock_guard<std::mutex> lck(facadeMutex());
            facadePtr() = nullptr;
        }
        _module->OnExit();
        currentHost() = nullptr;
        _module.reset();
        host.stopAllPushes();
    }

    HttpReply get(const std::string &target, std::chrono::milliseconds limit = 30s) {
        return httpRequest(config.httpPort, "GET", target, {}, std::string(), limit);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(config.httpPort); }
    std::string flvUrl(const std::string &stream) const { return base() + "/live/" + stream + ".live.flv"; }
    std::string rtmpUrl(const std::string &stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/" + stream;
    }
    // Status of a GET of `path`, read from the status line only (live streams never end).
    int status(const std::string &path) { return statusOf(config.httpPort, path); }
    // "/api/" with the shipped key.
    std::string cmd(const std::string &command, const std::string &query = std::string()) const {
        return "/api/?ver=1.0&appkey=RT83096&cmd=" + command + (query.empty() ? "" : "&" + query);
    }

    HostConfig config;
    StderrCapture log;
    DeviceHost host;

private:
    std::unique_ptr<qx::zlmk::qxZlmk> _module;
};

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        testClip();
        ASSERT_TRUE(dev.start()) << dev.log.text();
    }
    void TearDown() override { dev.stop(); }

    DeviceModule dev;
};

// The text between `prefix` and `suffix` when `text` is exactly prefix + middle + suffix.
inline bool framed(const std::string &text, const std::string &prefix, const std::string &suffix,
                   std::string *middle = nullptr) {
    if (text.size() < prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    if (middle) {
        *middle = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    }
    return true;
}

// Whether `text` has the shape of `pattern`, where each '9' stands for one decimal digit.
inline bool shaped(const std::string &text, const std::string &pattern) {
    if (text.size() != pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == '9' ? !isdigit((unsigned char)text[i]) : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// The XML error reply with `msg`.
inline std::string errorXml(const std::string &msg) {
    return "<response>\n  <Result>0</Result>\n  <msg>" + msg + "</msg>\n</response>\n";
}

// The device time of a second count, as the module writes it into recording lists.
inline std::string deviceTime(uint32_t seconds) {
    return qx::osal::x_time_2string(seconds, 2000, true).substr(0, 23);
}

inline qx::zlmk::tagZlmkHistoryListItem recording(uint32_t start, uint32_t end, uint16_t mask) {
    qx::zlmk::tagZlmkHistoryListItem item;
    item.startTime = start;
    item.endTime = end;
    item.channelMask = mask;
    return item;
}

// Width and height of a JPEG (its first start-of-frame segment), {0, 0} when there is none.
inline std::pair<int, int> jpegSize(const std::string &jpeg) {
    size_t pos = 2;
    if (jpeg.size() < 4 || (uint8_t)jpeg[0] != 0xFF || (uint8_t)jpeg[1] != 0xD8) {
        return {0, 0};
    }
    while (pos + 9 < jpeg.size()) {
        if ((uint8_t)jpeg[pos] != 0xFF) {
            return {0, 0};
        }
        uint8_t marker = (uint8_t)jpeg[pos + 1];
        size_t len = ((uint8_t)jpeg[pos + 2] << 8) | (uint8_t)jpeg[pos + 3];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            int h = ((uint8_t)jpeg[pos + 5] << 8) | (uint8_t)jpeg[pos + 6];
            int w = ((uint8_t)jpeg[pos + 7] << 8) | (uint8_t)jpeg[pos + 8];
            return {w, h};
        }
        pos += 2 + len;
    }
    return {0, 0};
}

// The device API's answer to a start request: one FLV URL.
inline std::string flvReply(const std::string &url) {
    return "<response>\n  <count>1</count>\n  <data>\n<data>\n  <FlvUrl>" + url +
           "</FlvUrl>\n</data>\n  </data>\n</response>\n";
}

} // namespace devtest
