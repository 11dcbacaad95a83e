#pragma once
// Media sources and their registry.
//
// A published stream is muxed into several protocol forms; each form is one MediaSource registered
// under (schema, vhost, app, stream), for example ("rtmp", "__defaultVhost__", "live", "3"). Players
// look a form up and attach to it. Decisions that concern the whole stream (close, seek, record, the
// owner poller, the origin) are taken by the source's listener, a MediaSourceEvent (normally the
// stream's muxer), which a chain of MediaSourceEventInterceptor objects may wrap.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Codec/Frame.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/ObjectStatistic.h"
#include "toolkit/Util/util.h"

namespace toolkit {
class SockInfo;
} // namespace toolkit

namespace mediakit {

class Track;
class MediaSource;
class MultiMediaSourceMuxer;

// The virtual host of every stream that does not name one.
#define DEFAULT_VHOST "__defaultVhost__"

// Where a stream comes from. The numbers are part of the API and hook bodies.
enum class MediaOriginType : uint8_t {
    unknown = 0,
    rtmp_push = 1,
    rtsp_push = 2,
    rtp_push = 3,
    pull = 4,
    ffmpeg_pull = 5,
    mp4_vod = 6,
    device_chn = 7,
    rtc_push = 8,
    srt_push = 9,
};

// "unknown", "rtmp_push", ..., "srt_push"; "unknown" for values outside the enumeration.
std::string getOriginTypeString(MediaOriginType type);

// The identity of a stream, without the protocol form.
class MediaTuple {
public:
    std::string vhost;
    std::string app;
    std::string stream;
    // URL parameter text after "?", without the "?".
    std::string params;

    // vhost/app/stream
    std::string shortUrl() const { return vhost + "/" + app + "/" + stream; }
};

// Same vhost, app and stream (parameters are not compared).
bool equalMediaTuple(const MediaTuple &a, const MediaTuple &b);

// A requested stream: a URL of the form "schema://host[:port]/app/stream[?params]".
class MediaInfo : public MediaTuple {
public:
    MediaInfo() = default;
    // Throws std::invalid_argument like parse().
    explicit MediaInfo(const std::string &url) { parse(url); }

    // Parses `url`. The schema is taken in lower case; the port defaults per schema (rtmp 1935,
    // rtmps 443, rtsp 554, rtsps 322, http 80, https 443, others 0); "[v6]:port" hosts are accepted.
    // The app is the first path segment, the stream everything after it (it may contain "/").
    // vhost: the "vhost" query argument when present and not empty; else the host when
    // General::kEnableVhost is on and the host is a name rather than an address; else
    // DEFAULT_VHOST.
    // Throws std::invalid_argument (and leaves *this unchanged) for a URL without "://", an empty
    // host, a bad port, an empty app or stream, a control character, a backslash, or a path segment
    // "." or ".." (stream ids become file and folder names of recordings).
    void parse(const std::string &url);

    // schema://vhost/app/stream
    std::string getUrl() const;

    std::string full_url;
    std::string schema;
    std::string host;
    uint16_t port = 0;
};

// Per-stream protocol options: which forms are muxed, on demand or not, recording, timestamps.
// Defaults come from the "protocol." keys of the configuration; a key/value map (request arguments,
// a hook reply converted to texts) overrides the options it names with a non-empty value.
class ProtocolOption {
public:
    // The configured defaults.
    ProtocolOption();
    template <typename MAP> explicit ProtocolOption(const MAP &args) : ProtocolOption() { load(args); }

    // Overrides every option whose name is a key of `args` with a non-empty value. Booleans accept
    // "1"/"0", "true"/"false", "yes"/"no", "on"/"off" and numbers; a value that does not parse is
    // ignored with a warning.
    template <typename MAP> void load(const MAP &args) {
        forEach([&](const char *name, auto &field) {
            auto it = args.find(name);
            if (it == args.end()) {
                return;
            }
            const std::string text = it->second;
            if (!text.empty()) {
                assign(name, field, text);
            }
        });
    }

    // The option names, in their fixed order.
    static const std::vector<std::string> &names();

