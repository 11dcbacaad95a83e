/*
 * Sends one HTTP or HTTPS request over its own connection and reports the reply or the failure
 * through a completion callback. startRequester() and cancel() post to the poller, where
 * startOnPoller() parses the URL, arms the timer and opens a Connection. That Connection passes
 * socket events to onConnected(), onData() and onClosed(), and readReply() turns the received
 * bytes into reader events. Success, errors, timeout and cancellation all end in finish(), which
 * clears _running and lets go of the timer, connection and reader before it calls the completion.
 */
#include "mediakit/Session/Http/HttpRequester.h"

#include "mediakit/Core/config.h"
#include "toolkit/Network/SessionWithSSL.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

StatisticImp(mediakit::HttpRequester);

namespace mediakit {

namespace Http {
const std::string kSslVerifyPeer = "http.sslVerifyPeer";
} // namespace Http

namespace {
// Runs during static initialization and writes the default only if the key is absent, so a value
// set earlier is kept.
onceToken s_register_keys([]() {
    auto &ini = mINI::Instance();
    if (!ini.count(Http::kSslVerifyPeer)) {
        ini[Http::kSslVerifyPeer] = 1;
    }
});

// Accepts 1 to 65535 in plain digits; signs and blanks fail. Leading zeros pass within the length
// limit, so "00080" gives 80. `port` is written on success only, which lets parse() put the
// scheme's default there first.
bool parsePort(const std::string &text, uint16_t &port) {
    // Five digits give at most 99999, so the sum below cannot overflow before its range check.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// A header value must stay one line: a CR or LF in it would start a header of the peer's choosing.
std::string oneLine(const std::string &value) {
    // Bytes are replaced one for one, so the length stays the same: "a\r\nb" becomes "a", two
    // spaces and "b".
    std::string out = value;
    for (auto &c : out) {
        if (c == '\r' || c == '\n' || c == '\0') {
            c = ' ';
        }
    }
    return out;
}

// The comparison is case-sensitive, as HTTP methods are: "post" does not count here.
bool methodHasBody(const std::string &method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}
} // namespace

// `host` is stored without brackets, so a colon in it means an IPv6 address and the brackets are
// put back. The scheme's default port is left out: "::1" with https gives "[::1]" on port 443 and
// "[::1]:8443" on port 8443.
std::string HttpUrl::hostHeader() const {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (https ? 443 : 80)) {
        out += ":" + std::to_string(port);
    }
    return out;
}

bool HttpUrl::parse(const std::string &url, HttpUrl &out, std::string &err) {
    out = HttpUrl();
    // The target is later copied into the request line as it is, where a space or line break would
    // split the line. The char is unsigned so that bytes from 0x80 up are not taken for negative
    // values and refused.
    for (unsigned char c : url) {
        if (c <= ' ' || c == 0x7f) {
            err = "blank or control character in url";
            return false;
        }
    }
    size_t rest;
    // substr() clamps to the text's length, so a URL shorter than the prefix just fails to match.
    // The scheme matches in any letter case.
    if (strCaseEqual(std::string_view(url).substr(0, 7), "http://")) {
        rest = 7;
    } else if (strCaseEqual(std::string_view(url).substr(0, 8), "https://")) {
        out.https = true;
        rest = 8;
    } else {
        err = "not an http or https url";
        return false;
    }
    size_t end = url.find_first_of("/?#", rest);
    std::string authority = url.substr(rest, end == std::string::npos ? std::string::npos : end - rest);
    std::string target = end == std::string::npos ? "" : url.substr(end);
    // The fragment belongs to the client alone (RFC 9110 4.2.4).
    auto hash = target.find('#');
    if (hash != std::string::npos) {
        target.erase(hash);
    }
    if (target.empty() || target[0] != '/') {
        target = "/" + target;
    }
    // Tested before the host is split at its colon; otherwise "user:pw@host" would be read as host
    // "user" with a bad port.
    if (authority.find('@') != std::string::npos) {
        err = "user information in an http url is not supported";
        return false;
    }
    std::string port_text;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) {
            err = "unclosed [ in url host";
            return false;
        }
        out.host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                err = "bad text after the url host";
                return false;
            }
            port_text = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        // A second colon outside brackets is ambiguous: in "::1:80" the last group could be a port
        // or part of the address.
        if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos) {
            err = "an IPv6 url host must be in brackets";
            return false;
        }
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = authority.substr(colon + 1);
        }
    }
    if (out.host.empty()) {
        err = "empty url host";
        return false;
    }
    out.port = out.https ? 443 : 80;
    if (!port_text.empty() && !parsePort(port_text, out.port)) {
        err = "bad url port \"" + port_text + "\"";
        return false;
    }
    out.target = std::move(target);
    return true;
}

