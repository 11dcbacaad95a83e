// HttpSession: connection handling, request limits and the hand-off to kBroadcastHttpRequest
// listeners, over real loopback sockets.
#include "tests/mediakit/Session/Http/http_session_fixture.h"

// Listeners are written with the broadcasts' full parameter lists and use only some of them.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "mediakit/Wire/Http/HttpConst.h"
#include "toolkit/Network/Session.h"

using namespace httptest;
using namespace mediakit;

namespace {

// Fixture for the plain HTTP tests: it adds an echo listener to the server and leaves other
// requests to the server's own handling.
class HttpSessionTest : public HttpServerTest {
protected:
    // Answers every request under "/echo" with its method, path and body.
    void listenEcho() {
        listen(Broadcast::kBroadcastHttpRequest, [](BroadcastHttpRequestArgs) {
            // rfind() with position 0 tests for a prefix. Returning without setting `consumed`
            // leaves the request to the server, which is how HeadAnswersWithoutBody gets a file
            // while this listener is active.
            if (parser.url().rfind("/echo", 0) != 0) {
                return;
            }
            consumed = true;
            StrCaseMap headers;
            headers.set("Content-Type", "text/plain");
            // The spaces are always written, so a request without a body gives "GET /echo/1 " with
            // a space at the end. The expected texts below rely on that.
            invoker(200, headers, parser.method() + " " + parser.url() + " " + parser.content());
        });
    }
};

TEST_F(HttpSessionTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    listenEcho();
    HttpClient c(_port);
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 3; ++i) {
        auto r = c.request(get("/echo/" + std::to_string(i)));
        ASSERT_TRUE(r.ok) << i;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "GET /echo/" + std::to_string(i) + " ");
        EXPECT_EQ(r["Connection"], "keep-alive");
        EXPECT_FALSE(r["Date"].empty());
        EXPECT_FALSE(r["Server"].empty());
    }
}

