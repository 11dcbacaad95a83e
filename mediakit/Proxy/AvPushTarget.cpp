// Push targets written with libavformat (through the plugin): RTSP and whatever else it muxes.
//
// The stream's frames come from a sink added to its muxer (on the muxer's poller) into a bounded
// queue; a thread of its own opens the output and writes them, one access unit per packet. A slow
// target loses frames up to the next key frame, never memory. A stop interrupts a blocked call.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "mediakit/Av/AvLoader.h"
#include "mediakit/Proxy/AvWorker.h"
#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Proxy/PusherProxy.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

namespace {

// The queue is emptied when either bound would be passed, so many tiny audio frames are limited by
// count and a few large pictures by bytes.
constexpr size_t kMaxQueuedFrames = 2000;
constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// Limit of each single write, apart from the timeout of the open.
constexpr uint32_t kWriteLimitMs = 5000;

// Frames of the stream, handed from the muxer's poller to the writer thread.
class FrameQueue : public MediaSinkInterface {
public:
    // The output's tracks are taken from the muxer in start() and fixed when it is opened, so
    // track changes announced to the sink have no effect here.
    bool addTrack(const Track::Ptr &) override { return true; }
    void resetTracks() override {}
    // Runs on the muxer's side and does no network work: it queues the frame or drops it. False
    // means that the frame was not taken.
    bool inputFrame(const Frame::Ptr &frame) override {
        std::lock_guard<std::mutex> lck(mtx);
        if (stop) {
            return false;
        }
        const bool video = frame->getTrackType() == TrackVideo;
        if (waiting_key) {
            // A configuration frame ends the wait as well, because the parameter sets come ahead
            // of the key frame that needs them. Audio is dropped during the wait too.
            if (!(video && frame->keyFrame()) && !(video && frame->configFrame())) {
                return false;
            }
            waiting_key = false;
        }
        // With 8388000 bytes queued, a frame of 1000 bytes would make 8389000, more than the
        // 8388608 allowed: the whole queue goes, and this frame with it.
        if (frames.size() >= kMaxQueuedFrames || bytes + frame->size() > kMaxQueuedBytes) {
            // The target cannot keep up: start again at the next key frame.
            frames.clear();
            bytes = 0;
            // A stream without video has no key frame to wait for, so it goes on with the next
            // audio frame.
            waiting_key = has_video;
            ++dropped;
            return false;
        }
        // The writer thread reads the frame after this call has returned, so the queue keeps its
        // cacheable form.
        frames.push_back(Frame::getCacheAbleFrame(frame));
        bytes += frame->size();
        cv.notify_one();
        return true;
    }

    // Guards the fields below. start() sets `has_video` and `waiting_key` without it, which works
    // because at that time neither the writer thread nor the muxer has the queue.
    std::mutex mtx;
    std::condition_variable cv;
    std::deque<Frame::Ptr> frames;
    size_t bytes = 0;
    bool has_video = false;
    bool waiting_key = false;
    bool stop = false;
    uint64_t dropped = 0;
};

// start() describes the tracks and launches the thread; run() opens the output, joins the queue to
// the muxer and writes until a stop or a failed write. The thread works on copies and shared
// pointers, not on this object, and so may outlive it if teardown() runs on the thread itself.
class AvPushTarget : public PushTarget {
public:
    explicit AvPushTarget(const EventPoller::Ptr &poller) : _poller(poller), _queue(std::make_shared<FrameQueue>()) {}
    ~AvPushTarget() override { teardown(); }

