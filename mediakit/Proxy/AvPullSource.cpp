// Pull sources read with libavformat (through the plugin): RTSP over TCP or UDP, HLS, HTTP-TS,
// files, and anything else that is not RTMP or HTTP-FLV.
//
// Each source reads on a thread of its own (the plugin's calls block); frames are handed to the
// proxy on its poller. A stop interrupts a blocked open or read at once. Inputs that arrive faster
// than real time (files, HLS segments fetched whole) are paced to their timestamps.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mediakit/Av/AvFrames.h"
#include "mediakit/Av/AvLoader.h"
#include "mediakit/Proxy/AvWorker.h"
#include "mediakit/Proxy/PlayerProxy.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

namespace {

// How far a source may run ahead of the wall clock before its reader waits.
constexpr int64_t kMaxLeadMS = 300;

// Reads a millisecond option as text. "2500" gives 2500; a missing key, an empty value, text that
// is not a number, zero or a negative number gives `fallback`.
uint32_t optionMs(const std::map<std::string, std::string> &options, const std::string &key, uint32_t fallback) {
    auto it = options.find(key);
    if (it == options.end() || it->second.empty()) {
        return fallback;
    }
    double ms = atof(it->second.c_str());
    return ms > 0 ? (uint32_t)ms : fallback;
}

// The owner and the worker thread share only `_state`. The thread works on copies of everything
// else and never touches the source object, so it can outlive it when teardown() happens on the
// worker itself and joinWorker() lets it go.
class AvPullSource : public PullSource {
public:
    explicit AvPullSource(const EventPoller::Ptr &poller) : _poller(poller), _state(std::make_shared<State>()) {}
    ~AvPullSource() override { teardown(); }

    void start(const std::string &url, const std::map<std::string, std::string> &options,
               const std::weak_ptr<PullSourceSink> &sink, Callback on_result, Callback on_shutdown) override {
        av::AvOptions av_options;
        // The prefix test covers rtsps as well. Without the option the type is 0, which means TCP.
        if (start_with(strToLower(url), "rtsp")) {
            auto it = options.find(Client::kRtpType);
            int rtp_type = it == options.end() ? 0 : atoi(it->second.c_str());
            av_options["rtsp_transport"] = rtp_type == 1 ? "udp" : (rtp_type == 2 ? "udp_multicast" : "tcp");
        }
        const uint32_t start_ms = optionMs(options, Client::kTimeoutMS, 10000);
        // The limit for each read falls back to the start limit, so a caller that sets only the
        // start timeout to 5000 gets 5000 for both.
        const uint32_t media_ms = optionMs(options, Client::kMediaTimeoutMS, start_ms);
        auto state = _state;
        auto poller = _poller;
        _thread = std::thread([state, poller, url, av_options, start_ms, media_ms, sink, on_result, on_shutdown]() {
            setThreadName("av pull");
            run(state, poller, url, av_options, start_ms, media_ms, sink, on_result, on_shutdown);
        });
    }

    // The stop must come before the join: it interrupts a blocked open or read and ends a pacing
    // wait, where a join alone would wait for them. A second call, as from the destructor, finds
    // no joinable thread and returns.
    void teardown() override {
        _state->requestStop();
        joinWorker(_thread);
    }

private:
    using State = AvWorkerState<av::AvInput>;