// The TCP side of one request; hands everything to its requester, which it holds weakly.
class HttpRequester::Connection : public TcpClient {
public:
    Connection(const EventPoller::Ptr &poller, const std::weak_ptr<HttpRequester> &owner)
        : TcpClient(poller), _owner(owner) {}

    void onConnect(const SockException &ex) override {
        if (auto owner = current()) {
            owner->onConnected(ex);
        }
    }
    void onRecv(const Buffer::Ptr &buf) override {
        if (auto owner = current()) {
            owner->onData(buf->data(), buf->size());
        }
    }
    void onError(const SockException &ex) override {
        if (auto owner = current()) {
            owner->onClosed(ex);
        }
    }

private:
    // The owner while this is still its connection; it stays alive for the whole callback even when
    // the completion releases the last outside reference.
    HttpRequester::Ptr current() {
        auto owner = _owner.lock();
        // finish() moves _conn away, so late events of a dropped connection fail this test even
        // when the same requester already runs a new request on another connection.
        if (!owner || owner->_conn.get() != static_cast<TcpClient *>(this)) {
            return nullptr;
        }
        return owner;
    }

    std::weak_ptr<HttpRequester> _owner;
};

HttpRequester::HttpRequester(const EventPoller::Ptr &poller)
    : _poller(poller ? poller : EventPollerPool::Instance().getPoller()) {}

// Releases the timer and connection without calling the completion. Tasks still queued hold weak
// pointers and find the requester gone.
HttpRequester::~HttpRequester() {
    if (_timer) {
        _timer->cancel();
    }
    if (_conn) {
        // Released on a later turn of the poller: this may run inside one of its callbacks.
        auto conn = std::move(_conn);
        _poller->async([conn]() {}, false);
    }
}

void HttpRequester::setMethod(std::string method) {
    _method = std::move(method);
}

void HttpRequester::setBody(std::string body) {
    _body = std::move(body);
}

void HttpRequester::addHeader(const std::string &key, std::string value) {
    _headers.erase(key);
    _headers.emplace(key, std::move(value));
}

void HttpRequester::setMaxReplySize(size_t bytes) {
    _max_reply = bytes ? bytes : kDefaultMaxReplySize;
}

void HttpRequester::setVerifyPeer(bool verify) {
    // Once called, _verify no longer has its initial -1, so later requests of this requester
    // ignore the setting.
    _verify = verify ? 1 : 0;
}

void HttpRequester::startRequester(const std::string &url, const HttpRequesterResult &cb, float timeout_sec) {
    std::weak_ptr<HttpRequester> weak = weak_from_this();
    if (weak.expired()) {
        // Not owned by a shared_ptr: the connection could not hold it.
        ErrorL << "HttpRequester must be owned by a std::shared_ptr before startRequester";
        return;
    }
    // The arguments are copied because the caller's references may be gone when the task runs. The
    // requester is captured weakly, so a queued start does not keep it alive.
    _poller->async(
        [weak, url, cb, timeout_sec]() {
            if (auto self = weak.lock()) {
                self->startOnPoller(url, cb, timeout_sec);
            }
        },
        false);
}

// _running belongs to the poller thread, so it is tested inside the task. If the request ends
// before the task runs, nothing happens and the completion is not called again.
void HttpRequester::cancel() {
    std::weak_ptr<HttpRequester> weak = weak_from_this();
    _poller->async(
        [weak]() {
            auto self = weak.lock();
            if (self && self->_running) {
                self->finish(SockException(Err_shutdown, "http request cancelled"), false);
            }
        },
        false);
}

