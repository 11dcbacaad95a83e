// Media and session routes.
#include "src/WebApi/MediaApi.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <list>
#include <memory>
#include <typeinfo>
#include <vector>

#include "mediakit/Codec/Track.h"
#include "mediakit/Record/Recorder.h"
#include "src/WebApi/WebApi.h"
#include "toolkit/Network/Session.h"

using namespace toolkit;
using namespace mediakit;

namespace {

// The names are joined by a bare comma here; getMediaPlayerList spells out its own text with a
// space after each comma, so the two replies differ.
const char *kMissSource = "miss param:\"schema\",\"vhost\",\"app\",\"stream\"";

// Throws instead of returning null, so handlers use the result unchecked. They call it before
// deferring any work, while the exception can still leave through the handler itself.
MediaSource::Ptr findSource(const HttpAllArgs<ArgsMap> &allArgs) {
    auto src = MediaSource::find(allArgs["schema"], allArgs["vhost"], allArgs["app"], allArgs["stream"], false);
    if (!src) {
        throw ApiRetException("can not find the stream", API::NotFound);
    }
    return src;
}

// Runs `task` on the source's owner poller, at once when already there.
void onOwnerPoller(const MediaSource::Ptr &src, std::function<void()> task) {
    auto poller = src->getOwnerPoller();
    poller->async(std::move(task), true);
}

// A port of 0 and an empty address each switch their condition off. When both are set, a session
// must satisfy both.
bool sessionMatches(const Session::Ptr &session, uint16_t local_port, const std::string &peer_ip) {
    if (local_port != 0 && session->get_local_port() != local_port) {
        return false;
    }
    if (!peer_ip.empty() && session->get_peer_ip() != peer_ip) {
        return false;
    }
    return true;
}

// The sessions that the getAllSession/kick_sessions filter selects, with their ids.
std::vector<std::pair<std::string, Session::Ptr>> selectSessions(const HttpAllArgs<ArgsMap> &allArgs) {
    const uint16_t local_port = allArgs["local_port"].as<uint16_t>();
    const std::string peer_ip = allArgs["peer_ip"];
    std::vector<std::pair<std::string, Session::Ptr>> out;
    // The walk only gathers shared pointers. Callers act on the sessions after it has returned, so
    // kick_sessions shuts nothing down while the session map is being walked.
    SessionMap::Instance().for_each_session([&](const std::string &id, const Session::Ptr &session) {
        if (sessionMatches(session, local_port, peer_ip)) {
            out.emplace_back(id, session);
        }
    });
    return out;
}

// The players of every form of a stream, each once, in form order. `done` runs once, on the
// thread that delivers the last form's list.
void collectStreamPlayers(const MediaSource::Ptr &src, const MediaSource::PlayerConverter &convert,
                          const std::function<void(std::list<std::any> &&)> &done) {
    std::vector<MediaSource::Ptr> forms;
    MediaSource::for_each_media([&](const MediaSource::Ptr &form) { forms.push_back(form); }, "", src->getVhost(),
                                src->getApp(), src->getId());
    bool has_src = false;
    for (auto &form : forms) {
        has_src = has_src || form == src;
    }
    // The source may have left the registry since it was looked up. Putting it back keeps the list
    // non-empty; with no forms at all the loop below would make no request, and done would not
    // run.
    if (!has_src) {
        forms.insert(forms.begin(), src);
    }
    // State shared by the per-form callbacks, which keep it alive after this function returns. The
    // mutex guards it because forms may deliver their lists on different threads.
    struct Collect {
        std::mutex mtx;
        std::vector<std::list<std::any>> lists;
        // Compared as addresses only and not dereferenced, so the entries do not keep players
        // alive.
        std::vector<const SockInfo *> seen;
        size_t remaining;
        std::function<void(std::list<std::any> &&)> done;
    };
    auto collect = std::make_shared<Collect>();
    collect->lists.resize(forms.size());
    // The full count is set before the first request, so a list delivered while the loop is still
    // running cannot bring it to 0 early. Three forms count 3, 2, 1, 0, and the third delivery
    // finishes the job.
    collect->remaining = forms.size();
    collect->done = done;
    for (size_t i = 0; i < forms.size(); ++i) {
        // One player is seen by one form only; a player handed over between forms is listed once.
        MediaSource::PlayerConverter once = [collect, convert](const std::shared_ptr<SockInfo> &player) -> std::any {
            std::lock_guard<std::mutex> lck(collect->mtx);
            for (auto seen : collect->seen) {
                if (seen == player.get()) {
                    // An empty value marks a player already listed; the merge below drops it.
                    return std::any();
                }
            }
            collect->seen.push_back(player.get());
            // The conversion runs with the mutex held, so it should stay short and must not wait
            // for another form's list.
            return convert(player);
        };
        forms[i]->getPlayerList(
            [collect, i](const std::list<std::any> &players) {
                std::list<std::any> all;
                {
                    std::lock_guard<std::mutex> lck(collect->mtx);
                    // Each form writes to its own slot, so the result follows form order even if a
                    // later form answers first.
                    collect->lists[i] = players;
                    if (--collect->remaining != 0) {
                        return;
                    }
                    for (auto &list : collect->lists) {
                        for (auto &p : list) {
                            if (p.has_value()) {
                                all.push_back(p);
                            }
                        }
                    }
                }
                // Called after the lock's scope has ended, so building and sending the reply does
                // not happen under the mutex.
                collect->done(std::move(all));
            },
            once);
    }
}

} // namespace