    static void run(const std::shared_ptr<State> &state, const EventPoller::Ptr &poller, const std::string &url,
                    const av::AvOptions &options, uint32_t start_ms, uint32_t media_ms,
                    const std::weak_ptr<PullSourceSink> &sink, const Callback &on_result, const Callback &on_shutdown) {
        auto report = [&](const Callback &cb, const SockException &ex) { reportUnlessStopped(poller, state, cb, ex); };
        std::string err;
        auto input = av::AvLoader::createInput(&err);
        if (!input) {
            report(on_result, SockException(Err_other, "libavformat is not available: " + err));
            return;
        }
        // A stop that came before this point is seen here, so the open is not begun.
        if (!state->attach(input.get())) {
            return;
        }
        // The state holds a bare pointer to `input`, which a stop would call. Each way out after
        // attach() therefore detaches before `input` is destroyed at the end of run().
        auto release = [&]() { state->detach(); };
        int rc = input->open(url, options, start_ms, err);
        if (rc != av::kAvOk) {
            release();
            report(on_result,
                   SockException(rc == av::kAvTimeout ? Err_timeout : Err_other, "open " + url + " failed: " + err));
            return;
        }
        auto tracks = input->tracks();
        std::vector<Track::Ptr> made;
        for (auto &t : tracks) {
            // A track of an unsupported codec stays in the list as null, so that `made` and
            // `tracks` keep the same indexes and `pkt.track` fits both.
            made.push_back(av::makeTrack(t));
        }
        bool any = false;
        for (auto &t : made) {
            any = any || t;
        }
        if (!any) {
            release();
            report(on_result, SockException(Err_other, "no stream of a supported codec in " + url));
            return;
        }
        // Posted before the first frame is read, so the sink's tracks are queued ahead of its
        // frames. The stop flag is looked at again inside the task because a stop may come between
        // the posting and the run.
        poller->async([state, sink, made, on_result]() {
            if (state->stopped()) {
                return;
            }
            if (auto s = sink.lock()) {
                for (auto &t : made) {
                    if (t) {
                        s->onPullTrack(t);
                    }
                }
                s->onPullTracksCompleted();
            }
            on_result(SockException());
        });

        // Negative until the first usable packet sets the start of the pacing clock.
        int64_t first_dts = -1;
        uint64_t start_clock = 0;
        while (true) {
            av::AvPacket pkt;
            rc = input->read(pkt, media_ms, err);
            if (rc != av::kAvOk) {
                break;
            }
            // Packets of skipped tracks are left out before the pacing, so they neither start the
            // clock nor hold up the reader.
            if (pkt.track < 0 || (size_t)pkt.track >= made.size() || !made[pkt.track]) {
                continue;
            }
            // Real-time pacing.
            if (first_dts < 0) {
                first_dts = pkt.dts_ms;
                start_clock = getCurrentMillisecond();
            }
            // How far the media is ahead of the wall clock. A packet 5000 ms after the first one,
            // read 1000 ms after the clock started, leads by 4000 ms; the wait below is 4000 - 150
            // = 3850 ms, which leaves a lead of about 150 ms. A late packet has a negative lead
            // and goes out at once.
            int64_t lead = (pkt.dts_ms - first_dts) - (int64_t)(getCurrentMillisecond() - start_clock);
            if (lead > kMaxLeadMS) {
                std::unique_lock<std::mutex> lck(state->mtx);
                // Waiting on the state's condition variable instead of sleeping lets requestStop()
                // end the wait early.
                state->cv.wait_for(lck, std::chrono::milliseconds(lead - kMaxLeadMS / 2), [&] { return state->stop; });
            }
            if (state->stopped()) {
                break;
            }
            auto frame = av::makeFrame(tracks[pkt.track], std::move(pkt));
            if (!frame) {
                continue;
            }
            poller->async([state, sink, frame]() {
                // Frames of a source that was stopped meanwhile are not its successor's.
                if (state->stopped()) {
                    return;
                }
                if (auto s = sink.lock()) {
                    s->onPullFrame(frame);
                }
            });
        }
        release();
        // `rc` is that of the last read. After a stop it may well be kAvOk and fall into the last
        // case, but that report is dropped because the worker was stopped.
        SockException ex = rc == av::kAvEof       ? SockException(Err_eof, "end of " + url)
                           : rc == av::kAvTimeout ? SockException(Err_timeout, "no media from " + url + ": " + err)
                                                  : SockException(Err_other, "read " + url + " failed: " + err);
        report(on_shutdown, ex);
    }

    EventPoller::Ptr _poller;
    std::shared_ptr<State> _state;
    std::thread _thread;
};

} // namespace

// The scheme is compared in lower case. An http address whose path ends in .flv passes here and in
// isFlvPullUrl() too, so a caller that tries both gets the source it asks for first.
bool isAvPullUrl(const std::string &url) {
    std::string lower = strToLower(url);
    for (const char *prefix : {"rtsp://", "rtsps://", "http://", "https://", "file://", "srt://", "udp://"}) {
        if (start_with(lower, prefix)) {
            return true;
        }
    }
    // A local file.
    return !url.empty() && url[0] == '/';
}

// Null when the address is not one for this source; nothing is opened before start().
PullSource::Ptr makeAvPullSource(const std::string &url, const EventPoller::Ptr &poller) {
    return isAvPullUrl(url) ? std::make_shared<AvPullSource>(poller) : nullptr;
}

} // namespace mediakit