void HttpRequester::startOnPoller(const std::string &url, const HttpRequesterResult &cb, float timeout_sec) {
    if (_running) {
        // The earlier request ends first, so that each completion is still called once.
        finish(SockException(Err_shutdown, "http request replaced by a new one"), false);
    }
    // Gives this request a number of its own, which its timer compares before acting.
    ++_generation;
    _running = true;
    _cb = cb;
    _url = url;
    _head_seen = false;

    std::string err;
    // A bad URL also ends through finish(), so the caller hears of it in the completion, on the
    // poller, like other failures.
    if (!HttpUrl::parse(url, _target, err)) {
        finish(SockException(Err_other, err + ": " + url), false);
        return;
    }

    HttpLimits limits;
    limits.maxBodySize = _max_reply;
    limits.maxStreamedBodySize = 0;
    _reader = std::make_unique<HttpResponseReader>(limits);
    _reader->setRequestMethod(_method);
    // Without a body sink no head event is asked for, so the timer keeps covering the whole reply.
    _reader->setHeadEvents(static_cast<bool>(_on_body));

    uint64_t ms = timeout_sec > 0 ? static_cast<uint64_t>(timeout_sec * 1000) : 10000;
    // A tiny positive limit truncates to zero: 0.0004 s becomes 0 ms and is raised to 1 ms,
    // whereas 2.5 s gives 2500 ms.
    if (ms == 0) {
        ms = 1;
    }
    std::weak_ptr<HttpRequester> weak = shared_from_this();
    auto generation = _generation;
    _timer = _poller->doDelayTask(ms, [weak, generation, ms]() -> uint64_t {
        auto self = weak.lock();
        // A timer task that outlives its request must not end the next one: a task armed for
        // generation 1 does nothing once _generation is 2.
        if (self && self->_running && self->_generation == generation) {
            self->finish(SockException(Err_timeout, "http request timeout after " + std::to_string(ms) + " ms"), false);
        }
        return 0;
    });

    if (_target.https) {
        GET_CONFIG(bool, verify_setting, Http::kSslVerifyPeer);
        auto conn = std::make_shared<TcpClientWithSSL<Connection>>(_poller, weak);
        // A negative _verify falls back to the setting; 0 and 1 override it.
        conn->setVerifyPeer(_verify < 0 ? verify_setting : _verify == 1);
        _conn = conn;
    } else {
        _conn = std::make_shared<Connection>(_poller, weak);
    }
    // _conn must be set before connecting, because Connection::current() discards events from a
    // connection that is not _conn. The connect step gets the full limit, while _timer started
    // slightly earlier and bounds the request as a whole.
    _conn->startConnect(_target.host, _target.port, static_cast<float>(ms) / 1000.0f);
}

std::string HttpRequester::buildRequest() const {
    std::string out;
    out.reserve(256 + _body.size());
    out += _method + " " + _target.target + " HTTP/1.1\r\n";
    out += "Host: " + _target.hostHeader() + "\r\n";
    bool has_agent = false;
    bool has_accept = false;
    for (auto &kv : _headers) {
        // These fields describe the target, the body's framing and the connection, and are derived
        // here. A caller's copy is skipped so that it cannot contradict them.
        if (strCaseEqual(kv.first, "Host") || strCaseEqual(kv.first, "Content-Length") ||
            strCaseEqual(kv.first, "Connection") || strCaseEqual(kv.first, "Transfer-Encoding")) {
            continue;
        }
        // A name that is empty or holds a non-token character is dropped silently with its value,
        // since it could break the header's syntax.
        bool token = !kv.first.empty();
        for (unsigned char c : kv.first) {
            token = token && isHttpTokenChar(c);
        }
        if (!token) {
            continue;
        }
        has_agent = has_agent || strCaseEqual(kv.first, "User-Agent");
        has_accept = has_accept || strCaseEqual(kv.first, "Accept");
        out += kv.first + ": " + oneLine(kv.second) + "\r\n";
    }
    if (!has_agent) {
        out += "User-Agent: " + kServerName + "\r\n";
    }
    if (!has_accept) {
        out += "Accept: */*\r\n";
    }
    // One request per connection: the reply may then also end with the connection.
    out += "Connection: close\r\n";
    // A POST without a body still says "Content-Length: 0", so the server does not wait for one; a
    // GET without a body sends no length.
    if (!_body.empty() || methodHasBody(_method)) {
        out += "Content-Length: " + std::to_string(_body.size()) + "\r\n";
    }
    out += "\r\n";
    out += _body;
    return out;
}

