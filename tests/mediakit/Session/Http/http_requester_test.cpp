// HttpRequester against real servers on loopback: scripted plain-socket servers that answer in
// every framing, badly, slowly or not at all, and a TLS server with a self-signed certificate.
// Every case checks that the completion ran exactly once, on the requester's poller.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/tcp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mediakit/Session/Http/HttpRequester.h"
#include "tests/mediakit/Session/Http/http_session_fixture.h"
#include "tests/support/free_port.h"
#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Network/SessionWithSSL.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Network/TcpServer.h"

using namespace mediakit;
using namespace toolkit;
using nettest::waitFor;

// ---- name resolution probe ----
// Resolving the name below blocks until some poller has run a task meanwhile (at most 10 s), and
// records the thread it ran on: a resolver on the poller's own thread could never see that.
namespace {
const char *const kSlowName = "slow-resolve.qx.test";
std::atomic<bool> g_resolving{false};
std::atomic<bool> g_poller_ran_meanwhile{false};
// Guards g_resolve_thread, which is no atomic: the resolving thread writes it and the test reads
// it.
std::mutex g_resolve_mtx;
std::thread::id g_resolve_thread;
} // namespace

// Defined in the test program, this takes the place of the C library's function for the code
// linked with it, so the requester's own lookups pass through here. Names other than kSlowName go
// straight on to the real function.
extern "C" int getaddrinfo(const char *name, const char *service, const struct addrinfo *req, struct addrinfo **pai) {
    using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    // RTLD_NEXT skips this definition and finds the next one; a plain lookup would find this
    // function and recurse. Looked up once, on the first call.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (name && strcmp(name, kSlowName) == 0) {
        {
            std::lock_guard<std::mutex> lck(g_resolve_mtx);
            g_resolve_thread = std::this_thread::get_id();
        }
        g_resolving = true;
        waitFor([]() { return g_poller_ran_meanwhile.load(); }, 10000);
        g_resolving = false;
        // The name has no real address; loopback leads the connection to the test's own server.
        name = "127.0.0.1";
    }
    return real(name, service, req, pai);
}

namespace {

// A listener on 127.0.0.1 that runs `script` for each connection on a thread of its own, after
// reading the request head and its Content-Length body. The descriptor is closed after the script.
class ScriptedServer {
public:
    using Script = std::function<void(int fd, const std::string &request, const std::atomic<bool> &stop)>;

    // read_request false: the script starts as soon as the connection is accepted.
    explicit ScriptedServer(Script script, bool read_request = true)
        : _script(std::move(script)), _read_request(read_request) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A free port can be taken by another process before bind() gets it, so a failed bind
        // picks another, up to 20 times.
        for (int i = 0; i < 20; ++i) {
            _port = testsupport::freePort();
            addr.sin_port = htons(_port);
            if (::bind(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
                break;
            }
        }
        ::listen(_fd, 64);
        // Started last, when the socket listens and every member the threads use has been
        // constructed.
        _accepter = std::thread([this]() { acceptLoop(); });
    }
    ~ScriptedServer() {
        // The order matters: _stop ends the accept loop and the scripts that watch it, joining the
        // accepter means no worker is added any more, and only then are the workers collected and
        // joined. The listening descriptor is closed last, when no thread polls it.
        _stop = true;
        ::shutdown(_fd, SHUT_RDWR);
        _accepter.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lck(_mtx);
            // Moved out so that the joins run without _mtx: a worker takes it to store its request
            // and would otherwise never end.
            workers.swap(_workers);
        }
        for (auto &t : workers) {
            t.join();
        }
        ::close(_fd);
    }
    uint16_t port() const { return _port; }
    std::string url(const std::string &path = "/") const { return "http://127.0.0.1:" + std::to_string(_port) + path; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _requests;
    }

private:
    void acceptLoop() {
        while (!_stop) {
            pollfd pfd{_fd, POLLIN, 0};
            // Waits 50 ms at a time, so _stop is noticed soon even when no connection comes.
            if (::poll(&pfd, 1, 50) <= 0) {
                continue;
            }
            int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::lock_guard<std::mutex> lck(_mtx);
            _workers.emplace_back([this, fd]() {
                auto request = _read_request ? readRequest(fd) : std::string();
                {
                    std::lock_guard<std::mutex> lck(_mtx);
                    // Stored before the script runs, so a test that sees the entry in requests()
                    // knows the server has the request while the reply is still open. Without
                    // _read_request the entry is an empty string.
                    _requests.push_back(request);
                }
                _script(fd, request, _stop);
                ::close(fd);
            });
        }
    }
    static std::string readRequest(int fd) {
        std::string in;
        size_t need = std::string::npos;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            auto head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos && need == std::string::npos) {
                // Computed once, when the blank line is in: with it found at offset 100 and a
                // Content-Length of 7, need is 100 + 4 + 7 = 111. Without that header the request
                // ends with its head. The search is case-sensitive, and 16 is the length of
                // "Content-Length: ".
                need = head_end + 4;
                auto pos = in.find("Content-Length: ");
                if (pos != std::string::npos && pos < head_end) {
                    need += std::stoul(in.substr(pos + 16));
                }
            }
            if (need != std::string::npos && in.size() >= need) {
                break;
            }
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) {
                continue;
            }
            char buf[4096];
            auto n = ::recv(fd, buf, sizeof(buf), 0);
            // A close or an error ends the wait; the caller gets what arrived so far, as it does
            // after the 10 s.
            if (n <= 0) {
                break;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        return in;
    }

    Script _script;
    bool _read_request;
    int _fd = -1;
    uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _accepter;
    std::mutex _mtx;
    std::vector<std::thread> _workers;
    std::vector<std::string> _requests;
};

