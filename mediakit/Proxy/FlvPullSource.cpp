// HTTP-FLV pull source: our HTTP client with a streamed body, and our FLV demuxer.
#include "mediakit/Proxy/PlayerProxy.h"
#include "mediakit/Session/Http/HttpRequester.h"
#include "mediakit/Wire/Flv/FlvContainer.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"
#include "toolkit/Util/TimeTicker.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

namespace {

// Bound of one FLV tag, as for RTMP messages.
constexpr size_t kMaxTagBytes = 8 * 1024 * 1024;

// The option is in milliseconds and the result in seconds: "2500" gives 2.5. A missing, empty,
// zero, negative or non-numeric value gives `fallback`, which is already in seconds.
float optionSec(const std::map<std::string, std::string> &options, const std::string &key, float fallback) {
    auto it = options.find(key);
    if (it == options.end() || it->second.empty()) {
        return fallback;
    }
    double ms = atof(it->second.c_str());
    return ms > 0 ? (float)(ms / 1000) : fallback;
}

// Works without a thread or a lock of its own: the requester and the watch timer are both given
// `_poller`. The object must be owned by a shared_ptr before start(), which calls
// shared_from_this().
class FlvPullSource : public PullSource, public std::enable_shared_from_this<FlvPullSource> {
public:
    explicit FlvPullSource(const EventPoller::Ptr &poller) : _poller(poller), _demuxer(kMaxTagBytes) {}
    ~FlvPullSource() override { teardown(); }

    void start(const std::string &url, const std::map<std::string, std::string> &options,
               const std::weak_ptr<PullSourceSink> &sink, Callback on_result, Callback on_shutdown) override {
        _sink = sink;
        _on_result = std::move(on_result);
        _on_shutdown = std::move(on_shutdown);
        const float start_sec = optionSec(options, Client::kTimeoutMS, 10);
        // Without a media timeout of its own, the stream may be silent for as long as the start
        // was allowed to take.
        _media_ms = (uint64_t)(optionSec(options, Client::kMediaTimeoutMS, start_sec) * 1000);
        _requester = std::make_shared<HttpRequester>(_poller);
        _requester->setVerifyPeer(false);
        // The source owns the requester and the requester owns these callbacks; a strong pointer
        // in them would close a circle and keep both alive.
        std::weak_ptr<FlvPullSource> weak_self = shared_from_this();
        _requester->setOnHead([weak_self](const Parser &head) {
            auto strong = weak_self.lock();
            return strong && strong->onHead(head);
        });
        _requester->setOnBody([weak_self](const char *data, size_t len) {
            auto strong = weak_self.lock();
            return strong && strong->onBody(data, len);
        });
        auto requester = _requester;
        _requester->startRequester(
            url,
            [weak_self, requester](const SockException &ex, const Parser &) {
                if (auto strong = weak_self.lock()) {
                    // A live stream that ends without an error is still over for the proxy, so it
                    // is told as an end of file.
                    strong->finish(ex ? ex : SockException(Err_eof, "http-flv stream ended"));
                }
            },
            start_sec);
    }

    // The callbacks are cleared before anything is cancelled, so that a completion set off by the
    // cancel finds nobody to report to.
    void teardown() override {
        _on_result = nullptr;
        _on_shutdown = nullptr;
        if (_watch) {
            _watch->cancel();
            _watch = nullptr;
        }
        if (_requester) {
            _requester->cancel();
            _requester = nullptr;
        }
    }

private:
    bool onHead(const Parser &head) {
        if (head.status() != 200) {
            // Kept for finish(), which prefers it to whatever reason the requester gives for the
            // broken transfer.
            _error = "http-flv answer " + std::to_string(head.status()) + " " + head.reason();
            return false;
        }
        _last_data.resetTime();
        std::weak_ptr<FlvPullSource> weak_self = shared_from_this();
        // Looks once a second, so with a limit of 10000 ms a silent stream is ended after roughly
        // 10 to 11 s. Returning 1000 runs the task again, returning 0 ends it.
        _watch = _poller->doDelayTask(1000, [weak_self]() -> uint64_t {
            auto strong = weak_self.lock();
            if (!strong) {
                return 0;
            }
            if (strong->_last_data.elapsedTime() > strong->_media_ms) {
                strong->finish(SockException(Err_timeout, "no http-flv media for " +
                                                              std::to_string(strong->_media_ms / 1000) + " s"));
                return 0;
            }
            return 1000;
        });
        // The callback is taken out of the member and `_started` is set before the call, since the
        // callback may itself tear this source down. From here on finish() reports to
        // `_on_shutdown`.
        auto cb = std::move(_on_result);
        _on_result = nullptr;
        _started = true;
        if (cb) {
            cb(SockException());
        }
        return true;
    }

    bool onBody(const char *data, size_t len) {
        // Bytes of any kind count as a sign of life, even when they do not complete a tag.
        _last_data.resetTime();
        auto res = _demuxer.inputAll(data, len, [this](RtmpPacket::Ptr pkt) {
            auto sink = _sink.lock();
            if (!sink) {
                return;
            }
            // A data message that is not metadata is dropped, as is a packet that is neither audio
            // nor video.
            if (pkt->_type_id == MSG_DATA) {
                std::vector<AMFValue> values;
                AMFValue meta;
                if (parseDataMessage(*pkt, values) && getMetaData(values, meta)) {
                    sink->onPullMetaData(meta);
                }
            } else if (pkt->isAudio() || pkt->isVideo()) {
                sink->onPullRtmp(pkt);
            }
        });
        if (res.failed()) {
            _error = std::string("malformed flv: ") + (res.error ? res.error : "");
            return false;
        }
        return true;
    }

    // Ends the source once, from the requester or from the watch. Before a good answer the reason
    // goes to `_on_result`, afterwards to `_on_shutdown`. Both are cleared before the call, so a
    // second finish() reports nothing.
    void finish(const SockException &ex) {
        SockException why = _error.empty() ? ex : SockException(Err_other, _error);
        if (_watch) {
            _watch->cancel();
            _watch = nullptr;
        }
        if (_requester) {
            _requester->cancel();
            _requester = nullptr;
        }
        auto cb = _started ? std::move(_on_shutdown) : std::move(_on_result);
        _on_result = nullptr;
        _on_shutdown = nullptr;
        if (cb) {
            cb(why);
        }
    }

    EventPoller::Ptr _poller;
    FlvDemuxer _demuxer;
    HttpRequester::Ptr _requester;
    DelayTask::Ptr _watch;
    std::weak_ptr<PullSourceSink> _sink;
    Callback _on_result;
    Callback _on_shutdown;
    Ticker _last_data;
    uint64_t _media_ms = 10000;
    bool _started = false;
    // First failure text found in the answer or the body; empty while there is none.
    std::string _error;
};

} // namespace

bool isFlvPullUrl(const std::string &url) {
    std::string lower = strToLower(url);
    if (!start_with(lower, "http://") && !start_with(lower, "https://")) {
        return false;
    }
    // The query is cut off first, so "a.flv?x=1" passes and "a.mp4?x=.flv" does not.
    std::string path = lower.substr(0, lower.find('?'));
    return end_with(path, ".flv");
}

PullSource::Ptr makeFlvPullSource(const std::string &url, const EventPoller::Ptr &poller) {
    return isFlvPullUrl(url) ? std::make_shared<FlvPullSource>(poller) : nullptr;
}

} // namespace mediakit
