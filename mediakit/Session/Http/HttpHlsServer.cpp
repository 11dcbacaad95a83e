/*
 * Answers requests for live HLS playlists and segments from sources held in memory. handle()
 * recognises the path, fills one HlsRequest and finds the source, at once or after an asynchronous
 * wait. onSource() then serves a known player directly or raises the play event, whose answer
 * reaches onPlayAnswer(), and serve() sends the playlist or segment. The HlsRequest is shared by
 * the callbacks of these steps and holds the session weakly, so steps that resume later check
 * again what still exists. Every NotHls result is returned before the invoker is used, which
 * leaves the request free for the file server.
 */
#include "mediakit/Session/Http/HttpHlsServer.h"

#include <atomic>
#include <cctype>

#include "mediakit/Forms/FormMediaSource.h"
#include "mediakit/Forms/Hls/HlsMediaSource.h"
#include "mediakit/Core/config.h"
#include "mediakit/Session/Http/HlsViewers.h"
#include "mediakit/Session/Http/HttpFileManager.h"
#include "mediakit/Wire/Http/strCoding.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

const char *const HttpHlsServer::kCookieName = "hls_player";

namespace {

constexpr char kPlaylistType[] = "application/vnd.apple.mpegurl";
// How often a request that waits for a paused on-demand stream looks for its playlist.
constexpr uint64_t kPlaylistPollMs = 100;

// What a last path segment names, and in which HLS form.
struct HlsName {
    // Points at a string literal, as does type, so the struct can be copied without owning
    // anything.
    const char *schema = nullptr; // null: not an HLS name
    bool playlist = false;
    const char *type = nullptr; // of a segment
};

// `prefix` + 1 to 20 digits + `suffix`.
bool numbered(const std::string &name, const std::string &prefix, const std::string &suffix) {
    // The name must be longer than prefix and suffix together, so the two cannot overlap and at
    // least one digit remains: ".ts" has 3 characters against 0 + 3 and fails, while "12.ts"
    // leaves two digits to check.
    if (name.size() <= prefix.size() + suffix.size() || name.size() > prefix.size() + suffix.size() + 20 ||
        !start_with(name, prefix) || !end_with(name, suffix)) {
        return false;
    }
    for (size_t i = prefix.size(); i + suffix.size() < name.size(); ++i) {
        // The cast matters because isdigit is undefined for the negative values a plain char can
        // hold.
        if (!isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// Matching is exact and case-sensitive. "7.ts" gives hls, "7.m4s" and "init-7.mp4" give hls.fmp4,
// and a name that fits no form leaves schema null, which handle() reads as not HLS.
HlsName hlsName(const std::string &name) {
    HlsName out;
    if (name == "hls.m3u8") {
        out.schema = "hls";
        out.playlist = true;
    } else if (name == "hls.fmp4.m3u8") {
        out.schema = "hls.fmp4";
        out.playlist = true;
    } else if (numbered(name, "", ".ts")) {
        out.schema = "hls";
        out.type = "video/mp2t";
    } else if (numbered(name, "", ".m4s") || numbered(name, "init-", ".mp4")) {
        out.schema = "hls.fmp4";
        out.type = "video/mp4";
    }
    return out;
}

// Accepts only the characters of host names, ports and bracketed IPv6 addresses. The client's Host
// field is pasted into a stream address in handle(), so a "/", "?" or space in it would change how
// that address is parsed.
bool plainHost(const std::string &host) {
    if (host.empty() || host.size() > 255) {
        return false;
    }
    for (unsigned char c : host) {
        if (!isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') {
            return false;
        }
    }
    return true;
}

// Our cookie's value in a Cookie field ("a=b; hls_player=...").
std::string requestCookie(const Parser &parser) {
    const std::string &field = parser["Cookie"];
    if (field.empty()) {
        return std::string();
    }
    for (auto &part : split(field, ";")) {
        std::string item = trim(std::string(part));
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        // The first cookie of this name decides: if its value is not a valid player id the request
        // counts as having no cookie, and later ones of the same name are not looked at.
        if (trim(item.substr(0, eq)) == HttpHlsServer::kCookieName) {
            std::string value = trim(item.substr(eq + 1));
            return HlsViewers::validPlayerId(value) ? value : std::string();
        }
    }
    return std::string();
}

// State of one request, kept alive by whichever callback is pending. peer_info is taken while the
// session exists, so that a flow report can still be sent after the client has left.
struct HlsRequest {
    bool playlist = false;
    std::string schema;
    std::string segment;
    std::string segment_type;
    MediaInfo info;
    std::string cookie;
    std::string peer_key;
    std::string cookie_path;
    std::string peer;
    std::shared_ptr<HlsPeerInfo> peer_info;
    HttpResponseInvokerImp invoker;
    std::weak_ptr<Session> session;
    EventPoller::Ptr poller;
    std::function<void(bool)> waiting;
};
using HlsRequestPtr = std::shared_ptr<HlsRequest>;

void answerStatus(const HlsRequestPtr &req, int code, const std::string &text) {
    auto ans = HttpFileManager::errorPage(code, text);
    req->invoker(ans.code, ans.headers, ans.body);
}

void answerNotFound(const HlsRequestPtr &req) {
    auto ans = HttpFileManager::notFound();
    req->invoker(ans.code, ans.headers, ans.body);
}

StrCaseMap answerHeaders(const HlsRequestPtr &req, const std::string &id, const char *type) {
    StrCaseMap headers;
    headers.set("Content-Type", type);
    // A client that sent a different id, or none, is told its id again on every playlist or
    // segment answer until it returns it.
    if (req->cookie != id) {
        headers.set("Set-Cookie", std::string(HttpHlsServer::kCookieName) + "=" + id + "; Path=" + req->cookie_path +
                                      "; HttpOnly; SameSite=Lax");
    }
    return headers;
}

// Looks for the playlist and, while it is empty, schedules itself again with the same deadline, so
// repeated looks do not extend the wait. With 1000 ms to wait and a look every 100 ms, about ten
// looks are made before the 404.
void servePlaylist(const HlsRequestPtr &req, const HlsMediaSource::Ptr &src, const std::string &id,
                   uint64_t deadline_ms) {
    std::string text = src->getPlaylist();
    if (text.empty()) {
        // Paused on demand (or between runs): the first segment of the next run is on its way.
        src->touch();
        if (getCurrentMillisecond() >= deadline_ms) {
            WarnL << "HLS playlist of " << src->getUrl() << " not ready in time for " << req->peer;
            answerNotFound(req);
            return;
        }
        if (req->waiting) {
            req->waiting(true);
        }
        // Held weakly, so that a waiting request does not keep a stopped source alive.
        std::weak_ptr<HlsMediaSource> weak_src = src;
        req->poller->doDelayTask(kPlaylistPollMs, [req, weak_src, id, deadline_ms]() -> uint64_t {
            auto src = weak_src.lock();
            // A source that has gone or been unregistered ends the wait with a 404 at once instead
            // of at the deadline.
            if (!src || !src->isRegisted()) {
                answerNotFound(req);
                return 0;
            }
            if (req->session.expired()) {
                return 0;
            }
            servePlaylist(req, src, id, deadline_ms);
            return 0;
        });
        return;
    }
    // Also reached when the playlist was ready at the first look, so the callback must accept
    // false without an earlier true.
    if (req->waiting) {
        req->waiting(false);
    }
    auto headers = answerHeaders(req, id, kPlaylistType);
    headers.set("Cache-Control", "no-cache");
    req->invoker(200, headers, text);
}

void serveSegment(const HlsRequestPtr &req, const HlsMediaSource::Ptr &src, const std::string &id) {
    auto seg = src->getSegment(req->segment);
    if (!seg || !seg->data) {
        DebugL << "HLS segment " << req->segment << " of " << src->getUrl() << " is not (or no longer) held";
        answerNotFound(req);
        return;
    }
    // The full segment size is added to the player's flow before the answer is handed to the
    // invoker, so it measures what was served, not what the client received.
    if (auto viewers = HlsViewers::of(src)) {
        viewers->addPlayerBytes(id, seg->data->size());
    }
    auto headers = answerHeaders(req, id, req->segment_type.c_str());
    req->invoker(200, headers, Buffer::Ptr(std::make_shared<SharedBytesBuffer>(seg->data)));
}

void serve(const HlsRequestPtr &req, const HlsMediaSource::Ptr &src, const std::string &id) {
    if (req->playlist) {
        GET_CONFIG(uint32_t, wait_ms, General::kMaxStreamWaitTimeMS);
        // The deadline is fixed here, once the player is known, so time spent finding the source
        // or on the play check does not count. A wait of 0 becomes 1 ms: at time 5000 the deadline
        // is 5001, so an empty playlist normally gets one more look at about 5100 before the 404,
        // where a deadline of 5000 would fail immediately.
        servePlaylist(req, src, id, getCurrentMillisecond() + (wait_ms ? wait_ms : 1));
    } else {
        serveSegment(req, src, id);
    }
}

// A play event that did not become a player (refused, or a duplicate of a player that raced in) is
// balanced by an empty flow report, so that whoever counts plays from the two events stays right.
void reportUnplayed(const HlsRequestPtr &req) {
    // With a non-zero flow threshold no empty report is sent.
    GET_CONFIG(uint32_t, threshold_kb, General::kFlowThreshold);
    if (threshold_kb) {
        return;
    }
    try {
        NOTICE_EMIT(BroadcastFlowReportArgs, Broadcast::kBroadcastFlowReport, req->info, uint64_t(0), uint64_t(0), true,
                    static_cast<SockInfo &>(*req->peer_info));
    } catch (std::exception &ex) {
        WarnL << "flow report listener failed: " << ex.what();
    }
}

// On the session's poller.
void onPlayAnswer(const HlsRequestPtr &req, const HlsMediaSource::Ptr &src, const std::string &err) {
    // The lock keeps the session alive until addPlayer() has used it.
    auto session = req->session.lock();
    if (!session) {
        // The client left before the answer: it never played.
        reportUnplayed(req);
        return;
    }
    if (!err.empty()) {
        WarnL << "HLS play of " << req->info.getUrl() << " by " << req->peer << " refused: " << err;
        reportUnplayed(req);
        GET_CONFIG(std::string, charset, Http::kCharSet);
        StrCaseMap headers;
        headers.set("Content-Type", "text/plain; charset=" + charset);
        req->invoker(403, headers, err);
        return;
    }
    bool created = false;
    auto id = HlsViewers::of(src)->addPlayer(req->cookie, req->peer_key, req->info, *session, &created);
    // No new player was made although a play event was raised. Either a parallel request of the
    // same client was admitted first, and id names that player, or the player was refused and id
    // is empty; the event is balanced in both cases.
    if (!created) {
        reportUnplayed(req);
    }
    if (id.empty()) {
        answerStatus(req, 503, "Too many HLS players of this stream.");
        return;
    }
    serve(req, src, id);
}

// Reached with a source in hand, from handle() directly or after the wait. No play event has been
// raised yet, so a vanished session needs no flow report.
void onSource(const HlsRequestPtr &req, const HlsMediaSource::Ptr &src) {
    auto session = req->session.lock();
    if (!session) {
        return;
    }
    src->touch();
    // Known players are served without a new event, so playlist refreshes and segment fetches do
    // not repeat the play check.
    auto id = HlsViewers::of(src)->findPlayer(req->cookie, req->peer_key);
    if (!id.empty()) {
        serve(req, src, id);
        return;
    }
    // A new player: the play check decides, once for the whole play.
    auto poller = req->poller;
    // Shared by all copies of the invoker, so only the first answer counts, whichever copy gives
    // it.
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<HlsMediaSource> weak_src = src;
    Broadcast::AuthInvoker auth = [req, weak_src, poller, once](const std::string &err) {
        if (once->exchange(true)) {
            WarnL << "play check answered again; ignored";
            return;
        }
        // A listener may answer later or from another thread; the result is carried to the
        // session's poller, where the source is looked up again.
        poller->async(
            [req, weak_src, err]() {
                auto src = weak_src.lock();
                if (!src) {
                    reportUnplayed(req);
                    answerNotFound(req);
                    return;
                }
                onPlayAnswer(req, src, err);
            },
            false);
    };
    int listeners = 0;
    try {
        listeners = NOTICE_EMIT(BroadcastMediaPlayedArgs, Broadcast::kBroadcastMediaPlayed, req->info, auth,
                                static_cast<SockInfo &>(*session));
    } catch (std::exception &ex) {
        WarnL << "play check of " << req->info.getUrl() << " failed: " << ex.what();
        // A throwing listener counts as a refusal, unless an answer was already given before the
        // throw: then once keeps that first answer.
        auth(std::string("play check failed: ") + ex.what());
        return;
    }
    // With no listener nobody would ever answer, so the play is admitted here.
    if (listeners == 0) {
        auth("");
    }
}

} // namespace

HttpHlsServer::Result HttpHlsServer::handle(const Parser &parser, const HttpResponseInvokerImp &invoker,
                                            const std::shared_ptr<Session> &session,
                                            const std::function<void(bool)> &waiting) {
    const std::string &url = parser.url();
    auto slash = url.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return Result::NotHls;
    }
    // The name is compared as sent, before the path is normalised, so requests that are not HLS
    // leave early.
    const std::string last = url.substr(slash + 1);
    const HlsName name = hlsName(last);
    if (!name.schema) {
        return Result::NotHls;
    }
    const bool playlist = name.playlist;
    std::string clean;
    if (!strCoding::NormalizePath(url, clean) || clean.back() == '/') {
        return Result::NotHls;
    }
    // "/APP/STREAM/<name>": the app is the first segment, the stream everything up to the name.
    auto clean_slash = clean.rfind('/');
    // For "/live/cam/hls.m3u8" the last slash is at 9, so 8 characters from index 1 give
    // "live/cam". "/live/hls.m3u8" gives "live", which has no stream part and is declined.
    std::string tuple = clean.substr(1, clean_slash - 1);
    if (tuple.find('/') == std::string::npos || tuple.back() == '/' || tuple.front() == '/') {
        return Result::NotHls;
    }

    auto req = std::make_shared<HlsRequest>();
    req->playlist = playlist;
    req->schema = name.schema;
    req->segment = last;
    req->segment_type = name.type ? name.type : "";
    req->invoker = invoker;
    req->session = session;
    req->poller = session->getPoller();
    req->waiting = waiting;
    req->cookie = requestCookie(parser);
    req->peer = session->get_peer_ip() + ":" + std::to_string(session->get_peer_port());
    req->peer_info = std::make_shared<HlsPeerInfo>(*session);
    // The port is left out, so a client that reconnects from another port still matches its
    // player.
    req->peer_key = session->get_peer_ip() + "|" + parser["User-Agent"];
    // The cookie belongs to the stream's folder; a path that could break the attribute gets "/".
    std::string dir = url.substr(0, slash + 1);
    req->cookie_path = dir.find_first_of(";,\" ") == std::string::npos ? dir : std::string("/");

    // In the address built below, "?" or "#" would end the path and cut the stream name short.
    if (tuple.find_first_of("?#") != std::string::npos) {
        answerStatus(req, 400, "Invalid stream name.");
        return Result::Taken;
    }
    std::string host = parser["Host"];
    if (!plainHost(host)) {
        host = session->get_local_ip();
        // An IPv6 address is bracketed, so that its colons are not confused with the one before
        // the port.
        if (host.find(':') != std::string::npos) {
            host = "[" + host + "]";
        }
        host += ":" + std::to_string(session->get_local_port());
    }
    std::string address = req->schema + "://" + host + "/" + tuple;
    // The query goes along, so that arguments such as the vhost reach the lookup and the listeners
    // of the play event.
    if (!parser.params().empty()) {
        address += "?" + parser.params();
    }
    try {
        req->info.parse(address);
    } catch (std::exception &ex) {
        WarnL << "invalid HLS address " << parser.fullUrl() << ": " << ex.what();
        answerStatus(req, 400, "Invalid stream address.");
        return Result::Taken;
    }

    // A registered source comes first; files under the root are considered only when there is
    // none.
    auto src = std::dynamic_pointer_cast<HlsMediaSource>(
        MediaSource::find(req->schema, req->info.vhost, req->info.app, req->info.stream));
    if (src) {
        onSource(req, src);
        return Result::Taken;
    }
    if (!playlist) {
        return Result::NotHls;
    }
    GET_CONFIG(std::string, root, Http::kRootPath);
    std::string path;
    // Only Ok counts as a recorded playlist; any other result goes on to wait for a live stream.
    if (!root.empty() && HttpFileManager::resolvePath(root, url, path) == HttpFileManager::PathResult::Ok) {
        return Result::NotHls;
    }
    // Raised before findAsync(), whose callback lowers it, so the order holds however soon the
    // callback runs.
    if (waiting) {
        waiting(true);
    }
    MediaSource::findAsync(req->info, req->poller, session, [req](const MediaSource::Ptr &found) {
        if (req->session.expired()) {
            return;
        }
        if (req->waiting) {
            req->waiting(false);
        }
        auto src = std::dynamic_pointer_cast<HlsMediaSource>(found);
        if (!src) {
            InfoL << "HLS stream not found: " << req->info.getUrl();
            answerNotFound(req);
            return;
        }
        onSource(req, src);
    });
    return Result::Taken;
}

} // namespace mediakit