// The script returns after sending, and the worker then closes the descriptor, so the client sees
// the reply followed at once by the end of the connection.
ScriptedServer::Script replyWith(std::string reply) {
    return [reply](int fd, const std::string &, const std::atomic<bool> &) { nettest::sendAll(fd, reply); };
}

// Waits (at most `limit`) until the peer closes or `stop` is set.
void holdOpen(int fd, const std::atomic<bool> &stop, int limit_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    char buf[4096];
    while (!stop && std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        // Bytes that arrive are read and dropped; only a close or an error counts as the peer
        // leaving.
        if (::poll(&pfd, 1, 50) > 0 && ::recv(fd, buf, sizeof(buf), 0) <= 0) {
            return;
        }
    }
}

// What the completion saw.
struct Outcome {
    // The completion writes the fields on the poller while the test waits on its own thread, so
    // both go through mtx.
    std::mutex mtx;
    int calls = 0;
    // Starts true and is only ever narrowed, so one completion on a wrong thread leaves it false.
    bool on_poller = true;
    SockException ex;
    int status = 0;
    std::string body;
    StrCaseMap headers;

    HttpRequester::HttpRequesterResult callback(const HttpRequester::Ptr &req) {
        // A weak pointer, since the requester holds this callback: a strong one would keep it
        // alive, and a test could not release it early. The callback also points at this Outcome,
        // which has to outlive the request.
        std::weak_ptr<HttpRequester> weak = req;
        return [this, weak](const SockException &e, const Parser &reply) {
            std::lock_guard<std::mutex> lck(mtx);
            auto req = weak.lock();
            on_poller = on_poller && req && req->getPoller()->isCurrentThread();
            ++calls;
            ex = e;
            status = reply.status();
            body = reply.content();
            headers = reply.getHeader();
        };
    }
    bool wait(int ms = 20000) {
        return waitFor(
            [this]() {
                std::lock_guard<std::mutex> lck(mtx);
                return calls > 0;
            },
            ms);
    }
};

// Runs one request to its completion, then makes sure the poller has finished with it, so that a
// second completion would have been seen.
void run(const HttpRequester::Ptr &req, const std::string &url, Outcome &out, float timeout_sec = 10) {
    req->startRequester(url, out.callback(req), timeout_sec);
    ASSERT_TRUE(out.wait()) << url;
    // Each sync() returns when the poller has reached its empty task; the second pass gives work
    // queued during the first its turn as well.
    req->getPoller()->sync([]() {});
    req->getPoller()->sync([]() {});
    std::lock_guard<std::mutex> lck(out.mtx);
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.on_poller);
}

// Answers every request with a short fixed reply; TLS when wrapped in SessionWithSSL.
class FixedReply : public Session {
public:
    using Session::Session;
    void onRecv(const Buffer::Ptr &buf) override {
        // The head may come in several pieces, so it is gathered until the blank line. Only the
        // first request of a connection is answered.
        _in += buf->toString();
        if (!_answered && _in.find("\r\n\r\n") != std::string::npos) {
            _answered = true;
            send(std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
        }
    }
    void onError(const SockException &) override {}
    void onManager() override {}

private:
    std::string _in;
    bool _answered = false;
};

TcpServer::Ptr startTls() {
    auto server = std::make_shared<TcpServer>();
    for (int i = 0; i < 20; ++i) {
        // start() throws when the port cannot be had; the next try uses a new server. After 20
        // failures the server comes back not started, which the caller's check of getPort()
        // catches.
        try {
            server->start<SessionWithSSL<FixedReply>>(testsupport::freePort(), "127.0.0.1");
            return server;
        } catch (std::exception &) {
            server = std::make_shared<TcpServer>();
        }
    }
    return server;
}

} // namespace

