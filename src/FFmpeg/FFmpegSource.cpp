// ffmpeg pull sources and snapshots.
#include "src/FFmpeg/FFmpegSource.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Core/config.h"
#include "src/zlmkLog.h"
#include "toolkit/Network/sockutil.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Thread/WorkThreadPool.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace mediakit;

namespace FFmpeg {
// Names of the settings in the mINI table. They stand above s_registerKeys because that object
// uses them while this file's static objects are constructed in order.
const std::string kBin = "ffmpeg.bin";
const std::string kCmd = "ffmpeg.cmd";
const std::string kLog = "ffmpeg.log";
const std::string kSnap = "ffmpeg.snap";
const std::string kRestartSec = "ffmpeg.restart_sec";

// Keys other than kSnap get the streaming command. formatCommand fills the three %s in the order
// program, input, output. The texts are built on the first call, so s_registerKeys can use them
// during start-up.
const std::string &defaultTemplate(const std::string &key) {
    static const std::string cmd = "%s -re -i %s -c:a aac -strict -2 -ar 44100 -ab 48k -c:v libx264 -f flv %s";
    static const std::string snap = "%s -i %s -y -f mjpeg -frames:v 1 %s";
    return key == kSnap ? snap : cmd;
}

// The text becomes a format string for snprintf, so only %s and %% may occur and the count must
// match the arguments passed. "%s -i %s %s" counts 3; a %d, a %5s or a single % at the end is
// refused.
bool validTemplate(const std::string &tmpl, int conversions) {
    if (tmpl.compare(0, 2, "%s") != 0) {
        return false;
    }
    int found = 0;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] != '%') {
            continue;
        }
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
            ++i;
            continue;
        }
        if (i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
            ++found;
            ++i;
            continue;
        }
        return false;
    }
    return found == conversions;
}
} // namespace FFmpeg

