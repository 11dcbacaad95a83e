#include "mediakit/Source/MediaSource.h"

#include "mediakit/Wire/Http/strCoding.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "mediakit/Codec/Track.h"
#include "toolkit/Network/Runtime.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Network/sockutil.h"
#include "toolkit/Poller/EventPollerPool.h"

using namespace toolkit;

StatisticImp(mediakit::MediaSource);

namespace mediakit {

// ---------------------------------------------------------------------------------------------------
// Origin types

std::string getOriginTypeString(MediaOriginType type) {
    switch (type) {
    case MediaOriginType::unknown:
        return "unknown";
    case MediaOriginType::rtmp_push:
        return "rtmp_push";
    case MediaOriginType::rtsp_push:
        return "rtsp_push";
    case MediaOriginType::rtp_push:
        return "rtp_push";
    case MediaOriginType::pull:
        return "pull";
    case MediaOriginType::ffmpeg_pull:
        return "ffmpeg_pull";
    case MediaOriginType::mp4_vod:
        return "mp4_vod";
    case MediaOriginType::device_chn:
        return "device_chn";
    case MediaOriginType::rtc_push:
        return "rtc_push";
    case MediaOriginType::srt_push:
        return "srt_push";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------------------------------
// MediaTuple / MediaInfo

bool equalMediaTuple(const MediaTuple &a, const MediaTuple &b) {
    return a.vhost == b.vhost && a.app == b.app && a.stream == b.stream;
}

namespace {

uint16_t defaultPort(const std::string &schema) {
    static const std::map<std::string, uint16_t> ports = {{"rtmp", 1935}, {"rtmps", 443}, {"rtsp", 554},
                                                          {"rtsps", 322}, {"http", 80},   {"https", 443}};
    auto it = ports.find(schema);
    return it == ports.end() ? 0 : it->second;
}

bool badText(const std::string &text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// A name that becomes one folder level of recordings: no separators, not "." or "..".
void checkSegment(const std::string &what, const std::string &seg, const std::string &url) {
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string::npos) {
        throw std::invalid_argument("invalid " + what + " in url: " + url);
    }
}

} // namespace

void MediaInfo::parse(const std::string &url) {
    if (badText(url)) {
        throw std::invalid_argument("url contains a control character");
    }
    MediaInfo out;
    out.full_url = url;
    auto pos = url.find("://");
    if (pos == std::string::npos || pos == 0) {
        throw std::invalid_argument("url has no schema: " + url);
    }
    out.schema = strToLower(url.substr(0, pos));
    for (char c : out.schema) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            throw std::invalid_argument("invalid schema in url: " + url);
        }
    }
    std::string rest = url.substr(pos + 3);
    auto qpos = rest.find('?');
    if (qpos != std::string::npos) {
        out.params = rest.substr(qpos + 1);
        rest.resize(qpos);
    }
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

    // Credentials (rtsp://user:pass@host/...) are not part of the identity and are dropped.
    auto at = authority.rfind('@');
    if (at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    std::string port_text;
    if (!authority.empty() && authority[0] == '[') {
        auto end = authority.find(']');
        if (end == std::string::npos) {
            throw std::invalid_argument("unclosed IPv6 address in url: " + url);
        }
        out.host = authority.substr(1, end - 1);
        auto after = authority.substr(end + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                throw std::invalid_argument("invalid host in url: " + url);
            }
            port_text = after.substr(1);
            if (port_text.empty()) {
                throw std::invalid_argument("empty port in url: " + url);
            }
        }
    } else {
        auto colon = authority.find(':');
        if (colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos) {
            out.host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) {
                throw std::invalid_argument("empty port in url: " + url);
            }
        } else {
            // No port, or a bare IPv6 address.
            out.host = authority;
        }
    }
    if (out.host.empty()) {
        throw std::invalid_argument("url has no host: " + url);
    }
    if (!port_text.empty()) {
        unsigned long port = 0;
        for (char c : port_text) {
            if (!isdigit(static_cast<unsigned char>(c)) || port > 65535) {
                throw std::invalid_argument("invalid port in url: " + url);
            }
            port = port * 10 + (c - '0');
        }
        if (port == 0 || port > 65535) {
            throw std::invalid_argument("invalid port in url: " + url);
        }
        out.port = static_cast<uint16_t>(port);
    } else {
        out.port = defaultPort(out.schema);
    }

    auto app_end = path.find('/');
    if (app_end == std::string::npos) {
        throw std::invalid_argument("url has no app and stream: " + url);
    }
    out.app = path.substr(0, app_end);
    out.stream = path.substr(app_end + 1);
    while (!out.stream.empty() && out.stream.back() == '/') {
        out.stream.pop_back();
    }
    checkSegment("app", out.app, url);
    if (out.stream.empty()) {
        throw std::invalid_argument("url has no stream: " + url);
    }
    for (auto &seg : split(out.stream, "/")) {
        checkSegment("stream", seg, url);
    }

