#pragma once
// HTTP/1.1 client for one request: web hooks, origin and proxy requests, HTTP-FLV pulls.
//
//   auto req = std::make_shared<HttpRequester>();     // binds to a poller of EventPollerPool
//   req->setMethod("POST");
//   req->setBody(text);
//   req->addHeader("Content-Type", "application/json");
//   req->startRequester(url, [req](const SockException &ex, const Parser &reply) { ... }, 10);
//
// Threads: configure before startRequester(), from one thread; startRequester() and cancel() may be
// called from any thread. Everything else, the completion included, runs on the requester's poller.
// Name resolution runs on the resolver's own thread, never on the poller.
//
// Completion: called exactly once per startRequester(): with an error (Err_refused, Err_timeout,
// Err_reset, Err_dns, Err_eof, Err_shutdown for cancel(), Err_other for a bad reply or a TLS failure)
// and an empty reply, or with no error and the whole reply (status line, headers, body). Any status
// completes without error; judging it is the caller's. The time limit covers connect, TLS handshake,
// sending and the whole reply (with a body sink: up to the end of the reply head).
//
// Ownership: the caller keeps the requester alive until the completion ran (capturing it in the
// completion is the usual way; the capture is released right after the call). A requester destroyed
// earlier drops its connection and never calls the completion. One request at a time; a requester may
// be started again from or after its completion.
//
// Bounds: the reply head is limited by HttpLimits (64 KiB), the kept body by setMaxReplySize(); past
// either the request fails with a clear error and the connection is dropped, so a hostile server can
// neither grow memory nor hold a poller.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mediakit/Wire/Http/HttpMessageReader.h"
#include "mediakit/Wire/Http/Parser.h"
#include "mediakit/Wire/Http/StrCaseMap.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace toolkit {
class Buffer;
class TcpClient;
} // namespace toolkit

namespace mediakit {

namespace Http {
// Check the certificate of https:// servers against the system's trusted certificates ("1", the
// default); "0" accepts self-signed receivers. Read when a request starts.
extern const std::string kSslVerifyPeer; // "http.sslVerifyPeer"
} // namespace Http

// The parts of an http:// or https:// URL a request needs. The path and query are kept exactly as
// given (no decoding or re-encoding).
struct HttpUrl {
    bool https = false;
    std::string host;   // name or address, IPv6 without brackets
    uint16_t port = 0;  // explicit or the scheme's default
    std::string target; // "/path?query", "/" when the URL has no path
    std::string hostHeader() const;

    // False (with a reason in `err`) for other schemes, user information, an empty host or a bad port.
    static bool parse(const std::string &url, HttpUrl &out, std::string &err);
};

class HttpRequester : public std::enable_shared_from_this<HttpRequester> {
public:
    using Ptr = std::shared_ptr<HttpRequester>;
    using HttpRequesterResult = std::function<void(const toolkit::SockException &ex, const Parser &response)>;
    // Streaming replies: the head as soon as it is read; false aborts the request.
    using HeadCB = std::function<bool(const Parser &head)>;
    // Streaming replies: body bytes as they arrive; false aborts the request.
    using BodyCB = std::function<bool(const char *data, size_t len)>;

    static constexpr size_t kDefaultMaxReplySize = 1024 * 1024;

    // poller null: one of EventPollerPool's.
    explicit HttpRequester(const toolkit::EventPoller::Ptr &poller = nullptr);
    ~HttpRequester();
    HttpRequester(const HttpRequester &) = delete;
    HttpRequester &operator=(const HttpRequester &) = delete;

    // Default "GET".
    void setMethod(std::string method);
    // Sent with its Content-Length (also when empty, for methods that carry a body).
    void setBody(std::string body);
    // Replaces a header of the same name (case-insensitive). Host, Content-Length and Connection are
    // the requester's own.
    void addHeader(const std::string &key, std::string value);
    // Largest body kept in the reply, bytes (0: kDefaultMaxReplySize).
    void setMaxReplySize(size_t bytes);
    // Overrides "http.sslVerifyPeer" for this requester.
    void setVerifyPeer(bool verify);
    // Hands the body to `on_body` instead of keeping it (no size bound; the time limit ends with the
    // head). The completion then gets the head and an empty body at the end of the reply.
    void setOnHead(HeadCB on_head) { _on_head = std::move(on_head); }
    void setOnBody(BodyCB on_body) { _on_body = std::move(on_body); }

    // Starts the request; timeout_sec <= 0 means 10 seconds.
    void startRequester(const std::string &url, const HttpRequesterResult &cb, float timeout_sec = 10);
    // Ends a running request: the completion is called with Err_shutdown. No effect when idle.
    void cancel();

    const toolkit::EventPoller::Ptr &getPoller() const { return _poller; }
    // URL of the running or the last request.
    const std::string &url() const { return _url; }

private:
    class Connection;
    friend class Connection;

    void startOnPoller(const std::string &url, const HttpRequesterResult &cb, float timeout_sec);
    void onConnected(const toolkit::SockException &ex);
    void onData(const char *data, size_t len);
    void onClosed(const toolkit::SockException &ex);
    // Runs the reader over what arrived; completes the request when the reply is whole or broken.
    void readReply();
    void finish(const toolkit::SockException &ex, bool with_reply);
    std::string buildRequest() const;

    toolkit::EventPoller::Ptr _poller;
    std::string _method = "GET";
    std::string _body;
    StrCaseMap _headers;
    size_t _max_reply = kDefaultMaxReplySize;
    int _verify = -1; // -1: the setting
    HeadCB _on_head;
    BodyCB _on_body;

    // Poller thread only while a request runs.
    bool _running = false;
    uint64_t _generation = 0;
    std::string _url;
    HttpUrl _target;
    HttpRequesterResult _cb;
    std::shared_ptr<toolkit::TcpClient> _conn;
    toolkit::DelayTask::Ptr _timer;
    std::unique_ptr<HttpResponseReader> _reader;
    bool _head_seen = false;
    toolkit::ObjectStatistic<HttpRequester> _statistic;
};

} // namespace mediakit