TEST(HttpRequester, PostsItsRequestAndReadsALengthReply) {
    ScriptedServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Test: yes\r\n\r\n{\"code\":0}\n"));
    auto req = std::make_shared<HttpRequester>();
    req->setMethod("POST");
    req->setBody("{\"a\":1}");
    req->addHeader("Content-Type", "application/json");
    req->addHeader("X-VHOST", "vh\r\nInjected: 1");
    Outcome out;
    run(req, server.url("/hook/on_play?x=%41&y=1"), out);
    EXPECT_FALSE(out.ex) << out.ex.what();
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"code\":0}\n");
    EXPECT_EQ(out.headers["X-Test"], "yes");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto &r = requests[0];
    // The query travels exactly as given.
    EXPECT_EQ(r.find("POST /hook/on_play?x=%41&y=1 HTTP/1.1\r\n"), 0u) << r;
    EXPECT_NE(r.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
    // {"a":1} is 7 bytes, and the same 7 bytes must end the request.
    EXPECT_NE(r.find("\r\nContent-Length: 7\r\n"), std::string::npos) << r;
    // A line break in a header value cannot add a header of its own.
    EXPECT_EQ(r.find("\r\nInjected: 1"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 7), "{\"a\":1}");
}

TEST(HttpRequester, ReadsEveryBodyFraming) {
    struct Case {
        const char *name;
        std::string reply;
        bool close_ends; // the server closes right after
        int status;
        std::string body;
    };
    // The first reply splits the body over two chunks, 4 bytes of {"co and 7 bytes of de":0} with
    // its newline, 11 in all; the chunk extension and the trailer line must not show up in it. In
    // the fourth the 100 head is passed over, and status and body come from the 200 that follows.
    const std::vector<Case> cases = {
        {"chunked with trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"co\r\n7;ext=1\r\nde\":0}\n\r\n0\r\nT: 1\r\n\r\n",
         false, 200, "{\"code\":0}\n"},
        {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it until the end", true, 200, "all of it until the end"},
        {"empty length", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, 404, ""},
        {"interim 100 first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200,
         "ok"},
        {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps the connection open unless the framing is the close itself: completing
        // must not wait for the close.
        ScriptedServer server([&c](int fd, const std::string &, const std::atomic<bool> &stop) {
            nettest::sendAll(fd, c.reply);
            // When close_ends is set the script returns here and the worker closes the descriptor,
            // which is what ends that body.
            if (!c.close_ends) {
                holdOpen(fd, stop);
            }
        });
        auto req = std::make_shared<HttpRequester>();
        Outcome out;
        run(req, server.url(), out);
        EXPECT_FALSE(out.ex) << out.ex.what();
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.body, c.body);
    }
}

TEST(HttpRequester, AReplyInOneBytePiecesIsWhole) {
    std::string body(3000, 'x');
    for (size_t i = 0; i < body.size(); ++i) {
        // Neighbouring bytes differ, so a lost, doubled or swapped byte changes the text.
        body[i] = static_cast<char>('a' + i % 26);
    }
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 3000 bytes in steps of 700 make four full chunks and one of 200.
    for (size_t off = 0; off < body.size(); off += 700) {
        auto piece = body.substr(off, 700);
        chunked += makeHttpChunk(piece.data(), piece.size());
    }
    chunked += "0\r\n\r\n";
    for (auto &reply : {"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body, chunked}) {
        ScriptedServer server([reply](int fd, const std::string &, const std::atomic<bool> &) {
            int on = 1;
            // Without TCP_NODELAY the kernel could gather the single bytes into larger segments.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            for (char c : reply) {
                if (!nettest::sendAll(fd, std::string(1, c))) {
                    return;
                }
            }
        });
        auto req = std::make_shared<HttpRequester>();
        Outcome out;
        run(req, server.url(), out, 60);
        EXPECT_FALSE(out.ex) << out.ex.what();
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.body, body);
    }
}