    void start(const std::string &url, const std::map<std::string, std::string> &options, const MediaSource::Ptr &src,
               Callback on_result, Callback on_shutdown) override {
        // A missing source or muxer gives an empty track list and ends in the same error as a
        // stream whose tracks are not ready.
        auto muxer = src ? src->getMuxer() : nullptr;
        std::vector<Track::Ptr> tracks = muxer ? muxer->getTracks(true) : std::vector<Track::Ptr>();
        if (tracks.empty()) {
            auto cb = std::move(on_result);
            _poller->async([cb]() { cb(SockException(Err_other, "the stream has no ready track to push")); });
            return;
        }
        std::vector<av::AvTrack> av_tracks;
        for (auto &t : tracks) {
            av::AvTrack at;
            // The index is the position in `av_tracks` and equally in `tracks`, since each track
            // adds one entry. run() relies on this when it looks a frame's track up in `tracks`
            // and uses the position as the packet's track.
            at.index = (int)av_tracks.size();
            at.codec = (int)t->getCodecId();
            if (auto v = std::dynamic_pointer_cast<VideoTrack>(t)) {
                at.width = v->getVideoWidth();
                at.height = v->getVideoHeight();
                at.fps = v->getVideoFps();
                _queue->has_video = true;
            } else if (auto a = std::dynamic_pointer_cast<AudioTrack>(t)) {
                at.sample_rate = a->getAudioSampleRate();
                at.channels = a->getAudioChannel();
            }
            at.extra = t->getExtraData();
            av_tracks.push_back(at);
        }
        // A stream with video starts at a key or configuration frame, so the target does not begin
        // with pictures it cannot decode.
        _queue->waiting_key = _queue->has_video;
        av::AvOptions av_options;
        std::string format;
        if (start_with(strToLower(url), "rtsp")) {
            format = "rtsp";
            auto it = options.find(Client::kRtpType);
            // Only the value 1 selects UDP; a missing option or another number gives TCP.
            av_options["rtsp_transport"] = (it != options.end() && atoi(it->second.c_str()) == 1) ? "udp" : "tcp";
        }
        auto it = options.find(Client::kTimeoutMS);
        uint32_t timeout_ms = it == options.end() ? 10000 : (uint32_t)atof(it->second.c_str());
        // A value of 0, or text that is not a number, takes the default.
        if (!timeout_ms) {
            timeout_ms = 10000;
        }
        // Held weakly, here and in the thread, so that a push does not keep the stream alive.
        _muxer = muxer;
        auto queue = _queue;
        auto poller = _poller;
        auto state = _state;
        std::weak_ptr<MultiMediaSourceMuxer> weak_muxer = muxer;
        _thread = std::thread([=]() {
            setThreadName("av push");
            run(state, queue, poller, weak_muxer, url, format, av_options, av_tracks, tracks, timeout_ms, on_result,
                on_shutdown);
        });
    }

    // Both stop flags are needed: the state's interrupts a call inside the plugin, the queue's
    // ends the wait for frames. They are set before the join, which would otherwise wait for the
    // writer. The sink is removed here as well, because the thread may have been stopped at any
    // point of its work.
    void teardown() override {
        _state->requestStop();
        {
            std::lock_guard<std::mutex> lck(_queue->mtx);
            _queue->stop = true;
        }
        _queue->cv.notify_all();
        joinWorker(_thread);
        if (auto muxer = _muxer.lock()) {
            muxer->delSink(_queue);
        }
    }

private:
    using State = AvWorkerState<av::AvOutput>;

