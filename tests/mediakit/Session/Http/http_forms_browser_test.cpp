// A real browser plays the live forms: a page served by the HTTP server from its root, opened in
// headless Chromium through Playwright (tests/browser), plays the HLS playlists (TS and fMP4
// segments) with hls.js and the HTTP fMP4 stream through Media Source Extensions; every video must
// advance.
//
// Needs chromium (QX_CHROMIUM or "chromium" on PATH), node and npm, which the set-up installs; the
// npm packages of tests/browser are installed with "npm ci" into the build tree when missing.
#include "tests/mediakit/Session/Http/http_forms_fixture.h"

#include <cstdlib>
#include <iostream>
#include <sys/stat.h>

using namespace formstest;
using namespace mediakit;

namespace {

std::string findOnPath(const std::string &name) {
    const char *path = getenv("PATH");
    if (!path) {
        return "";
    }
    for (auto &dir : toolkit::split(path, ":")) {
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

bool copyFile(const std::string &from, const std::string &to) {
    return rtmptest::runCapture("cp '" + from + "' '" + to + "'") == 0;
}

class HttpFormsBrowserTest : public FormsTest {};

TEST_F(HttpFormsBrowserTest, ChromiumPlaysHlsAndFmp4) {
    _config.set(Protocol::kEnableHlsFmp4, "1");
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
    const std::string hls_js = work + "node_modules/hls.js/dist/hls.min.js";
    ASSERT_TRUE(copyFile(src_dir + "play.html", _root.file("play.html")));
    ASSERT_TRUE(copyFile(hls_js, _root.file("hls.min.js")));

    auto ffmpeg = publish("browser");
    ASSERT_TRUE(waitRegistered("hls", "browser"));
    ASSERT_TRUE(waitRegistered("fmp4", "browser"));
    ASSERT_TRUE(waitRegistered("hls.fmp4", "browser"));
    auto fmp4 = std::dynamic_pointer_cast<FMP4MediaSource>(find("fmp4", "browser"));
    ASSERT_TRUE(fmp4);
    const std::string codecs = fmp4->getCodecs();
    ASSERT_FALSE(codecs.empty());

    const std::string page = httpUrl("/play.html?hls=" + HttpSession::urlEncode("/live/browser/hls.m3u8") +
                                     "&hlsfmp4=" + HttpSession::urlEncode("/live/browser/hls.fmp4.m3u8") +
                                     "&mp4=" + HttpSession::urlEncode("/live/browser.live.mp4") +
                                     "&codecs=" + HttpSession::urlEncode(codecs));
    std::string out;
    const int rc = rtmptest::runCapture("sh -c \"cd '" + work + "' && CHROMIUM_PATH='" + chromium +
                                            "' node play_test.js '" + page + "'\" 2>&1",
                                        &out, 90);
    std::cout << "browser: " << out;
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    // Both were real players of the server.
    EXPECT_GE(_events.countPlayed("hls/browser"), 1u);
    EXPECT_GE(_events.countPlayed("fmp4/browser"), 1u);
    EXPECT_GE(_events.countPlayed("hls.fmp4/browser"), 1u);
}

} // namespace