    std::string vhost;
    for (auto &kv : split(out.params, "&")) {
        auto eq = kv.find('=');
        if (eq != std::string::npos && kv.compare(0, eq, "vhost") == 0) {
            vhost = strCoding::UrlDecodeForm(kv.substr(eq + 1));
        }
    }
    if (vhost.empty()) {
        GET_CONFIG(bool, enable_vhost, General::kEnableVhost);
        if (enable_vhost && out.host != "localhost" && !SockUtil::is_ipv4(out.host.data()) &&
            !SockUtil::is_ipv6(out.host.data())) {
            vhost = strToLower(out.host);
        }
    }
    if (vhost.empty()) {
        vhost = DEFAULT_VHOST;
    }
    if (badText(vhost) || vhost.find('/') != std::string::npos) {
        throw std::invalid_argument("invalid vhost in url: " + url);
    }
    checkSegment("vhost", vhost, url);
    out.vhost = std::move(vhost);
    *this = std::move(out);
}

std::string MediaInfo::getUrl() const {
    return schema + "://" + vhost + "/" + app + "/" + stream;
}

// ---------------------------------------------------------------------------------------------------
// ProtocolOption

ProtocolOption::ProtocolOption() {
    GET_CONFIG(int, s_modify_stamp, Protocol::kModifyStamp);
    GET_CONFIG(bool, s_enable_audio, Protocol::kEnableAudio);
    GET_CONFIG(bool, s_add_mute_audio, Protocol::kAddMuteAudio);
    GET_CONFIG(bool, s_auto_close, Protocol::kAutoClose);
    GET_CONFIG(uint32_t, s_continue_push_ms, Protocol::kContinuePushMS);
    GET_CONFIG(bool, s_enable_hls, Protocol::kEnableHls);
    GET_CONFIG(bool, s_enable_hls_fmp4, Protocol::kEnableHlsFmp4);
    GET_CONFIG(bool, s_enable_mp4, Protocol::kEnableMP4);
    GET_CONFIG(bool, s_enable_rtsp, Protocol::kEnableRtsp);
    GET_CONFIG(bool, s_enable_rtmp, Protocol::kEnableRtmp);
    GET_CONFIG(bool, s_enable_ts, Protocol::kEnableTS);
    GET_CONFIG(bool, s_enable_fmp4, Protocol::kEnableFmp4);
    GET_CONFIG(bool, s_hls_demand, Protocol::kHlsDemand);
    GET_CONFIG(bool, s_rtsp_demand, Protocol::kRtspDemand);
    GET_CONFIG(bool, s_rtmp_demand, Protocol::kRtmpDemand);
    GET_CONFIG(bool, s_ts_demand, Protocol::kTSDemand);
    GET_CONFIG(bool, s_fmp4_demand, Protocol::kFmp4Demand);
    GET_CONFIG(uint32_t, s_mp4_max_second, Protocol::kMP4MaxSecond);
    GET_CONFIG(bool, s_mp4_as_player, Protocol::kMP4AsPlayer);
    GET_CONFIG(std::string, s_mp4_save_path, Protocol::kMP4SavePath);
    GET_CONFIG(std::string, s_hls_save_path, Protocol::kHlsSavePath);
    GET_CONFIG(std::string, s_stream_replace, Protocol::kStreamReplace);

    modify_stamp = s_modify_stamp;
    enable_audio = s_enable_audio;
    add_mute_audio = s_add_mute_audio;
    auto_close = s_auto_close;
    continue_push_ms = s_continue_push_ms;
    enable_hls = s_enable_hls;
    enable_hls_fmp4 = s_enable_hls_fmp4;
    enable_mp4 = s_enable_mp4;
    enable_rtsp = s_enable_rtsp;
    enable_rtmp = s_enable_rtmp;
    enable_ts = s_enable_ts;
    enable_fmp4 = s_enable_fmp4;
    hls_demand = s_hls_demand;
    rtsp_demand = s_rtsp_demand;
    rtmp_demand = s_rtmp_demand;
    ts_demand = s_ts_demand;
    fmp4_demand = s_fmp4_demand;
    mp4_max_second = s_mp4_max_second;
    mp4_as_player = s_mp4_as_player;
    mp4_save_path = s_mp4_save_path;
    hls_save_path = s_hls_save_path;
    stream_replace = s_stream_replace;
}

