#pragma once
// Shared pieces of the bridge tests: the module's media servers on loopback (RTMP and HTTP, with
// the media event listeners installed), a stand-in of the service thread that carries the host's
// answers to the bridge, and a test host that answers like a device: channel mask, recording
// lists, NV12 pictures, export progress, and a real ffmpeg pushing a test clip to the URL of
// every live or playback start.
#include <gtest/gtest.h>

#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Core/config.h"
#include "mediakit/Session/Http/HttpSession.h"
#include "mediakit/Session/Rtmp/RtmpSession.h"
#include "qx/log/x_log.h"
#include "qx/osal/qx_executor.h"
#include "qx/osal/qx_time.h"
#include "src/WebHook/WebHook.h"
#include "src/qxZlmkVa.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mINI.h"

namespace bridgetest {

using namespace std::chrono_literals;
using Msg = std::shared_ptr<qx::zlmk::t_zlmk_msg_base>;
using qx::zlmk::qxZlmkVa;

inline bool waitFor(const std::function<bool()> &pred, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return pred();
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline long long msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Sets a configuration key; the per-use caches follow through the reload broadcast.
inline void setConfig(const std::string &key, const std::string &value) {
    {
        // As the server writes its configuration: its threads read it meanwhile.
        std::unique_lock<std::shared_mutex> lck(mediakit::configMutex());
        toolkit::mINI::Instance()[key] = value;
    }
    toolkit::NoticeCenter::Instance().emitEvent(mediakit::Broadcast::kBroadcastReloadConfig);
}

using testsupport::shellQuote;

inline bool fileReady(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using testsupport::runCapture;

// 2 s of 320x240 H.264 at 25 fps (a key frame every second) with AAC, made once per binary and
// pushed in a loop.
inline const std::string &testClip() {
    static std::string path = [] {
        std::string p = std::string(QX_BINARY_DIR) + "/bridge_clip_" + std::to_string(::getpid()) + ".flv";
        std::string out;
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                                "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -preset veryfast "
                                "-g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv " +
                                shellQuote(p) + " 2>&1";
        if (runCapture(cmd, &out, 120) != 0 || !fileReady(p)) {
            ADD_FAILURE() << "could not make the test clip: " << out;
        }
        static struct Remover {
            std::string path;
            ~Remover() { ::unlink(path.c_str()); }
        } remover{p};
        return p;
    }();
    return path;
}

// ffprobe's stream lines ("codec_name=h264", "width=320", ...) of a URL.
inline std::string probe(const std::string &url, int timeout_sec = 20) {
    std::string out;
    runCapture("ffprobe -v error -rw_timeout 15000000 -show_entries stream=codec_name,codec_type,width,height "
               "-of default=noprint_wrappers=1 " +
                   shellQuote(url) + " 2>/dev/null",
               &out, timeout_sec);
    return out;
}

using testsupport::Child;

// ffmpeg pushing the test clip to an RTMP URL, in real time and in a loop (bounded, so that a
// push can never outlive a test binary that died by long).
inline std::unique_ptr<Child> startPush(const std::string &url) {
    return std::make_unique<Child>("exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i " +
                                   shellQuote(testClip()) + " -c copy -t 120 -f flv " + shellQuote(url) +
                                   " >/dev/null 2>&1");
}

// Stand-in of the module's service thread: the host's answers reach the bridge from here, one at
// a time in posting order, as PostOnMsgAck delivers them.
class ServiceThread : public qx::osal::qx_executor {
public:
    ServiceThread() : qx_executor("qx_zlmk", false) { Run(); }
    ~ServiceThread() override {
        Quit();
        Join();
    }
    bool OnThreadInit() override { return true; }
    void OnThreadExit() override {}
    void OnTimer(const void *, void *) override {}

    void postAck(Msg msg, std::chrono::milliseconds delay = 0ms) {
        ++_pending;
        auto timer = std::make_shared<asio::steady_timer>(GetIoContext(), delay);
        timer->async_wait([this, timer, msg](const std::error_code &) {
            qxZlmkVa::getInstance()->PostMsgAck(msg);
            --_pending;
        });
    }
    bool idle() const { return _pending.load() == 0; }

    static ServiceThread &instance() {
        static ServiceThread *s = new ServiceThread();
        return *s;
    }

private:
    std::atomic<int> _pending{0};
};

// The module's media servers on loopback, set up once per binary: device address "lo", every
// ended connection reported, a private HTTP root, the media event listeners installed and the
// bridge told the ports.
class MediaServers {
public:
    static MediaServers &instance() {
        static MediaServers *s = new MediaServers();
        return *s;
    }
    uint16_t rtmpPort() const { return _rtmp->getPort(); }
    uint16_t httpPort() const { return _http->getPort(); }
    const std::string &root() const { return _root; }

    std::string pushUrl(const std::string &stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(rtmpPort()) + "/live/" + stream;
    }
    std::string flvUrl(const std::string &stream) const {
        return "http://127.0.0.1:" + std::to_string(httpPort()) + "/live/" + stream + ".live.flv";
    }
    // The interface setting as the library shipped it, before the tests named "lo".
    std::string shippedInterfaces;

    static bool registered(const std::string &stream) {
        return (bool)mediakit::MediaSource::find("rtmp", DEFAULT_VHOST, "live", stream);
    }

private:
    MediaServers() {
        char tmpl[] = "/tmp/qx_bridge_test_XXXXXX";
        _root = ::mkdtemp(tmpl) ? tmpl : "/tmp/qx_bridge_test_root";
        _root += "/www"; // made by the bridge
        shippedInterfaces = toolkit::mINI::Instance()["device.interfaces"];
        setConfig("device.interfaces", "lo");
        setConfig(mediakit::General::kFlowThreshold, "0");
        setConfig(mediakit::General::kStreamNoneReaderDelayMS, "600000");
        setConfig(mediakit::Protocol::kContinuePushMS, "0");
        setConfig(mediakit::Protocol::kEnableHls, "0");
        setConfig(mediakit::Protocol::kEnableMP4, "0");
        setConfig(mediakit::Http::kRootPath, _root);
        _rtmp = std::make_shared<toolkit::TcpServer>();
        _rtmp->start<mediakit::RtmpSession>(0, "127.0.0.1");
        _http = std::make_shared<toolkit::TcpServer>();
        _http->start<mediakit::HttpSession>(0, "127.0.0.1");
        installWebHook();
        auto *va = qxZlmkVa::getInstance();
        va->SetPort(_rtmp->getPort(), _http->getPort());
        va->CreateHttpDirectory(_root.c_str());
        static struct Cleaner {
            std::string dir;
            ~Cleaner() {
                if (!dir.empty()) {
                    runCapture("rm -rf " + shellQuote(dir));
                }
            }
        } cleaner{_root.substr(0, _root.rfind('/'))};
    }

    std::string _root;
    std::shared_ptr<toolkit::TcpServer> _rtmp;
    std::shared_ptr<toolkit::TcpServer> _http;
};

// A packed NV12 picture whose luma and chroma say which channel it shows.
inline std::shared_ptr<qx::zlmk::tagZlmkYuvImage> makeNv12(unsigned int w, unsigned int h, uint8_t shade) {
    auto image = std::make_shared<qx::zlmk::tagZlmkYuvImage>();
    image->width = w;
    image->height = h;
    image->frame = std::make_shared<qx::asio::qx_frame>();
    image->frame->Resize(w * h * 3 / 2);
    uint8_t *p = image->frame->data.get();
    for (unsigned int y = 0; y < h; ++y) {
        for (unsigned int x = 0; x < w; ++x) {
            p[y * w + x] = (uint8_t)(shade + (x * 64) / w);
        }
    }
    for (unsigned int i = w * h; i < w * h * 3 / 2; i += 2) {
        p[i] = 90;
        p[i + 1] = 200;
    }
    return image;
}

// The device host of the tests. Its callback runs on the requesting thread, like the real one;
// answers travel through the service thread stand-in.
class DeviceHost {
public:
    struct Ctrl {
        uint32_t id;
        uint32_t ctrl;
        uint32_t channel;
        std::string url;
    };

    // -- how the host answers (set before the requests) --
    uint32_t channelMask = 0x7FFF; // channels 1 to 15
    int channelResult = 0;
    bool answerChannels = true;
    bool answerChannelsAtOnce = false; // enqueue before the callback returns (fast clocks)
    std::set<uint32_t> silentChannels; // live starts that are not pushed
    bool pushHistory = true;
    bool answerRecordings = true;
    int recordingResult = 0;
    std::vector<qx::zlmk::tagZlmkHistoryListItem> recordings;
    // Picture per channel (absent: no answer), and how late it comes.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> pictures;
    int pictureResult = 0;
    std::chrono::milliseconds pictureDelay{50};
    // Media-data export: percents reported one after the other, this far apart.
    std::vector<int> exportSteps{10, 40, 70, 100};
    std::chrono::milliseconds exportStep{300};
    std::string exportText = "device log line 1\ndevice log line 2\n";

    void onMessage(const Msg &msg) {
        {
            std::lock_guard<std::mutex> lk(_mtx);
            _received.push_back(msg);
        }
        switch (msg->GetMsgId()) {
        case qx::zlmk::E_ZLMK_MSG_GET_VIDEO_NUM: {
            if (!answerChannels) {
                break;
            }
            auto num = std::static_pointer_cast<qx::zlmk::t_zlmk_msg_get_video_num>(msg);
            num->channelMask = channelMask;
            num->result = channelResult;
            if (answerChannelsAtOnce) {
                qxZlmkVa::getInstance()->PostMsgAck(msg);
            } else {
                ServiceThread::instance().postAck(msg, 20ms);
            }
            break;
        }
        case qx::zlmk::E_ZLMK_MSG_REAL_VIDEO_CTRL: {
            auto ctrl = std::static_pointer_cast<qx::zlmk::t_zlmk_real_video_ctrl>(msg);
            const std::string key = "live/" + std::to_string(ctrl->info->channel);
            if (ctrl->ctrlId == qx::zlmk::E_ZLMK_VIDEO_CTRL_START) {
                if (!silentChannels.count(ctrl->info->channel)) {
                    startPushing(key, ctrl->info->url);
                }
            } else if (ctrl->ctrlId == qx::zlmk::E_ZLMK_VIDEO_CTRL_STOP) {
                stopPushing(key);
            }
            break;
        }
        case qx::zlmk::E_ZLMK_MSG_GET_HISTORY_VIDEO_LIST: {
            if (!answerRecordings) {
                break;
            }
            auto ack = std::make_shared<qx::zlmk::t_zlmk_get_history_video_list_ack>();
            ack->items = recordings;
            ack->result = recordingResult;
            ServiceThread::instance().postAck(ack, 20ms);
            break;
        }
        case qx::zlmk::E_ZLMK_MSG_HISTORY_VIDEO_CTRL: {
            auto ctrl = std::static_pointer_cast<qx::zlmk::t_zlmk_history_video_ctrl>(msg);
            if (ctrl->ctrlId == qx::zlmk::E_ZLMK_VIDEO_CTRL_START) {
                if (pushHistory) {
                    startPushing("history", ctrl->info->url);
                }
            } else if (ctrl->ctrlId == qx::zlmk::E_ZLMK_VIDEO_CTRL_STOP) {
                stopPushing("history");
            }
            break;
        }
        case qx::zlmk::E_ZLMK_MSG_YUV_SNAP: {
            auto req = std::static_pointer_cast<qx::zlmk::t_zlmk_yuv_snap>(msg);
            auto it = pictures.find(req->channel);
            if (it == pictures.end()) {
                break;
            }
            auto answer = std::make_shared<qx::zlmk::t_zlmk_yuv_snap>();
            answer->channel = req->channel;
            answer->result = pictureResult;
            answer->image = makeNv12(it->second.first, it->second.second, (uint8_t)(16 * req->channel));
            ServiceThread::instance().postAck(answer, pictureDelay);
            break;
        }
        case qx::zlmk::E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA: {
            auto req = std::static_pointer_cast<qx::zlmk::t_zlmk_download_media_data>(msg);
            // The host writes the file, then reports; the last report comes once it is complete.
            std::ofstream(req->info->filePath, std::ios::binary) << exportText;
            auto delay = exportStep;
            for (int p : exportSteps) {
                auto ack = std::make_shared<qx::zlmk::t_zlmk_download_media_data_ack>();
                ack->progress = p;
                ServiceThread::instance().postAck(ack, delay);
                delay += exportStep;
            }
            break;
        }
        default:
            break;
        }
    }

    std::vector<Msg> received() {
        std::lock_guard<std::mutex> lk(_mtx);
        return _received;
    }
    size_t count(uint32_t id) {
        size_t n = 0;
        for (auto &m : received()) {
            n += m->GetMsgId() == id;
        }
        return n;
    }
    // The live (id 2) and playback (id 5) controls received, in order.
    std::vector<Ctrl> ctrls() {
        std::vector<Ctrl> out;
        for (auto &m : received()) {
            if (auto live = std::dynamic_pointer_cast<qx::zlmk::t_zlmk_real_video_ctrl>(m)) {
                out.push_back({2, live->ctrlId, live->info ? live->info->channel : 0u,
                               live->info ? live->info->url : std::string()});
            } else if (auto pb = std::dynamic_pointer_cast<qx::zlmk::t_zlmk_history_video_ctrl>(m)) {
                out.push_back(
                    {5, pb->ctrlId, pb->info ? pb->info->channel : 0u, pb->info ? pb->info->url : std::string()});
            }
        }
        return out;
    }
    void clearReceived() {
        std::lock_guard<std::mutex> lk(_mtx);
        _received.clear();
    }
    bool pushing(const std::string &key) {
        std::lock_guard<std::mutex> lk(_mtx);
        auto it = _pushes.find(key);
        return it != _pushes.end() && it->second->running();
    }
    void startPushing(const std::string &key, const std::string &url) {
        auto child = startPush(url);
        std::lock_guard<std::mutex> lk(_mtx);
        _pushes[key] = std::move(child);
    }
    void stopPushing(const std::string &key) {
        std::unique_ptr<Child> child;
        {
            std::lock_guard<std::mutex> lk(_mtx);
            auto it = _pushes.find(key);
            if (it == _pushes.end()) {
                return;
            }
            child = std::move(it->second);
            _pushes.erase(it);
        }
        child.reset();
    }
    // Ends every push and waits until its stream has gone.
    void stopAll() {
        std::map<std::string, std::unique_ptr<Child>> pushes;
        {
            std::lock_guard<std::mutex> lk(_mtx);
            pushes.swap(_pushes);
        }
        for (auto &kv : pushes) {
            kv.second.reset();
            const std::string stream = kv.first.substr(kv.first.rfind('/') + 1);
            EXPECT_TRUE(waitFor([&] { return !MediaServers::registered(stream); })) << stream;
        }
    }

private:
    std::mutex _mtx;
    std::vector<Msg> _received;
    std::map<std::string, std::unique_ptr<Child>> _pushes;
};

inline std::atomic<DeviceHost *> &currentHost() {
    static std::atomic<DeviceHost *> host{nullptr};
    return host;
}
inline void hostCallback(std::shared_ptr<qx::zlmk::t_zlmk_msg_base> msg) {
    if (auto *h = currentHost().load()) {
        h->onMessage(msg);
    }
}

// Captures what the platform log writes (standard error) between start and text().
class LogCapture {
public:
    LogCapture() {
        _level = x_log_get_level();
        x_log_set_level(QX_LOG_SEVERITY_INFO);
        ::testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        if (!_done) {
            text();
        }
    }
    std::string text() {
        if (!_done) {
            _text = ::testing::internal::GetCapturedStderr();
            _done = true;
            x_log_set_level(_level);
        }
        return _text;
    }

private:
    int _level;
    bool _done = false;
    std::string _text;
};

// A plain HTTP client: the whole answer of one GET (HTTP/1.0, the server closes).
struct HttpAnswer {
    int status = 0;
    std::string head;
    std::string body;
};
inline HttpAnswer httpGet(uint16_t port, const std::string &path, int timeout_ms = 10000) {
    HttpAnswer out;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return out;
    }
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string all;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        auto n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        all.append(buf, (size_t)n);
    }
    ::close(fd);
    auto pos = all.find("\r\n\r\n");
    if (pos == std::string::npos) {
        return out;
    }
    out.head = all.substr(0, pos);
    out.body = all.substr(pos + 4);
    if (out.head.compare(0, 5, "HTTP/") == 0 && out.head.size() > 12) {
        out.status = atoi(out.head.c_str() + 9);
    }
    return out;
}

// An HTTP-FLV player that stays connected (reading and discarding) until closed.
class FlvPlayer {
public:
    FlvPlayer(uint16_t port, const std::string &stream) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            ::close(_fd);
            _fd = -1;
            return;
        }
        const std::string req = "GET /live/" + stream + ".live.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(_fd, req.data(), req.size(), MSG_NOSIGNAL);
        _reader = std::thread([this] {
            char buf[65536];
            while (!_stop.load()) {
                pollfd pfd{_fd, POLLIN, 0};
                if (::poll(&pfd, 1, 20) <= 0) {
                    continue;
                }
                auto n = ::recv(_fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    break;
                }
                _bytes += (size_t)n;
            }
        });
    }
    ~FlvPlayer() { close(); }
    void close() {
        _stop = true;
        if (_reader.joinable()) {
            _reader.join();
        }
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    size_t bytes() const { return _bytes.load(); }

private:
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::atomic<size_t> _bytes{0};
    std::thread _reader;
};