namespace {

constexpr const char *kSource = "src/FFmpegSource";

// The program found on PATH, looked up without a shell; "ffmpeg" when there is none.
std::string whichFFmpeg() {
    const char *env = getenv("PATH");
    for (auto &dir : split(env ? env : "/usr/local/bin:/usr/bin:/bin", ":")) {
        std::string candidate = dir + "/ffmpeg";
        if (access(candidate.c_str(), X_OK) == 0) {
            return trim(candidate, " \r\n\t");
        }
    }
    return "ffmpeg";
}

// Fills in the defaults during static construction, so later reads find a value for each key. A
// restart period of 0 turns the periodic restart off.
onceToken s_registerKeys([]() {
    auto &ini = mINI::Instance();
    ini[FFmpeg::kBin] = whichFFmpeg();
    ini[FFmpeg::kCmd] = FFmpeg::defaultTemplate(FFmpeg::kCmd);
    ini[FFmpeg::kLog] = "./ffmpeg/ffmpeg.log";
    ini[FFmpeg::kSnap] = FFmpeg::defaultTemplate(FFmpeg::kSnap);
    ini[FFmpeg::kRestartSec] = "0";
});

// 0 when the text is not a whole unsigned number.
uint64_t parseRestartSec(const std::string &text) {
    std::string t = text;
    trim(t);
    // strtoull alone would accept "-5" or take the 10 out of "10s"; with this test both give 0,
    // meaning no periodic restart, while " 30 " is trimmed and gives 30.
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return strtoull(t.c_str(), nullptr, 10);
}

// Absolute paths stay as they are; relative ones are taken from the program's folder.
std::string programPath(const std::string &path) {
    return File::absolutePath(path, "", !path.empty() && path[0] == '/');
}

// Blanks would split one argument into several; an empty argument or one beginning with "-"
// would be read by ffmpeg as (or shift) an option.
bool unsafeArgument(const std::string &url, std::string &why) {
    if (url.empty()) {
        why = "empty url";
        return true;
    }
    if (url.find_first_of(" \t\r\n") != std::string::npos) {
        why = "url contains blank characters: " + url;
        return true;
    }
    if (url[0] == '-') {
        why = "url begins with '-': " + url;
        return true;
    }
    return false;
}

// The template of `key`, or of the default key when `key` is not set or its value is unusable.
std::string commandTemplate(const std::string &cmd_key, const std::string &default_key,
                            const std::string &cached_default) {
    // The choice goes from the named key to the default key's value to the built-in text. The
    // default is checked first because the later branches may return it.
    std::string fallback = cached_default;
    if (!FFmpeg::validTemplate(fallback)) {
        ZLMK_SOURCE_LOG(LWarn, kSource, "commandTemplate")
            << "ffmpeg command template " << default_key << " is refused (it must begin with the program and hold "
            << "three %s), using the built-in one";
        fallback = FFmpeg::defaultTemplate(default_key);
    }
    if (cmd_key.empty()) {
        return fallback;
    }
    std::string value;
    bool found = false;
    {
        // The value is copied under the shared lock, so a later configuration change cannot touch
        // it and the logging below runs without the lock.
        std::shared_lock<std::shared_mutex> lck(configMutex());
        auto &ini = mINI::Instance();
        auto it = ini.find(cmd_key);
        if (it != ini.end()) {
            value = it->second;
            found = true;
        }
    }
    if (!found) {
        ZLMK_SOURCE_LOG(LWarn, kSource, "play")
            << "配置文件中,ffmpeg命令模板(" << cmd_key << ")不存在,已采用默认模板(" << fallback << ")";
        return fallback;
    }
    if (!FFmpeg::validTemplate(value)) {
        ZLMK_SOURCE_LOG(LWarn, kSource, "play") << "ffmpeg command template " << cmd_key
                                                << " is refused (it must begin with the program and hold three %s),"
                                                << " using the default one";
        return fallback;
    }
    return value;
}

std::string formatCommand(const std::string &tmpl, const std::string &bin, const std::string &a, const std::string &b) {
    // tmpl must have passed validTemplate, since it is used as the format. Percent signs inside
    // the addresses are copied unchanged, being arguments. The result holds at most 2047
    // characters.
    char cmd[2048] = {0};
    snprintf(cmd, sizeof(cmd), tmpl.c_str(), bin.c_str(), a.c_str(), b.c_str());
    return cmd;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// FFmpegSource

FFmpegSource::FFmpegSource() {
    // The timers, the delayed task and the repeated look-up of findAsync all use this poller, so
    // they run one after another on its thread.
    _poller = EventPollerPool::Instance().getPoller(true);
}

FFmpegSource::~FFmpegSource() {
    // A listener left behind would match a later object at the same address.
    NoticeCenter::Instance().delListener(this, Broadcast::kBroadcastMediaChanged);
    ZLMK_SOURCE_LOG(LDebug, kSource, "~FFmpegSource") << "";
}

// The flags are read in onGetMediaSource, so they need to be set before the stream is found; later
// changes do not touch a stream already attached.
void FFmpegSource::setupRecordFlag(bool enable_hls, bool enable_mp4) {
    _enable_hls = enable_hls;
    _enable_mp4 = enable_mp4;
}

void FFmpegSource::setOnClose(const std::function<void()> &cb) {
    _on_close = cb;
}

// Compares text and resolves no names: a host name that points to this machine counts as remote.
// The answer decides how success is judged, by a registered stream for local targets or by a
// living process for remote ones.
bool FFmpegSource::isLocalDestination() const {
    const std::string &host = _media_info.host;
    if (host == "127.0.0.1" || host == "localhost") {
        return true;
    }
    for (auto &iface : SockUtil::getInterfaceList()) {
        auto it = iface.find("ip");
        if (it != iface.end() && it->second == host) {
            return true;
        }
    }
    return false;
}

void FFmpegSource::play(const std::string &cmd_key, const std::string &src_url, const std::string &dst_url,
                        int timeout_ms, const onPlay &cb) {
    // The outcome goes to cb. Refused input and parse errors reach it before play returns; an
    // outcome that is waited for is dropped if this object has gone by then.
    std::string why;
    if (unsafeArgument(src_url, why) || unsafeArgument(dst_url, why)) {
        cb(SockException(Err_other, why));
        return;
    }
    // Kept for the restarts in startTimer, which passes these same members back in; assigning a
    // std::string to itself is allowed.
    _src_url = src_url;
    _dst_url = dst_url;
    _cmd_key = cmd_key;
    try {
        _media_info.parse(dst_url);
    } catch (std::exception &ex) {
        cb(SockException(Err_other, ex.what()));
        return;
    }

    GET_CONFIG(std::string, ffmpeg_bin, FFmpeg::kBin);
    GET_CONFIG(std::string, ffmpeg_cmd_default, FFmpeg::kCmd);
    GET_CONFIG(std::string, ffmpeg_log, FFmpeg::kLog);

    std::string tmpl = commandTemplate(cmd_key, FFmpeg::kCmd, ffmpeg_cmd_default);
    std::string cmd = formatCommand(tmpl, programPath(ffmpeg_bin), src_url, dst_url);
    std::string log_file = ffmpeg_log.empty() ? std::string() : programPath(ffmpeg_log);
    _process.run(cmd, log_file);
    ZLMK_SOURCE_LOG(LInfo, kSource, "play") << cmd;

    // The timer belongs to this object, so a strong reference in its callback would make the
    // object keep itself alive.
    std::weak_ptr<FFmpegSource> weak_self = shared_from_this();
    if (isLocalDestination()) {
        if (_media_info.schema != "rtsp" && _media_info.schema != "rtmp") {
            cb(SockException(Err_other, "本服务只支持rtmp/rtsp推流"));
            return;
        }
        // For a local target the registered stream is the proof of success, and a living process
        // is not enough. On null, wait(false) tells a timeout with ffmpeg still running from an
        // early exit.
        findAsync(timeout_ms, [cb, weak_self, timeout_ms](const MediaSource::Ptr &src) {
            auto strong = weak_self.lock();
            if (!strong) {
                return;
            }
            if (src) {
                cb(SockException());
                strong->onGetMediaSource(src);
                strong->startTimer(timeout_ms);
                return;
            }
            if (strong->_process.wait(false)) {
                cb(SockException(Err_other, "等待超时"));
            } else {
                cb(SockException(Err_other,
                                 StrPrinter << "ffmpeg已经退出,exit code = " << strong->_process.exit_code()));
            }
        });
        return;
    }
    // A remote target is not looked up, so ffmpeg still running after the timeout counts as
    // success: with 10000 the check comes after 10 s. Returning false makes the timer fire once;
    // startTimer then sets up the regular checks.
    _timer = std::make_shared<Timer>(
        timeout_ms / 1000.0f,
        [weak_self, cb, timeout_ms]() {
            auto strong = weak_self.lock();
            if (!strong) {
                return false;
            }
            if (strong->_process.wait(false)) {
                cb(SockException());
                strong->startTimer(timeout_ms);
            } else {
                cb(SockException(Err_other,
                                 StrPrinter << "ffmpeg已经退出,exit code = " << strong->_process.exit_code()));
            }
            return false;
        },
        _poller);
}

void FFmpegSource::findAsync(int timeout_ms, const std::function<void(const MediaSource::Ptr &src)> &cb) {
    auto src = MediaSource::find(_media_info.schema, _media_info.vhost, _media_info.app, _media_info.stream, false);
    // With timeout 0, cb runs before this function returns and gets null if nothing is found.
    // startTimer relies on that, since its callback captures local variables by reference.
    if (src || !timeout_ms) {
        cb(src);
        return;
    }
    // Serves only as the listener's key and is not dereferenced, so it may outlive the object.
    void *tag = this;
    std::weak_ptr<FFmpegSource> weak_self = shared_from_this();
    // Timeout and registration may arrive on different threads. exchange returns the former value,
    // so the first to arrive sees false and goes on, while the other one stops.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = _poller->doDelayTask((uint64_t)timeout_ms, [tag, cb, done]() {
        NoticeCenter::Instance().delListener(tag, Broadcast::kBroadcastMediaChanged);
        if (!done->exchange(true)) {
            cb(nullptr);
        }
        return (uint64_t)0;
    });
    auto found = [weak_self, task, tag, cb, done]() {
        task->cancel();
        NoticeCenter::Instance().delListener(tag, Broadcast::kBroadcastMediaChanged);
        if (done->exchange(true)) {
            return;
        }
        auto strong = weak_self.lock();
        if (!strong) {
            return;
        }
        // Moves the look-up to the poller's thread; false asks for queuing even when already on
        // it, so it does not run inside the registration event. If the stream has left again by
        // then, cb gets null.
        strong->_poller->async(
            [weak_self, cb]() {
                if (auto strong = weak_self.lock()) {
                    strong->findAsync(0, cb);
                }
            },
            false);
    };
    NoticeCenter::Instance().addListener(
        tag, Broadcast::kBroadcastMediaChanged, [weak_self, task, tag, found](BroadcastMediaChangedArgs) {
            auto strong = weak_self.lock();
            if (!strong) {
                task->cancel();
                NoticeCenter::Instance().delListener(tag, Broadcast::kBroadcastMediaChanged);
                return;
            }
            // Unregistrations and other streams are passed over, and so is the same stream under
            // another schema: an rtmp registration does not end a wait for rtsp.
            if (!bRegist || sender.getSchema() != strong->_media_info.schema ||
                !equalMediaTuple(sender.getMediaTuple(), strong->_media_info)) {
                return;
            }
            found();
        });
    // The stream may have registered between the look-up and the listener.
    if (MediaSource::find(_media_info.schema, _media_info.vhost, _media_info.app, _media_info.stream, false)) {
        found();
    }
}

