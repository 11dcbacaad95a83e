// A real browser plays WebSocket-FLV: a page served by the HTTP server, opened in headless
// Chromium through Playwright (tests/browser), plays ws://HOST/live/NAME.live.flv from the HTTP
// listener and wss://HOST:SSLPORT/live/NAME.live.flv from the HTTPS listener with mpegts.js; both
// videos must advance.
//
// Needs chromium (QX_CHROMIUM or "chromium" on PATH), node and npm, which the set-up installs; the
// npm packages of tests/browser are installed with "npm ci" into the build tree when missing.
#include "tests/mediakit/Session/Http/http_forms_fixture.h"

#include <cstdlib>
#include <iostream>
#include <sys/stat.h>

#include "toolkit/Network/SessionWithSSL.h"

using namespace formstest;
using namespace mediakit;

namespace {

std::string findOnPath(const std::string &name) {
    const char *path = getenv("PATH");
    for (auto &dir : toolkit::split(path ? path : "", ":")) {
        std::string candidate = std::string(dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string chromiumPath() {
    if (const char *env = getenv("QX_CHROMIUM")) {
        if (::access(env, X_OK) == 0) {
            return env;
        }
    }
    for (const char *name : {"chromium", "chromium-browser"}) {
        auto found = findOnPath(name);
        if (!found.empty()) {
            return found;
        }
    }
    return "";
}

class WebSocketBrowserTest : public FormsTest {
protected:
    void SetUp() override {
        FormsTest::SetUp();
        _https = std::make_shared<toolkit::TcpServer>();
        _https->start<toolkit::SessionWithSSL<HttpSession>>(0, "127.0.0.1");
        _ssl_port = _https->getPort();
        ASSERT_NE(_ssl_port, 0);
    }
    void TearDown() override {
        _https.reset();
        FormsTest::TearDown();
    }

    std::shared_ptr<toolkit::TcpServer> _https;
    uint16_t _ssl_port = 0;
};

} // namespace

TEST_F(WebSocketBrowserTest, ChromiumPlaysWsAndWssFlvWithMpegtsJs) {
    const std::string chromium = chromiumPath();
    ASSERT_FALSE(chromium.empty()) << "no chromium (scripts/setup installs it; QX_CHROMIUM names another)";
    ASSERT_FALSE(findOnPath("node").empty() || findOnPath("npm").empty()) << "node and npm are needed";
    const std::string src_dir = std::string(QX_SOURCE_DIR) + "/tests/browser/";
    const std::string work = std::string(QX_BINARY_DIR) + "/browser/";
    {
        std::string out;
        const int rc = rtmptest::runCapture("'" + src_dir + "prepare.sh' '" + work + "' 2>&1", &out, 240);
        ASSERT_EQ(rc, 0) << "preparing the browser folder (npm ci of tests/browser) failed: " << out;
    }
    const std::string mpegts_js = work + "node_modules/mpegts.js/dist/mpegts.js";
    ASSERT_EQ(rtmptest::runCapture("cp '" + src_dir + "ws_play.html' '" + _root.file("ws_play.html") + "'"), 0);
    ASSERT_EQ(rtmptest::runCapture("cp '" + mpegts_js + "' '" + _root.file("mpegts.js") + "'"), 0);

    auto ffmpeg = publish("wsbrowser");
    ASSERT_TRUE(waitRegistered("rtmp", "wsbrowser"));
    const std::string ws = "ws://127.0.0.1:" + std::to_string(_port) + "/live/wsbrowser.live.flv";
    const std::string wss = "wss://127.0.0.1:" + std::to_string(_ssl_port) + "/live/wsbrowser.live.flv";
    const std::string page =
        httpUrl("/ws_play.html?ws=" + HttpSession::urlEncode(ws) + "&wss=" + HttpSession::urlEncode(wss));
    std::string out;
    const int rc = rtmptest::runCapture("sh -c \"cd '" + work + "' && CHROMIUM_PATH='" + chromium +
                                            "' node ws_play_test.js '" + page + "'\" 2>/dev/null",
                                        &out, 120);
    std::cout << "browser: " << out;
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    // Both were real players of the server, counted under the FLV form's schema.
    EXPECT_GE(_events.countPlayed("rtmp/wsbrowser"), 2u);
}