const std::vector<std::string> &ProtocolOption::names() {
    static const std::vector<std::string> s_names = []() {
        std::vector<std::string> ret;
        ProtocolOption option;
        option.forEach([&](const char *name, auto &) { ret.emplace_back(name); });
        return ret;
    }();
    return s_names;
}

namespace {

// Integer value of an option text: decimal, a real number with an integral value, or a boolean word.
bool parseNumber(const std::string &text_in, long long &out) {
    std::string text = trim(std::string(text_in));
    auto lower = strToLower(text);
    if (lower == "true" || lower == "yes" || lower == "on") {
        out = 1;
        return true;
    }
    if (lower == "false" || lower == "no" || lower == "off") {
        out = 0;
        return true;
    }
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (end && *end == '\0' && errno != ERANGE) {
        out = v;
        return true;
    }
    end = nullptr;
    double d = strtod(text.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) {
        out = static_cast<long long>(d);
        return true;
    }
    return false;
}

} // namespace

void ProtocolOption::assign(const char *name, bool &field, const std::string &text) {
    long long v;
    if (parseNumber(text, v)) {
        field = v != 0;
        return;
    }
    WarnL << "ignoring protocol option " << name << "=" << text << ": not a boolean";
}

void ProtocolOption::assign(const char *name, int &field, const std::string &text) {
    long long v;
    if (parseNumber(text, v) && v >= INT32_MIN && v <= INT32_MAX) {
        field = static_cast<int>(v);
        return;
    }
    WarnL << "ignoring protocol option " << name << "=" << text << ": not an integer";
}

void ProtocolOption::assign(const char *name, uint32_t &field, const std::string &text) {
    long long v;
    if (parseNumber(text, v) && v >= 0 && v <= static_cast<long long>(UINT32_MAX)) {
        field = static_cast<uint32_t>(v);
        return;
    }
    WarnL << "ignoring protocol option " << name << "=" << text << ": not an unsigned integer";
}

void ProtocolOption::assign(const char *, std::string &field, const std::string &text) {
    field = text;
}

// ---------------------------------------------------------------------------------------------------
// BytesSpeed

BytesSpeed::BytesSpeed() : _window_start(getCurrentMillisecond()) {}

BytesSpeed &BytesSpeed::operator+=(size_t bytes) {
    _total.fetch_add(bytes, std::memory_order_relaxed);
    _window_bytes.fetch_add(bytes, std::memory_order_relaxed);
    auto now = getCurrentMillisecond();
    if (now - _window_start.load(std::memory_order_relaxed) >= 1000) {
        roll(now);
    }
    return *this;
}

int BytesSpeed::getSpeed() {
    auto now = getCurrentMillisecond();
    auto elapsed = now - _window_start.load(std::memory_order_relaxed);
    if (elapsed >= 1000) {
        roll(now);
    }
    return _speed.load(std::memory_order_relaxed);
}