void HttpRequester::onConnected(const SockException &ex) {
    if (!_running) {
        return;
    }
    if (ex) {
        finish(ex, false);
        return;
    }
    _conn->send(buildRequest());
}

void HttpRequester::onData(const char *data, size_t len) {
    if (!_running) {
        return;
    }
    _reader->feed(data, len);
    readReply();
}

void HttpRequester::onClosed(const SockException &ex) {
    if (!_running) {
        return;
    }
    // Only an orderly close can mark the end of a reply that has no stated length. Another error,
    // such as a reset, fails the request even if part of the reply was read.
    if (ex.getErrCode() != Err_eof) {
        finish(ex, false);
        return;
    }
    // The end of the connection may be the end of the body.
    _reader->finish();
    readReply();
    // Still running here means the reader asked for more although it was told that the input has
    // ended.
    if (_running) {
        finish(SockException(Err_eof, "connection closed by the server without a reply"), false);
    }
}

void HttpRequester::readReply() {
    // One feed can yield several events, for instance a head and then the end of the body, so the
    // reader is drained until it needs more input or finish() clears _running.
    while (_running) {
        auto ev = _reader->next();
        switch (ev) {
        case HttpMessageReader::Event::NeedMore:
            return;
        case HttpMessageReader::Event::Head:
            _head_seen = true;
            if (_timer) {
                // A streamed body may last as long as the server sends it.
                _timer->cancel();
                _timer = nullptr;
            }
            if (_on_head && !_on_head(_reader->message())) {
                finish(SockException(Err_other, "http reply refused after its head"), false);
                return;
            }
            if (_on_body) {
                auto on_body = _on_body;
                _reader->streamBody([on_body](const char *data, size_t len) { return on_body(data, len); });
            }
            break;
        case HttpMessageReader::Event::Error: {
            // The error is turned into text before finish(), which destroys the reader.
            auto err = _reader->error();
            std::string text;
            if (err == HttpError::BodyTooLarge) {
                text = "http reply body larger than " + std::to_string(_max_reply) + " bytes";
            } else if (err == HttpError::Truncated) {
                text = "connection closed before the http reply was complete";
            } else if (err == HttpError::Aborted) {
                text = "http reply body refused by its reader";
            } else {
                text = std::string("bad http reply: ") + httpErrorText(err);
            }
            // A reply cut short reports Err_eof, so the caller can tell it from a malformed,
            // oversized or refused one, which reports Err_other.
            finish(SockException(err == HttpError::Truncated ? Err_eof : Err_other, text), false);
            return;
        }
        case HttpMessageReader::Event::Complete:
            finish(SockException(), true);
            return;
        }
    }
}

// The state is cleared before the completion runs, so the completion may start this requester
// again. Callers must not use _reader afterwards.
void HttpRequester::finish(const SockException &ex, bool with_reply) {
    _running = false;
    if (_timer) {
        _timer->cancel();
        _timer = nullptr;
    }
    if (_conn) {
        // Dropped on a later poller turn: we may be inside one of its callbacks right now.
        auto conn = std::move(_conn);
        _poller->async([conn]() {}, false);
    }
    Parser reply;
    if (with_reply && _reader) {
        // The message is taken out before the reader is destroyed; failures pass an empty reply.
        reply = _reader->takeMessage();
    }
    _reader.reset();
    // Moving the callback to a local ensures one call and releases its captures on return, which
    // may include the last outside reference to this requester.
    auto cb = std::move(_cb);
    _cb = nullptr;
    if (cb) {
        cb(ex, reply);
    }
}

} // namespace mediakit
