// HttpSession file serving: content types, ranges, validators, directories, confinement to the
// root, and large files streamed with flat memory.
#include "tests/mediakit/Session/Http/http_session_fixture.h"

// Listeners are written with the broadcasts' full parameter lists and use only some of them.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include <unistd.h>

#include "toolkit/Network/Buffer.h"

using namespace httptest;
using namespace mediakit;

namespace {

// Each test writes files under the fixture's temporary root, asks the running server for them over
// a real socket and compares status, headers and body. All requests of a test go down one
// connection, so an answer framed wrongly also upsets the ones after it. Cases of a table carry
// the range, path or name into the failure message. The streaming test reads the socket itself
// instead of using the client's reader, so that it can check a large body piece by piece.
class HttpFileTest : public HttpServerTest {};

// The table covers nested paths, an upper-case extension (.MP4 still gives video/mp4), a name with
// no extension and an unknown one; the last two both fall back to application/octet-stream.
TEST_F(HttpFileTest, ContentTypesByExtension) {
    struct Case {
        const char *file;
        const char *type;
    } cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"live/a.m3u8", "application/vnd.apple.mpegurl; charset=utf-8"},
        {"live/a.ts", "video/mp2t"},
        {"rec/file.MP4", "video/mp4"},
        {"snap/p.jpeg", "image/jpeg"},
        {"data.json", "application/json; charset=utf-8"},
        {"noext", "application/octet-stream"},
        {"archive.bin", "application/octet-stream"},
    };
    HttpClient c(_port);
    for (auto &tc : cases) {
        _root.write(tc.file, std::string("content of ") + tc.file);
        auto r = c.request(get(std::string("/") + tc.file));
        // A fatal check, because after an unread answer the later ones on this connection could no
        // longer be matched to their requests.
        ASSERT_TRUE(r.ok) << tc.file;
        EXPECT_EQ(r.status, 200) << tc.file;
        EXPECT_EQ(r["Content-Type"], tc.type) << tc.file;
        EXPECT_EQ(r.body, std::string("content of ") + tc.file);
        EXPECT_EQ(r["Accept-Ranges"], "bytes");
    }
}

