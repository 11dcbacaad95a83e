// Push proxy: a local stream published to a remote server.
#include "mediakit/Proxy/PusherProxy.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Session/Rtmp/RtmpClient.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

StatisticImp(mediakit::PusherProxy);

using namespace toolkit;

namespace mediakit {

namespace {

constexpr int kDelayMinSec = 2;
constexpr int kDelayStepSec = 3;
constexpr int kDelayMaxSec = 60;

// RTMP and RTMPS targets: the "rtmp" form of the stream read from its ring, each packet preceded by
// the configuration (metadata, sequence headers) whenever it changed.
class RtmpPushTarget : public PushTarget, public std::enable_shared_from_this<RtmpPushTarget> {
public:
    explicit RtmpPushTarget(const EventPoller::Ptr &poller) : _poller(poller) {}
    ~RtmpPushTarget() override { teardown(); }

    // Reads the stream's rtmp form. When src is another form, the one registered under the same
    // vhost, app and id is looked up instead.
    void start(const std::string &url, const std::map<std::string, std::string> &options, const MediaSource::Ptr &src,
               Callback on_result, Callback on_shutdown) override {
        auto rtmp = std::dynamic_pointer_cast<RtmpMediaSource>(src);
        if (!rtmp && src) {
            rtmp = std::dynamic_pointer_cast<RtmpMediaSource>(
                MediaSource::find("rtmp", src->getVhost(), src->getApp(), src->getId(), false));
        }
        if (!rtmp) {
            // _on_shutdown is not stored on this path, so the caller hears of the failure through
            // on_result alone.
            auto cb = std::move(on_result);
            _poller->async([cb]() { cb(SockException(Err_other, "the stream has no rtmp form to push")); });
            return;
        }
        _src = rtmp;
        _on_shutdown = std::move(on_shutdown);
        _client = RtmpClient::create(RtmpClient::Mode::kPublish, url, _poller);
        _client->setTimeouts(proxyOptionSeconds(options, Client::kTimeoutMS, 10), 10);
        // The client is owned by this target and holds these callbacks, so a strong capture would
        // form a cycle that keeps both alive.
        std::weak_ptr<RtmpPushTarget> weak_self = shared_from_this();
        _client->setOnResult([weak_self, on_result](const SockException &ex) {
            auto strong = weak_self.lock();
            if (!strong) {
                return;
            }
            if (!ex) {
                strong->attach();
            }
            on_result(ex);
        });
        _client->setOnShutdown([weak_self](const SockException &ex) {
            if (auto strong = weak_self.lock()) {
                // The reader goes first, so the ring stops feeding a dead connection before the
                // owner reacts.
                strong->_reader = nullptr;
                auto cb = std::move(strong->_on_shutdown);
                if (cb) {
                    cb(ex);
                }
            }
        });
        _client->start(url);
    }

    // Clears _on_shutdown before stopping the client, so a stop asked for by the owner is not
    // reported back as a lost connection. It can run twice: the destructor calls it again after an
    // explicit call.
    void teardown() override {
        _reader = nullptr;
        _on_shutdown = nullptr;
        if (_client) {
            _client->teardown();
            _client = nullptr;
        }
    }

private:
    void attach() {
        auto src = _src.lock();
        if (!src) {
            fail("the local stream is gone");
            return;
        }
        // Forgetting the last configuration makes the first packet that carries one send its
        // metadata and sequence headers ahead of itself.
        _sent_config = nullptr;
        _reader = src->attachReader(_poller, true);
        std::weak_ptr<RtmpPushTarget> weak_self = shared_from_this();
        _reader->setReadCB([weak_self](const RtmpMediaSource::RingDataType &list) {
            auto strong = weak_self.lock();
            // teardown() and fail() null _client, so a batch that arrives afterwards is dropped
            // here.
            if (!strong || !strong->_client) {
                return;
            }
            for (auto &pkt : *list) {
                strong->send(pkt);
            }
        });
        // Losing the ring counts as a shutdown. The proxy then checks its own weak source to
        // decide between closing and trying again.
        _reader->setDetachCB([weak_self]() {
            if (auto strong = weak_self.lock()) {
                strong->fail("the local stream is gone");
            }
        });
    }

