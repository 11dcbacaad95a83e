// Deadlines of reading a request: the whole head counts from its first byte and the whole body
// from the end of the head, so a client that trickles bytes cannot hold a connection by keeping it
// barely busy. Each closing reason is logged once per peer and minute.
#include "tests/mediakit/Session/Http/http_session_fixture.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

#include <chrono>
#include <mutex>
#include <thread>

using namespace httptest;
using namespace mediakit;

namespace {

class Lines : public toolkit::LogChannel {
public:
    Lines() : toolkit::LogChannel("http-deadline-lines", toolkit::LWarn) {}
    void write(const toolkit::Logger &, const toolkit::LogContextPtr &ctx) override {
        std::lock_guard<std::mutex> lck(mtx);
        texts.push_back(ctx->str());
    }
    size_t count(const std::string &part) {
        std::lock_guard<std::mutex> lck(mtx);
        size_t n = 0;
        for (auto &t : texts) {
            n += t.find(part) != std::string::npos;
        }
        return n;
    }
    std::mutex mtx;
    std::vector<std::string> texts;
};

class HttpDeadlineTest : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        _lines = std::make_shared<Lines>();
        toolkit::Logger::Instance().add(_lines);
        listen(Broadcast::kBroadcastHttpRequest, [](BroadcastHttpRequestArgs) {
            consumed = true;
            invoker(200, StrCaseMap(), "ok " + parser.content());
        });
    }
    void TearDown() override {
        toolkit::Logger::Instance().del(_lines->name());
        HttpServerTest::TearDown();
    }

    // Sends `text` a byte every 100 ms until the server closes the connection (or all was sent);
    // returns the bytes sent before it closed.
    size_t trickle(HttpClient &c, const std::string &text) {
        size_t sent = 0;
        for (; sent < text.size(); ++sent) {
            if (c.waitClosed(100) || !c.send(text.substr(sent, 1))) {
                break;
            }
        }
        return sent;
    }

    std::shared_ptr<Lines> _lines;
};

} // namespace

TEST_F(HttpDeadlineTest, TrickledHeadsAreClosedAtTheHeadDeadline) {
    // The idle limit is far away; only the head's total time can end these.
    ConfigOverride cfg{{Http::kKeepAliveSecond, "60"}, {Http::kHeadSecond, "1"}};
    struct Case {
        const char *name;
        std::string text;
    };
    const Case cases[] = {
        {"a header line at a time", "GET /slow HTTP/1.1\r\nHost: a\r\nX-1: 1\r\nX-2: 2\r\nX-3: 3\r\nX-4: 4\r\n"
                                    "X-5: 5\r\nX-6: 6\r\nX-7: 7\r\nX-8: 8\r\nX-9: 9\r\nX-10: 10\r\n\r\n"},
        {"empty lines before a request", std::string(200, '\n')},
    };
    for (const auto &c : cases) {
        HttpClient client(_port);
        const auto start = std::chrono::steady_clock::now();
        const size_t sent = trickle(client, c.text);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(sent, c.text.size()) << c.name << ": the whole head got through";
        EXPECT_TRUE(client.waitClosed(15000)) << c.name;
        // The deadline plus the two-second housekeeping period, with room for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(12)) << c.name;
    }
    EXPECT_EQ(_lines->count("HTTP request head not complete within 1 s"), 1u) << "once per peer and minute";
}

TEST_F(HttpDeadlineTest, TrickledBodyIsClosedAtTheBodyDeadline) {
    ConfigOverride cfg{{Http::kKeepAliveSecond, "60"}, {Http::kBodySecond, "1"}};
    HttpClient client(_port);
    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 200\r\n\r\n"));
    const size_t sent = trickle(client, std::string(200, 'b'));
    EXPECT_LT(sent, 200u);
    EXPECT_TRUE(client.waitClosed(15000));
    EXPECT_EQ(_lines->count("HTTP request body not complete within 1 s"), 1u);
}

// The head's time starts again with every request: a keep-alive client that pauses between
// requests for longer than the head deadline is served every time.
TEST_F(HttpDeadlineTest, EachRequestHasItsOwnHeadTime) {
    ConfigOverride cfg{{Http::kKeepAliveSecond, "60"}, {Http::kHeadSecond, "1"}};
    HttpClient client(_port);
    for (int i = 0; i < 3; ++i) {
        auto r = client.request("POST /r HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
        ASSERT_TRUE(r.ok) << i;
        EXPECT_EQ(r.body, "ok " + std::to_string(i));
        if (i < 2) {
            // The pause itself is what is tested: longer than the head deadline and its check period.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        }
    }
    EXPECT_FALSE(client.waitClosed(100));
}
