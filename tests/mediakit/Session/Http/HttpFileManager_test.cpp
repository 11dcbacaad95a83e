/*
 * Runs a table of file names and paths through the content type lookup and compares each answer
 * with the expected MIME type. The rows pin matching by extension in either letter case, with
 * application/octet-stream as the fallback for a missing, empty or unknown extension.
 */
#include <gtest/gtest.h>

#include "mediakit/Session/Http/HttpFileManager.h"

using namespace mediakit;

// A bare ".jpeg" still counts as an extension, while "trailing." has an empty one and gets the
// fallback.
TEST(HttpFileManager, ContentTypeByExtension) {
    struct Case {
        // A raw pointer, since one row passes nullptr, which a std::string could not hold.
        const char *name;
        const char *type;
    } cases[] = {
        {"index.html", "text/html"},
        {"a.HTM", "text/html"},
        {"app.js", "text/javascript"},
        {"m.mjs", "text/javascript"},
        {"s.css", "text/css"},
        {"r.json", "application/json"},
        {"r.xml", "application/xml"},
        {"t.txt", "text/plain"},
        {"p.png", "image/png"},
        {"p.jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {"/tmp/www/snap/x.JPEG", "image/jpeg"},
        {"g.gif", "image/gif"},
        {"v.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
        {"w.webp", "image/webp"},
        {"/hisVideo/2.mp4", "video/mp4"},
        {"seg.m4s", "video/iso.segment"},
        {"live.flv", "video/x-flv"},
        {"seg.ts", "video/mp2t"},
        {"hls.m3u8", "application/vnd.apple.mpegurl"},
        {"a.mp3", "audio/mpeg"},
        {"a.aac", "audio/aac"},
        {"a.wav", "audio/wav"},
        {"m.wasm", "application/wasm"},
        {"d.pdf", "application/pdf"},
        {"logs.zip", "application/zip"},
        {"noext", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"dir.d/noext", "application/octet-stream"}, // the dot belongs to a directory
        {"x.unknown", "application/octet-stream"},
        {"", "application/octet-stream"},
        {nullptr, "application/octet-stream"},
    };
    // EXPECT lets the remaining rows run after a mismatch; the message names the failing row, with
    // a word standing in for the null pointer.
    for (auto &c : cases) EXPECT_EQ(HttpFileManager::getContentType(c.name), c.type) << (c.name ? c.name : "null");
}