void BytesSpeed::roll(uint64_t now) {
    std::unique_lock<std::mutex> lck(_mtx, std::try_to_lock);
    if (!lck.owns_lock()) {
        return;
    }
    auto start = _window_start.load(std::memory_order_relaxed);
    if (now - start < 1000) {
        return;
    }
    auto bytes = _window_bytes.exchange(0, std::memory_order_relaxed);
    _speed.store(static_cast<int>(bytes * 1000 / (now - start)), std::memory_order_relaxed);
    _window_start.store(now, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------------
// MediaSourceEvent defaults

MediaOriginType MediaSourceEvent::getOriginType(MediaSource &) const {
    return MediaOriginType::unknown;
}
std::string MediaSourceEvent::getOriginUrl(MediaSource &) const {
    return "";
}
std::shared_ptr<SockInfo> MediaSourceEvent::getOriginSock(MediaSource &) const {
    return nullptr;
}
bool MediaSourceEvent::seekTo(MediaSource &, uint32_t) {
    return false;
}
bool MediaSourceEvent::pause(MediaSource &, bool) {
    return false;
}
bool MediaSourceEvent::speed(MediaSource &, float) {
    return false;
}
bool MediaSourceEvent::close(MediaSource &) {
    return false;
}
int MediaSourceEvent::totalReaderCount(MediaSource &sender) {
    return sender.readerCount();
}
void MediaSourceEvent::onReaderChanged(MediaSource &sender, int) {
    MediaSource::checkNoneReader(sender);
}
void MediaSourceEvent::onRegist(MediaSource &, bool) {}
bool MediaSourceEvent::setupRecord(MediaSource &, int, bool, const std::string &, size_t) {
    return false;
}
bool MediaSourceEvent::isRecording(MediaSource &, int) {
    return false;
}
std::vector<std::shared_ptr<Track>> MediaSourceEvent::getMediaTracks(MediaSource &, bool) const {
    return {};
}
EventPoller::Ptr MediaSourceEvent::getOwnerPoller(MediaSource &) {
    return nullptr;
}
std::shared_ptr<MultiMediaSourceMuxer> MediaSourceEvent::getMuxer(MediaSource &) const {
    return nullptr;
}
float MediaSourceEvent::getLossRate(MediaSource &, TrackType) {
    return -1;
}

// ---------------------------------------------------------------------------------------------------
// MediaSourceEventInterceptor

void MediaSourceEventInterceptor::setDelegate(const std::weak_ptr<MediaSourceEvent> &delegate) {
    if (delegate.lock().get() == this) {
        WarnL << "refusing to make an event interceptor its own delegate";
        return;
    }
    std::lock_guard<std::mutex> lck(_mtx);
    _delegate = delegate;
}

std::shared_ptr<MediaSourceEvent> MediaSourceEventInterceptor::getDelegate() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _delegate.lock();
}

#define FORWARD_OR_DEFAULT(call)                                                                                       \
    auto d = getDelegate();                                                                                            \
    return d ? d->call : MediaSourceEvent::call

MediaOriginType MediaSourceEventInterceptor::getOriginType(MediaSource &sender) const {
    FORWARD_OR_DEFAULT(getOriginType(sender));
}
std::string MediaSourceEventInterceptor::getOriginUrl(MediaSource &sender) const {
    FORWARD_OR_DEFAULT(getOriginUrl(sender));
}
std::shared_ptr<SockInfo> MediaSourceEventInterceptor::getOriginSock(MediaSource &sender) const {
    FORWARD_OR_DEFAULT(getOriginSock(sender));
}
bool MediaSourceEventInterceptor::seekTo(MediaSource &sender, uint32_t stamp) {
    FORWARD_OR_DEFAULT(seekTo(sender, stamp));
}
bool MediaSourceEventInterceptor::pause(MediaSource &sender, bool pause) {
    FORWARD_OR_DEFAULT(pause(sender, pause));
}
bool MediaSourceEventInterceptor::speed(MediaSource &sender, float speed) {
    FORWARD_OR_DEFAULT(speed(sender, speed));
}
bool MediaSourceEventInterceptor::close(MediaSource &sender) {
    FORWARD_OR_DEFAULT(close(sender));
}
int MediaSourceEventInterceptor::totalReaderCount(MediaSource &sender) {
    FORWARD_OR_DEFAULT(totalReaderCount(sender));
}
void MediaSourceEventInterceptor::onReaderChanged(MediaSource &sender, int size) {
    FORWARD_OR_DEFAULT(onReaderChanged(sender, size));
}
void MediaSourceEventInterceptor::onRegist(MediaSource &sender, bool regist) {
    FORWARD_OR_DEFAULT(onRegist(sender, regist));
}
bool MediaSourceEventInterceptor::setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path,
                                              size_t max_second) {
    FORWARD_OR_DEFAULT(setupRecord(sender, type, start, custom_path, max_second));
}
bool MediaSourceEventInterceptor::isRecording(MediaSource &sender, int type) {
    FORWARD_OR_DEFAULT(isRecording(sender, type));
}
std::vector<std::shared_ptr<Track>> MediaSourceEventInterceptor::getMediaTracks(MediaSource &sender, bool ready) const {
    FORWARD_OR_DEFAULT(getMediaTracks(sender, ready));
}
EventPoller::Ptr MediaSourceEventInterceptor::getOwnerPoller(MediaSource &sender) {
    FORWARD_OR_DEFAULT(getOwnerPoller(sender));
}
std::shared_ptr<MultiMediaSourceMuxer> MediaSourceEventInterceptor::getMuxer(MediaSource &sender) const {
    FORWARD_OR_DEFAULT(getMuxer(sender));
}
float MediaSourceEventInterceptor::getLossRate(MediaSource &sender, TrackType type) {
    FORWARD_OR_DEFAULT(getLossRate(sender, type));
}

#undef FORWARD_OR_DEFAULT

// ---------------------------------------------------------------------------------------------------
// Registry

namespace {

using RegistryKey = std::tuple<std::string, std::string, std::string, std::string>;

struct RegistryEntry {
    std::weak_ptr<MediaSource> weak;
    // Identifies the entry's owner also while it is being destroyed (its weak_ptr has expired then).
    MediaSource *raw = nullptr;
};

// Never destroyed (see toolkit::Runtime): sources unregister on pollers until they stop.
std::recursive_mutex &registryMutex() {
    static auto *s_mtx = new std::recursive_mutex;
    return *s_mtx;
}

std::map<RegistryKey, RegistryEntry> &registry() {
    static auto *s_map = new std::map<RegistryKey, RegistryEntry>;
    return *s_map;
}

class NullMediaSourceImp final : public MediaSource {
public:
    NullMediaSourceImp() : MediaSource(NullTag{}) {}
    int readerCount() override { return 0; }
};

} // namespace