// Checks once a second and takes the place of the previous _timer. timeout_ms is not the check
// interval but the start-up limit handed to play on a restart.
void FFmpegSource::startTimer(int timeout_ms) {
    std::weak_ptr<FFmpegSource> weak_self = shared_from_this();
    _timer = std::make_shared<Timer>(
        1.0f,
        [weak_self, timeout_ms]() {
            auto strong = weak_self.lock();
            if (!strong) {
                return false;
            }
            GET_CONFIG_FUNC(uint64_t, restart_sec, FFmpeg::kRestartSec, parseRestartSec);
            // Only a running child is due for its periodic restart: once stopped, the clock must be
            // free to reach the 20 s after which it is started again (a period below 20 s would
            // otherwise stop it for good).
            bool need_restart = restart_sec > 0 && strong->_replay_ticker.elapsedTime() > restart_sec * 1000 &&
                                strong->_process.wait(false);
            // Resetting the ticker makes the 20 s wait count from the stop. With a period of 60,
            // ffmpeg is stopped after about 60 s and a local stream is started again about 20 s
            // later.
            auto restartNow = [strong]() {
                strong->_replay_ticker.resetTime();
                if (strong->_process.wait(false)) {
                    strong->_process.kill(2000, false);
                }
                ZLMK_SOURCE_LOG(LInfo, kSource, "startTimer") << "FFmpeg即将重启, 将会继续拉流 " << strong->_src_url;
            };
            // A local stream is judged by its registration, so an ffmpeg that runs but delivers
            // nothing is started anew too.
            if (strong->isLocalDestination()) {
                strong->findAsync(0, [&](const MediaSource::Ptr &src) {
                    if (src && !need_restart) {
                        return;
                    }
                    if (need_restart) {
                        restartNow();
                    }
                    // Keeps the starts made here more than 20 s apart. Right after restartNow the
                    // ticker is near 0, so the start falls to a later check. If it fails, this
                    // timer goes on and tries again.
                    if (strong->_replay_ticker.elapsedTime() > 20000) {
                        strong->_replay_ticker.resetTime();
                        strong->play(strong->_cmd_key, strong->_src_url, strong->_dst_url, timeout_ms,
                                     [](const SockException &) {});
                    }
                });
                return true;
            }
            // A remote stream is judged by the process alone, and a dead one is started again at
            // the next check, without the 20 s wait.
            if (strong->_process.wait(false) && !need_restart) {
                return true;
            }
            if (need_restart) {
                restartNow();
            }
            // play puts its own one-shot timer in place of this one. On success it calls
            // startTimer itself; on failure nothing would watch any longer, so the callback starts
            // the checks again, with 10000 ms for later attempts.
            strong->play(strong->_cmd_key, strong->_src_url, strong->_dst_url, timeout_ms,
                         [weak_self](const SockException &ex) {
                             if (!ex) {
                                 return;
                             }
                             if (auto strong = weak_self.lock()) {
                                 strong->startTimer(10000);
                             }
                         });
            return true;
        },
        _poller);
}