std::string describeTypeName(const SockInfo &sock) {
    // On a reference to a polymorphic object typeid yields the class of the actual object, not
    // SockInfo.
    const char *raw = typeid(sock).name();
    // Some type names carry a leading '*' that is not part of the mangled name; the demangler
    // would reject it.
    if (*raw == '*') {
        ++raw;
    }
    int status = 0;
    // With a null buffer the demangler allocates the result with malloc, hence the free below. On
    // failure it returns null: the raw name is used instead, and free does nothing on null.
    char *name = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : raw;
    free(name);
    return out;
}

void dumpMediaTuple(const MediaTuple &tuple, Json::Value &item) {
    item["vhost"] = tuple.vhost;
    item["app"] = tuple.app;
    item["stream"] = tuple.stream;
}

void describeSocket(Json::Value &item, SockInfo &sock) {
    item["peer_ip"] = sock.get_peer_ip();
    item["peer_port"] = sock.get_peer_port();
    item["local_port"] = sock.get_local_port();
    item["local_ip"] = sock.get_local_ip();
    item["identifier"] = sock.getIdentifier();
}

Json::Value makeMediaSourceJson(MediaSource &media) {
    Json::Value item;
    item["schema"] = media.getSchema();
    dumpMediaTuple(media.getMediaTuple(), item);
    item["createStamp"] = (Json::UInt64)media.getCreateStamp();
    item["aliveSecond"] = (Json::UInt64)media.getAliveSecond();
    item["bytesSpeed"] = media.getBytesSpeed(TrackInvalid);
    item["readerCount"] = media.readerCount();
    item["totalReaderCount"] = media.totalReaderCount();
    const auto origin = media.getOriginType();
    item["originType"] = (int)origin;
    item["originTypeStr"] = getOriginTypeString(origin);
    item["originUrl"] = media.getOriginUrl();
    item["isRecordingMP4"] = media.isRecording(Recorder::type_mp4);
    item["isRecordingHLS"] = media.isRecording(Recorder::type_hls);
    // Both branches set the member, so a reader finds "originSock" either as an object or as null.
    if (auto sock = media.getOriginSock()) {
        describeSocket(item["originSock"], *sock);
    } else {
        item["originSock"] = Json::nullValue;
    }

    // Getting the poller may throw or yield null. Both count as not being on the source's thread,
    // which leaves "loss" out but still delivers the rest of the description.
    bool own_thread = false;
    try {
        auto poller = media.getOwnerPoller();
        own_thread = poller && poller->isCurrentThread();
    } catch (...) {
        own_thread = false;
    }
    // -1 stands for no report. Rates of -1, 2.5 and -1 come out as -1, 2.5 and 2.5: a leading
    // track has nothing to inherit and keeps -1.
    float last_loss = -1;
    for (auto &track : media.getTracks(false)) {
        Json::Value obj;
        const TrackType codec_type = track->getTrackType();
        obj["codec_id"] = (int)track->getCodecId();
        obj["codec_id_name"] = track->getCodecName();
        obj["ready"] = track->ready();
        obj["codec_type"] = (int)codec_type;
        if (own_thread) {
            float loss = media.getLossRate(codec_type);
            // A track whose transport reports nothing shares the rate of the one before it.
            if (loss == -1) {
                loss = last_loss;
            } else {
                last_loss = loss;
            }
            obj["loss"] = loss;
        }
        obj["frames"] = (Json::UInt64)track->getFrames();
        switch (codec_type) {
        case TrackVideo: {
            // If the track is not of the expected class the cast gives null, and the size is
            // reported as 0 instead of failing.
            auto video = std::dynamic_pointer_cast<VideoTrack>(track);
            const int gop_size = (int)track->getVideoGopSize();
            const int gop_interval_ms = (int)track->getVideoGopInterval();
            obj["width"] = video ? video->getVideoWidth() : 0;
            obj["height"] = video ? video->getVideoHeight() : 0;
            obj["key_frames"] = (Json::UInt64)track->getVideoKeyFrames();
            float fps = video ? video->getVideoFps() : 0;
            // A frame rate of 1 or less counts as unknown and is estimated from the last group of
            // pictures: 50 frames in 2000 ms give 50 * 1000 / 2000 = 25. The interval check
            // prevents a division by zero.
            if (fps <= 1 && gop_interval_ms != 0) {
                fps = (float)(gop_size * 1000.0 / gop_interval_ms);
            }
            // Rounded to a whole number, so 29.97 is reported as 30.
            obj["fps"] = (double)std::round(fps);
            obj["gop_size"] = gop_size;
            obj["gop_interval_ms"] = gop_interval_ms;
            break;
        }
        case TrackAudio: {
            auto audio = std::dynamic_pointer_cast<AudioTrack>(track);
            obj["sample_rate"] = audio ? audio->getAudioSampleRate() : 0;
            obj["channels"] = audio ? audio->getAudioChannel() : 0;
            obj["sample_bit"] = audio ? audio->getAudioSampleBit() : 0;
            break;
        }
        default:
            break;
        }
        // The array comes into being with the first append, so a source without tracks has no
        // "tracks" member.
        item["tracks"].append(obj);
    }
    return item;
}