MediaSource &MediaSource::NullMediaSource() {
    static auto *s_null = new NullMediaSourceImp();
    return *s_null;
}

MediaSource::MediaSource(const std::string &schema, const MediaTuple &tuple) : _schema(schema), _tuple(tuple) {
    if (_tuple.vhost.empty()) {
        _tuple.vhost = DEFAULT_VHOST;
    }
    _create_stamp = static_cast<uint64_t>(time(nullptr));
    _create_ms = getCurrentMillisecond();
    _poller = EventPoller::getCurrentPoller();
    if (!_poller) {
        _poller = EventPollerPool::Instance().getPoller();
    }
    _statistic.emplace();
}

MediaSource::MediaSource(NullTag) {
    _tuple.vhost = DEFAULT_VHOST;
    _create_stamp = static_cast<uint64_t>(time(nullptr));
    _create_ms = getCurrentMillisecond();
}

MediaSource::~MediaSource() {
    if (_registered.load()) {
        unregist();
    }
}

std::string MediaSource::getUrl() const {
    return _schema + "://" + shortUrl();
}

uint64_t MediaSource::getAliveSecond() const {
    return (getCurrentMillisecond() - _create_ms) / 1000;
}

int MediaSource::getBytesSpeed(TrackType type) {
    switch (type) {
    case TrackVideo:
        return _speed[1].getSpeed();
    case TrackAudio:
        return _speed[2].getSpeed();
    default:
        return _speed[0].getSpeed();
    }
}

void MediaSource::addBytes(size_t bytes, TrackType type) {
    _speed[0] += bytes;
    if (type == TrackVideo) {
        _speed[1] += bytes;
    } else if (type == TrackAudio) {
        _speed[2] += bytes;
    }
}

std::shared_ptr<MediaSourceEvent> MediaSource::listener() const {
    std::lock_guard<std::mutex> lck(_listener_mtx);
    return _listener.lock();
}

void MediaSource::setListener(const std::weak_ptr<MediaSourceEvent> &listener) {
    std::lock_guard<std::mutex> lck(_listener_mtx);
    _listener = listener;
}

std::weak_ptr<MediaSourceEvent> MediaSource::getListener() const {
    std::lock_guard<std::mutex> lck(_listener_mtx);
    return _listener;
}

int MediaSource::totalReaderCount() {
    auto l = listener();
    return l ? l->totalReaderCount(*this) : readerCount();
}

std::vector<std::shared_ptr<Track>> MediaSource::getTracks(bool ready) const {
    auto l = listener();
    return l ? l->getMediaTracks(const_cast<MediaSource &>(*this), ready) : std::vector<std::shared_ptr<Track>>();
}

void MediaSource::getPlayerList(const PlayerListCallback &cb, const PlayerConverter &) {
    if (cb) {
        cb(std::list<std::any>());
    }
}

MediaOriginType MediaSource::getOriginType() const {
    auto l = listener();
    return l ? l->getOriginType(const_cast<MediaSource &>(*this)) : MediaOriginType::unknown;
}

std::string MediaSource::getOriginUrl() const {
    auto l = listener();
    auto url = l ? l->getOriginUrl(const_cast<MediaSource &>(*this)) : std::string();
    return url.empty() ? getUrl() : url;
}

std::shared_ptr<SockInfo> MediaSource::getOriginSock() const {
    auto l = listener();
    return l ? l->getOriginSock(const_cast<MediaSource &>(*this)) : nullptr;
}

bool MediaSource::seekTo(uint32_t stamp) {
    auto l = listener();
    return l && l->seekTo(*this, stamp);
}

bool MediaSource::pause(bool pause) {
    auto l = listener();
    return l && l->pause(*this, pause);
}

bool MediaSource::speed(float speed) {
    auto l = listener();
    return l && l->speed(*this, speed);
}

bool MediaSource::close(bool force) {
    auto l = listener();
    if (!l) {
        return false;
    }
    if (!force && totalReaderCount() > 0) {
        return false;
    }
    return l->close(*this);
}

bool MediaSource::setupRecord(int type, bool start, const std::string &custom_path, size_t max_second) {
    auto l = listener();
    if (!l) {
        WarnL << "no listener to set up recording of " << getUrl();
        return false;
    }
    return l->setupRecord(*this, type, start, custom_path, max_second);
}

bool MediaSource::isRecording(int type) {
    auto l = listener();
    return l && l->isRecording(*this, type);
}