TEST(HttpRequester, FailuresAreClearErrors) {
    const std::string ten_mb(10 * 1024 * 1024, 'z');
    struct Case {
        const char *name;
        ScriptedServer::Script script;
        ErrCode code;
        const char *text; // part of the error text
    };
    // A reply that is malformed or too large ends with Err_other, a connection that closes before
    // the reply is complete with Err_eof. The text narrows down which check refused it.
    std::vector<Case> cases = {
        {"garbage", replyWith("\x16\x03\x01 this is not http at all\r\n\r\n"), Err_other, "bad http reply"},
        {"endless garbage line",
         [](int fd, const std::string &, const std::atomic<bool> &stop) {
             std::string junk(64 * 1024, 'j');
             // Ends when the requester closes the connection and the send fails, or when the
             // server is torn down.
             while (!stop && nettest::sendAll(fd, junk)) {
             }
         },
         Err_other, "bad http reply"},
        {"10 MB body",
         [&ten_mb](int fd, const std::string &, const std::atomic<bool> &) {
             nettest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ten_mb.size()) + "\r\n\r\n");
             // The requester may hang up midway, so a failed send is expected and its result is
             // not used.
             nettest::sendAll(fd, ten_mb);
         },
         Err_other, "larger than"},
        {"endless chunked body",
         [](int fd, const std::string &, const std::atomic<bool> &stop) {
             nettest::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
             std::string piece(16 * 1024, 'c');
             auto chunk = makeHttpChunk(piece.data(), piece.size());
             while (!stop && nettest::sendAll(fd, chunk)) {
             }
         },
         Err_other, "larger than"},
        {"cut short", replyWith("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a little"), Err_eof,
         "before the http reply was complete"},
        {"closed without a word", replyWith(""), Err_eof, "without a reply"},
        {"bad chunk", replyWith("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), Err_other,
         "bad http reply"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        auto req = std::make_shared<HttpRequester>();
        Outcome out;
        run(req, server.url(), out, 30);
        EXPECT_EQ(out.ex.getErrCode(), c.code) << out.ex.what();
        EXPECT_NE(std::string(out.ex.what()).find(c.text), std::string::npos) << out.ex.what();
        // Nothing of a partial body is passed on: the 13 bytes of "only a little" arrive but are
        // not reported.
        EXPECT_EQ(out.body, "");
    }
}

TEST(HttpRequester, RefusedAndSilentServersAndBadUrls) {
    {
        // Nothing listens there.
        auto port = testsupport::freePort();
        auto req = std::make_shared<HttpRequester>();
        Outcome out;
        run(req, "http://127.0.0.1:" + std::to_string(port) + "/", out);
        EXPECT_EQ(out.ex.getErrCode(), Err_refused) << out.ex.what();
    }
    {
        // Accepts and reads the request, then says nothing: the time limit ends it.
        ScriptedServer server([](int fd, const std::string &, const std::atomic<bool> &stop) { holdOpen(fd, stop); });
        auto req = std::make_shared<HttpRequester>();
        Outcome out;
        auto start = std::chrono::steady_clock::now();
        run(req, server.url(), out, 0.5f);
        EXPECT_EQ(out.ex.getErrCode(), Err_timeout) << out.ex.what();
        // A limit of 0.5 s with 50 ms of slack: the error must come from the wait and not from an
        // earlier failure.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    }
    {
        // The head arrives, the body never completes: the limit covers the whole reply.
        ScriptedServer server([](int fd, const std::string &, const std::atomic<bool> &stop) {
            nettest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
            holdOpen(fd, stop);
        });
        auto req = std::make_shared<HttpRequester>();
        Outcome out;
        run(req, server.url(), out, 0.5f);
        EXPECT_EQ(out.ex.getErrCode(), Err_timeout) << out.ex.what();
    }
    // In turn: a scheme that is not http or https, no host, a port above 65535, user data before
    // the host, a space in the path, an IPv6 address without brackets, a bracket left open, and a
    // port that is no number. Each still ends through the completion, once and on the poller, as
    // run() checks.
    for (auto url : {"ftp://127.0.0.1/", "http://", "http://127.0.0.1:99999/", "http://user:pw@127.0.0.1/",
                     "http://127.0.0.1/a b", "http://::1/", "http://[::1/", "http://h:x/"}) {
        SCOPED_TRACE(url);
        auto req = std::make_shared<HttpRequester>();
        Outcome out;
        run(req, url, out);
        EXPECT_EQ(out.ex.getErrCode(), Err_other) << out.ex.what();
    }
}

TEST(HttpRequester, UrlParts) {
    struct Case {
        const char *url;
        bool https;
        const char *host;
        uint16_t port;
        const char *target;
        const char *host_header;
    };
    // A port left out comes from the scheme, and the default port is dropped from the Host value
    // (443 in the last case). The second case has no path, so / goes before its query, and the
    // fragment is cut off. An IPv6 address loses its brackets in host and keeps them in the Host
    // value. Escapes such as %20 stay as they are.
    const Case cases[] = {
        {"http://example.test", false, "example.test", 80, "/", "example.test"},
        {"HTTPS://example.test:8443?q=1#frag", true, "example.test", 8443, "/?q=1", "example.test:8443"},
        {"http://[::1]:8080/p/a%20th?x=%2F", false, "::1", 8080, "/p/a%20th?x=%2F", "[::1]:8080"},
        {"https://10.0.0.1:443/", true, "10.0.0.1", 443, "/", "10.0.0.1"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.url);
        HttpUrl url;
        std::string err;
        ASSERT_TRUE(HttpUrl::parse(c.url, url, err)) << err;
        EXPECT_EQ(url.https, c.https);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.target, c.target);
        EXPECT_EQ(url.hostHeader(), c.host_header);
    }
}

