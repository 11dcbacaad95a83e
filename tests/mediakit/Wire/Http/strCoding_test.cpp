/*
 * Pins down percent-encoding and path normalisation with tables of inputs and exact outputs.
 * Encoding is checked together with its reverse, so a changed escape set has to stay readable by
 * the matching decoder. Decoding is also run on broken escapes, where a fixed result is expected
 * rather than an error. Normalisation either yields an absolute path or refuses the input.
 */
#include <gtest/gtest.h>

#include <string>

#include "mediakit/Wire/Http/strCoding.h"

using namespace mediakit;

TEST(strCoding, EncodeComponentAndPath) {
    struct Case {
        // A path keeps / + = & @ : as they are, while a component escapes them; ? # and % are
        // escaped in both. The sample with a zero byte needs its explicit length of 5, or the
        // literal would end after "nul".
        std::string in;
        const char *component;
        const char *path;
    } cases[] = {
        {"", "", ""},
        {"abcXYZ019-._~", "abcXYZ019-._~", "abcXYZ019-._~"},
        {"a b", "a%20b", "a%20b"},
        {"/live/cam 1.flv", "%2Flive%2Fcam%201.flv", "/live/cam%201.flv"},
        {"a+b=c&d", "a%2Bb%3Dc%26d", "a+b=c&d"},
        {"q?x#y%", "q%3Fx%23y%25", "q%3Fx%23y%25"},
        {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
        {std::string("nul\0x", 5), "nul%00x", "nul%00x"},
        {"\xff\x01\x7f", "%FF%01%7F", "%FF%01%7F"},
        {"user@host:1", "user%40host%3A1", "user@host:1"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(strCoding::UrlEncodeComponent(c.in), c.component) << c.in;
        EXPECT_EQ(strCoding::UrlEncode(c.in), c.component) << c.in;
        EXPECT_EQ(strCoding::UrlEncodePath(c.in), c.path) << c.in;
        // Both encodings read back to the original.
        EXPECT_EQ(strCoding::UrlDecodeComponent(c.component), c.in);
        EXPECT_EQ(strCoding::UrlDecodePath(c.path), c.in);
    }
}

TEST(strCoding, DecodeIsDeterministicOnBadInput) {
    struct Case {
        // A % without two hex digits stays as text and reading resumes right after it: in %%41 the
        // first % is kept and %41 becomes A.
        std::string in;
        std::string component;
        std::string form;
    } cases[] = {
        {"a%20b", "a b", "a b"},
        {"a+b", "a+b", "a b"},
        {"a%2Bb", "a+b", "a+b"}, // an encoded plus is never a space
        {"%41%4a%4A", "AJJ", "AJJ"},
        {"%", "%", "%"},
        {"%4", "%4", "%4"},
        {"100%", "100%", "100%"},
        {"%zz", "%zz", "%zz"},
        {"%4g%41", "%4gA", "%4gA"},
        {"%%41", "%A", "%A"},
        {"%2541", "%41", "%41"}, // decoded once only
        {"%00", std::string("\0", 1), std::string("\0", 1)},
        {"%C3%A9", "\xc3\xa9", "\xc3\xa9"},
        {"%FF", "\xff", "\xff"},
        {"++", "++", "  "},
    };
    for (auto &c : cases) {
        EXPECT_EQ(strCoding::UrlDecodeComponent(c.in), c.component) << c.in;
        EXPECT_EQ(strCoding::UrlDecodeForm(c.in), c.form) << c.in;
        // UrlDecode follows the form rule and turns + into a space, although UrlEncode follows the
        // component rule. A plus still survives the pair, since it is encoded as %2B.
        EXPECT_EQ(strCoding::UrlDecode(c.in), c.form) << c.in;
    }
}

TEST(strCoding, NormalizePath) {
    struct Case {
        // Escapes take effect before segments are resolved, so .%2e acts as "..". Climbing above
        // the root is refused, not clamped: /a/../../etc/passwd goes from depth 1 to 0 and then
        // below it.
        std::string in;
        bool ok;
        const char *out;
    } cases[] = {
        {"/", true, "/"},
        {"", true, "/"},
        {"/index.html", true, "/index.html"},
        {"/a/b/c.flv", true, "/a/b/c.flv"},
        {"a/b", true, "/a/b"},
        {"//a///b//", true, "/a/b/"},
        {"/a/./b/.", true, "/a/b/"},
        {"/a/b/../c", true, "/a/c"},
        {"/a/b/..", true, "/a/"},
        {"/a/..", true, "/"},
        {"/a/b/../../c/", true, "/c/"},
        {"/snap/cam%201.jpg", true, "/snap/cam 1.jpg"},
        {"/a%2Fb", true, "/a/b"},
        {"/a/%2e/b", true, "/a/b"},
        {"/a/%2E%2E/b", true, "/b"},
        {"/a/.%2e/b", true, "/b"},
        {"/...", true, "/..."},
        {"/a/..b/c..", true, "/a/..b/c.."},
        {"/%252e%252e/x", true, "/%2e%2e/x"}, // double encoding is a literal name
        {"/a+b", true, "/a+b"},
        {"/..", false, ""},
        {"/../etc/passwd", false, ""},
        {"/a/../../etc/passwd", false, ""},
        {"/%2e%2e/etc/passwd", false, ""},
        {"/%2E%2e/", false, ""},
        {"/a/%2e%2e%2f%2e%2e%2fetc", false, ""},
        {"//..//x", false, ""},
        {"/..\\etc", false, ""},
        {"/a\\b", false, ""},
        {"/a%5c..%5cb", false, ""},
        {"/file%00.jpg", false, ""},
        {std::string("/file\0.jpg", 10), false, ""},
    };
    for (auto &c : cases) {
        // Old content must be replaced on success; appending would show as "stale/a/b". After a
        // refusal the value of out is not checked.
        std::string out = "stale";
        EXPECT_EQ(strCoding::NormalizePath(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}