EventPoller::Ptr MediaSource::getOwnerPoller() {
    auto l = listener();
    if (l) {
        if (auto poller = l->getOwnerPoller(*this)) {
            return poller;
        }
    }
    if (!_poller) {
        _poller = EventPollerPool::Instance().getPoller();
    }
    return _poller;
}

std::shared_ptr<MultiMediaSourceMuxer> MediaSource::getMuxer() const {
    auto l = listener();
    return l ? l->getMuxer(const_cast<MediaSource &>(*this)) : nullptr;
}

float MediaSource::getLossRate(TrackType type) {
    auto l = listener();
    return l ? l->getLossRate(*this, type) : -1;
}

void MediaSource::onReaderChanged(int size) {
    auto l = listener();
    if (l) {
        l->onReaderChanged(*this, size);
    } else {
        checkNoneReader(*this);
    }
}

namespace {
// The registry's step of the runtime's stop: once the sessions have ended, a source still registered
// has no producer left to stop it; it is taken out so that nothing finds it on a stopped poller.
void addRegistryStopStep() {
    static std::once_flag once;
    std::call_once(once, []() {
        toolkit::Runtime::Instance().addStopStep("media registry", []() {
            std::vector<MediaSource::Ptr> left;
            MediaSource::for_each_media([&](const MediaSource::Ptr &src) { left.push_back(src); }, "", "", "", "");
            for (auto &src : left) {
                WarnL << "media source " << src->getUrl() << " still registered at the stop, taken out";
                src->unregist();
            }
        });
    });
}
} // namespace

bool MediaSource::regist() {
    addRegistryStopStep();
    std::shared_ptr<MediaSource> self;
    try {
        self = shared_from_this();
    } catch (std::bad_weak_ptr &) {
        ErrorL << "a media source must be owned by a shared_ptr to be registered: " << getUrl();
        return false;
    }
    if (_tuple.app.empty() || _tuple.stream.empty()) {
        WarnL << "refusing to register a media source without app or stream: " << getUrl();
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lck(registryMutex());
        if (_registered.load()) {
            return false;
        }
        auto &entry = registry()[RegistryKey(_schema, _tuple.vhost, _tuple.app, _tuple.stream)];
        if (entry.raw && entry.raw != this && !entry.weak.expired()) {
            WarnL << "media source already registered, refusing the duplicate: " << getUrl();
            return false;
        }
        entry.weak = self;
        entry.raw = this;
        _registered = true;
    }
    InfoL << "media source registered: " << getUrl();
    if (auto l = listener()) {
        l->onRegist(*this, true);
    }
    NOTICE_EMIT(BroadcastMediaChangedArgs, Broadcast::kBroadcastMediaChanged, true, *this);
    checkNoneReader(*this);
    return true;
}

bool MediaSource::unregist() {
    {
        std::lock_guard<std::recursive_mutex> lck(registryMutex());
        auto &reg = registry();
        auto it = reg.find(RegistryKey(_schema, _tuple.vhost, _tuple.app, _tuple.stream));
        bool mine = it != reg.end() && it->second.raw == this;
        _registered = false;
        if (!mine) {
            return false;
        }
        reg.erase(it);
    }
    InfoL << "media source unregistered: " << getUrl();
    if (auto l = listener()) {
        l->onRegist(*this, false);
    }
    try {
        NOTICE_EMIT(BroadcastMediaChangedArgs, Broadcast::kBroadcastMediaChanged, false, *this);
    } catch (std::exception &ex) {
        // Also runs from the destructor, which must not throw.
        ErrorL << "media changed listener failed for " << getUrl() << ": " << ex.what();
    }
    return true;
}

MediaSource::Ptr MediaSource::find(const std::string &schema, const std::string &vhost_in, const std::string &app,
                                   const std::string &stream, bool) {
    if (schema.empty() || app.empty() || stream.empty()) {
        return nullptr;
    }
    const std::string &vhost = vhost_in.empty() ? std::string(DEFAULT_VHOST) : vhost_in;
    std::lock_guard<std::recursive_mutex> lck(registryMutex());
    auto &reg = registry();
    auto it = reg.find(RegistryKey(schema, vhost, app, stream));
    return it == reg.end() ? nullptr : it->second.weak.lock();
}

MediaSource::Ptr MediaSource::find(const std::string &vhost_in, const std::string &app, const std::string &stream,
                                   bool) {
    if (app.empty() || stream.empty()) {
        return nullptr;
    }
    const std::string vhost = vhost_in.empty() ? std::string(DEFAULT_VHOST) : vhost_in;
    std::lock_guard<std::recursive_mutex> lck(registryMutex());
    for (auto &pr : registry()) {
        if (std::get<1>(pr.first) == vhost && std::get<2>(pr.first) == app && std::get<3>(pr.first) == stream) {
            if (auto src = pr.second.weak.lock()) {
                return src;
            }
        }
    }
    return nullptr;
}