    // 0 keep the source's timestamps, 1 relative from 0 with jumps smoothed, 2 system clock.
    int modify_stamp;
    bool enable_audio;
    bool add_mute_audio;
    bool auto_close;
    uint32_t continue_push_ms;
    bool enable_hls;
    bool enable_hls_fmp4;
    bool enable_mp4;
    bool enable_rtsp;
    bool enable_rtmp;
    bool enable_ts;
    bool enable_fmp4;
    bool hls_demand;
    bool rtsp_demand;
    bool rtmp_demand;
    bool ts_demand;
    bool fmp4_demand;
    uint32_t mp4_max_second;
    bool mp4_as_player;
    std::string mp4_save_path;
    std::string hls_save_path;
    std::string stream_replace;

private:
    template <typename F> void forEach(F &&f) {
        f("modify_stamp", modify_stamp);
        f("enable_audio", enable_audio);
        f("add_mute_audio", add_mute_audio);
        f("auto_close", auto_close);
        f("continue_push_ms", continue_push_ms);
        f("enable_hls", enable_hls);
        f("enable_hls_fmp4", enable_hls_fmp4);
        f("enable_mp4", enable_mp4);
        f("enable_rtsp", enable_rtsp);
        f("enable_rtmp", enable_rtmp);
        f("enable_ts", enable_ts);
        f("enable_fmp4", enable_fmp4);
        f("hls_demand", hls_demand);
        f("rtsp_demand", rtsp_demand);
        f("rtmp_demand", rtmp_demand);
        f("ts_demand", ts_demand);
        f("fmp4_demand", fmp4_demand);
        f("mp4_max_second", mp4_max_second);
        f("mp4_as_player", mp4_as_player);
        f("mp4_save_path", mp4_save_path);
        f("hls_save_path", hls_save_path);
        f("stream_replace", stream_replace);
    }

    static void assign(const char *name, bool &field, const std::string &text);
    static void assign(const char *name, int &field, const std::string &text);
    static void assign(const char *name, uint32_t &field, const std::string &text);
    static void assign(const char *name, std::string &field, const std::string &text);
};

// Bytes per second of a flow, written on one thread and read on any.
class BytesSpeed {
public:
    BytesSpeed();
    BytesSpeed &operator+=(size_t bytes);
    // Over the last completed window of about a second.
    int getSpeed();
    uint64_t getTotal() const { return _total.load(std::memory_order_relaxed); }

private:
    void roll(uint64_t now);

    std::atomic<uint64_t> _total{0};
    std::atomic<uint64_t> _window_bytes{0};
    std::atomic<uint64_t> _window_start;
    std::atomic<int> _speed{0};
    std::mutex _mtx;
};

// Decisions about a stream that its sources delegate. Every operation gets the asking source. The
// defaults refuse or know nothing, except onReaderChanged, which runs the generic none-reader check.
class MediaSourceEvent {
public:
    virtual ~MediaSourceEvent() = default;

    virtual MediaOriginType getOriginType(MediaSource &sender) const;
    // Empty: the source reports its own URL.
    virtual std::string getOriginUrl(MediaSource &sender) const;
    // The publisher's or puller's connection, null when there is none.
    virtual std::shared_ptr<toolkit::SockInfo> getOriginSock(MediaSource &sender) const;

    virtual bool seekTo(MediaSource &sender, uint32_t stamp);
    virtual bool pause(MediaSource &sender, bool pause);
    virtual bool speed(MediaSource &sender, float speed);
    // Closes the whole stream; false refuses.
    virtual bool close(MediaSource &sender);
    // Readers over every form of the stream; default: the sender's own readers.
    virtual int totalReaderCount(MediaSource &sender);
    // A form's reader count changed to `size`. Default: the none-reader check (see
    // MediaSource::checkNoneReader).
    virtual void onReaderChanged(MediaSource &sender, int size);
    // The sender was registered (true) or unregistered (false).
    virtual void onRegist(MediaSource &sender, bool regist);
    // Recorder types: 0 HLS, 1 MP4.
    virtual bool setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path,
                             size_t max_second);
    virtual bool isRecording(MediaSource &sender, int type);
    virtual std::vector<std::shared_ptr<Track>> getMediaTracks(MediaSource &sender, bool ready) const;
    // Null: the source's own poller.
    virtual toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &sender);
    virtual std::shared_ptr<MultiMediaSourceMuxer> getMuxer(MediaSource &sender) const;
    // Loss rate 0..1 of the tracks of one type, -1 unknown. Read it on the owner poller only.
    virtual float getLossRate(MediaSource &sender, TrackType type);
};

// Passes every event to a delegate (weakly held); without a live delegate, the MediaSourceEvent
// defaults answer. Subclasses override what they want to decide themselves.
class MediaSourceEventInterceptor : public MediaSourceEvent {
public:
    ~MediaSourceEventInterceptor() override = default;