    void send(const RtmpMediaPacket::Ptr &pkt) {
        const auto &config = pkt->config();
        // Compared by pointer: packets sharing one configuration set cost a comparison, and a new
        // set is sent once, before the first packet that carries it. The order matters, since a
        // player needs the sequence headers before it can decode the media.
        if (config && config != _sent_config) {
            if (config->metadata.isObject()) {
                _client->publishMetaData(config->metadata);
            }
            if (config->video) {
                _client->publishMedia(config->video->getPacket());
            }
            if (config->audio) {
                _client->publishMedia(config->audio->getPacket());
            }
            _sent_config = config;
        }
        _client->publishMedia(pkt->getPacket());
    }

    // Ends the push from the local side. Reader and client are released and the callback is moved
    // out before it runs, so the owner's teardown() from inside it finds nothing left to stop.
    void fail(const std::string &why) {
        _reader = nullptr;
        if (_client) {
            _client->teardown();
            _client = nullptr;
        }
        auto cb = std::move(_on_shutdown);
        _on_shutdown = nullptr;
        if (cb) {
            cb(SockException(Err_shutdown, why));
        }
    }

    EventPoller::Ptr _poller;
    RtmpClient::Ptr _client;
    std::weak_ptr<RtmpMediaSource> _src;
    std::shared_ptr<RtmpMediaSource::RingType::Reader> _reader;
    RtmpConfigSet::Ptr _sent_config;
    Callback _on_shutdown;
};

// Function-local statics are built on first use, so a factory may be registered from another
// file's static initialiser whatever the initialisation order.
std::mutex &pushFactoryMutex() {
    static std::mutex mtx;
    return mtx;
}
std::vector<std::pair<std::string, PushTargetFactory>> &pushFactories() {
    static std::vector<std::pair<std::string, PushTargetFactory>> list;
    return list;
}

PushTarget::Ptr makePushTarget(const std::string &url, const EventPoller::Ptr &poller) {
    auto pos = url.find("://");
    std::string schema = strToLower(pos == std::string::npos ? std::string() : url.substr(0, pos));
    if (schema == "rtmp" || schema == "rtmps") {
        return std::make_shared<RtmpPushTarget>(poller);
    }
    // The list is copied so that the factories run without the lock; one that registers another
    // factory would otherwise block on the mutex its own thread holds.
    std::vector<std::pair<std::string, PushTargetFactory>> list;
    {
        std::lock_guard<std::mutex> lck(pushFactoryMutex());
        list = pushFactories();
    }
    for (auto &f : list) {
        if (auto target = f.second(url, poller)) {
            return target;
        }
    }
    return makeAvPushTarget(url, poller);
}

} // namespace

void registerPushTargetFactory(const std::string &name, PushTargetFactory factory) {
    std::lock_guard<std::mutex> lck(pushFactoryMutex());
    // A known name is replaced where it stands and keeps its place in the order of trial; a new
    // name goes to the end.
    for (auto &f : pushFactories()) {
        if (f.first == name) {
            f.second = std::move(factory);
            return;
        }
    }
    pushFactories().emplace_back(name, std::move(factory));
}

// The source is held weakly, so pushing does not keep the local stream alive. Note the order of
// the retry arguments: the maximum comes before the step.
PusherProxy::PusherProxy(const MediaSource::Ptr &src, int retry_count, const EventPoller::Ptr &poller)
    : _src(src), _poller(poller ? poller : EventPollerPool::Instance().getPoller()),
      _retry(retry_count, kDelayMinSec, kDelayMaxSec, kDelayStepSec) {}

PusherProxy::~PusherProxy() {
    // By now the weak pointers in the callbacks no longer lock, so none of them can reach the
    // half-destroyed proxy.
    _retry.cancel();
    auto target = std::move(_target);
    if (target) {
        target->teardown();
        _poller->async([target]() mutable { target.reset(); });
    }
}

// The proxy must already be owned by a shared_ptr, or shared_from_this() throws. _url is set
// before the task is queued, so startTarget() sees the new value.
void PusherProxy::publish(const std::string &url) {
    _url = url;
    std::weak_ptr<PusherProxy> weak_self = shared_from_this();
    _poller->async([weak_self]() {
        if (auto strong = weak_self.lock()) {
            strong->startTarget();
        }
    });
}

uint64_t PusherProxy::getLiveSecs() const {
    // Zero means not publishing. The value is loaded once, so a reset by the poller between the
    // test and the subtraction cannot turn the result into the time since the epoch.
    uint64_t since = _live_since_ms.load();
    return since ? (getCurrentMillisecond() - since) / 1000 : 0;
}

// Serves the first start and every retry, with a new target each time.
void PusherProxy::startTarget() {
    if (_closed) {
        return;
    }
    auto src = _src.lock();
    if (!src) {
        SockException ex(Err_shutdown, "the local stream is gone");
        // Which callback reports the missing source depends on history: the publish callback
        // before the first success, the close callback after it.
        if (_ever_published) {
            closePusher(ex);
        } else {
            onTargetResult(ex);
        }
        return;
    }
    _target = makePushTarget(_url, _poller);
    if (!_target) {
        onTargetResult(SockException(Err_other, "unsupported url: " + _url));
        return;
    }
    std::weak_ptr<PusherProxy> weak_self = shared_from_this();
    _target->start(
        _url, _options, src,
        [weak_self](const SockException &ex) {
            if (auto strong = weak_self.lock()) {
                strong->onTargetResult(ex);
            }
        },
        [weak_self](const SockException &ex) {
            auto strong = weak_self.lock();
            if (!strong || strong->_closed) {
                return;
            }
            WarnL << "push to " << strong->_url << " lost: " << ex;
            // Without a local stream there is nothing to publish again, so the pusher closes at
            // once instead of using up its retries.
            if (!strong->_src.lock()) {
                strong->closePusher(ex);
                return;
            }
            strong->scheduleRetry(ex);
        });
}

void PusherProxy::onTargetResult(const SockException &ex) {
    if (_closed) {
        return;
    }
    if (!ex) {
        // Resetting the count here makes the retry limit apply to failures in a row, not to the
        // pusher's whole life.
        _retry.succeeded();
        _status = kStatusPublishing;
        _live_since_ms = getCurrentMillisecond();
        bool first = !_ever_published;
        _ever_published = true;
        InfoL << "push to " << _url << (first ? " started" : " started again");
        if (first && _on_publish) {
            auto cb = std::move(_on_publish);
            _on_publish = nullptr;
            cb(ex);
        }
        return;
    }
    // A failure before the first success is final: no retry is scheduled and _on_close is not
    // called, since _on_publish carries the error.
    if (!_ever_published) {
        _closed = true;
        _status = ex.getErrCode();
        if (_target) {
            _target->teardown();
            _target = nullptr;
        }
        auto cb = std::move(_on_publish);
        _on_publish = nullptr;
        if (cb) {
            cb(ex);
        }
        return;
    }
    scheduleRetry(ex);
}

void PusherProxy::scheduleRetry(const SockException &ex) {
    _live_since_ms = 0;
    // Code 0 would read as kStatusPublishing, so an error without a code is stored as Err_other.
    _status = ex.getErrCode() ? (int)ex.getErrCode() : (int)Err_other;
    if (_target) {
        _target->teardown();
        _target = nullptr;
    }
    // Runs only while this proxy lives (the retry holds it weakly).
    if (!_retry.schedule(_poller, shared_from_this(), [this]() {
            if (!_closed) {
                InfoL << "publishing to " << _url << " again (" << _retry.countAttempt() << ")";
                startTarget();
            }
        })) {
        // With a retry count of 2, the third failure in a row ends up here; with 0, the first loss
        // does.
        closePusher(ex);
    }
}

void PusherProxy::closePusher(const SockException &ex) {
    if (_closed) {
        return;
    }
    _closed = true;
    _live_since_ms = 0;
    _retry.cancel();
    if (_target) {
        _target->teardown();
        _target = nullptr;
    }
    // Keeps the pusher alive through the callback, which may drop the owner's last reference to
    // it.
    auto self = shared_from_this();
    auto cb = std::move(_on_close);
    _on_close = nullptr;
    if (cb) {
        cb(ex);
    }
}

} // namespace mediakit
