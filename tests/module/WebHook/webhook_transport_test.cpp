// The hook transport against a receiver on loopback: the error text of every kind of reply, which
// failures are tried again (how often, how far apart, with which index), the request it sends, the
// callback's exception guard, log lines without credentials, valid JSON for any text, and nothing
// left behind by many hooks, by silent receivers or by TLS receivers it does not trust.
#include <gtest/gtest.h>

#include "mediakit/Wire/Http/HttpArgs.h"
#include "mediakit/Wire/Http/HttpChunkedDecoder.h"
#include "mediakit/Session/Http/HttpRequester.h"
#include "tests/module/WebHook/webhook_fixture.h"
#include "toolkit/Network/SessionWithSSL.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/ObjectStatistic.h"

using namespace hooktest;
using namespace toolkit;
using namespace mediakit;

namespace {

// head must end with CRLF, since Content-Length is appended to it directly. For the ten characters
// of {"code":0} the added line is "Content-Length: 10", followed by the blank line and the body.
std::string replyText(const std::string &head, const std::string &body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HookAnswer raw(const std::string &text) {
    HookAnswer a;
    a.raw = text;
    return a;
}

// Answers every request with a fixed reply over TLS (self-signed certificate).
class TlsReply : public Session {
public:
    using Session::Session;
    // A request head may arrive in pieces, so input is gathered until the blank line shows up. The
    // flag keeps request body bytes that come in a later read from causing a second reply.
    void onRecv(const Buffer::Ptr &buf) override {
        _in += buf->toString();
        auto head = _in.find("\r\n\r\n");
        if (!_answered && head != std::string::npos) {
            _answered = true;
            send(replyText("HTTP/1.1 200 OK\r\n", "{\"code\":0}"));
        }
    }
    void onError(const SockException &) override {}
    void onManager() override {}

private:
    std::string _in;
    bool _answered = false;
};

// The baseline is no retries, no delay and a ten second limit; tests change single values through
// config.set. Because config is declared before receiver, the receiver is destroyed first and the
// settings are restored after it.
class HookTransport : public ::testing::Test {
protected:
    ConfigOverride config{{Hook::kRetry, "0"}, {Hook::kRetryDelay, "0.000000"}, {Hook::kTimeoutSec, "10"}};
    HookReceiver receiver;
};

} // namespace

// Runs a table of replies through the same hook call with one retry allowed. Transport errors, bad
// statuses and unusable JSON arrive twice, while an integer code, zero or not, is a final answer
// and arrives once.
TEST_F(HookTransport, EveryKindOfReplyGivesItsErrorText) {
    // This is 10485760 bytes. The table's lambda captures it by reference, so it has to stay alive
    // as long as cases is used.
    const std::string big(10 * 1024 * 1024, 'b');
    struct Case {
        const char *name;
        std::function<HookAnswer()> answer;
        std::string err; // prefix of the error text; empty: success
        // Looked for anywhere in the error text. An empty part is found at position 0, so it adds
        // no condition.
        std::string err_part;
        bool retried;
    };
    const std::vector<Case> cases = {
        {"success", [] { return HookAnswer::code(0); }, "", "", false},
        {"status 404", [] { return HookAnswer::status(404, "{\"code\":0}"); }, "[bad http status code]:404", "", true},
        {"not json", [] { return HookAnswer::status(200, "<html>oops</html>"); }, "[parse json failed]:", "", true},
        {"code as text", [] { return HookAnswer::status(200, "{\"code\":\"0\"}"); }, "[json code]:code not int:\"0\"",
         "", true},
        {"no code", [] { return HookAnswer::status(200, "{\"msg\":\"hi\"}"); }, "[json code]:code not int:null", "",
         true},
        {"not an object", [] { return HookAnswer::status(200, "[1,2]"); }, "[json code]:code not int:null", "", true},
        {"refusal", [] { return HookAnswer::status(200, "{\"code\":-1,\"msg\":\"denied\"}"); },
         "[auth failed]: code:-1 msg:\"denied\"", "", false},
        {"refusal without msg", [] { return HookAnswer::status(200, "{\"code\":401}"); },
         "[auth failed]: code:401 msg:null", "", false},
        {"closed without reply", [] { return HookAnswer::close(); }, "[network err]:", "", true},
        {"garbage", [] { return raw("\x01\x02 nothing like http\r\n\r\n"); }, "[network err]:", "bad http reply", true},
        {"10 MB body", [&big] { return raw(replyText("HTTP/1.1 200 OK\r\n", big)); }, "[network err]:", "larger than",
         true},
        {"endless chunked body",
         [] {
             // Forty chunks of 65536 bytes make 2621440 bytes, and no zero-length chunk closes
             // them. The body therefore never ends by itself, and the hook has to give up on size,
             // as the expected "larger than" shows.
             std::string piece(64 * 1024, 'c');
             std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
             for (int i = 0; i < 40; ++i) {
                 text += makeHttpChunk(piece.data(), piece.size());
             }
             return raw(text);
         },
         "[network err]:", "larger than", true},
        {"one byte at a time",
         [] {
             // Splits the head and the body at each possible place, so a parser that expects whole
             // lines or a whole body in one read would fail here.
             auto a = raw(replyText("HTTP/1.1 200 OK\r\n", "{\"code\":0,\"slow\":true}"));
             a.bytewise = true;
             return a;
         },
         "", "", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so the count must start from zero for each of them.
        receiver.clear();
        receiver.setResponder([&c](const HookRequest &) { return c.answer(); });
        Results results;
        Json::Value body;
        body["case"] = c.name;
        // One retry allowed, right away: a failure that may be retried arrives twice.
        do_http_hook(receiver.url("/hook"), body, results.callback(), 1);
        // With a retry allowed, the callback hears only the outcome of the last attempt: two
        // requests, still one result.
        ASSERT_TRUE(results.wait(1));
        ASSERT_TRUE(receiver.waitCount("/hook", c.retried ? 2 : 1));
        // Give a wrong second answer or a wrong third attempt a chance to show.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(receiver.count("/hook"), c.retried ? 2u : 1u);
        ASSERT_EQ(results.size(), 1u);
        auto call = results.at(0);
        if (c.err.empty()) {
            EXPECT_EQ(call.err, "");
            EXPECT_EQ(call.obj["code"].asInt(), 0);
        } else {
            // Comparing the first c.err.size() characters makes this a prefix test; what follows,
            // such as the parser's own message, is left open.
            EXPECT_EQ(call.err.compare(0, c.err.size(), c.err), 0) << call.err;
            EXPECT_NE(call.err.find(c.err_part), std::string::npos) << call.err;
            EXPECT_TRUE(call.obj.isNull());
        }
    }
}

TEST_F(HookTransport, ARefusedConnectIsANetworkError) {
    Results results;
    Json::Value body;
    // The hook goes to a port number just reported as free, so nothing is expected to listen there
    // and the connect is refused.
    do_http_hook("http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x", body, results.callback(), 0);
    ASSERT_TRUE(results.wait(1));
    // rfind with position 0 can match only at the start, which makes it a prefix test; the same
    // form is used in the tests below.
    EXPECT_EQ(results.at(0).err.rfind("[network err]:", 0), 0u) << results.at(0).err;
    EXPECT_NE(results.at(0).err.find("refused"), std::string::npos) << results.at(0).err;
}

TEST_F(HookTransport, RetriesComeApartWithNewIndexesAndOneAnswer) {
    // The setting is in seconds, so this is 300 ms. The check below accepts 280 ms, leaving 20 ms
    // for jitter in the arrival times.
    config.set(Hook::kRetryDelay, "0.300000");
    receiver.setResponder([](const HookRequest &) { return HookAnswer::status(503, "busy"); });
    Results results;
    Json::Value body;
    do_http_hook(receiver.url("/r"), body, results.callback(), 2);
    ASSERT_TRUE(results.wait(1));
    auto reqs = receiver.requests("/r");
    // Two retries on top of the first attempt give three requests.
    ASSERT_EQ(reqs.size(), 3u);
    for (size_t i = 1; i < reqs.size(); ++i) {
        // A retry is stamped with a fresh, larger index, so a receiver can tell it from the
        // attempt before.
        EXPECT_GT(indexOf(reqs[i]), indexOf(reqs[i - 1]));
        EXPECT_GE(reqs[i].at - reqs[i - 1].at, 280ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(results.at(0).err, "[bad http status code]:503");
    // The caller's object carries the first attempt's stamp.
    EXPECT_EQ(body["hook_index"].asUInt64(), indexOf(reqs[0]));

    // The three-argument form takes the count from the setting; a negative delay retries at once.
    config.set(Hook::kRetry, "1");
    config.set(Hook::kRetryDelay, "-1.000000");
    receiver.clear();
    Results second;
    Json::Value body2;
    // No count is passed, so kRetry applies: one attempt plus one retry gives the two requests
    // counted below.
    do_http_hook(receiver.url("/r"), body2, second.callback());
    ASSERT_TRUE(second.wait(1));
    EXPECT_EQ(receiver.count("/r"), 2u);
}

TEST_F(HookTransport, TheRequestAsTheReceiverSeesIt) {
    ConfigOverride id{{General::kMediaServerId, "server-under-test"}};
    Results results;
    Json::Value body;
    body["vhost"] = "vh1";
    body["mediaServerId"] = "replaced";
    body["n"] = 5;
    do_http_hook(receiver.url("/path?with=query&kept=1"), body, results.callback(), 0);
    Json::Value no_vhost;
    // An empty vhost must lead to no x-vhost header at all, rather than one with an empty value.
    no_vhost["vhost"] = "";
    do_http_hook(receiver.url("/empty"), no_vhost, results.callback(), 0);
    Json::Value null_body;
    do_http_hook(receiver.url("/null"), null_body, results.callback(), 0);
    ASSERT_TRUE(results.wait(3));

    auto first = receiver.requests("/path").at(0);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, "/path?with=query&kept=1");
    EXPECT_EQ(first.header("content-type"), "application/json");
    EXPECT_EQ(first.header("x-vhost"), "vh1");
    ASSERT_TRUE(first.strictJson) << first.body;
    EXPECT_EQ(first.json["mediaServerId"].asString(), "server-under-test");
    EXPECT_EQ(first.json["n"].asInt(), 5);
    // JsonCpp keeps object members sorted by name, so parsing the body and styling it again gives
    // the same text. Equality shows that the body was sent in styled form.
    EXPECT_EQ(first.body, first.json.toStyledString());
    // The caller's object was stamped in place.
    EXPECT_EQ(body["mediaServerId"].asString(), "server-under-test");
    EXPECT_EQ(body["hook_index"].asUInt64(), indexOf(first));

    EXPECT_EQ(receiver.requests("/empty").at(0).headers.count("x-vhost"), 0u);
    auto null_req = receiver.requests("/null").at(0);
    // A null body is turned into an object that holds just the two stamped members. getMemberNames
    // lists them in sorted order, which the expected vector follows.
    EXPECT_EQ(null_req.json.getMemberNames(), (std::vector<std::string>{"hook_index", "mediaServerId"}));
    EXPECT_EQ(null_req.headers.count("x-vhost"), 0u);
}

// The callback throws on a successful reply and is then called a second time with the exception's
// text. One retry is allowed, yet the request count must stay at one, because the receiver had
// already answered properly.
TEST_F(HookTransport, ACallbackThatThrowsIsToldTheFailure) {
    Results results;
    std::atomic<int> calls{0};
    Json::Value body;
    do_http_hook(
        receiver.url("/t"), body,
        [&](const Json::Value &obj, const std::string &err) {
            if (calls++ == 0) {
                EXPECT_TRUE(err.empty());
                EXPECT_EQ(obj["code"].asInt(), 0);
                throw std::runtime_error("boom");
            }
            // Only the second call reaches results, so wait(1) below returns after the failure was
            // reported, not after the throw.
            results.callback()(obj, err);
        },
        1);
    ASSERT_TRUE(results.wait(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(results.at(0).err, "[do hook invoker failed]:boom");
    EXPECT_TRUE(results.at(0).obj.isNull());
    // Not tried again.
    EXPECT_EQ(receiver.count("/t"), 1u);
}

// Sends the same credentials three ways: a refused hook logs a warning, a slow success logs a
// debug line, and a quick success logs no success line. The log must hold none of the secrets,
// while the receiver must get them unchanged.
TEST_F(HookTransport, LogLinesMaskCredentialsTheReceiverGetsThem) {
    auto log = LogCapture::install();
    receiver.setResponder([](const HookRequest &req) {
        if (req.path == "/slow") {
            // Long enough for the success to be logged; the quick answer of /fast must stay out,
            // since exactly one success line is expected below.
            std::this_thread::sleep_for(650ms);
            return HookAnswer::code(0);
        }
        return HookAnswer::code(req.path == "/fail" ? -1 : 0);
    });
    Json::Value body;
    body["user_name"] = "alice";
    body["passwd"] = "pw-1234567";
    // The sensitive keys differ in form on purpose: part of a dotted name, inside a nested object,
    // and capitalised inside a list. Masking that looked only at exact top-level names would miss
    // some of them.
    body["api.secret"] = "sec-7654321";
    body["nested"]["access_token"] = "tok-55555";
    body["list"][0]["Password"] = "pw-in-list";
    Results results;
    // Each hook gets its own copy, because the call stamps the object it is given.
    Json::Value copy = body;
    do_http_hook(receiver.url("/fail"), copy, results.callback(), 0);
    Json::Value copy2 = body;
    do_http_hook(receiver.url("/slow"), copy2, results.callback(), 0);
    Json::Value copy3 = body;
    // A hook without a callback must work too. It adds nothing to results, so its arrival is
    // awaited at the receiver instead.
    do_http_hook(receiver.url("/fast"), copy3, nullptr, 0);
    ASSERT_TRUE(results.wait(2));
    ASSERT_TRUE(receiver.waitCount("/fast", 1));
    // Leaves time for the reply to /fast to be handled, so that a log line wrongly written for it
    // would be captured.
    std::this_thread::sleep_for(200ms);
    log->uninstall();

    auto failed = log->containing("ms,failed[auth failed]: code:-1 msg:null:", LWarn);
    ASSERT_EQ(failed.size(), 1u) << log->all();
    EXPECT_EQ(failed[0].rfind("hook " + receiver.url("/fail") + " ", 0), 0u) << failed[0];
    // The user name is not a credential and must stay readable in the log.
    EXPECT_NE(failed[0].find("alice"), std::string::npos) << failed[0];
    auto slow = log->containing("ms,success:", LDebug);
    ASSERT_EQ(slow.size(), 1u) << log->all();
    EXPECT_EQ(slow[0].rfind("hook " + receiver.url("/slow") + " ", 0), 0u) << slow[0];
    for (auto secret : {"pw-1234567", "sec-7654321", "tok-55555", "pw-in-list"}) {
        EXPECT_EQ(log->all().find(secret), std::string::npos) << secret << "\n" << log->all();
        EXPECT_NE(receiver.requests("/fail").at(0).body.find(secret), std::string::npos) << secret;
    }
}

TEST_F(HookTransport, TextThatIsNotUtf8StillTravelsAsJson) {
    Json::Value body;
    // The length of 10 covers both bad bytes: 0xff, which can never occur in UTF-8, and a final
    // 0xc3, which begins a two-byte character that is not finished.
    body["text"] = std::string("ok\xff(kept)\xc3", 10);
    // The key ends in the first two bytes of a three-byte character. Each of them is replaced
    // separately, so the received name ends in two U+FFFD, not one.
    body["name\xe2\x82"] = "v";
    body["chinese"] = "\xe4\xb8\xad\xe6\x96\x87";
    Results results;
    do_http_hook(receiver.url("/u"), body, results.callback(), 0);
    ASSERT_TRUE(results.wait(1));
    auto req = receiver.requests("/u").at(0);
    ASSERT_TRUE(req.strictJson) << req.body;
    // Each bad byte became U+FFFD; nothing after it was lost.
    EXPECT_EQ(req.json["text"].asString(), "ok\xef\xbf\xbd(kept)\xef\xbf\xbd");
    EXPECT_EQ(req.json["chinese"].asString(), "\xe4\xb8\xad\xe6\x96\x87");
    EXPECT_EQ(req.json["name\xef\xbf\xbd\xef\xbf\xbd"].asString(), "v");
}

TEST_F(HookTransport, FormArgumentsAndJsonHelpers) {
    HttpArgs args;
    EXPECT_EQ(to_string(args), "");
    args["b"] = "x y&z";
    args["a"] = "1";
    args["VHost"] = "v1";
    // Names are ordered without regard to case: plain byte order would put VHost before a. The
    // values are percent-encoded, the space as %20 and the ampersand as %26, so the latter cannot
    // be taken for a separator.
    EXPECT_EQ(to_string(args), "a=1&b=x%20y%26z&VHost=v1");
    EXPECT_EQ(getContentType(args), "application/x-www-form-urlencoded");
    EXPECT_EQ(getVhost(args), "v1");
    EXPECT_EQ(getVhost(HttpArgs()), "");

    Json::Value v;
    // Asking a null value for its vhost must give an empty string instead of throwing.
    EXPECT_EQ(getVhost(v), "");
    v["vhost"] = "h";
    EXPECT_EQ(getVhost(v), "h");
    EXPECT_EQ(getContentType(v), "application/json");
    EXPECT_EQ(to_string(v), v.toStyledString());
}

TEST_F(HookTransport, ManyHooksLeaveNoObjectsBehind) {
    // The counts are taken before the first hook, so the later comparison covers only what the
    // hooks themselves created.
    auto requesters = ObjectStatistic<HttpRequester>::count();
    auto clients = ObjectStatistic<TcpClient>::count();
    auto sockets = ObjectStatistic<Socket>::count();
    auto buffers = ObjectStatistic<Buffer>::count();
    Results results;
    const size_t n = 1000;
    for (size_t i = 0; i < n; ++i) {
        Json::Value body;
        body["i"] = static_cast<Json::UInt64>(i);
        do_http_hook(receiver.url("/many"), body, results.callback(), 0);
        // True at i = 99, 199 and so on, where the test waits for 100, 200 and so on results. No
        // more than 100 hooks are therefore unanswered at a time.
        if (i % 100 == 99) {
            // Keep the receiver's thread count modest.
            ASSERT_TRUE(results.wait(i + 1));
        }
    }
    ASSERT_TRUE(results.wait(n, 120s));
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(results.at(i).err, "") << i;
    }
    // Polled because objects may be released shortly after the last callback has run. Buffers need
    // only be no more than before, since some that existed at the start may have been freed
    // meanwhile.
    EXPECT_TRUE(waitFor([&]() {
        return ObjectStatistic<HttpRequester>::count() == requesters &&
               ObjectStatistic<TcpClient>::count() == clients && ObjectStatistic<Socket>::count() == sockets &&
               ObjectStatistic<Buffer>::count() <= buffers;
    })) << ObjectStatistic<HttpRequester>::count()
        << " " << ObjectStatistic<TcpClient>::count() << " " << ObjectStatistic<Socket>::count() << " "
        << ObjectStatistic<Buffer>::count();
}

// Fifty hooks wait at the same time on a receiver that accepts them and never answers. Each must
// end with a timeout error after the one second limit, and the connections must be closed as well.
TEST_F(HookTransport, SilentReceiversEndAtTheTimeLimit) {
    config.set(Hook::kTimeoutSec, "1");
    receiver.setResponder([](const HookRequest &) { return HookAnswer::hold(); });
    Results results;
    for (int i = 0; i < 50; ++i) {
        Json::Value body;
        do_http_hook(receiver.url("/silent"), body, results.callback(), 0);
    }
    ASSERT_TRUE(results.wait(50, 60s));
    for (size_t i = 0; i < 50; ++i) {
        auto err = results.at(i).err;
        EXPECT_EQ(err.rfind("[network err]:", 0), 0u) << err;
        EXPECT_NE(err.find("timeout"), std::string::npos) << err;
    }
    // Their connections are gone as well.
    EXPECT_TRUE(waitFor([&]() { return receiver.held() == 0; })) << receiver.held();
}

TEST_F(HookTransport, ATlsReceiverMustBeTrustedUnlessChecksAreOff) {
    auto server = std::make_shared<TcpServer>();
    uint16_t port = 0;
    // Another process may take the port between freePort and start. A failed start sets port back
    // to 0, which keeps the loop going with a new server object, for at most 20 tries.
    for (int i = 0; i < 20 && !port; ++i) {
        try {
            port = testsupport::freePort();
            server->start<SessionWithSSL<TlsReply>>(port, "127.0.0.1");
        } catch (std::exception &) {
            port = 0;
            server = std::make_shared<TcpServer>();
        }
    }
    ASSERT_NE(port, 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hook";
    Results refused;
    Json::Value body;
    // With the default check the self-signed certificate is rejected, so the hook ends as a
    // network error that mentions ssl.
    do_http_hook(url, body, refused.callback(), 0);
    ASSERT_TRUE(refused.wait(1));
    EXPECT_EQ(refused.at(0).err.rfind("[network err]:", 0), 0u) << refused.at(0).err;
    EXPECT_NE(refused.at(0).err.find("ssl"), std::string::npos) << refused.at(0).err;

    // Set only after the refused hook has reported its result, so the two runs cannot mix. The
    // same server and address then succeed, which shows that the certificate check alone caused
    // the refusal.
    ConfigOverride off{{Http::kSslVerifyPeer, "0"}};
    Results accepted;
    Json::Value body2;
    do_http_hook(url, body2, accepted.callback(), 0);
    ASSERT_TRUE(accepted.wait(1));
    EXPECT_EQ(accepted.at(0).err, "");
}
