/*
 * Checks HTTP/1.x head parsing from its name map up to its error table, using fixed inputs and
 * expected results. The first tests cover the case-insensitive map and its comparator, which the
 * later ones rely on when they look up header fields and query arguments by name. Request and
 * response heads then go in as complete strings: a parse call returns an HttpError, and the
 * accessors are read after HttpError::None. The last tests fill a Parser through its setters and
 * turn errors into status codes. Each test builds its own objects, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <map>

#include "mediakit/Wire/Http/Parser.h"
#include "mediakit/Wire/Http/StrCaseMap.h"

using namespace mediakit;

TEST(StrCaseMap, NamesCompareWithoutCaseAndKeepDuplicates) {
    StrCaseMap m;
    m.emplace("Content-Type", "text/plain");
    m.emplace("content-type", "ignored"); // map-like: the first stays
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m["CONTENT-TYPE"], "text/plain");

    // Unlike emplace, emplace_force adds an entry even when an equal name is present, which is how
    // repeated fields survive.
    m.emplace_force("Set-Cookie", "a=1");
    m.emplace_force("set-cookie", "b=2");
    EXPECT_EQ(m.count("SET-COOKIE"), 2u);
    auto range = m.equal_range("Set-Cookie");
    // ASSERT rather than EXPECT, because the next lines dereference the range and an empty one
    // must end the test first.
    ASSERT_NE(range.first, range.second);
    EXPECT_EQ(range.first->second, "a=1"); // insertion order within a name
    EXPECT_EQ(std::next(range.first)->second, "b=2");

    EXPECT_EQ(m.getValue("missing"), "");
    EXPECT_FALSE(m.has("missing")); // getValue never inserts
    m["X-New"] = "v";
    EXPECT_EQ(m.getValue("x-new"), "v");
    // set replaces the whole group of equal names: the two cookies above become one entry, where
    // operator[] or emplace would not reduce the count.
    m.set("set-cookie", "only");
    EXPECT_EQ(m.count("Set-Cookie"), 1u);
    EXPECT_EQ(m.getValue("Set-Cookie"), "only");
}

// Two names are equivalent when neither orders before the other, so the first two checks must both
// be false. A prefix orders before the longer name. The last comparison needs bytes treated as
// unsigned: where plain char is signed, 0xc3 would be negative and sort before 'z'.
TEST(StrCaseMap, CompareIsAStrictOrderUsableByStdMap) {
    StrCaseCompare cmp;
    EXPECT_FALSE(cmp("abc", "ABC"));
    EXPECT_FALSE(cmp("ABC", "abc"));
    EXPECT_TRUE(cmp("abc", "abd"));
    EXPECT_TRUE(cmp("ab", "abc"));
    EXPECT_FALSE(cmp("abc", "ab"));
    // Bytes above 0x7f order after ASCII and are not case-folded.
    EXPECT_TRUE(cmp("z", "\xc3\xa9"));
    std::map<std::string, std::string, StrCaseCompare> args;
    args["Vhost"] = "a";
    // Finds the entry made as "Vhost" and overwrites its value, so one key remains and holds "b".
    args["vhost"] = "b";
    EXPECT_EQ(args.size(), 1u);
    EXPECT_EQ(args["VHOST"], "b");
}

TEST(ParserRequest, ParsesRequestLineTargetAndFields) {
    Parser p;
    // A failed parse ends the test here, since the accessors below only mean something for an
    // accepted head.
    ASSERT_EQ(p.parseRequest("GET /index/api/getMediaList?secret=abc&Vhost=__defaultVhost__&s=a%20b+c HTTP/1.1\r\n"
                             "Host: 127.0.0.1\r\n"
                             "X-Empty:\r\n"
                             "X-Pad: \t padded value \t\r\n"
                             "Accept: a\r\n"
                             "accept: b\r\n"
                             "\r\n"),
              HttpError::None);
    EXPECT_EQ(p.method(), "GET");
    EXPECT_EQ(p.url(), "/index/api/getMediaList");
    // params() stays raw, with %20 and + as sent; decoding shows up only in getUrlArgs().
    EXPECT_EQ(p.params(), "secret=abc&Vhost=__defaultVhost__&s=a%20b+c");
    EXPECT_EQ(p.fullUrl(), "/index/api/getMediaList?secret=abc&Vhost=__defaultVhost__&s=a%20b+c");
    EXPECT_EQ(p.protocol(), "HTTP/1.1");
    EXPECT_EQ(p.minorVersion(), 1);
    EXPECT_EQ(p["host"], "127.0.0.1");
    EXPECT_EQ(p["X-Empty"], "");
    // operator[] gives "" both for an empty field and for an absent one, so has() is needed to
    // tell X-Empty from "missing".
    EXPECT_TRUE(p.getHeader().has("x-empty"));
    // Spaces and tabs are trimmed from both ends, while the space inside the value stays.
    EXPECT_EQ(p["X-Pad"], "padded value");
    EXPECT_EQ(p.getHeader().count("Accept"), 2u);
    EXPECT_EQ(p["missing"], "");
    EXPECT_EQ(p.getUrlArgs().getValue("SECRET"), "abc");
    EXPECT_EQ(p.getUrlArgs().getValue("vhost"), "__defaultVhost__");
    EXPECT_EQ(p.getUrlArgs().getValue("s"), "a b c"); // query values are form-decoded
}

// The query starts at the first '?', so "/a?x=1?y=2" keeps the second one inside params. A
// fragment is dropped from both url and params. An absolute target loses its scheme and authority,
// with the scheme matched in any case, and an empty path becomes "/".
TEST(ParserRequest, TargetForms) {
    struct Case {
        const char *target;
        const char *url;
        const char *params;
    } cases[] = {
        {"/", "/", ""},
        {"/a/b.flv?", "/a/b.flv", ""},
        {"/a?x=1?y=2", "/a", "x=1?y=2"},
        {"/a#frag", "/a", ""},
        {"/a?q=1#frag", "/a", "q=1"},
        {"http://example.com/live/x.flv?vhost=v", "/live/x.flv", "vhost=v"},
        {"HTTPS://example.com:8443", "/", ""},
        {"http://example.com?x=1", "/", "x=1"},
        {"*", "*", ""},
        {"/%7euser/%2e%2e", "/%7euser/%2e%2e", ""}, // nothing decoded in url()
    };
    for (auto &c : cases) {
        Parser p;
        std::string head = std::string("OPTIONS ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n";
        ASSERT_EQ(p.parseRequest(head), HttpError::None) << c.target;
        EXPECT_EQ(p.url(), c.url) << c.target;
        EXPECT_EQ(p.params(), c.params) << c.target;
        // fullUrl() keeps the target exactly as received, including the scheme, host and fragment
        // that url() drops.
        EXPECT_EQ(p.fullUrl(), c.target);
    }
}

// Each row pins which error is reported, not just that the head is refused. The request line
// allows exactly one space between its parts. A version of the form digit.digit with a major other
// than 1 is VersionNotSupported, while "1.10", "1" and lower-case "http" are BadVersion. A missing
// Host is accepted here, but a second one is refused even when its value is the same.
TEST(ParserRequest, RefusesMalformedHeads) {
    struct Case {
        const char *head;
        HttpError err;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", HttpError::None},
        {"GET / HTTP/1.0\n\n", HttpError::None},             // bare LF line ends
        {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", HttpError::None}, // leading empty lines
        {"GET / HTTP/1.2\r\n\r\n", HttpError::None},         // a later 1.x reads as 1.1
        {"GET /\r\n\r\n", HttpError::BadRequestLine},        // HTTP/0.9
        {"GET  / HTTP/1.1\r\n\r\n", HttpError::BadRequestLine},
        {" GET / HTTP/1.1\r\n\r\n", HttpError::BadRequestLine},
        {"GET / HTTP/1.1 \r\n\r\n", HttpError::BadRequestLine},
        {"GET / HTTP/1.1 x\r\n\r\n", HttpError::BadRequestLine},
        {"G(T / HTTP/1.1\r\n\r\n", HttpError::BadRequestLine},
        {"GET\t/ HTTP/1.1\r\n\r\n", HttpError::BadRequestLine},
        {"GET /a\tb HTTP/1.1\r\n\r\n", HttpError::BadTarget},
        {"GET /a\x01 HTTP/1.1\r\n\r\n", HttpError::BadTarget},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", HttpError::BadTarget},
        {"GET index.html HTTP/1.1\r\n\r\n", HttpError::BadTarget},
        {"GET / http/1.1\r\n\r\n", HttpError::BadVersion},
        {"GET / HTTP/1\r\n\r\n", HttpError::BadVersion},
        {"GET / HTTP/1.10\r\n\r\n", HttpError::BadVersion},
        {"GET / HTTP/x.1\r\n\r\n", HttpError::BadVersion},
        {"GET / HTTP/2.0\r\n\r\n", HttpError::VersionNotSupported},
        {"GET / HTTP/0.9\r\n\r\n", HttpError::VersionNotSupported},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", HttpError::BadHeader},
        {"GET / HTTP/1.1\r\n: empty-name\r\n\r\n", HttpError::BadHeader},
        {"GET / HTTP/1.1\r\nName : space-before-colon\r\n\r\n", HttpError::BadHeader},
        {"GET / HTTP/1.1\r\nNa me: x\r\n\r\n", HttpError::BadHeader},
        {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", HttpError::BadHeader},
        {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", HttpError::BadHeader},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HttpError::MultipleHost},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", HttpError::MultipleHost},
    };
    for (auto &c : cases) {
        Parser p;
        // EXPECT lets the remaining rows run after a mismatch, and the head is printed to identify
        // the row.
        EXPECT_EQ(p.parseRequest(c.head), c.err) << c.head;
    }
    // A NUL inside a value (C strings in the table cannot hold one).
    Parser p;
    static const char kNul[] = "GET / HTTP/1.1\r\nA: b\0c\r\n\r\n";
    // The explicit length carries the text past the embedded NUL; building from the pointer alone
    // would stop after "A: b". The minus one leaves out the literal's own terminator.
    std::string nul(kNul, sizeof(kNul) - 1);
    EXPECT_EQ(p.parseRequest(nul), HttpError::BadHeader);
    std::string obsText = "GET / HTTP/1.1\r\nA: caf\xc3\xa9\r\n\r\n";
    // Bytes above 0x7f are allowed in a value and come back unchanged. The same Parser has just
    // returned BadHeader, so an earlier failure must not affect a new parse.
    EXPECT_EQ(p.parseRequest(obsText), HttpError::None);
    EXPECT_EQ(p["A"], "caf\xc3\xa9");
}

TEST(ParserRequest, LimitsOfAStandaloneHead) {
    HttpLimits lim;
    lim.maxRequestLine = 32;
    lim.maxHeaderCount = 2;
    lim.maxHeadSize = 128;
    Parser p;
    // Exactly at the limit: 5 for "GET /", 18 letters and 9 for " HTTP/1.1" make 32, so the line
    // ending is not counted. One more letter gives 33 and UriTooLong.
    EXPECT_EQ(p.parseRequest("GET /" + std::string(18, 'a') + " HTTP/1.1\r\n\r\n", lim), HttpError::None);
    EXPECT_EQ(p.parseRequest("GET /" + std::string(19, 'a') + " HTTP/1.1\r\n\r\n", lim), HttpError::UriTooLong);
    // Also over 32 bytes, but with no space there is no target to blame, so the result is
    // BadRequestLine instead of UriTooLong.
    EXPECT_EQ(p.parseRequest(std::string(40, 'G') + "\r\n\r\n", lim), HttpError::BadRequestLine);
    EXPECT_EQ(p.parseRequest("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", lim), HttpError::None);
    EXPECT_EQ(p.parseRequest("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", lim), HttpError::TooManyHeaders);
    // The request line with its CRLF is 16 bytes and the field with its name and both line ends is
    // 127, so the head is 143 bytes against a limit of 128. The request line and field count are
    // within their own limits.
    EXPECT_EQ(p.parseRequest("GET / HTTP/1.1\r\nA: " + std::string(120, 'x') + "\r\n\r\n", lim),
              HttpError::HeadTooLarge);
}

// HTTP/1.1 defaults to keeping the connection and HTTP/1.0 to closing it. Connection is read as a
// comma-separated list of trimmed tokens, compared whole and without case, so "keep-alive-ish"
// does not match. "close" wins even when keep-alive is listed too.
TEST(ParserRequest, KeepAliveFollowsVersionAndConnectionTokens) {
    struct Case {
        const char *version;
        const char *connection; // null: no field
        bool keep;
    } cases[] = {
        {"HTTP/1.1", nullptr, true},
        {"HTTP/1.1", "close", false},
        {"HTTP/1.1", "Keep-Alive, CLOSE", false},
        {"HTTP/1.1", "upgrade", true},
        {"HTTP/1.0", nullptr, false},
        {"HTTP/1.0", "keep-alive", true},
        {"HTTP/1.0", " foo , Keep-Alive ", true},
        {"HTTP/1.0", "keep-alive-ish", false},
    };
    for (auto &c : cases) {
        std::string head = std::string("GET / ") + c.version + "\r\n";
        if (c.connection) head += std::string("Connection: ") + c.connection + "\r\n";
        head += "\r\n";
        Parser p;
        ASSERT_EQ(p.parseRequest(head), HttpError::None);
        EXPECT_EQ(p.keepAlive(), c.keep) << c.version << " " << (c.connection ? c.connection : "-");
    }
}

// The code must be three digits and "099" is refused. The reason may be empty, with or without the
// space before it, and its inner double spaces are kept. A control byte in the reason fails the
// whole line.
TEST(ParserResponse, StatusLines) {
    struct Case {
        const char *head;
        HttpError err;
        int status;
        const char *reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", HttpError::None, 200, "OK"},
        {"HTTP/1.0 404 Not Found\r\n\r\n", HttpError::None, 404, "Not Found"},
        {"HTTP/1.1 204 \r\n\r\n", HttpError::None, 204, ""},
        {"HTTP/1.1 204\r\n\r\n", HttpError::None, 204, ""},
        {"HTTP/1.1 500 Internal  Server Error\r\n\r\n", HttpError::None, 500, "Internal  Server Error"},
        {"HTTP/1.1 20 OK\r\n\r\n", HttpError::BadStatusLine, 0, ""},
        {"HTTP/1.1 2000 OK\r\n\r\n", HttpError::BadStatusLine, 0, ""},
        {"HTTP/1.1 099 Low\r\n\r\n", HttpError::BadStatusLine, 0, ""},
        {"HTTP/1.1 abc OK\r\n\r\n", HttpError::BadStatusLine, 0, ""},
        {"HTTP/1.1 200 O\x01K\r\n\r\n", HttpError::BadStatusLine, 0, ""},
        {"HTTP/1.1\r\n\r\n", HttpError::BadStatusLine, 0, ""},
        {"ICY 200 OK\r\n\r\n", HttpError::BadStatusLine, 0, ""},
        {"HTTP/2.0 200 OK\r\n\r\n", HttpError::VersionNotSupported, 0, ""},
        {"HTTP/1.1 200 OK\r\nBad Header: x\r\n\r\n", HttpError::BadHeader, 200, "OK"},
    };
    for (auto &c : cases) {
        Parser p;
        EXPECT_EQ(p.parseResponse(c.head), c.err) << c.head;
        // Status and reason are compared only for accepted heads, so the values in the failing
        // rows are not checked.
        if (c.err == HttpError::None) {
            EXPECT_EQ(p.status(), c.status) << c.head;
            EXPECT_EQ(p.reason(), c.reason) << c.head;
        }
    }
}

// A pair splits at its first '=', so "e=x=y" gives "x=y". A name without '=' is stored with an
// empty value, while empty pairs and pairs with an empty name are skipped.
TEST(ParserArgs, SplitsPairsWithoutDecoding) {
    auto args = Parser::parseArgs("a=1&B=2&&c=&d&=skip&e=x=y&a=second&f=%41+b");
    EXPECT_EQ(args.getValue("a"), "1"); // the first of repeated names
    EXPECT_EQ(args.count("A"), 1u);
    EXPECT_EQ(args.getValue("b"), "2");
    EXPECT_TRUE(args.has("c"));
    EXPECT_EQ(args.getValue("c"), "");
    EXPECT_TRUE(args.has("d"));
    EXPECT_EQ(args.getValue("e"), "x=y");
    EXPECT_EQ(args.getValue("f"), "%41+b");
    EXPECT_FALSE(args.has(""));
    // Nine segments minus the empty one, "=skip" and the repeated "a" leave six.
    EXPECT_EQ(args.size(), 6u);

    auto other = Parser::parseArgs("k1:v1;;k2:v2;", ";", ":");
    EXPECT_EQ(other.getValue("K1"), "v1");
    EXPECT_EQ(other.getValue("k2"), "v2");
    EXPECT_EQ(other.size(), 2u);
    EXPECT_TRUE(Parser::parseArgs("").empty());
    // An empty pair separator yields no arguments at all, rather than one pair or an endless
    // split.
    EXPECT_TRUE(Parser::parseArgs("a=1", "", "=").empty());
}

TEST(ParserBuild, SettersSplitTheTarget) {
    Parser p;
    p.setMethod("POST");
    // The setter splits the target as parsing does, so url(), params() and getUrlArgs() work
    // without a parse call.
    p.setFullUrl("/index/api/addStreamProxy?vhost=v&app=live");
    p.setProtocol("HTTP/1.0");
    p.getHeader()["Content-Type"] = "application/json";
    p.setContent("{}");
    EXPECT_EQ(p.url(), "/index/api/addStreamProxy");
    EXPECT_EQ(p.getUrlArgs().getValue("APP"), "live");
    EXPECT_EQ(p.minorVersion(), 0);
    EXPECT_EQ(p["content-type"], "application/json");
    Parser copy = p; // a handler may keep its own copy
    // Clearing the source after the copy shows that the copy holds its own content and target.
    p.clear();
    EXPECT_EQ(copy.content(), "{}");
    EXPECT_EQ(copy.params(), "vhost=v&app=live");
    EXPECT_TRUE(p.url().empty());
}

// Malformed input maps to 400, while exceeded limits have their own codes: 414 for the target, 431
// for heads and trailers, 413 for bodies. BadStatusLine and Truncated give 502, since there the
// fault lies in a peer's response. The table is written by hand, so a new HttpError value is
// covered only once it gets a row.
TEST(HttpError, EveryErrorMapsToItsStatus) {
    struct Case {
        HttpError err;
        int status;
    } cases[] = {
        {HttpError::None, 0},
        {HttpError::BadRequestLine, 400},
        {HttpError::BadTarget, 400},
        {HttpError::UriTooLong, 414},
        {HttpError::BadVersion, 400},
        {HttpError::VersionNotSupported, 505},
        {HttpError::BadHeader, 400},
        {HttpError::HeadTooLarge, 431},
        {HttpError::TooManyHeaders, 431},
        {HttpError::MultipleHost, 400},
        {HttpError::BadContentLength, 400},
        {HttpError::ConflictingContentLength, 400},
        {HttpError::LengthAndChunked, 400},
        {HttpError::BadTransferEncoding, 400},
        {HttpError::UnsupportedTransferCoding, 501},
        {HttpError::BodyTooLarge, 413},
        {HttpError::BadChunkSize, 400},
        {HttpError::ChunkLineTooLong, 400},
        {HttpError::BadChunkExtension, 400},
        {HttpError::BadChunkData, 400},
        {HttpError::BadTrailer, 400},
        {HttpError::TrailerTooLarge, 431},
        {HttpError::BadStatusLine, 502},
        {HttpError::Truncated, 502},
        {HttpError::Aborted, 500},
    };
    for (auto &c : cases) {
        EXPECT_EQ(httpErrorStatus(c.err), c.status) << httpErrorText(c.err);
        // Compares the characters, not the pointers, so an error that has only the generic text
        // fails here.
        EXPECT_STRNE(httpErrorText(c.err), "unknown error");
    }
}