    // Refuses (warning) a delegate that is this object itself.
    void setDelegate(const std::weak_ptr<MediaSourceEvent> &delegate);
    std::shared_ptr<MediaSourceEvent> getDelegate() const;

    MediaOriginType getOriginType(MediaSource &sender) const override;
    std::string getOriginUrl(MediaSource &sender) const override;
    std::shared_ptr<toolkit::SockInfo> getOriginSock(MediaSource &sender) const override;
    bool seekTo(MediaSource &sender, uint32_t stamp) override;
    bool pause(MediaSource &sender, bool pause) override;
    bool speed(MediaSource &sender, float speed) override;
    bool close(MediaSource &sender) override;
    int totalReaderCount(MediaSource &sender) override;
    void onReaderChanged(MediaSource &sender, int size) override;
    void onRegist(MediaSource &sender, bool regist) override;
    bool setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path,
                     size_t max_second) override;
    bool isRecording(MediaSource &sender, int type) override;
    std::vector<std::shared_ptr<Track>> getMediaTracks(MediaSource &sender, bool ready) const override;
    toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &sender) override;
    std::shared_ptr<MultiMediaSourceMuxer> getMuxer(MediaSource &sender) const override;
    float getLossRate(MediaSource &sender, TrackType type) override;

private:
    mutable std::mutex _mtx;
    std::weak_ptr<MediaSourceEvent> _delegate;
};

class MediaSource : public std::enable_shared_from_this<MediaSource>, public toolkit::noncopyable {
public:
    using Ptr = std::shared_ptr<MediaSource>;
    // Turns one player's session into its description; runs on that player's poller.
    using PlayerConverter = std::function<std::any(const std::shared_ptr<toolkit::SockInfo> &player)>;
    // Receives the descriptions of every player, once.
    using PlayerListCallback = std::function<void(const std::list<std::any> &players)>;

    // A source that is never registered, for event calls that need a sender but have none.
    static MediaSource &NullMediaSource();

    // An empty vhost becomes DEFAULT_VHOST. The owner poller is the constructing thread's poller,
    // else one of the pool's.
    MediaSource(const std::string &schema, const MediaTuple &tuple);
    // Unregisters the source if it is still registered.
    virtual ~MediaSource();

    const std::string &getSchema() const { return _schema; }
    const std::string &getVhost() const { return _tuple.vhost; }
    const std::string &getApp() const { return _tuple.app; }
    const std::string &getId() const { return _tuple.stream; }
    const MediaTuple &getMediaTuple() const { return _tuple; }
    // schema://vhost/app/stream
    std::string getUrl() const;
    std::string shortUrl() const { return _tuple.shortUrl(); }

    // Creation time, seconds since the Unix epoch.
    uint64_t getCreateStamp() const { return _create_stamp; }
    uint64_t getAliveSecond() const;
    // Bytes per second of one track type, or of all for TrackInvalid.
    int getBytesSpeed(TrackType type = TrackInvalid);
    uint64_t getTotalBytes() const { return _speed[0].getTotal(); }
    // Counts bytes written to this form (by the form's writer).
    void addBytes(size_t bytes, TrackType type = TrackInvalid);

    // Readers of this form. Forms override it; the base answers 0 (also while a form is being
    // destroyed and its unregistration is broadcast).
    virtual int readerCount() { return 0; }
    // Readers of every form of the stream.
    int totalReaderCount();
    // Default: the listener's tracks.
    virtual std::vector<std::shared_ptr<Track>> getTracks(bool ready = true) const;
    // Players of this form; cb runs once (on a reader poller's thread, or at once without players).
    // The default has no players.
    virtual void getPlayerList(const PlayerListCallback &cb, const PlayerConverter &convert);

    MediaOriginType getOriginType() const;
    std::string getOriginUrl() const;
    std::shared_ptr<toolkit::SockInfo> getOriginSock() const;

    // Live sources refuse these (false).
    bool seekTo(uint32_t stamp);
    bool pause(bool pause);
    bool speed(float speed);
    // Without force, a stream that still has readers is not closed. False: refused, or no listener.
    bool close(bool force);
    bool setupRecord(int type, bool start, const std::string &custom_path, size_t max_second);
    bool isRecording(int type);
    toolkit::EventPoller::Ptr getOwnerPoller();
    std::shared_ptr<MultiMediaSourceMuxer> getMuxer() const;
    float getLossRate(TrackType type);

