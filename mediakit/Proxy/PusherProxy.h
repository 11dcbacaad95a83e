#pragma once
// Pushes a local stream to a remote server: RTMP/RTMPS with our client; other URLs through the
// push targets registered with registerPushTargetFactory() (RTSP through libavformat).
//
// The first publish reports its outcome once (setPushCallbackOnce); a failure there ends the
// pusher. Once publishing, a lost connection is published again after a growing delay (2 s, then
// 3 s more per attempt, at most 60 s), up to retry_count times in a row (-1: without limit); then,
// or when the local stream goes away, setOnClose reports the end.
//
// Options (operator[]): Client::kTimeoutMS (start time limit, ms, "%f" text allowed),
// Client::kRtpType (RTSP: 0 TCP, 1 UDP).
//
// Threads: everything runs on the pusher's poller; the getters from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "mediakit/Forms/Rtmp/RtmpMediaSource.h"
#include "mediakit/Proxy/ProxyRetry.h"
#include "mediakit/Source/MediaSource.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

// One connection that publishes a local stream.
class PushTarget {
public:
    using Ptr = std::shared_ptr<PushTarget>;
    using Callback = std::function<void(const toolkit::SockException &ex)>;
    virtual ~PushTarget() = default;
    // Starts; on_result once, on_shutdown once after a good start; both on `poller`.
    virtual void start(const std::string &url, const std::map<std::string, std::string> &options,
                       const MediaSource::Ptr &src, Callback on_result, Callback on_shutdown) = 0;
    virtual void teardown() = 0;
};

using PushTargetFactory =
    std::function<PushTarget::Ptr(const std::string &url, const toolkit::EventPoller::Ptr &poller)>;
void registerPushTargetFactory(const std::string &name, PushTargetFactory factory);

// RTSP targets, written through libavformat.
PushTarget::Ptr makeAvPushTarget(const std::string &url, const toolkit::EventPoller::Ptr &poller);

class PusherProxy : public std::enable_shared_from_this<PusherProxy> {
public:
    using Ptr = std::shared_ptr<PusherProxy>;
    using Callback = std::function<void(const toolkit::SockException &ex)>;

    static constexpr int kStatusPublishing = 0;
    static constexpr int kStatusStarting = -1;

    PusherProxy(const MediaSource::Ptr &src, int retry_count = -1, const toolkit::EventPoller::Ptr &poller = nullptr);
    ~PusherProxy();

    std::string &operator[](const std::string &key) { return _options[key]; }
    void setPushCallbackOnce(Callback cb) { _on_publish = std::move(cb); }
    void setOnClose(Callback cb) { _on_close = std::move(cb); }

    // Starts publishing to `url`. Any thread.
    void publish(const std::string &url);

    // kStatusPublishing, kStatusStarting, or the code of the last failure while retrying.
    int getStatus() const { return _status.load(); }
    uint64_t getLiveSecs() const;
    int getRePublishCount() const { return _retry.attempts(); }
    const toolkit::EventPoller::Ptr &getPoller() const { return _poller; }

private:
    void startTarget();
    void onTargetResult(const toolkit::SockException &ex);
    void scheduleRetry(const toolkit::SockException &ex);
    void closePusher(const toolkit::SockException &ex);

    std::weak_ptr<MediaSource> _src;
    toolkit::EventPoller::Ptr _poller;
    std::map<std::string, std::string> _options;
    std::string _url;
    Callback _on_publish;
    Callback _on_close;

    bool _closed = false;
    bool _ever_published = false;
    ProxyRetry _retry;
    PushTarget::Ptr _target;

    std::atomic<int> _status{kStatusStarting};
    std::atomic<uint64_t> _live_since_ms{0};
    toolkit::ObjectStatistic<PusherProxy> _statistic;
};

} // namespace mediakit