TEST_F(HttpSessionTest, ConnectionCloseAndHttp10EndTheConnection) {
    listenEcho();
    struct Case {
        const char *name;
        std::string request;
    } cases[] = {
        {"Connection: close", "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0", "GET /echo HTTP/1.0\r\n\r\n"},
    };
    for (auto &tc : cases) {
        // A new connection for each case, because the server closes it after the answer.
        HttpClient c(_port);
        auto r = c.request(tc.request);
        ASSERT_TRUE(r.ok) << tc.name;
        EXPECT_EQ(r.status, 200) << tc.name;
        EXPECT_EQ(r["Connection"], "close") << tc.name;
        EXPECT_TRUE(c.waitClosed()) << tc.name;
    }
    // HTTP/1.0 with keep-alive asked for stays open.
    HttpClient c(_port);
    auto r = c.request("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r["Connection"], "keep-alive");
    // A second request on the same connection shows that it was really kept open, beyond what the
    // header says.
    r = c.request("GET /echo/again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "GET /echo/again ");
}

TEST_F(HttpSessionTest, PipelinedRequestsAreAnsweredInOrder) {
    // The first request is answered late from another thread, the second at once: the answers
    // still come in request order.
    std::vector<std::thread> threads;
    std::mutex mtx;
    listen(Broadcast::kBroadcastHttpRequest, [&](BroadcastHttpRequestArgs) {
        consumed = true;
        std::string path = parser.url();
        if (path == "/slow") {
            // The listener adds the thread on a server thread while the test thread joins it
            // further down, so both hold the lock.
            std::lock_guard<std::mutex> lck(mtx);
            // Copies the invoker and the path, since the listener returns, and its arguments end,
            // long before the 300 ms are over.
            threads.emplace_back([invoker, path]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                invoker(200, StrCaseMap(), path);
            });
            return;
        }
        invoker(200, StrCaseMap(), path);
    });
    HttpClient c(_port);
    // All three requests go out in one write, so the later ones are already there while the first
    // is still unanswered. The third has an explicitly empty body.
    ASSERT_TRUE(c.send(get("/slow") + get("/fast") + "POST /third HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    auto r1 = c.read();
    auto r2 = c.read();
    auto r3 = c.read();
    ASSERT_TRUE(r1.ok && r2.ok && r3.ok);
    EXPECT_EQ(r1.body, "/slow");
    EXPECT_EQ(r2.body, "/fast");
    EXPECT_EQ(r3.body, "/third");
    std::lock_guard<std::mutex> lck(mtx);
    for (auto &t : threads) {
        t.join();
    }
}

TEST_F(HttpSessionTest, ManyPipelinedRequestsInOneWrite) {
    listenEcho();
    std::string burst;
    const int n = 500;
    for (int i = 0; i < n; ++i) {
        burst += get("/echo/" + std::to_string(i));
    }
    HttpClient c(_port);
    ASSERT_TRUE(c.send(burst));
    for (int i = 0; i < n; ++i) {
        // The number in each body ties the answer to its request. The first mismatch stops the
        // test, as the answers after it would be shifted too.
        auto r = c.read();
        ASSERT_TRUE(r.ok) << i;
        ASSERT_EQ(r.body, "GET /echo/" + std::to_string(i) + " ");
    }
}

TEST_F(HttpSessionTest, EveryLimitIsAnsweredWithItsStatusAndTheConnectionClosed) {
    // The small limits keep the requests short: 4096 bytes for the request line and the head, 1000
    // for the body.
    ConfigOverride cfg{{Http::kMaxReqSize, "4096"}, {Http::kMaxBodySize, "1000"}};
    listenEcho();
    std::string many_headers = "GET /echo HTTP/1.1\r\n";
    // 150 short lines come to about 1.5 kB, well below the 4096 bytes, so it is their number and
    // not their size that is refused.
    for (int i = 0; i < 150; ++i) {
        many_headers += "X-H" + std::to_string(i) + ": 1\r\n";
    }
    many_headers += "\r\n";
    // The cases differ in where the error is found: in the request line, in the head or in the
    // body. The chunked one announces 7d0 hex, 2000 bytes, which is twice the body limit.
    struct Case {
        const char *name;
        std::string request;
        int status;
    } cases[] = {
        {"request line too long", "GET /echo/" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"head too large", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n", 431},
        {"too many header lines", many_headers, 431},
        {"body too large", "POST /echo HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'c'), 413},
        {"chunked body too large",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'd') + "\r\n0\r\n\r\n",
         413},
        {"garbage request line", "HELLO\r\n\r\n", 400},
        {"major version 2", "GET /echo HTTP/2.0\r\n\r\n", 505},
        {"length and chunked", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"bad chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"unknown transfer coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"header without colon", "GET /echo HTTP/1.1\r\nNoColonHere\r\n\r\n", 400},
    };
    for (auto &tc : cases) {
        // After an error the rest of the input can no longer be split into requests reliably, so
        // the connection ends and the next case opens its own.
        HttpClient c(_port);
        ASSERT_TRUE(c.connected());
        auto r = c.request(tc.request);
        ASSERT_TRUE(r.ok) << tc.name;
        EXPECT_EQ(r.status, tc.status) << tc.name;
        EXPECT_EQ(r["Connection"], "close") << tc.name;
        EXPECT_TRUE(c.waitClosed()) << tc.name;
    }
    // A bad request after a good one on the same connection: the good one is answered first.
    HttpClient c(_port);
    // Both requests arrive together, and the second has an unsupported version. Its error must not
    // overtake or replace the answer to the first.
    ASSERT_TRUE(c.send(get("/echo/ok") + "GET /echo HTTP/9.9\r\n\r\n"));
    auto ok = c.read();
    auto bad = c.read();
    ASSERT_TRUE(ok.ok && bad.ok);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(bad.status, 505);
    EXPECT_TRUE(c.waitClosed());
}

TEST_F(HttpSessionTest, ChunkedRequestBodyReachesTheListener) {
    std::string seen_body, seen_trailer;
    listen(Broadcast::kBroadcastHttpRequest, [&](BroadcastHttpRequestArgs) {
        consumed = true;
        // The parser gives the body with the chunk framing removed, and the fields after the last
        // chunk separately as trailers.
        seen_body = parser.content();
        seen_trailer = parser.trailers().getValue("X-Sum");
        invoker(200, StrCaseMap(), std::to_string(parser.content().size()));
    });
    HttpClient c(_port);
    // Sent in pieces, the chunk boundaries split across writes.
    ASSERT_TRUE(c.send("POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
    // The pause makes it likely that the server reads the first piece alone, with three of the
    // chunk's five bytes, and has to keep its state until the rest comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Finishes "hello", then sends six bytes with a chunk extension that must not end up in the
    // body: 5 + 6 = 11 bytes. The last chunk is followed by a trailer.
    ASSERT_TRUE(c.send("lo\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 11\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "11");
    EXPECT_EQ(seen_body, "hello world");
    EXPECT_EQ(seen_trailer, "11");
}

TEST_F(HttpSessionTest, ExpectContinueGetsAnInterimAnswer) {
    listenEcho();
    HttpClient c(_port);
    // Sends the head alone. The body is held back until the server has asked for it.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // The interim answer is 21 characters and two line ends, 25 bytes. Reading exactly that many
    // leaves the final answer for c.read().
    std::string interim = nettest::readBytes(c.fd(), 25, 5000);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("data"));
    auto r = c.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "POST /echo data");
}

TEST_F(HttpSessionTest, ListenerAnsweringLaterFromAnotherThread) {
    std::mutex mtx;
    std::vector<HttpResponseInvokerImp> kept;
    listen(Broadcast::kBroadcastHttpRequest, [&](BroadcastHttpRequestArgs) {
        consumed = true;
        std::lock_guard<std::mutex> lck(mtx);
        // Keeping a copy of the invoker holds the request open after the listener has returned.
        kept.push_back(invoker);
    });
    // The listener adds to `kept` on a server thread, so the size is read under the same lock.
    auto keptCount = [&]() {
        std::lock_guard<std::mutex> lck(mtx);
        return kept.size();
    };
    HttpClient c(_port);
    ASSERT_TRUE(c.send(get("/later")));
    ASSERT_TRUE(waitFor([&]() { return keptCount() == 1; }));
    // The answer is given from a thread that is not one of the server's. Joining it at once makes
    // sure that both calls are done before the client reads.
    std::thread([&]() {
        StrCaseMap headers;
        headers.set("X-From", "thread");
        kept[0](201, headers, std::string("made later"));
        // A second answer through another copy is ignored.
        HttpResponseInvokerImp copy = kept[0];
        copy(500, StrCaseMap(), std::string("twice"));
    }).join();
    auto r = c.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "made later");
    EXPECT_EQ(r["X-From"], "thread");
    // The original reports itself answered, whichever copy was used, because copies share that
    // state.
    EXPECT_TRUE(kept[0].answered());
    // The connection goes on normally, the stray second answer did not show up.
    ASSERT_TRUE(c.send(get("/next")));
    ASSERT_TRUE(waitFor([&]() { return keptCount() == 2; }));
    kept[1](200, StrCaseMap(), std::string("next"));
    r = c.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "next");

    // The client goes away before the answer: answering is harmless.
    {
        // The client is destroyed at the end of this block, while its request is still unanswered.
        HttpClient gone(_port);
        ASSERT_TRUE(gone.send(get("/gone")));
        ASSERT_TRUE(waitFor([&]() { return keptCount() == 3; }));
    }
    // One session is left, that of `c`. Waiting for this makes sure the server has noticed the
    // disconnect before the late answer is given.
    ASSERT_TRUE(waitFor([&]() { return _server->getSessionCount() == 1; }));
    std::thread([&]() { kept[2](200, StrCaseMap(), std::string("nobody listens")); }).join();
    // The server is still fine.
    ASSERT_TRUE(c.send(get("/after")));
    ASSERT_TRUE(waitFor([&]() { return keptCount() == 4; }));
    kept[3](200, StrCaseMap(), std::string("after"));
    EXPECT_EQ(c.read().body, "after");
}

TEST_F(HttpSessionTest, UnansweredRequestIsBoundedByTheIdleTime) {
    // The idle time also limits how long a listener may take, here to about a second.
    ConfigOverride cfg{{Http::kKeepAliveSecond, "1"}};
    HttpResponseInvokerImp kept;
    std::atomic<bool> got{false};
    listen(Broadcast::kBroadcastHttpRequest, [&](BroadcastHttpRequestArgs) {
        consumed = true;
        // The copy keeps the request pending. `got` is set after it, so a test that sees true also
        // sees the stored invoker.
        kept = invoker;
        got = true;
    });
    HttpClient c(_port);
    ASSERT_TRUE(c.send(get("/never")));
    // Waits far longer than the one-second limit, to allow for a slow machine and for a timer that
    // does not fire exactly on time.
    auto r = c.read("GET", 15000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(got.load());
    // The request has already been answered with 503 and its connection is closed, so this call
    // must have no effect.
    kept(200, StrCaseMap(), std::string("too late"));
}

TEST_F(HttpSessionTest, IdleKeepAliveConnectionIsClosed) {
    ConfigOverride cfg{{Http::kKeepAliveSecond, "1"}};
    listenEcho();
    HttpClient c(_port);
    // One complete request first, so the idle time is measured on a connection that has been used
    // and kept alive.
    ASSERT_TRUE(c.request(get("/echo")).ok);
    EXPECT_TRUE(c.waitClosed(15000));
    // A connection that never sends anything is closed as well.
    HttpClient silent(_port);
    EXPECT_TRUE(silent.waitClosed(15000));
}

TEST_F(HttpSessionTest, HeadAnswersWithoutBody) {
    listenEcho();
    // The file is 3 + 6 + 4 = 13 bytes long, the Content-Length expected below. Its path is not
    // under "/echo", so the listener leaves it to the server.
    _root.write("page.html", "<p>twelve</p>");
    HttpClient c(_port);
    // The second argument tells the reader that no body follows. Otherwise it would wait for the
    // 13 announced bytes.
    auto r = c.request("HEAD /page.html HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r["Content-Length"], "13");
    EXPECT_TRUE(r.body.empty());
    // The listener's text answer to HEAD loses its body too; the next answer follows directly.
    r = c.request("HEAD /echo HTTP/1.1\r\n\r\n", "HEAD");
    ASSERT_TRUE(r.ok);
    // "HEAD /echo " has 11 characters: the header still gives the length the body would have had.
    EXPECT_EQ(r["Content-Length"], "11");
    // If body bytes had been sent after one of the HEAD answers, they would be read as the start
    // of this one and the check would fail.
    r = c.request(get("/page.html"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "<p>twelve</p>");
}

TEST_F(HttpSessionTest, MethodsOtherThanGetAndHeadOutsideListeners) {
    HttpClient c(_port);
    // No listener is installed, so the server itself answers. The 405 does not end the connection,
    // as the OPTIONS request below uses it again.
    auto r = c.request("DELETE /x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r["Allow"], "GET, HEAD, OPTIONS");
    r = c.request("OPTIONS /x HTTP/1.1\r\nOrigin: http://a.example\r\n\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r["Access-Control-Allow-Origin"], "*");
}

TEST_F(HttpSessionTest, ThrowingListenerDoesNotStopServing) {
    // The event bus logs a listener's exception and goes on; an untaken request is then served
    // as usual.
    listen(Broadcast::kBroadcastHttpRequest,
           [](BroadcastHttpRequestArgs) { throw std::runtime_error("listener failed"); });
    _root.write("ok.txt", "fine");
    HttpClient c(_port);
    auto r = c.request(get("/ok.txt"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "fine");
}

TEST_F(HttpSessionTest, ListenerSeesPeerAndRequest) {
    std::string peer, method, url, query_arg;
    listen(Broadcast::kBroadcastHttpRequest, [&](BroadcastHttpRequestArgs) {
        consumed = true;
        // `sender` is the session the request came in on; over loopback its peer is 127.0.0.1.
        peer = sender.get_peer_ip();
        method = parser.method();
        url = parser.url();
        // The query values are decoded, so "b%20c" is "b c", while url() gives the path without
        // the query.
        query_arg = parser.getUrlArgs().getValue("a");
        // An empty body is still announced with a length of 0, so the client knows the answer is
        // complete.
        invoker(200, StrCaseMap(), std::string());
    });
    HttpClient c(_port);
    auto r = c.request(get("/index/api/getMediaList?a=b%20c&secret=x"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r["Content-Length"], "0");
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(url, "/index/api/getMediaList");
    EXPECT_EQ(query_arg, "b c");
}

TEST_F(HttpSessionTest, BodiesOfUnknownLengthAreChunkedOrCloseDelimited) {
    listen(Broadcast::kBroadcastHttpRequest, [](BroadcastHttpRequestArgs) {
        consumed = true;
        // A new counter for each request, shared by copies of the generator. That is why the
        // second request starts at part1 again.
        auto n = std::make_shared<int>(0);
        invoker(200, StrCaseMap(), std::make_shared<HttpGeneratorBody>([n](size_t) -> toolkit::Buffer::Ptr {
                    // Calls one to three return a part, the fourth returns null, which ends the
                    // body.
                    if (++*n > 3) {
                        return nullptr;
                    }
                    return std::make_shared<toolkit::BufferString>("part" + std::to_string(*n) + ";");
                }));
    });
    HttpClient c(_port);
    auto r = c.request(get("/gen"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r["Transfer-Encoding"], "chunked");
    EXPECT_EQ(r.body, "part1;part2;part3;");
    // Still usable afterwards.
    r = c.request(get("/gen"));
    EXPECT_EQ(r.body, "part1;part2;part3;");

    HttpClient old(_port);
    // HTTP/1.0 has no chunked coding, so the answer has neither a length nor a transfer coding,
    // and the end of the connection marks the end of the body.
    r = old.request("GET /gen HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r["Transfer-Encoding"].empty());
    EXPECT_TRUE(r["Content-Length"].empty());
    EXPECT_EQ(r.body, "part1;part2;part3;");
}

TEST_F(HttpSessionTest, ResponseFileFromAListener) {
    _root.write("snap/pic.jpg", std::string("0123456789"));
    const std::string pic = _root.file("snap/pic.jpg");
    listen(Broadcast::kBroadcastHttpRequest, [pic](BroadcastHttpRequestArgs) {
        consumed = true;
        StrCaseMap reply;
        reply.set("X-Api", "1");
        if (parser.url() == "/file") {
            invoker.responseFile(parser.getHeader(), reply, pic);
        } else if (parser.url() == "/text") {
            // With these last two arguments the string itself is the body and not the path of a
            // file, as the check on "/text" shows.
            invoker.responseFile(parser.getHeader(), reply, "just text", true, false);
        } else {
            invoker.responseFile(parser.getHeader(), reply, pic + ".missing");
        }
    });
    HttpClient c(_port);
    auto r = c.request(get("/file"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_EQ(r["Content-Type"], "image/jpeg");
    EXPECT_EQ(r["X-Api"], "1");
    // Both ends of a range are included: 2-4 is three bytes, "234", out of 10.
    r = c.request(get("/file", "Range: bytes=2-4\r\n"));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "234");
    EXPECT_EQ(r["Content-Range"], "bytes 2-4/10");
    // The ETag comes from the partial answer just received. It identifies the whole file, so the
    // file counts as unchanged and is not sent again.
    r = c.request(get("/file", "If-None-Match: " + r["ETag"] + "\r\n"));
    EXPECT_EQ(r.status, 304);
    r = c.request(get("/text"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "just text");
    // This path falls into the listener's last branch, where the named file does not exist. The
    // listener does not check for it; responseFile() produces the 404 page.
    r = c.request(get("/missing"));
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("404"), std::string::npos);
}

TEST(HttpSessionCoding, UrlDecodeAndEncodeForward) {
    // "+" and "%20" both decode to a space. An escape that is cut short or has no hex digits stays
    // as it is, and does not make the whole text fail.
    struct Case {
        const char *in;
        const char *decoded;
    } cases[] = {
        {"a+b%20c", "a b c"}, {"%E4%BD%A0", "\xE4\xBD\xA0"}, {"100%", "100%"}, {"%zz", "%zz"}, {"", ""},
    };
    for (auto &tc : cases) {
        EXPECT_EQ(HttpSession::urlDecode(tc.in), tc.decoded) << tc.in;
    }
    // Works on bytes, so the two UTF-8 bytes of the accented letter give two escapes. A space
    // becomes "%20" and not "+", and "/" is escaped as well.
    EXPECT_EQ(HttpSession::urlEncode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
    // The "+" has to be escaped when encoding, because decoding would otherwise turn it into a
    // space.
    EXPECT_EQ(HttpSession::urlDecode(HttpSession::urlEncode("x y+z%")), "x y+z%");
}

TEST(HttpResponseInvoker, OnceOnlyAcrossCopiesAndForms) {
    int calls = 0;
    std::string last;
    // The callback takes the body as a string, so answering with a body object below also tests
    // the conversion to text.
    HttpResponseInvokerImp inv([&](int code, const StrCaseMap &, const std::string &body) {
        ++calls;
        last = std::to_string(code) + ":" + body;
    });
    EXPECT_TRUE(static_cast<bool>(inv));
    EXPECT_FALSE(inv.answered());
    auto copy = inv;
    // The copy answers first. The call on the original that follows has to be dropped, so `calls`
    // stays 1 and `last` keeps the first answer.
    copy(200, StrCaseMap(), std::make_shared<HttpStringBody>(std::string("body object")));
    inv(404, StrCaseMap(), "second");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, "200:body object");
    EXPECT_TRUE(inv.answered());

    // A default-constructed invoker has no callback: it tests as false, and calling it does
    // nothing for the request.
    HttpResponseInvokerImp empty;
    EXPECT_FALSE(static_cast<bool>(empty));
    empty(200, StrCaseMap(), "nobody"); // logged, no crash
}

} // namespace
