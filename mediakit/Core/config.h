#pragma once
// Configuration key names of the media library, their registration with defaults, the per-use
// configuration cache and the media broadcasts of the event bus.
//
// Every key lives in toolkit::mINI::Instance() as "section.name" and is registered with its default
// when the library is loaded (static initialisation of config.cpp), before any file is read.
// Integers are stored as "%d" prints them, floats as "%f" prints them, booleans as "1"/"0".
//
// Code reads keys through GET_CONFIG: the first use copies the key into a process-wide cache and
// registers a listener for Broadcast::kBroadcastReloadConfig (tagged with the cache) that refreshes the
// cache and logs "reload config:" key "=" value whenever the stored text changes.
//
// Keys are `const std::string` objects defined in config.cpp: use them from functions, not from the
// static initialisers of other files (their construction order across files is unspecified).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mINI.h"

namespace toolkit {
class SockInfo;
class SockException;
} // namespace toolkit

namespace mediakit {

class MediaInfo;
class MediaSource;
class MultiMediaSourceMuxer;
class Parser;
class HttpResponseInvokerImp;
struct RecordInfo;
class ProtocolOption;
enum class MediaOriginType : uint8_t;

// Server identity text: the HTTP "Server" header and the start-up log line.
extern const std::string kServerName;

// Loads an INI file into the configuration store. Keys present in the file replace the stored
// values; keys absent from it keep their registered defaults; keys the library does not know are
// kept as well (other modules read them). On success the reload broadcast is raised, so every
// per-use cache picks the new values up. ini_path null: the program path followed by ".ini".
// Returns false (store unchanged, warning logged) when the file cannot be read.
bool loadIniConfig(const char *ini_path = nullptr);

// Guards the stored texts once threads run: the per-use caches read under a shared lock; code
// that changes stored values while the server runs (the configuration API) holds it exclusively,
// and raises the reload broadcast only after releasing it.
std::shared_mutex &configMutex();

// Owner tag of the per-use cache listeners of the reload broadcast. They stay registered for the
// life of the process.
#define ReloadConfigTag (reinterpret_cast<void *>(static_cast<uintptr_t>(0xFF)))

// --------------------------------------------------------------------------------------------------
// Media broadcasts. Each event name comes with a macro of its argument list: listeners are written as
// [](BroadcastXxxArgs) { ... } and emitters use NOTICE_EMIT with the same macro, so both sides agree on
// the exact parameter types the event bus matches.
namespace Broadcast {

// Answer of a play, shell-login or similar check: empty error text admits.
using AuthInvoker = std::function<void(const std::string &err)>;
// Answer of a publish check: empty error text admits the publisher with `option`.
using PublishAuthInvoker = std::function<void(const std::string &err, const ProtocolOption &option)>;
// Answer of an RTSP realm query: empty realm means no authentication.
using GetRtspRealmInvoker = std::function<void(const std::string &realm)>;
// Answer of an RTSP password query: whether `pwd_or_md5` is already an MD5 digest, and the text.
using RtspAuthInvoker = std::function<void(bool encrypted, const std::string &pwd_or_md5)>;
// Ends a player that waits for a stream that does not exist yet.
using ClosePlayerInvoker = std::function<void()>;

// Registration (true) or unregistration (false) of a media source in the registry.
extern const std::string kBroadcastMediaChanged;
#define BroadcastMediaChangedArgs const bool &bRegist, ::mediakit::MediaSource &sender

// An MP4 segment was finished.
extern const std::string kBroadcastRecordMP4;
#define BroadcastRecordMP4Args const ::mediakit::RecordInfo &info

// A TS segment was finished.
extern const std::string kBroadcastRecordTs;
#define BroadcastRecordTsArgs const ::mediakit::RecordInfo &info

// Every HTTP request, before files are served. A listener that takes the request sets consumed and
// answers through the invoker, now or later from any thread, exactly once.
extern const std::string kBroadcastHttpRequest;
#define BroadcastHttpRequestArgs                                                                                       \
    const ::mediakit::Parser &parser, const ::mediakit::HttpResponseInvokerImp &invoker, bool &consumed,               \
        ::toolkit::SockInfo &sender

// RTSP: ask for the realm of a stream (empty: no authentication).
extern const std::string kBroadcastOnGetRtspRealm;
#define BroadcastOnGetRtspRealmArgs                                                                                    \
    const ::mediakit::MediaInfo &args, const ::mediakit::Broadcast::GetRtspRealmInvoker &invoker,                      \
        ::toolkit::SockInfo &sender

// RTSP: ask for the password of a user under a realm.
extern const std::string kBroadcastOnRtspAuth;
#define BroadcastOnRtspAuthArgs                                                                                        \
    const ::mediakit::MediaInfo &args, const std::string &realm, const std::string &user_name,                         \
        const bool &must_no_encrypt, const ::mediakit::Broadcast::RtspAuthInvoker &invoker,                            \
        ::toolkit::SockInfo &sender

// A publisher asks to publish. Nobody listening: admitted with the default ProtocolOption.
extern const std::string kBroadcastMediaPublish;
#define BroadcastMediaPublishArgs                                                                                      \
    const ::mediakit::MediaOriginType &type, const ::mediakit::MediaInfo &args,                                        \
        const ::mediakit::Broadcast::PublishAuthInvoker &invoker, ::toolkit::SockInfo &sender

// A player asks to play. Nobody listening: admitted.
extern const std::string kBroadcastMediaPlayed;
#define BroadcastMediaPlayedArgs                                                                                       \
    const ::mediakit::MediaInfo &args, const ::mediakit::Broadcast::AuthInvoker &invoker, ::toolkit::SockInfo &sender

// A connection ended: bytes moved, seconds it lasted, player or publisher. Raised when the bytes
// reach General::kFlowThreshold kilobytes (every connection with the threshold 0). The counts are
// 64-bit: a day-long stream passes 4 GiB, which a 32-bit size_t would wrap.
extern const std::string kBroadcastFlowReport;
#define BroadcastFlowReportArgs                                                                                        \
    const ::mediakit::MediaInfo &args, const uint64_t &totalBytes, const uint64_t &totalDuration,                      \
        const bool &isPlayer, ::toolkit::SockInfo &sender

// The configuration store changed; per-use caches refresh themselves.
extern const std::string kBroadcastReloadConfig;
#define BroadcastReloadConfigArgs void

// A player asked for a stream that does not exist (yet). The player waits up to
// General::kMaxStreamWaitTimeMS; closePlayer ends the wait at once.
extern const std::string kBroadcastNotFoundStream;
#define BroadcastNotFoundStreamArgs                                                                                    \
    const ::mediakit::MediaInfo &args, ::toolkit::SockInfo &sender,                                                    \
        const ::mediakit::Broadcast::ClosePlayerInvoker &closePlayer

// A stream has had no reader for General::kStreamNoneReaderDelayMS.
extern const std::string kBroadcastStreamNoneReader;
#define BroadcastStreamNoneReaderArgs ::mediakit::MediaSource &sender

// Shell login check: empty error text admits.
extern const std::string kBroadcastShellLogin;
#define BroadcastShellLoginArgs                                                                                        \
    const std::string &user_name, const std::string &passwd, const ::mediakit::Broadcast::AuthInvoker &invoker,        \
        ::toolkit::SockInfo &sender

// Sending RTP of a stream stopped.
extern const std::string kBroadcastSendRtpStopped;
#define BroadcastSendRtpStoppedArgs                                                                                    \
    ::mediakit::MultiMediaSourceMuxer &sender, const std::string &ssrc, const ::toolkit::SockException &ex

// An RTP receiving port timed out without data.
extern const std::string KBroadcastRtpServerTimeout;
#define BroadcastRtpServerTimeoutArgs                                                                                  \
    const uint16_t &local_port, const std::string &stream_id, const int &tcp_mode, const bool &re_use_port,            \
        const uint32_t &ssrc

// Raises `event` with arguments converted to exactly the parameter types of the function type
// `void(ARGS)`, and returns how many listeners ran (0: nobody listened, the emitter applies its
// default answer). Listener exceptions other than the bus's interruption propagate to the caller.
template <typename Signature> struct Emitter;
template <typename... Params> struct Emitter<void(Params...)> {
    template <typename... Args> static int emit(const std::string &event, Args &&...args) {
        return toolkit::NoticeCenter::Instance().emitEvent(event, static_cast<Params>(args)...);
    }
};

} // namespace Broadcast

#define NOTICE_EMIT(ARGS, EVENT, ...) ::mediakit::Broadcast::Emitter<void(ARGS)>::emit(EVENT, ##__VA_ARGS__)

// --------------------------------------------------------------------------------------------------
// Per-use configuration cache.

namespace config_detail {
// Value text as it may appear in a log line: secrets and passwords are masked.
std::string printable(const std::string &key, const std::string &value);
// Stored text of a key, and whether it exists.
bool readKey(const std::string &key, std::string &text);
void logReload(const std::string &key, const std::string &value);
// Under the owner's own tag, so that one cache can leave without the others.
void addReloadListener(void *owner, std::function<void()> cb);
void delReloadListener(void *owner);
} // namespace config_detail

template <typename T> class ConfigCache {
public:
    using Converter = std::function<T(const std::string &text)>;
    // What a use gets: numbers by value, anything else as a reference to an immutable value.
    using Result = std::conditional_t<std::is_arithmetic<T>::value, T, const T &>;

    // convert null: toolkit::variant::as<T>(). A missing key reads as empty text.
    explicit ConfigCache(std::string key, Converter convert = nullptr)
        : _key(std::move(key)), _convert(std::move(convert)) {
        std::string text;
        config_detail::readKey(_key, text);
        store(text, make(text));
        config_detail::addReloadListener(this, [this]() { reload(); });
    }
    // The listener goes with the cache: a reload never reaches a destroyed one.
    ~ConfigCache() { config_detail::delReloadListener(this); }
    ConfigCache(const ConfigCache &) = delete;
    ConfigCache &operator=(const ConfigCache &) = delete;

    // The current value, without a lock: numbers are atomics, and every other value is an
    // immutable object that a reload replaces but never frees while the cache lives (a caller may
    // still be reading it), so a reference to it stays valid and unchanged.
    Result get() const {
        if constexpr (kAtomic) {
            return _value.load(std::memory_order_relaxed);
        } else {
            return *_current.load(std::memory_order_acquire);
        }
    }
    const std::string &key() const { return _key; }

private:
    static constexpr bool kAtomic = std::is_arithmetic<T>::value;

    // Numbers, bool and text convert by themselves; any other type needs the converter.
    static constexpr bool kPlain = std::is_arithmetic<T>::value || std::is_same<T, std::string>::value;

    T make(const std::string &text) const {
        if (_convert) {
            return _convert(text);
        }
        if constexpr (kPlain) {
            return toolkit::variant(text).template as<T>();
        } else {
            return T();
        }
    }

    void store(const std::string &text, T value) {
        std::lock_guard<std::mutex> lck(_mtx);
        _text = text;
        if constexpr (kAtomic) {
            _value.store(value, std::memory_order_relaxed);
        } else {
            // Values are kept for the cache's life: a configuration changes a handful of times,
            // and a reader on another thread may hold the one replaced now.
            _values.emplace_back(new T(std::move(value)));
            _current.store(_values.back().get(), std::memory_order_release);
        }
    }

    void reload() {
        std::string text;
        config_detail::readKey(_key, text);
        {
            std::lock_guard<std::mutex> lck(_mtx);
            if (text == _text) {
                return;
            }
        }
        store(text, make(text));
        config_detail::logReload(_key, text);
    }

    struct Empty {};
    std::string _key;
    Converter _convert;
    mutable std::mutex _mtx;
    std::string _text;
    std::conditional_t<kAtomic, std::atomic<T>, Empty> _value{};
    std::atomic<const T *> _current{nullptr};
    std::conditional_t<kAtomic, Empty, std::vector<std::unique_ptr<const T>>> _values{};
};

// `var` holding the current value of `key` (a const number, or a const reference to an immutable
// value). The per-use caches are process-wide objects and, like the others, never destroyed: a
// poller still running while the process exits reads a live one.
#define GET_CONFIG(type, var, key)                                                                                     \
    static ::mediakit::ConfigCache<type> &var##_config_cache = *new ::mediakit::ConfigCache<type>(key);                \
    const ::mediakit::ConfigCache<type>::Result var = var##_config_cache.get()

// The same with a conversion from the stored text: GET_CONFIG_FUNC(std::set<std::string>, s, key,
// [](const std::string &text) { ... }).
#define GET_CONFIG_FUNC(type, var, key, ...)                                                                           \
    static ::mediakit::ConfigCache<type> &var##_config_cache = *new ::mediakit::ConfigCache<type>(key, __VA_ARGS__);   \
    const ::mediakit::ConfigCache<type>::Result var = var##_config_cache.get()

// --------------------------------------------------------------------------------------------------
// Key names.

namespace General {
// Identity of this server in hook bodies.
extern const std::string kMediaServerId;
// Kilobytes a connection must have moved before its end raises kBroadcastFlowReport (0: always).
extern const std::string kFlowThreshold;
// How long a player waits for a stream that does not exist yet, ms.
extern const std::string kMaxStreamWaitTimeMS;
// How long a stream may be without readers before kBroadcastStreamNoneReader, ms.
extern const std::string kStreamNoneReaderDelayMS;
// Upper bounds of one source's group-of-pictures cache (packets and bytes). A GOP that grows past
// either is dropped from the cache: new readers then start at the next key frame.
extern const std::string kGopCacheMaxFrames;
extern const std::string kGopCacheMaxBytes;
// Bytes a player connection may have queued for sending before it counts as a slow reader.
extern const std::string kMaxSendQueueBytes;
// What happens to a slow reader: 0 skips it to the next key frame, 1 disconnects it.
extern const std::string kSlowReaderPolicy;
// Packets that may wait for one poller's readers before they are dropped and those readers
// resynchronise at the next key frame (guards against a stalled poller).
extern const std::string kMaxRingBacklog;
// Writer-side merge window for gathered writes, ms (0: every packet goes out at once).
extern const std::string kMergeWriteMS;
// Use the host of a URL as its virtual host (otherwise only the "vhost" query argument is).
extern const std::string kEnableVhost;
// Connections one peer address may hold open on one listener (0: no limit).
extern const std::string kMaxConnectionsPerPeer;
// Network pollers (0: one per CPU the process may use, at most 8), and whether each is pinned to
// one of those CPUs.
extern const std::string kPollerCount;
extern const std::string kPollerAffinity;
// Lowest level of the library's log lines that are made at all (0 trace ... 4 error); lines below
// it cost nothing.
extern const std::string kLogLevel;
} // namespace General

namespace Protocol {
// Timestamps: 0 keep the source's, 1 relative from 0 with jumps smoothed, 2 system clock.
extern const std::string kModifyStamp;
extern const std::string kEnableAudio;
// Add a silent AAC track to a stream without audio.
extern const std::string kAddMuteAudio;
// Close the stream as soon as it has no readers, without asking anybody.
extern const std::string kAutoClose;
// How long a stream survives its publisher's disconnect so that a reconnect continues it, ms.
extern const std::string kContinuePushMS;
extern const std::string kEnableHls;
extern const std::string kEnableHlsFmp4;
extern const std::string kEnableMP4;
extern const std::string kEnableRtsp;
extern const std::string kEnableRtmp;
extern const std::string kEnableTS;
extern const std::string kEnableFmp4;
// On demand: mux the form only while it has readers.
extern const std::string kHlsDemand;
extern const std::string kRtspDemand;
extern const std::string kRtmpDemand;
extern const std::string kTSDemand;
extern const std::string kFmp4Demand;
// Length of one MP4 recording file, s.
extern const std::string kMP4MaxSecond;
// An MP4 recorder counts as a reader of the stream.
extern const std::string kMP4AsPlayer;
// Root folders of MP4 recordings and HLS files.
extern const std::string kMP4SavePath;
extern const std::string kHlsSavePath;
// Publish under another stream id (empty: unchanged).
extern const std::string kStreamReplace;
} // namespace Protocol

// The two port keys below are part of the module's exported interface (a host reads the port
// settings by these names), so they keep default visibility in the shared library.
#define QX_MEDIAKIT_EXPORTED __attribute__((visibility("default")))

namespace Rtmp {
QX_MEDIAKIT_EXPORTED extern const std::string kPort;
extern const std::string kSSLPort;
// Seconds the handshake may take.
extern const std::string kHandshakeSecond;
// Seconds without data before a connection is dropped.
extern const std::string kKeepAliveSecond;
// Outgoing chunk size (one size for every reader, so a packet is chunked once).
extern const std::string kChunkSize;
// Seconds from the end of the handshake to "connect", and from "connect" (or an admission check
// still unanswered) to a started publish or play.
extern const std::string kConnectSecond;
extern const std::string kCommandSecond;
} // namespace Rtmp

namespace Rtsp {
QX_MEDIAKIT_EXPORTED extern const std::string kPort;
extern const std::string kSSLPort;
extern const std::string kHandshakeSecond;
// Session timeout announced to players, s: a player over UDP that sends neither a request nor a
// receiver report for this long is dropped.
extern const std::string kKeepAliveSecond;
// Offer Basic authentication besides Digest (the password then travels in the clear).
extern const std::string kAuthBasic;
// Server ports of RTP over UDP, "FIRST-LAST" (pairs of an even RTP and the next RTCP port).
extern const std::string kRtpPortRange;
} // namespace Rtsp

namespace Http {
extern const std::string kPort;
extern const std::string kSSLPort;
// Root folder of served files.
extern const std::string kRootPath;
// Character set of text replies.
extern const std::string kCharSet;
// Idle seconds before a keep-alive connection is closed.
extern const std::string kKeepAliveSecond;
// Largest request line plus headers, bytes.
extern const std::string kMaxReqSize;
// Seconds a request head may take from its first byte to its end, and a request body from the end
// of its head (totals: a peer that trickles bytes does not restart them).
extern const std::string kHeadSecond;
extern const std::string kBodySecond;
// Largest request body, bytes.
extern const std::string kMaxBodySize;
// Body of the library's not-found page.
extern const std::string kNotFound;
// List directories under the root.
extern const std::string kDirMenu;
// Bytes read from a file per write when serving it.
extern const std::string kSendBufSize;
// Answer cross-origin requests (Access-Control-Allow-Origin).
extern const std::string kAllowCrossDomains;
} // namespace Http

namespace Hls {
// Target segment length, s.
extern const std::string kSegmentDuration;
// Segments listed in the live playlist.
extern const std::string kSegmentNum;
// Segments kept beyond the playlist before deletion (players may still fetch them).
extern const std::string kSegmentRetain;
// Keep all segments (no deletion).
extern const std::string kSegmentKeep;
// Write buffer of segment files, bytes.
extern const std::string kFileBufSize;
// Seconds an idle HLS stream's files are kept after it ended.
extern const std::string kDeleteDelaySec;
// Raise kBroadcastRecordTs for every finished segment.
extern const std::string kBroadcastRecordTs;
} // namespace Hls

namespace Record {
// Application folder inside the MP4 save path.
extern const std::string kAppName;
// Write buffer of recording files, bytes.
extern const std::string kFileBufSize;
// Interval of the MP4 reader when playing a recording, ms.
extern const std::string kSampleMS;
// Move the moov box to the front when a file is closed.
extern const std::string kFastStart;
// Loop an MP4 file played as a stream.
extern const std::string kFileRepeat;
} // namespace Record

namespace Shell {
extern const std::string kPort;
extern const std::string kMaxReqSize;
} // namespace Shell

namespace RtpProxy {
extern const std::string kPort;
// Seconds without RTP before KBroadcastRtpServerTimeout.
extern const std::string kTimeoutSec;
} // namespace RtpProxy

// Option keys of players and pushers (the option map of one client, not the configuration store).
namespace Client {
// 0 RTP over TCP, 1 UDP, 2 multicast.
extern const std::string kRtpType;
// Time limit of connect/handshake/first play answer, ms.
extern const std::string kTimeoutMS;
// Time without media before the client gives up, ms.
extern const std::string kMediaTimeoutMS;
// Keep-alive interval, ms.
extern const std::string kBeatIntervalMS;
// Wait until every track is ready before reporting success.
extern const std::string kWaitTrackReady;
} // namespace Client

} // namespace mediakit