TEST_F(HttpFileTest, ByteRanges) {
    std::string data;
    for (int i = 0; i < 1000; ++i) {
        // The letter depends on the offset, so a range cut at the wrong place shows: offset 990
        // holds 'c' (990 % 26 = 2), offset 995 holds 'h'.
        data.push_back(static_cast<char>('a' + i % 26));
    }
    _root.write("r.bin", data);
    // Range ends are inclusive, so 0-9 is ten bytes. A suffix of 5 starts at 1000 - 5 = 995, and a
    // suffix longer than the file is cut to the whole file but stays a 206. An end past the file
    // is cut to 999, while a start at 1000 is one past the last byte and gives 416. Several
    // ranges, another unit or a malformed range are ignored and the whole file comes with 200.
    struct Case {
        const char *range;
        int status;
        std::string body;
        const char *content_range;
    } cases[] = {
        {"bytes=0-9", 206, data.substr(0, 10), "bytes 0-9/1000"},
        {"bytes=990-", 206, data.substr(990), "bytes 990-999/1000"},
        {"bytes=-5", 206, data.substr(995), "bytes 995-999/1000"},
        {"bytes=-5000", 206, data, "bytes 0-999/1000"},
        {"bytes=900-5000", 206, data.substr(900), "bytes 900-999/1000"},
        {"bytes=1000-", 416, "", "bytes */1000"},
        {"bytes=2000-3000", 416, "", "bytes */1000"},
        {"bytes=0-1,5-6", 200, data, ""},
        {"pages=1-2", 200, data, ""},
        {"bytes=abc", 200, data, ""},
    };
    HttpClient c(_port);
    for (auto &tc : cases) {
        // The extra header must bring its own line end, since get() adds only the blank line that
        // closes the head.
        auto r = c.request(get("/r.bin", std::string("Range: ") + tc.range + "\r\n"));
        ASSERT_TRUE(r.ok) << tc.range;
        EXPECT_EQ(r.status, tc.status) << tc.range;
        EXPECT_EQ(r.body, tc.body) << tc.range;
        EXPECT_EQ(r["Content-Range"], tc.content_range) << tc.range;
    }
    // If-Range with another validator: the whole file.
    auto r = c.request(get("/r.bin", "Range: bytes=0-9\r\nIf-Range: \"other\"\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 1000u);
}

TEST_F(HttpFileTest, CacheValidation) {
    _root.write("v.txt", "version one");
    HttpClient c(_port);
    auto first = c.request(get("/v.txt"));
    ASSERT_TRUE(first.ok);
    // The validators are taken from the server's answer, so the test does not depend on their
    // format. They must not be empty, because the cases below build their request headers from
    // them.
    const std::string etag = first["ETag"];
    const std::string modified = first["Last-Modified"];
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(modified.empty());
    struct Case {
        const char *name;
        std::string headers;
        int status;
    } cases[] = {
        {"matching etag", "If-None-Match: " + etag + "\r\n", 304},
        {"etag in a list", "If-None-Match: \"x\", " + etag + "\r\n", 304},
        {"any etag", "If-None-Match: *\r\n", 304},
        {"other etag", "If-None-Match: \"nope\"\r\n", 200},
        {"not modified since", "If-Modified-Since: " + modified + "\r\n", 304},
        {"modified since the epoch", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
        {"if-match fails", "If-Match: \"nope\"\r\n", 412},
    };
    for (auto &tc : cases) {
        auto r = c.request(get("/v.txt", tc.headers));
        ASSERT_TRUE(r.ok) << tc.name;
        EXPECT_EQ(r.status, tc.status) << tc.name;
        // A 304 carries no body, only the validator, which must be the one the client already
        // holds.
        if (tc.status == 304) {
            EXPECT_TRUE(r.body.empty()) << tc.name;
            EXPECT_EQ(r["ETag"], etag) << tc.name;
        }
    }
    // A changed file has another validator.
    sleep(1);
    // After the pause the modification time differs by at least a second, and the length goes from
    // 11 to 19 bytes, so the two versions differ in both.
    _root.write("v.txt", "version two, longer");
    auto r = c.request(get("/v.txt", "If-None-Match: " + etag + "\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "version two, longer");
}

TEST_F(HttpFileTest, DirectoriesAndNotFound) {
    _root.write("site/index.html", "<h1>site</h1>");
    _root.mkdir("empty");
    _root.write("index.html", "root index");
    HttpClient c(_port);
    auto r = c.request(get("/site/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<h1>site</h1>");
    r = c.request(get("/"));
    EXPECT_EQ(r.body, "root index");
    r = c.request(get("/site?x=1"));
    EXPECT_EQ(r.status, 301);
    // The added slash goes between the path and the query, and the query is kept.
    EXPECT_EQ(r["Location"], "/site/?x=1");
    // A protocol-relative address is never produced from a doubled slash.
    r = c.request(get("//site"));
    EXPECT_EQ(r.status, 301);
    // A browser would take //site/ as a host called site, so the doubled slash has to be folded
    // into one.
    EXPECT_EQ(r["Location"], "/site/");
    r = c.request(get("/empty/"));
    // A directory that exists but has no index file gives 403, which tells it apart from the
    // missing path below.
    EXPECT_EQ(r.status, 403);
    r = c.request(get("/no/such/file.html"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r["Content-Type"], "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("404"), std::string::npos);
    // A trailing slash asks for a directory, and index.html is a regular file, so its content must
    // not be served.
    r = c.request(get("/site/index.html/"));
    EXPECT_EQ(r.status, 404);
}

TEST_F(HttpFileTest, PathsOutsideTheRootAreRefused) {
    // A second tree beside the root holds the file that must stay unreachable. Its text is
    // searched for in each refused answer, so a refusal that still leaks it fails too.
    TempTree outside;
    const std::string secret = "TOP-SECRET-CONTENT";
    outside.write("secret.txt", secret);
    _root.write("pub/ok.txt", "public");
    ASSERT_EQ(symlink(outside.file("secret.txt").c_str(), _root.file("pub/link.txt").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), _root.file("pub/dirlink").c_str()), 0);
    // A link that stays inside the root is fine.
    ASSERT_EQ(symlink(_root.file("pub/ok.txt").c_str(), _root.file("pub/inner.txt").c_str()), 0);

    // The secret file's path relative to the root, climbing out of it.
    std::string up = "/";
    // One step up for each slash in the root's path: a root /tmp/x has two, which gives "/../../"
    // and reaches the top of the file system.
    for (size_t i = 0, n = std::count(_root.path().begin(), _root.path().end(), '/'); i < n; ++i) {
        up += "../";
    }
    // The leading slash is dropped so that the path can be joined to prefixes that already end in
    // one or in an encoded separator.
    std::string rel_secret = outside.file("secret.txt").substr(1);
    // Paths are sent exactly as written, with no tidying by the client. They cover plain and
    // percent-encoded dots in both cases, encoded slashes and backslashes, an encoded NUL, and
    // links to a file and a directory outside. The last one stays inside the root, yet a "."
    // segment is refused as well.
    const std::string attacks[] = {
        up + rel_secret,
        "/pub/../../" + rel_secret,
        "/%2e%2e/%2e%2e/%2e%2e/" + rel_secret,
        "/pub/%2E%2E/%2E%2E/%2e%2e/%2e%2e/" + rel_secret,
        "/..%2f..%2f..%2f" + rel_secret,
        "/pub/.%2e/.%2e/.%2e/" + rel_secret,
        "/%5c..%5c..%5c" + rel_secret,
        "/pub/ok.txt%00.html",
        "/pub/%00",
        "/pub/link.txt",
        "/pub/dirlink/secret.txt",
        "/pub/./ok.txt",
    };
    HttpClient c(_port);
    for (auto &path : attacks) {
        auto r = c.request(get(path));
        ASSERT_TRUE(r.ok) << path;
        EXPECT_GE(r.status, 400) << path;
        EXPECT_LT(r.status, 500) << path;
        EXPECT_EQ(r.body.find(secret), std::string::npos) << path;
    }
    auto r = c.request(get("/pub/inner.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "public");
    // An encoded dot inside a name is harmless: ok%2Etxt decodes to ok.txt and must be served.
    r = c.request(get("/pub/ok%2Etxt"));
    EXPECT_EQ(r.status, 200);
}

TEST_F(HttpFileTest, LargeFileIsStreamedWithFlatMemory) {
    // 50 MB with a position-dependent pattern, so that a lost or repeated piece shows.
    const size_t size = 50 * 1024 * 1024;
    {
        std::string block(1024 * 1024, '\0');
        FILE *fp = fopen(_root.file("big.bin").c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        for (size_t mb = 0; mb < size / block.size(); ++mb) {
            for (size_t i = 0; i < block.size(); i += 4) {
                // Each four-byte word holds its own offset divided by four: in block 1 at i = 8
                // that is (1048576 + 8) / 4 = 262146.
                uint32_t v = static_cast<uint32_t>((mb * block.size() + i) / 4);
                memcpy(&block[i], &v, 4);
            }
            fwrite(block.data(), 1, block.size(), fp);
        }
        fclose(fp);
    }
    // The baseline is taken before connecting, so that buffers already alive are not charged to
    // this transfer.
    const size_t buffers_before = toolkit::ObjectStatistic<toolkit::Buffer>::count();
    HttpClient c(_port);
    ASSERT_TRUE(c.send(get("/big.bin")));
    // The client does not read for a while: the server must not queue the file meanwhile.
    size_t max_buffers = 0;
    // Twenty samples over about half a second; the highest is kept because the count can rise and
    // fall.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        max_buffers = std::max(max_buffers, toolkit::ObjectStatistic<toolkit::Buffer>::count());
    }
    // Then it reads everything, checking the pattern as it goes.
    std::string head;
    size_t body_read = 0;
    bool pattern_ok = true;
    char buf[65536];
    std::string carry;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (body_read < size && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{c.fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 1000) <= 0) {
            continue;
        }
        auto n = ::recv(c.fd(), buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        std::string chunk(buf, (size_t)n);
        // The head may arrive in several pieces. Once its blank line is found, the bytes after it
        // become the first of the body and head is cut to end there.
        if (head.empty() || head.find("\r\n\r\n") == std::string::npos) {
            head += chunk;
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            chunk = head.substr(end + 4);
            head.resize(end + 4);
        }
        carry += chunk;
        // A read can end inside a word, so only whole words are checked: of 10 bytes 8 are used
        // and 2 wait in carry. body_read is therefore the file offset of carry's first byte.
        size_t whole = carry.size() / 4 * 4;
        // After a mismatch the comparing stops but the reading goes on, so the size check stays
        // meaningful.
        for (size_t i = 0; i < whole && pattern_ok; i += 4) {
            uint32_t v;
            memcpy(&v, carry.data() + i, 4);
            pattern_ok = v == static_cast<uint32_t>((body_read + i) / 4);
        }
        body_read += whole;
        carry.erase(0, whole);
        // Samples just after each 4 MiB mark. One pass adds at most 65536 bytes, so it cannot jump
        // over this window.
        if (body_read % (4 * 1024 * 1024) < 65536) {
            max_buffers = std::max(max_buffers, toolkit::ObjectStatistic<toolkit::Buffer>::count());
        }
    }
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 52428800"), std::string::npos) << head;
    EXPECT_EQ(body_read, size);
    EXPECT_TRUE(pattern_ok);
    // A few 64 KiB pieces in flight, never the file (800 pieces).
    EXPECT_LT(max_buffers, buffers_before + 64) << "buffers before: " << buffers_before;
    // The connection is still usable.
    _root.write("small.txt", "small");
    // The client's reader saw nothing of the large answer, so this works only if the loop above
    // took exactly that answer off the socket.
    auto r = c.request(get("/small.txt"));
    EXPECT_EQ(r.body, "small");
}

} // namespace