namespace {
// Claimed streams ("vhost/app/stream"), under the registry's lock. Never destroyed, like the registry.
std::set<std::string> &streamClaims() {
    static auto *s_claims = new std::set<std::string>;
    return *s_claims;
}

std::string claimKey(const MediaTuple &tuple) {
    return (tuple.vhost.empty() ? std::string(DEFAULT_VHOST) : tuple.vhost) + "/" + tuple.app + "/" + tuple.stream;
}
} // namespace

bool MediaSource::claimStream(const MediaTuple &tuple) {
    if (tuple.app.empty() || tuple.stream.empty()) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lck(registryMutex());
    if (find(tuple.vhost, tuple.app, tuple.stream)) {
        return false;
    }
    return streamClaims().insert(claimKey(tuple)).second;
}

void MediaSource::releaseStream(const MediaTuple &tuple) {
    std::lock_guard<std::recursive_mutex> lck(registryMutex());
    streamClaims().erase(claimKey(tuple));
}

void MediaSource::for_each_media(const std::function<void(const Ptr &src)> &cb, const std::string &schema,
                                 const std::string &vhost, const std::string &app, const std::string &stream) {
    std::vector<Ptr> matches;
    {
        std::lock_guard<std::recursive_mutex> lck(registryMutex());
        for (auto &pr : registry()) {
            if ((!schema.empty() && std::get<0>(pr.first) != schema) ||
                (!vhost.empty() && std::get<1>(pr.first) != vhost) || (!app.empty() && std::get<2>(pr.first) != app) ||
                (!stream.empty() && std::get<3>(pr.first) != stream)) {
                continue;
            }
            if (auto src = pr.second.weak.lock()) {
                matches.emplace_back(std::move(src));
            }
        }
    }
    for (auto &src : matches) {
        cb(src);
    }
}

// ---------------------------------------------------------------------------------------------------
// Waiting for a stream

namespace {

struct StreamWaiter : public std::enable_shared_from_this<StreamWaiter> {
    MediaInfo info;
    EventPoller::Ptr poller;
    std::function<void(const MediaSource::Ptr &)> cb;
    std::atomic<bool> done{false};
    std::mutex mtx;
    // Weak: the poller's timer queue owns the task, and the task owns the waiter; a strong
    // reference back would make a cycle that outlives a poller stopped before the wait ends.
    std::weak_ptr<DelayTask> timeout;

    void finish(const MediaSource::Ptr &src) {
        if (done.exchange(true)) {
            return;
        }
        NoticeCenter::Instance().delListener(this, Broadcast::kBroadcastMediaChanged);
        DelayTask::Ptr task;
        {
            std::lock_guard<std::mutex> lck(mtx);
            task = timeout.lock();
            timeout.reset();
        }
        if (task) {
            task->cancel();
        }
        auto self = shared_from_this();
        poller->async([self, src]() {
            auto fn = std::move(self->cb);
            self->cb = nullptr;
            if (fn) {
                fn(src);
            }
        });
    }
};

} // namespace

namespace {
std::mutex s_loader_mtx;
MediaSource::OnDemandLoader s_loader;
} // namespace

void MediaSource::setOnDemandLoader(OnDemandLoader loader) {
    std::lock_guard<std::mutex> lck(s_loader_mtx);
    s_loader = std::move(loader);
}

