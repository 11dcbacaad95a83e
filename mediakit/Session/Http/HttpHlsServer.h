#pragma once
// Live HLS over HTTP, answered from the stream's HLS sources in memory: "/APP/STREAM/hls.m3u8" and
// its segments "/APP/STREAM/<n>.ts" (video/mp2t) from the "hls" source, "/APP/STREAM/hls.fmp4.m3u8"
// and its segments "/APP/STREAM/<n>.m4s" and "/APP/STREAM/init-<n>.mp4" (video/mp4) from the
// "hls.fmp4" source. Playlists are application/vnd.apple.mpegurl, not cached. The vhost is the
// "vhost" query argument, as for HTTP-FLV. Both forms are played alike; what follows holds for each.
//
// Players. A request belongs to the player of its cookie (HttpHlsServer::kCookieName, set on every
// answer to a client that does not send it yet; scoped to the stream's folder), or, without the
// cookie, to a player from the same peer address and User-Agent that has not returned its cookie
// yet (a client that never keeps cookies stays one player that way). A request of a client that is
// no player raises kBroadcastMediaPlayed once: refused, it is answered 403 with the refusal's text
// and nothing else; admitted, it becomes a viewer of the source (HlsViewers::addPlayer), which
// ends, with its flow report, once it stops fetching. Segment requests count as fetching too, and
// their bytes are the player's flow. Every play event is balanced by one flow report: a refused
// play (or one that did not become a player) reports an empty flow at once, as a refused HTTP-FLV
// play does when its connection ends.
//
// Not registered: a playlist request for a stream that has no such source waits for it as live
// players do (kBroadcastNotFoundStream, up to General::kMaxStreamWaitTimeMS) unless a file of that
// path exists under the HTTP root (recorded HLS is then served as a file); a segment request for
// such a stream is left to the file server.
#include <functional>
#include <memory>
#include <string>

#include "mediakit/Session/Http/HttpResponseInvoker.h"
#include "mediakit/Wire/Http/Parser.h"
#include "toolkit/Network/Session.h"

namespace mediakit {

class HttpHlsServer {
public:
    static const char *const kCookieName;

    enum class Result {
        // Not an HLS path, or one the file server answers.
        NotHls,
        // Taken: the invoker is (or will be) called.
        Taken,
    };

    // waiting(true/false): the request starts or stops waiting for its stream (bounded by the
    // stream wait, not by the session's answer time limit); called on the session's poller.
    static Result handle(const Parser &parser, const HttpResponseInvokerImp &invoker,
                         const std::shared_ptr<toolkit::Session> &session, const std::function<void(bool)> &waiting);
};

} // namespace mediakit