void FFmpegSource::onGetMediaSource(const MediaSource::Ptr &src) {
    auto muxer = src->getMuxer();
    if (!muxer) {
        return;
    }
    auto delegate = muxer->getDelegate();
    // Puts this object in front of the muxer's former delegate, which becomes its own delegate and
    // can still be asked. Doing so a second time would make the object its own delegate, and close
    // would call itself without end.
    if (delegate && delegate.get() != static_cast<MediaSourceEvent *>(this)) {
        setDelegate(delegate);
        muxer->setDelegate(std::static_pointer_cast<MediaSourceEvent>(shared_from_this()));
        // Recording is requested only on attaching, with 0 for HLS and 1 for MP4, so a muxer
        // without a delegate gets neither from here.
        if (_enable_hls) {
            src->setupRecord(0, true, "", 0);
        }
        if (_enable_mp4) {
            src->setupRecord(1, true, "", 0);
        }
    }
}

MediaOriginType FFmpegSource::getOriginType(MediaSource &) const {
    return MediaOriginType::ffmpeg_pull;
}

std::string FFmpegSource::getOriginUrl(MediaSource &) const {
    return _src_url;
}

bool FFmpegSource::close(MediaSource &sender) {
    auto delegate = getDelegate();
    // The former delegate is asked first; when it refuses, _on_close is not called and the refusal
    // is passed on.
    if (delegate && !delegate->close(sender)) {
        return false;
    }
    if (_on_close) {
        // The owner drops this object here; the caller holds a reference for the rest of the call.
        auto cb = _on_close;
        cb();
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// FFmpegSnap

void FFmpegSnap::makeSnap(const std::string &play_url, const std::string &save_path, float timeout_sec,
                          const std::function<void(bool, const std::string &)> &cb) {
    // Started before the task is queued and copied into it, so time spent waiting for a free
    // thread counts against the limit.
    Ticker ticker;
    // A work thread is used because wait(true) below blocks until ffmpeg ends. cb is called on
    // that thread.
    WorkThreadPool::Instance().getPoller()->async([play_url, save_path, timeout_sec, cb, ticker]() {
        std::string why;
        if (unsafeArgument(play_url, why) || unsafeArgument(save_path, why)) {
            cb(false, why);
            return;
        }
        auto elapsed = ticker.elapsedTime();
        if (elapsed > timeout_sec * 1000) {
            cb(false, "wait work poller schedule snap task timeout");
            return;
        }
        GET_CONFIG(std::string, ffmpeg_bin, FFmpeg::kBin);
        GET_CONFIG(std::string, ffmpeg_snap, FFmpeg::kSnap);
        GET_CONFIG(std::string, ffmpeg_log, FFmpeg::kLog);

        std::string tmpl = ffmpeg_snap;
        if (!FFmpeg::validTemplate(tmpl)) {
            ZLMK_SOURCE_LOG(LWarn, kSource, "makeSnap")
                << "ffmpeg snapshot template " << FFmpeg::kSnap
                << " is refused (it must begin with the program and hold three %s), using the built-in one";
            tmpl = FFmpeg::defaultTemplate(FFmpeg::kSnap);
        }
        std::string cmd = formatCommand(tmpl, programPath(ffmpeg_bin), play_url, save_path);
        std::string log_file = ffmpeg_log.empty() ? std::string() : programPath(ffmpeg_log);
        auto process = std::make_shared<Process>();
        try {
            process->run(cmd, log_file);
        } catch (std::exception &ex) {
            cb(false, ex.what());
            return;
        }
        ZLMK_SOURCE_LOG(LInfo, kSource, "makeSnap") << cmd;

        // The limit stops a hanging ffmpeg: SIGTERM, then SIGKILL 2 s later. Only this thread reaps
        // the child, so the pid stays its own until `finished` is set.
        struct Guard {
            std::mutex mtx;
            bool finished = false;
        };
        auto guard = std::make_shared<Guard>();
        const int pid = process->pid();
        // Only the remaining time is granted: 10 s less 300 ms in the queue leaves 9700 ms. A
        // remainder of 0 or less becomes 1 ms.
        int64_t left = (int64_t)(timeout_sec * 1000) - (int64_t)elapsed;
        // Taken from the event pool, because this work thread is blocked in wait(true) and could
        // not run the limit itself.
        auto poller = EventPollerPool::Instance().getPoller();
        auto limit = poller->doDelayTask(left > 0 ? (uint64_t)left : 1, [guard, pid, poller]() {
            {
                std::lock_guard<std::mutex> lck(guard->mtx);
                if (guard->finished) {
                    return (uint64_t)0;
                }
                ::kill(pid, SIGTERM);
            }
            poller->doDelayTask(2000, [guard, pid]() {
                std::lock_guard<std::mutex> lck(guard->mtx);
                if (!guard->finished) {
                    ZLMK_SOURCE_LOG(LWarn, kSource, "makeSnap") << "process still working,force kill it:" << pid;
                    ::kill(pid, SIGKILL);
                }
                return (uint64_t)0;
            });
            return (uint64_t)0;
        });
        process->wait(true);
        {
            std::lock_guard<std::mutex> lck(guard->mtx);
            guard->finished = true;
        }
        // Stops the first step only; a SIGKILL step already scheduled still runs, finds finished
        // set and does nothing.
        limit->cancel();
        // Exit code 0 is not enough: an empty picture counts as a failure too.
        if (process->exit_code() == 0 && File::fileSize(save_path) > 0) {
            cb(true, "");
            return;
        }
        // On failure the caller gets the text of the log as the reason; /dev/null holds none, so
        // it is not read.
        cb(false, log_file == "/dev/null" ? std::string() : File::loadFile(log_file));
    });
}
