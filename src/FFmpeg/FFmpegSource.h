#pragma once
// Pulls any source ffmpeg can read and pushes it, through a child ffmpeg, to an RTMP or RTSP
// destination (usually this server, where the pushed stream registers), and grabs single JPEG
// frames of a stream.
//
// FFmpegSource watches its child once a second: a local destination whose stream went away, a
// remote destination whose ffmpeg ended, or a configured restart period restart the child. It
// becomes the first event listener of the pushed stream, so that the stream's close (no readers)
// reaches it: it then reports through its close handler and its owner drops it, which stops the
// child. Timers, delayed tasks and listeners hold the object weakly.
//
// Threads: play() on the caller's thread; every timer tick and delayed task on the object's own
// poller. The owner does not call play() again while the object runs.
#include <functional>
#include <memory>
#include <string>

#include "mediakit/Source/MediaSource.h"
#include "qx/zlmk/qx_zlmk_export.h"
#include "src/Process/Process.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Poller/Timer.h"
#include "toolkit/Util/TimeTicker.h"

namespace FFmpeg {
// "ffmpeg.bin": the program; "ffmpeg.cmd": the pull-and-push template (program, source,
// destination); "ffmpeg.log": base name of the child's log ("" = /dev/null); "ffmpeg.snap": the
// snapshot template (program, source, output file); "ffmpeg.restart_sec": restart period of a pull
// (0 = never). The names of the program and snapshot keys are exported.
QX_ZLMK_API extern const std::string kBin;
extern const std::string kCmd;
extern const std::string kLog;
QX_ZLMK_API extern const std::string kSnap;
extern const std::string kRestartSec;

// Whether `tmpl` is usable as a command template: it begins with the program conversion and has
// exactly `conversions` "%s" and no other conversion ("%%" aside). A template that would run
// another program, or that snprintf would read more arguments for, is refused.
bool validTemplate(const std::string &tmpl, int conversions = 3);
// The default template of `key` ("ffmpeg.cmd" or "ffmpeg.snap").
const std::string &defaultTemplate(const std::string &key);
} // namespace FFmpeg

class FFmpegSnap {
public:
    // Grabs one frame of `play_url` into `save_path` (JPEG) within `timeout_sec`, on a work thread;
    // cb(success, error text) runs once, on that thread. The error text is ffmpeg's log.
    static void makeSnap(const std::string &play_url, const std::string &save_path, float timeout_sec,
                         const std::function<void(bool, const std::string &)> &cb);
};

class FFmpegSource : public std::enable_shared_from_this<FFmpegSource>, public mediakit::MediaSourceEventInterceptor {
public:
    using Ptr = std::shared_ptr<FFmpegSource>;
    using onPlay = std::function<void(const toolkit::SockException &ex)>;

    FFmpegSource();
    ~FFmpegSource() override;

    // Start HLS generation / MP4 recording once the pushed stream registers.
    void setupRecordFlag(bool enable_hls, bool enable_mp4);
    // Called when the pushed stream should go away (it has no readers and its publisher agreed).
    void setOnClose(const std::function<void()> &cb);

    // Starts (or restarts) the pull. cb runs once: no error when the stream is up (a local
    // destination registered it within timeout_ms, or a remote destination's ffmpeg still runs
    // timeout_ms later), else Err_other with the reason. An empty cmd_key means "ffmpeg.cmd".
    // Throws std::runtime_error when no child process can be made.
    void play(const std::string &cmd_key, const std::string &src_url, const std::string &dst_url, int timeout_ms,
              const onPlay &cb);

    // mediakit::MediaSourceEvent
    mediakit::MediaOriginType getOriginType(mediakit::MediaSource &sender) const override;
    std::string getOriginUrl(mediakit::MediaSource &sender) const override;
    bool close(mediakit::MediaSource &sender) override;

    // The destination's source, waiting up to timeout_ms for it to register (null on time-out).
    // With 0, at once.
    void findAsync(int timeout_ms, const std::function<void(const mediakit::MediaSource::Ptr &src)> &cb);

    const std::string &getSrcUrl() const { return _src_url; }
    const std::string &getDstUrl() const { return _dst_url; }
    // Process id of the current child, -1 without one.
    int childPid() const { return _process.pid(); }

private:
    void startTimer(int timeout_ms);
    void onGetMediaSource(const mediakit::MediaSource::Ptr &src);
    bool isLocalDestination() const;

    bool _enable_hls = false;
    bool _enable_mp4 = false;
    toolkit::Timer::Ptr _timer;
    toolkit::EventPoller::Ptr _poller;
    mediakit::MediaInfo _media_info;
    std::string _src_url;
    std::string _dst_url;
    std::string _cmd_key;
    Process _process;
    toolkit::Ticker _replay_ticker;
    std::function<void()> _on_close;
};
