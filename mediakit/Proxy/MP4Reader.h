#pragma once
// Playback of a recorded MP4 file as a stream.
//
// A player that asks for the application "record.appName" ("record") with a stream path
// "APP/STREAM/DAY/FILE.mp4" is given the recording <mp4 root>/record/APP/STREAM/DAY/FILE.mp4 (see
// Recorder) as a stream of that name in every enabled protocol form, origin type mp4_vod. The file
// is read through the libavformat plugin and paced in real time from its first key frame; speed()
// and seekTo() steer it. The stream is closed when it has had no reader for
// "general.streamNoneReaderDelayMS", at the end of the file (unless "record.fileRepeat"), or by
// close().
//
// Only files below the MP4 recording root are served: the path must be made of safe folder names,
// end in ".mp4", and stay inside the root once symbolic links are resolved.
//
// Threads: the file is read on a thread of the reader's own (libavformat blocks); frames are handed
// to the stream's muxer on the owner poller. The event operations may be called from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Source/MediaSource.h"
#include "toolkit/Poller/EventPoller.h"

namespace mediakit {

namespace av {
class AvInput;
}

class MP4Reader : public MediaSourceEvent, public std::enable_shared_from_this<MP4Reader> {
public:
    using Ptr = std::shared_ptr<MP4Reader>;

    // Makes MediaSource::findAsync create recorded-file streams on demand.
    static void install();
    // The loader itself: starts (or joins) the playback that `info` names.
    static MediaSource::LoadResult playRecord(const MediaInfo &info);
    // The recorded file a stream names, confined to the MP4 root; "" with `err` when it names none.
    static std::string recordFilePath(const MediaTuple &tuple, std::string &err);
    // Playbacks running now.
    static size_t count();
    // Ends every playback (the service stops).
    static void releaseAll(const std::string &why);

    MP4Reader(const MediaTuple &tuple, std::string path);
    ~MP4Reader() override;

    // Opens the file and starts the pacing thread.
    void start();
    // Ends the playback: the stream unregisters and its players end. Any thread.
    void release(const std::string &why);

    // ---- MediaSourceEvent ----
    MediaOriginType getOriginType(MediaSource &sender) const override;
    std::string getOriginUrl(MediaSource &sender) const override;
    // Milliseconds from the start of the file; refused past its end.
    bool seekTo(MediaSource &sender, uint32_t stamp) override;
    bool pause(MediaSource &sender, bool pause) override;
    // 0.1 to 20 times real time; refused outside.
    bool speed(MediaSource &sender, float speed) override;
    bool close(MediaSource &sender) override;
    void onReaderChanged(MediaSource &sender, int size) override;
    toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &sender) override;

private:
    void run();
    // Waits until the playback clock reaches `stamp`; false when something else came first (stop,
    // seek).
    bool waitUntilDue(int64_t stamp);
    void checkReaders();
    // Owner poller.
    void releaseOnPoller(const std::string &why);

    const MediaTuple _tuple;
    const std::string _path;
    const toolkit::EventPoller::Ptr _poller;

    std::mutex _mtx;
    std::condition_variable _cv;
    bool _stop = false;
    // A player asked for the stream while it was closing: play the file again once it is gone.
    bool _play_again = false;
    // Ended for good (the service stops): never played again.
    bool _final = false;
    bool _paused = false;
    float _speed = 1.0f;
    // -1: none pending.
    int64_t _seek_to = -1;
    bool _rebase = false;
    std::atomic<int64_t> _duration_ms{-1};
    // Set by the thread while it owns an open input, for release() to interrupt.
    av::AvInput *_input = nullptr;
    std::thread _thread;
    // The pacing clock (thread only): stamp _base_stamp was due at _base_wall; _last_due is the
    // last stamp sent, -1 after a start or seek.
    std::chrono::steady_clock::time_point _base_wall;
    int64_t _base_stamp = 0;
    int64_t _last_due = -1;

    // Owner poller.
    MultiMediaSourceMuxer::Ptr _muxer;
    toolkit::DelayTask::Ptr _none_reader;
    bool _released = false;
};

} // namespace mediakit