    static void run(const std::shared_ptr<State> &state, const std::shared_ptr<FrameQueue> &queue,
                    const EventPoller::Ptr &poller, const std::weak_ptr<MultiMediaSourceMuxer> &weak_muxer,
                    const std::string &url, const std::string &format, const av::AvOptions &options,
                    const std::vector<av::AvTrack> &av_tracks, const std::vector<Track::Ptr> &tracks,
                    uint32_t timeout_ms, const Callback &on_result, const Callback &on_shutdown) {
        auto report = [&](const Callback &cb, const SockException &ex) { reportUnlessStopped(poller, state, cb, ex); };
        std::string err;
        auto output = av::AvLoader::createOutput(&err);
        if (!output) {
            report(on_result, SockException(Err_other, "libavformat is not available: " + err));
            return;
        }
        if (!state->attach(output.get())) {
            return;
        }
        // Stops reach the output through a bare pointer in the state, so it is detached before
        // `output` is destroyed.
        auto release = [&]() { state->detach(); };
        int rc = output->open(url, format, options, av_tracks, timeout_ms, err);
        if (rc != av::kAvOk) {
            release();
            report(on_result,
                   SockException(rc == av::kAvTimeout ? Err_timeout : Err_other, "push to " + url + " failed: " + err));
            return;
        }
        // The open may have taken as long as its timeout, and the stream may have ended meanwhile.
        auto muxer = weak_muxer.lock();
        if (!muxer) {
            release();
            report(on_result, SockException(Err_shutdown, "the local stream is gone"));
            return;
        }
        // Added only once the output is open, so no frames pile up while the target is being
        // connected. The strong reference is dropped right after, or the loop below would keep the
        // stream alive.
        muxer->addSink(queue);
        muxer.reset();
        report(on_result, SockException());

        // One access unit per packet: the NAL units of one video time go out together.
        av::AvPacket unit;
        bool have_unit = false;
        // Stays as it is when the loop ends through `queue->stop`. teardown() sets the state's
        // flag before the queue's, so this reason is then not reported.
        SockException why(Err_shutdown, "push stopped");
        while (true) {
            Frame::Ptr frame;
            {
                std::unique_lock<std::mutex> lck(queue->mtx);
                // The time limit only brings the loop round again; an empty queue is no error.
                queue->cv.wait_for(lck, std::chrono::milliseconds(500),
                                   [&] { return queue->stop || !queue->frames.empty(); });
                if (queue->stop) {
                    break;
                }
                if (queue->frames.empty()) {
                    continue;
                }
                frame = std::move(queue->frames.front());
                queue->frames.pop_front();
                // The bytes were counted from the frame as it arrived, while this is its cacheable
                // form. The minimum keeps the unsigned count from wrapping below zero should the
                // two sizes differ.
                queue->bytes -= std::min(queue->bytes, frame->size());
            }
            int index = -1;
            // Frames are matched by type, audio or video, and go to the first track of that type.
            for (size_t i = 0; i < tracks.size(); ++i) {
                if (tracks[i]->getTrackType() == frame->getTrackType()) {
                    index = (int)i;
                    break;
                }
            }
            if (index < 0) {
                continue;
            }
            const bool video = frame->getTrackType() == TrackVideo;
            // Three NAL units with dts 4000, say two parameter sets and a key picture, become one
            // packet, marked as key because one of them is. The pts is that of the first.
            if (video && have_unit && (int64_t)frame->dts() == unit.dts_ms) {
                unit.data.append(frame->data(), frame->size());
                unit.key = unit.key || frame->keyFrame();
                continue;
            }
            // A unit is known to be complete only when a frame arrives that does not belong to it,
            // so video is written one step late. It goes out ahead of that frame, which keeps the
            // order of the queue.
            if (have_unit) {
                rc = output->write(unit, kWriteLimitMs, err);
                have_unit = false;
                if (rc != av::kAvOk) {
                    why = SockException(rc == av::kAvTimeout ? Err_timeout : Err_other, "push to " + url + ": " + err);
                    break;
                }
            }
            av::AvPacket pkt;
            pkt.track = index;
            pkt.data.assign(frame->data(), frame->size());
            // The data is stored with its prefix, and for audio the prefix length goes along. A
            // video unit may hold several NAL units, each with its own prefix, so one length could
            // not describe it.
            pkt.prefix = video ? 0 : (int)frame->prefixSize();
            pkt.dts_ms = (int64_t)frame->dts();
            pkt.pts_ms = (int64_t)frame->pts();
            pkt.key = frame->keyFrame();
            if (video) {
                unit = std::move(pkt);
                have_unit = true;
                continue;
            }
            rc = output->write(pkt, kWriteLimitMs, err);
            if (rc != av::kAvOk) {
                why = SockException(rc == av::kAvTimeout ? Err_timeout : Err_other, "push to " + url + ": " + err);
                break;
            }
        }
        // Removed first, so that the muxer stops filling a queue that has no reader any more.
        if (auto m = weak_muxer.lock()) {
            m->delSink(queue);
        }
        // Closed while still attached, so that a stop can interrupt the close as well.
        output->close(err);
        release();
        report(on_shutdown, why);
    }

    EventPoller::Ptr _poller;
    std::shared_ptr<FrameQueue> _queue;
    std::shared_ptr<State> _state = std::make_shared<State>();
    std::weak_ptr<MultiMediaSourceMuxer> _muxer;
    std::thread _thread;
};

} // namespace

// Null for other schemes, although start() has a branch for an empty format.
PushTarget::Ptr makeAvPushTarget(const std::string &url, const EventPoller::Ptr &poller) {
    std::string lower = strToLower(url);
    if (start_with(lower, "rtsp://") || start_with(lower, "rtsps://")) {
        return std::make_shared<AvPushTarget>(poller);
    }
    return nullptr;
}

} // namespace mediakit