TEST(HttpRequester, TlsChecksCertificatesUnlessTurnedOff) {
    auto server = startTls();
    ASSERT_GT(server->getPort(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(server->getPort()) + "/";
    {
        // The server's certificate is self-signed: refused by default.
        auto req = std::make_shared<HttpRequester>();
        Outcome out;
        run(req, url, out);
        EXPECT_EQ(out.ex.getErrCode(), Err_other) << out.ex.what();
        EXPECT_NE(std::string(out.ex.what()).find("ssl"), std::string::npos) << out.ex.what();
    }
    {
        auto req = std::make_shared<HttpRequester>();
        req->setVerifyPeer(false);
        Outcome out;
        run(req, url, out);
        EXPECT_FALSE(out.ex) << out.ex.what();
        EXPECT_EQ(out.body, "hello");
    }
    {
        // The same through the setting.
        httptest::ConfigOverride config{{Http::kSslVerifyPeer, "0"}};
        auto req = std::make_shared<HttpRequester>();
        Outcome out;
        run(req, url, out);
        EXPECT_FALSE(out.ex) << out.ex.what();
        EXPECT_EQ(out.body, "hello");
    }
    {
        // TLS to a plain HTTP server.
        ScriptedServer plain(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), false);
        // The server above does not read a request first: a TLS hello has no blank line to end on,
        // so readRequest() would wait instead of letting the script answer.
        auto req = std::make_shared<HttpRequester>();
        req->setVerifyPeer(false);
        Outcome out;
        run(req, "https://127.0.0.1:" + std::to_string(plain.port()) + "/", out);
        EXPECT_TRUE(out.ex);
    }
}

TEST(HttpRequester, NameResolutionLeavesThePollerFree) {
    ScriptedServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    auto poller = EventPoller::create("resolve test");
    std::thread::id poller_thread;
    // Taken on the poller itself, to be compared with the thread that getaddrinfo() recorded.
    poller->sync([&]() { poller_thread = std::this_thread::get_id(); });
    // A task on the same poller that notices a resolution in progress.
    auto probe = poller->doDelayTask(5, []() -> uint64_t {
        // g_resolving is up only while the replaced getaddrinfo() blocks, so setting the other
        // flag proves that this poller ran a task during the lookup. It also releases the lookup,
        // which otherwise waits its full 10 s.
        if (g_resolving) {
            g_poller_ran_meanwhile = true;
        }
        return 5;
    });
    auto req = std::make_shared<HttpRequester>(poller);
    Outcome out;
    run(req, "http://" + std::string(kSlowName) + ":" + std::to_string(server.port()) + "/", out);
    probe->cancel();
    EXPECT_FALSE(out.ex) << out.ex.what();
    EXPECT_EQ(out.body, "ok");
    EXPECT_TRUE(g_poller_ran_meanwhile.load());
    std::lock_guard<std::mutex> lck(g_resolve_mtx);
    // A default id belongs to no thread: an equal value would mean the lookup never ran.
    EXPECT_NE(g_resolve_thread, std::thread::id());
    EXPECT_NE(g_resolve_thread, poller_thread);
    // The requester goes first, as it works on this poller.
    req.reset();
    poller->shutdown();
}

TEST(HttpRequester, CancelAndEarlyReleaseLeaveNothingBehind) {
    // Taken before the first request, as the values to come back to. ScriptedServer uses plain
    // descriptors and adds nothing to them.
    auto requesters = ObjectStatistic<HttpRequester>::count();
    auto clients = ObjectStatistic<TcpClient>::count();
    auto sockets = ObjectStatistic<Socket>::count();
    ScriptedServer server([](int fd, const std::string &, const std::atomic<bool> &stop) { holdOpen(fd, stop); });
    {
        auto req = std::make_shared<HttpRequester>();
        Outcome out;
        req->startRequester(server.url(), out.callback(req), 30);
        // Waits until the server has the request, so that cancel() meets a request in flight.
        ASSERT_TRUE(waitFor([&]() { return server.requests().size() == 1; }));
        req->cancel();
        ASSERT_TRUE(out.wait());
        req->getPoller()->sync([]() {});
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.ex.getErrCode(), Err_shutdown);
    }
    {
        // Released while it waits for the reply: the completion never runs, the connection goes.
        Outcome out;
        auto req = std::make_shared<HttpRequester>();
        auto poller = req->getPoller();
        req->startRequester(server.url(), out.callback(req), 30);
        // The request of the first block is still in the list, so this one is the second.
        ASSERT_TRUE(waitFor([&]() { return server.requests().size() == 2; }));
        // Drops the test's only strong reference: the callback holds a weak one.
        req.reset();
        poller->sync([]() {});
        poller->sync([]() {});
        EXPECT_EQ(out.calls, 0);
    }
    {
        // A requester started again from its own completion.
        ScriptedServer ok(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        auto req = std::make_shared<HttpRequester>();
        std::atomic<int> done{0};
        std::string url = ok.url();
        req->startRequester(
            url,
            [req, url, &done](const SockException &ex, const Parser &) {
                EXPECT_FALSE(ex) << ex.what();
                ++done;
                // The completion holds req, so the requester lives on through its second run. It
                // also means the counts below can only come back if the requester lets go of a
                // completion once it has run.
                req->startRequester(url, [&done](const SockException &ex2, const Parser &reply) {
                    EXPECT_FALSE(ex2) << ex2.what();
                    EXPECT_EQ(reply.content(), "ok");
                    ++done;
                });
            },
            10);
        ASSERT_TRUE(waitFor([&]() { return done == 2; }));
    }
    // Destruction may finish on a poller a little later, so the counts are waited for.
    EXPECT_TRUE(waitFor([&]() {
        return ObjectStatistic<HttpRequester>::count() == requesters &&
               ObjectStatistic<TcpClient>::count() == clients && ObjectStatistic<Socket>::count() == sockets;
    }));
}

TEST(HttpRequester, StreamsABodyToItsReader) {
    std::string expected;
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 50; ++i) {
        auto piece = "piece " + std::to_string(i) + ";";
        expected += piece;
        reply += makeHttpChunk(piece.data(), piece.size());
    }
    reply += "0\r\n\r\n";
    ScriptedServer server(replyWith(reply));
    auto req = std::make_shared<HttpRequester>();
    int head_status = 0;
    std::string got;
    req->setOnHead([&](const Parser &head) {
        head_status = head.status();
        return true;
    });
    req->setOnBody([&](const char *data, size_t len) {
        got.append(data, len);
        return true;
    });
    Outcome out;
    run(req, server.url(), out);
    EXPECT_FALSE(out.ex) << out.ex.what();
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(out.status, 200);
    // The bytes went to the reader and are not collected a second time for the completion.
    EXPECT_EQ(out.body, "");
    EXPECT_EQ(got, expected);

    // A reader that has had enough ends the request, however long the server would go on.
    ScriptedServer endless([](int fd, const std::string &, const std::atomic<bool> &stop) {
        // With neither a length nor chunks the body runs until the close, so the reply gives no
        // end of its own.
        nettest::sendAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
        std::string junk(16 * 1024, 'f');
        while (!stop && nettest::sendAll(fd, junk)) {
        }
    });
    auto req2 = std::make_shared<HttpRequester>();
    size_t total = 0;
    req2->setOnBody([&](const char *, size_t len) {
        total += len;
        // False once 256 kB have been counted, which ends the request with Err_other. Data comes
        // in pieces of varying size, so the total may pass the mark.
        return total < 256 * 1024;
    });
    Outcome out2;
    run(req2, endless.url(), out2);
    EXPECT_EQ(out2.ex.getErrCode(), Err_other) << out2.ex.what();
    EXPECT_GE(total, 256u * 1024);
}