// Handlers whose work may end later or on another thread take the async form and send their own
// reply through invoker; the others only fill val. Deferred lambdas capture what they need by
// value and build a fresh reply object, because the handler's own arguments may be gone when they
// run.
void installMediaApi() {
    api_regist("/index/api/getMediaList", [](API_ARGS_MAP) {
        // The descriptions are built on the handler's thread, so "loss" appears only for sources
        // owned by that thread. getMediaInfo moves to the owner poller and can therefore report
        // it.
        MediaSource::for_each_media(
            [&](const MediaSource::Ptr &media) { val["data"].append(makeMediaSourceJson(*media)); }, allArgs["schema"],
            allArgs["vhost"], allArgs["app"], allArgs["stream"]);
    });

    api_regist("/index/api/isMediaOnline", [](API_ARGS_MAP) {
        if (!checkArgs(allArgs, "schema", "vhost", "app", "stream")) {
            throw InvalidArgsException(kMissSource);
        }
        // An absent stream is a regular answer here, false, and not the NotFound error that
        // findSource raises.
        val["online"] =
            (bool)MediaSource::find(allArgs["schema"], allArgs["vhost"], allArgs["app"], allArgs["stream"], false);
    });

    api_regist("/index/api/getMediaPlayerList", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "schema", "vhost", "app", "stream")) {
            throw InvalidArgsException("miss param:\"schema\", \"vhost\", \"app\", \"stream\"");
        }
        auto src = findSource(allArgs);
        auto convert = [](const std::shared_ptr<SockInfo> &player) -> std::any {
            Json::Value obj;
            describeSocket(obj, *player);
            obj["typeid"] = describeTypeName(*player);
            return obj;
        };
        collectStreamPlayers(src, convert, [headerOut, invoker](std::list<std::any> &&players) {
            Json::Value val;
            val["code"] = API::Success;
            // Set up front so that a stream without players answers with an empty array and not
            // with null.
            val["data"] = Json::arrayValue;
            for (auto &p : players) {
                // This cast throws on any other content. It holds because convert returns only
                // Json::Value objects and the merge has dropped the empty entries.
                val["data"].append(std::any_cast<const Json::Value &>(p));
            }
            invoker(200, headerOut, val.toStyledString());
        });
    });

    api_regist("/index/api/getMediaInfo", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "schema", "vhost", "app", "stream")) {
            throw InvalidArgsException(kMissSource);
        }
        auto src = findSource(allArgs);
        // The captured pointer keeps the source alive until the task has run, even if it is
        // unregistered in the meantime.
        onOwnerPoller(src, [src, headerOut, invoker]() {
            Json::Value val = makeMediaSourceJson(*src);
            val["code"] = API::Success;
            invoker(200, headerOut, val.toStyledString());
        });
    });

    api_regist("/index/api/close_stream", [](API_ARGS_MAP_ASYNC) {
        if (!checkArgs(allArgs, "schema", "vhost", "app", "stream")) {
            throw InvalidArgsException(kMissSource);
        }
        auto src = findSource(allArgs);
        // Read before the task is queued, since allArgs refers to data that belongs to the
        // dispatch.
        const bool force = allArgs["force"].as<bool>();
        onOwnerPoller(src, [src, force, headerOut, invoker]() {
            const bool closed = src->close(force);
            Json::Value val;
            // A refused close still answers with HTTP 200; "result" -1 and the error code tell it
            // apart from success.
            val["result"] = closed ? 0 : -1;
            val["code"] = closed ? API::Success : API::OtherFailed;
            val["msg"] = closed ? "success" : "close failed";
            invoker(200, headerOut, val.toStyledString());
        });
    });

    api_regist("/index/api/close_streams", [](API_ARGS_MAP) {
        // Sources are gathered first and closed afterwards, because closing one may change the
        // registry that the walk goes through.
        std::list<MediaSource::Ptr> matched;
        MediaSource::for_each_media([&](const MediaSource::Ptr &media) { matched.push_back(media); }, allArgs["schema"],
                                    allArgs["vhost"], allArgs["app"], allArgs["stream"]);
        const bool force = allArgs["force"].as<bool>();
        int closed = 0;
        for (auto &media : matched) {
            // A source that refuses to close counts as hit but not as closed: three matches with
            // one refusal give count_hit 3 and count_closed 2.
            if (media->close(force)) {
                ++closed;
            }
        }
        val["count_hit"] = (int)matched.size();
        val["count_closed"] = closed;
    });

    api_regist("/index/api/getAllSession", [](API_ARGS_MAP) {
        // One object serves all rounds. Every round overwrites the same members and append stores
        // a copy, so nothing carries over from one session to the next.
        Json::Value item;
        for (auto &pr : selectSessions(allArgs)) {
            describeSocket(item, *pr.second);
            item["id"] = pr.first;
            item["typeid"] = describeTypeName(*pr.second);
            val["data"].append(item);
        }
    });

    api_regist("/index/api/kick_session", [](API_ARGS_MAP) {
        if (!checkArgs(allArgs, "id")) {
            throw InvalidArgsException("miss param:\"id\"");
        }
        auto session = SessionMap::Instance().get(allArgs["id"]);
        // The id may come from an earlier getAllSession reply, and the session may have ended
        // since then.
        if (!session) {
            throw ApiRetException("can not find the target", API::OtherFailed);
        }
        session->safeShutdown(SockException(Err_shutdown, "self shutdown"));
    });

    api_regist("/index/api/kick_sessions", [](API_ARGS_MAP) {
        auto selected = selectSessions(allArgs);
        for (auto &pr : selected) {
            pr.second->safeShutdown(SockException(Err_shutdown, "self shutdown"));
        }
        // This is the number of sessions asked to shut down, not a confirmation that they are
        // gone.
        val["count_hit"] = (int)selected.size();
    });
}