    // A form's writer calls this when its reader count changed; passed to the listener.
    void onReaderChanged(int size);
    // onReaderChanged for a form's ring, which reports on the thread that attached or detached the
    // reader while this source may be going away on its own poller: the source is held weakly.
    std::function<void(int)> readerChangedCallback();

    void setListener(const std::weak_ptr<MediaSourceEvent> &listener);
    std::weak_ptr<MediaSourceEvent> getListener() const;

    // Registers the source (it must be owned by a shared_ptr) and raises kBroadcastMediaChanged(true).
    // Refused (false, warning, no broadcast) when another live source holds the same schema, vhost,
    // app and stream, or when this one is registered already.
    bool regist();
    // Removes the source and raises kBroadcastMediaChanged(false); false when it was not registered.
    bool unregist();
    bool isRegisted() const { return _registered.load(); }

    // A producer's claim on a stream (vhost, app, stream), from its admission until it ends: a second
    // producer of the stream, of any protocol, is refused even before the first one's sources are
    // registered. False when the stream is claimed already or has a registered source; checked and
    // taken at once. An empty vhost means DEFAULT_VHOST.
    static bool claimStream(const MediaTuple &tuple);
    static void releaseStream(const MediaTuple &tuple);

    // The registered source, never creating one. An empty vhost means DEFAULT_VHOST. from_mp4 is
    // accepted for callers that ask not to load recordings; nothing is ever loaded here.
    static Ptr find(const std::string &schema, const std::string &vhost, const std::string &app,
                    const std::string &stream, bool from_mp4 = false);
    // Keeps a text literal as the fourth argument from binding to the bool of the overload below.
    static Ptr find(const std::string &schema, const std::string &vhost, const std::string &app, const char *stream,
                    bool from_mp4 = false) {
        return find(schema, vhost, app, std::string(stream ? stream : ""), from_mp4);
    }
    // Any form of the stream (the first in schema order).
    static Ptr find(const std::string &vhost, const std::string &app, const std::string &stream, bool from_mp4 = false);
    // Every registered source matching the arguments; an empty argument matches everything. cb
    // runs outside the registry lock, so it may look sources up or close them.
    static void for_each_media(const std::function<void(const Ptr &src)> &cb, const std::string &schema = "",
                               const std::string &vhost = "", const std::string &app = "",
                               const std::string &stream = "");

    // What an on-demand loader did with a request that found no source.
    enum class LoadResult {
        // Not a stream it makes: the usual wait and not-found broadcast follow.
        notMine,
        // It is making the stream: the wait follows, without the not-found broadcast.
        loading,
        // A stream it would make, refused (no such file, outside its root): no wait.
        refused,
    };
    using OnDemandLoader = std::function<LoadResult(const MediaInfo &info)>;
    // The loader findAsync asks before waiting (recorded files are played this way); one per process.
    static void setOnDemandLoader(OnDemandLoader loader);

    // Looks the requested form up; when it is not registered, raises kBroadcastNotFoundStream and
    // waits up to General::kMaxStreamWaitTimeMS for it. cb runs exactly once, on `poller`, with the
    // source, or null on time-out or when a listener closed the player. Without a sender nothing can
    // be broadcast, so there is no wait: cb gets the look-up's result.
    static void findAsync(const MediaInfo &info, const toolkit::EventPoller::Ptr &poller,
                          const std::shared_ptr<toolkit::SockInfo> &sender, const std::function<void(const Ptr &)> &cb);

    // The none-reader check of a stream: when no form of it has a reader, a delayed task on the
    // owner poller raises kBroadcastStreamNoneReader after General::kStreamNoneReaderDelayMS unless a
    // reader came back. One pending check per stream (vhost/app/stream).
    static void checkNoneReader(MediaSource &sender);

protected:
    struct NullTag {};
    MediaSource(NullTag);

private:
    std::shared_ptr<MediaSourceEvent> listener() const;

    std::string _schema;
    MediaTuple _tuple;
    uint64_t _create_stamp;
    uint64_t _create_ms;
    // [0] every track, [1] video, [2] audio
    BytesSpeed _speed[3];
    toolkit::EventPoller::Ptr _poller;
    std::atomic<bool> _registered{false};
    mutable std::mutex _listener_mtx;
    std::weak_ptr<MediaSourceEvent> _listener;
    // The placeholder NullMediaSource is not counted.
    std::optional<toolkit::ObjectStatistic<MediaSource>> _statistic;
};

} // namespace mediakit