// Players of a stream name in the bridge's book (0 when it has no entry).
inline unsigned int players(const std::string &stream) {
    auto *va = qxZlmkVa::getInstance();
    std::lock_guard<std::mutex> lk(va->_mtx);
    auto it = va->playerCounts.find(stream);
    return it == va->playerCounts.end() ? 0u : it->second;
}
inline bool hasPlayerEntry(const std::string &stream) {
    auto *va = qxZlmkVa::getInstance();
    std::lock_guard<std::mutex> lk(va->_mtx);
    return va->playerCounts.count(stream) != 0;
}
// Registrations of one source URL.
inline unsigned int registrations(const std::string &stream, const std::string &url) {
    auto *va = qxZlmkVa::getInstance();
    std::lock_guard<std::mutex> lk(va->_mtx);
    auto it = va->sourceRegistrations.find(stream);
    if (it == va->sourceRegistrations.end()) {
        return 0;
    }
    auto jt = it->second.find(url);
    return jt == it->second.end() ? 0u : jt->second;
}

// Test fixture: servers up, a fresh host as the bridge's callback, the bridge's device state
// (channels, pushes, exports) back to its start values, no answer left over.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        servers = &MediaServers::instance();
        va = qxZlmkVa::getInstance();
        host = std::make_unique<DeviceHost>();
        {
            std::lock_guard<std::mutex> lk(va->_mtx);
            va->videoChannelMask = 0;
            va->liveChannelMask = 0;
            va->historyChannelMask = 0;
            va->channelWatchTicks.clear();
            va->playbackWatchTick = 0;
            va->exportTick = 0;
            va->exportPercent = 0;
            va->exportRate = 30;
            va->mediaTick = 0;
            va->mediaPercent = 0;
            va->mediaRate = 0;
            va->mediaPeakPercent = 0;
        }
        // Other tests of this binary may have given the bridge other ports or another root.
        va->SetPort(servers->rtmpPort(), servers->httpPort());
        va->CreateHttpDirectory(servers->root().c_str());
        drain();
        currentHost() = host.get();
        va->SetMsgCB(hostCallback);
    }
    void TearDown() override {
        host->stopAll();
        EXPECT_TRUE(waitFor([] { return ServiceThread::instance().idle(); }));
        va->SetMsgCB(nullptr);
        currentHost() = nullptr;
        drain();
    }
    void drain() {
        Msg m;
        while (va->ackQueue.try_dequeue(m)) {
        }
    }
    std::string ip() { return "127.0.0.1"; }

    MediaServers *servers = nullptr;
    qxZlmkVa *va = nullptr;
    std::unique_ptr<DeviceHost> host;
};

} // namespace bridgetest