void MediaSource::findAsync(const MediaInfo &info, const EventPoller::Ptr &poller,
                            const std::shared_ptr<SockInfo> &sender, const std::function<void(const Ptr &)> &cb) {
    auto src = find(info.schema, info.vhost, info.app, info.stream);
    if (src || !sender) {
        poller->async([cb, src]() { cb(src); });
        return;
    }
    OnDemandLoader loader;
    {
        std::lock_guard<std::mutex> lck(s_loader_mtx);
        loader = s_loader;
    }
    const LoadResult loaded = loader ? loader(info) : LoadResult::notMine;
    if (loaded == LoadResult::refused) {
        poller->async([cb]() { cb(nullptr); });
        return;
    }
    auto waiter = std::make_shared<StreamWaiter>();
    waiter->info = info;
    waiter->poller = poller;
    waiter->cb = cb;

    std::weak_ptr<StreamWaiter> weak_waiter = waiter;
    NoticeCenter::Instance().addListener(waiter.get(), Broadcast::kBroadcastMediaChanged,
                                         [weak_waiter](BroadcastMediaChangedArgs) {
                                             auto waiter = weak_waiter.lock();
                                             if (!waiter || !bRegist || sender.getSchema() != waiter->info.schema ||
                                                 !equalMediaTuple(sender.getMediaTuple(), waiter->info)) {
                                                 return;
                                             }
                                             waiter->finish(sender.shared_from_this());
                                         });

    // The timeout task owns the waiter until the wait ends; the waiter only knows the task weakly,
    // so the two never keep each other alive.
    GET_CONFIG(uint32_t, wait_ms, General::kMaxStreamWaitTimeMS);
    auto task = poller->doDelayTask(wait_ms ? wait_ms : 1, [waiter]() -> uint64_t {
        if (!waiter->done.load()) {
            WarnL << "waiting for stream timed out: " << waiter->info.getUrl();
            waiter->finish(nullptr);
        }
        return 0;
    });
    {
        std::lock_guard<std::mutex> lck(waiter->mtx);
        if (!waiter->done.load()) {
            waiter->timeout = task;
        }
    }
    if (waiter->done.load()) {
        task->cancel();
    }

    // The stream may have registered between the first look-up and the listener.
    if (auto now = find(info.schema, info.vhost, info.app, info.stream)) {
        waiter->finish(now);
        return;
    }

    if (loaded == LoadResult::loading) {
        return;
    }
    Broadcast::ClosePlayerInvoker close_player = [weak_waiter]() {
        if (auto waiter = weak_waiter.lock()) {
            waiter->finish(nullptr);
        }
    };
    InfoL << "stream not found, waiting up to " << wait_ms << " ms: " << info.getUrl();
    NOTICE_EMIT(BroadcastNotFoundStreamArgs, Broadcast::kBroadcastNotFoundStream, info, *sender, close_player);
}

// ---------------------------------------------------------------------------------------------------
// None-reader check

namespace {

struct NoneReaderWatch {
    std::weak_ptr<MediaSource> src;
    DelayTask::Ptr task;
    uint64_t generation = 0;
};

// Never destroyed (see toolkit::Runtime): watches end on pollers.
std::mutex &noneReaderMutex() {
    static auto *s_mtx = new std::mutex;
    return *s_mtx;
}

std::unordered_map<std::string, NoneReaderWatch> &noneReaderWatches() {
    static auto *s_map = new std::unordered_map<std::string, NoneReaderWatch>;
    return *s_map;
}

void checkNoneReaderOnPoller(const MediaSource::Ptr &src, const EventPoller::Ptr &poller) {
    const auto key = src->shortUrl();
    const int total = src->totalReaderCount();
    std::lock_guard<std::mutex> lck(noneReaderMutex());
    auto &watches = noneReaderWatches();
    auto it = watches.find(key);
    if (total > 0 || !src->isRegisted()) {
        if (it != watches.end() && (total > 0 || it->second.src.lock() == src)) {
            it->second.task->cancel();
            watches.erase(it);
        }
        return;
    }
    if (it != watches.end()) {
        auto pending = it->second.src.lock();
        if (pending && pending->isRegisted()) {
            // Already counting down for this stream.
            return;
        }
        it->second.task->cancel();
        watches.erase(it);
    }
    static uint64_t s_generation = 0;
    const uint64_t generation = ++s_generation;
    GET_CONFIG(uint32_t, delay_ms, General::kStreamNoneReaderDelayMS);
    std::weak_ptr<MediaSource> weak_src = src;
    auto task = poller->doDelayTask(delay_ms ? delay_ms : 1, [weak_src, key, generation, delay_ms]() -> uint64_t {
        {
            std::lock_guard<std::mutex> lck(noneReaderMutex());
            auto &watches = noneReaderWatches();
            auto it = watches.find(key);
            if (it == watches.end() || it->second.generation != generation) {
                return 0;
            }
            watches.erase(it);
        }
        auto src = weak_src.lock();
        if (!src || !src->isRegisted() || src->totalReaderCount() > 0) {
            return 0;
        }
        InfoL << "stream has had no reader for " << delay_ms << " ms: " << src->getUrl();
        if (!NOTICE_EMIT(BroadcastStreamNoneReaderArgs, Broadcast::kBroadcastStreamNoneReader, *src)) {
            DebugL << "nobody listens for streams without readers: " << src->getUrl();
        }
        return 0;
    });
    watches[key] = NoneReaderWatch{weak_src, task, generation};
}

} // namespace

void MediaSource::checkNoneReader(MediaSource &sender) {
    auto src = sender.weak_from_this().lock();
    if (!src) {
        return;
    }
    auto poller = src->getOwnerPoller();
    std::weak_ptr<MediaSource> weak_src = src;
    poller->async(
        [weak_src, poller]() {
            if (auto src = weak_src.lock()) {
                checkNoneReaderOnPoller(src, poller);
            }
        },
        false);
}

} // namespace mediakit
