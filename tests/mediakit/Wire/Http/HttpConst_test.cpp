/*
 * Checks the functions that write and interpret HTTP values: status texts, dates, entity tags,
 * byte ranges, conditional headers, response heads and chunks. The status, date, range and
 * condition tests walk tables of input and expected result, and print the input when a row fails.
 * Tags from makeETag feed the conditional test, which needs the same size and time on both sides.
 * The last test closes the loop by giving written heads and chunks to HttpResponseReader, so
 * writer and reader must agree on framing. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <string>

#include "mediakit/Wire/Http/HttpChunkedDecoder.h"
#include "mediakit/Wire/Http/HttpConst.h"
#include "mediakit/Wire/Http/HttpMessageReader.h"

using namespace mediakit;

// The last two rows fix the fallback: a code without a text of its own, such as 299, and a
// negative one both give "Unknown" instead of a null pointer.
TEST(HttpConst, StatusMessages) {
    const std::pair<int, const char *> cases[] = {
        {200, "OK"},
        {206, "Partial Content"},
        {304, "Not Modified"},
        {404, "Not Found"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {416, "Range Not Satisfiable"},
        {431, "Request Header Fields Too Large"},
        {501, "Not Implemented"},
        {505, "HTTP Version Not Supported"},
        {299, "Unknown"},
        {-1, "Unknown"},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ would compare the two pointers.
    for (auto &c : cases) EXPECT_STREQ(getHttpStatusMessage(c.first), c.second) << c.first;
}

// The parser takes three spellings of one instant: the fixed-length form, the one with a full
// weekday and two-digit year, and the asctime form, which pads a one-digit day with a space.
// Success comes from the return value and not from the time, because -1 is a valid result, one
// second before the epoch.
TEST(HttpConst, DatesFormatAndParse) {
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 2000 is a leap year because 400 divides it, while 2100 is not, so formatting and parsing
    // both need the century rule.
    EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    struct Case {
        const char *text;
        bool ok;
        // Compared only when ok is true; the 0 in the failing rows is a filler.
        time_t t;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"Sun Nov  6 08:49:37 1994", true, 784111777},
        {"Sun Nov 16 08:49:37 1994", true, 784975777},
        {"Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", true, -1},
        {"Mon, 29 Feb 2100 00:00:00 GMT", false, 0}, // not a leap year
        {"Sun, 31 Apr 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"sun, 06 nov 1994 08:49:37 GMT", false, 0}, // names are case-sensitive
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
        {"", false, 0},
        {"garbage", false, 0},
        {"1994-11-06T08:49:37Z", false, 0},
    };
    for (auto &c : cases) {
        // Starts at a value that is no row's answer, so a parser that returned true without
        // writing its result would fail, even in the row that expects 0.
        time_t t = 12345;
        EXPECT_EQ(parseHttpDate(c.text, t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.t) << c.text;
        }
    }
    // One second more than a signed 32-bit count can hold. The next value comes right after 28 Feb
    // 2100 23:59:59, so a wrongly added leap day would show up as 29 Feb.
    EXPECT_EQ(formatHttpDate(2147483648), "Tue, 19 Jan 2038 03:14:08 GMT");
    EXPECT_EQ(formatHttpDate(4107542400), "Mon, 01 Mar 2100 00:00:00 GMT");
    // Past the signed 32-bit second count, on 32-bit targets too.
    for (time_t t : {time_t(0), time_t(784111777), time_t(1700000000), time_t(2147483647), time_t(2147483648),
                     time_t(4107542399), time_t(4291747199)}) {
        // Each value must survive formatting and parsing unchanged. The largest, 4291747199, is
        // the last second of 2105.
        time_t back = 0;
        ASSERT_TRUE(parseHttpDate(formatHttpDate(t), back));
        EXPECT_EQ(back, t);
    }
}

TEST(HttpConst, ETagFromSizeAndTime) {
    // The tag is the time, then the size, both in lower-case hex inside quotes: 1700000000 is
    // 6553f100 and 1024 is 400. The quotes belong to the tag and are part of the comparison.
    EXPECT_EQ(makeETag(1024, 1700000000), "\"6553f100-400\"");
    EXPECT_EQ(makeETag(0, 0), "\"0-0\"");
    // Swapped arguments must give different tags, which rules out mixing the two numbers by a
    // plain sum.
    EXPECT_NE(makeETag(1, 2), makeETag(2, 1));
    EXPECT_NE(makeETag(1024, 1700000000), makeETag(1025, 1700000000));
    EXPECT_NE(makeETag(1024, 1700000000), makeETag(1024, 1700000001));
}

TEST(HttpConst, Ranges) {
    struct Case {
        const char *header;
        uint64_t size;
        HttpRangeResult result;
        // Both offsets are inclusive. An end past the file is cut to size - 1, so 900-5000 of 1000
        // bytes becomes 900 to 999, and a suffix of 100 starts at 1000 - 100 = 900.
        uint64_t start, end;
    } cases[] = {
        {"bytes=0-99", 1000, HttpRangeResult::Partial, 0, 99},
        {"bytes=0-0", 1000, HttpRangeResult::Partial, 0, 0},
        {"bytes=500-", 1000, HttpRangeResult::Partial, 500, 999},
        {"bytes=999-", 1000, HttpRangeResult::Partial, 999, 999},
        {"bytes=900-5000", 1000, HttpRangeResult::Partial, 900, 999},
        {"bytes=-100", 1000, HttpRangeResult::Partial, 900, 999},
        {"bytes=-5000", 1000, HttpRangeResult::Partial, 0, 999},
        {"Bytes=1-2", 1000, HttpRangeResult::Partial, 1, 2},
        {" bytes=1-2 ", 1000, HttpRangeResult::Partial, 1, 2},
        {"bytes= 1-2 ,", 1000, HttpRangeResult::Partial, 1, 2},
        {"bytes=0-99999999999999999999999", 1000, HttpRangeResult::Partial, 0, 999},
        {"bytes=1000-", 1000, HttpRangeResult::Unsatisfiable, 0, 0},
        {"bytes=1000-2000", 1000, HttpRangeResult::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 1000, HttpRangeResult::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, HttpRangeResult::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, HttpRangeResult::Unsatisfiable, 0, 0},
        {"bytes=-1", 0, HttpRangeResult::Unsatisfiable, 0, 0},
        // Ignored: answered with the whole file.
        {"", 1000, HttpRangeResult::Full, 0, 0},
        {"bytes=5-2", 1000, HttpRangeResult::Full, 0, 0},
        {"bytes=", 1000, HttpRangeResult::Full, 0, 0},
        {"bytes=-", 1000, HttpRangeResult::Full, 0, 0},
        {"bytes=a-b", 1000, HttpRangeResult::Full, 0, 0},
        {"bytes=1-2-3", 1000, HttpRangeResult::Full, 0, 0},
        {"bytes=+1-2", 1000, HttpRangeResult::Full, 0, 0},
        {"bytes=1 -2", 1000, HttpRangeResult::Full, 0, 0},
        {"bytes 0-1", 1000, HttpRangeResult::Full, 0, 0},
        {"items=0-1", 1000, HttpRangeResult::Full, 0, 0},
        {"bytes=0-1,5-6", 1000, HttpRangeResult::Full, 0, 0}, // several ranges
        {"bytes=0-1, -5", 1000, HttpRangeResult::Full, 0, 0},
    };
    for (auto &c : cases) {
        HttpRange r;
        EXPECT_EQ(parseHttpRange(c.header, c.size, r), c.result) << c.header;
        // For Full and Unsatisfiable only the return value is checked, so a caller should not
        // count on the offsets then.
        if (c.result == HttpRangeResult::Partial) {
            EXPECT_EQ(r.start, c.start) << c.header;
            EXPECT_EQ(r.end, c.end) << c.header;
        }
    }
    // Length counts both ends: 999 - 900 + 1 = 100.
    HttpRange r{900, 999};
    EXPECT_EQ(r.length(), 100u);
    EXPECT_EQ(makeContentRange(r, 1000), "bytes 900-999/1000");
    EXPECT_EQ(makeUnsatisfiedRange(1000), "bytes */1000");
}

TEST(HttpConst, ConditionalRequests) {
    const time_t mtime = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    // The table rows keep c_str() pointers into these strings, so the strings must outlive the
    // loop and stay unmodified.
    const std::string etag = makeETag(10, mtime);
    const std::string weak = "W/" + etag;
    const std::string list = "\"x\",  " + etag;
    struct Case {
        const char *method;
        // A null name means that the header is absent; the second pair serves the row where two
        // conditions compete.
        const char *name1, *value1;
        const char *name2, *value2;
        HttpConditional result;
    } cases[] = {
        {"GET", nullptr, nullptr, nullptr, nullptr, HttpConditional::Proceed},
        {"GET", "If-None-Match", etag.c_str(), nullptr, nullptr, HttpConditional::NotModified},
        {"HEAD", "If-None-Match", etag.c_str(), nullptr, nullptr, HttpConditional::NotModified},
        {"GET", "If-None-Match", weak.c_str(), nullptr, nullptr, HttpConditional::NotModified},
        {"GET", "If-None-Match", "\"x\", \"y\"", nullptr, nullptr, HttpConditional::Proceed},
        {"GET", "If-None-Match", list.c_str(), nullptr, nullptr, HttpConditional::NotModified},
        {"GET", "if-none-match", "*", nullptr, nullptr, HttpConditional::NotModified},
        {"POST", "If-None-Match", "*", nullptr, nullptr, HttpConditional::PreconditionFailed},
        {"GET", "If-None-Match", "garbage", nullptr, nullptr, HttpConditional::Proceed},
        {"GET", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", nullptr, nullptr, HttpConditional::NotModified},
        {"GET", "If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT", nullptr, nullptr, HttpConditional::NotModified},
        {"GET", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT", nullptr, nullptr, HttpConditional::Proceed},
        {"GET", "If-Modified-Since", "not a date", nullptr, nullptr, HttpConditional::Proceed},
        {"POST", "If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT", nullptr, nullptr, HttpConditional::Proceed},
        // If-None-Match wins over If-Modified-Since (RFC 9110 13.2.2).
        {"GET", "If-None-Match", "\"other\"", "If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT",
         HttpConditional::Proceed},
        {"GET", "If-Match", etag.c_str(), nullptr, nullptr, HttpConditional::Proceed},
        {"GET", "If-Match", "*", nullptr, nullptr, HttpConditional::Proceed},
        {"GET", "If-Match", "\"other\"", nullptr, nullptr, HttpConditional::PreconditionFailed},
        {"GET", "If-Match", weak.c_str(), nullptr, nullptr, HttpConditional::PreconditionFailed},
        {"PUT", "If-Unmodified-Since", "Sat, 05 Nov 1994 08:49:37 GMT", nullptr, nullptr,
         HttpConditional::PreconditionFailed},
        {"PUT", "If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", nullptr, nullptr, HttpConditional::Proceed},
    };
    for (auto &c : cases) {
        StrCaseMap h;
        // emplace_force keeps a second entry under the same name, as the two Set-Cookie lines in
        // the next test show.
        if (c.name1) h.emplace_force(c.name1, c.value1);
        if (c.name2) h.emplace_force(c.name2, c.value2);
        EXPECT_EQ(evaluateConditional(c.method, h, etag, mtime), c.result)
            << c.method << " " << (c.name1 ? c.name1 : "") << ": " << (c.value1 ? c.value1 : "");
    }

    // A date in If-Range must equal the file time. One day later is refused here, although
    // If-Modified-Since accepts the same date as NotModified.
    struct RangeCase {
        const char *ifRange; // null: absent
        bool allows;
    } ranges[] = {
        {nullptr, true},
        {etag.c_str(), true},
        {weak.c_str(), false}, // If-Range needs a strong match
        {"\"other\"", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Mon, 07 Nov 1994 08:49:37 GMT", false},
        {"junk", false},
    };
    for (auto &c : ranges) {
        StrCaseMap h;
        if (c.ifRange) h.emplace("If-Range", c.ifRange);
        EXPECT_EQ(ifRangeAllows(h, etag, mtime), c.allows) << (c.ifRange ? c.ifRange : "absent");
    }
}

TEST(HttpConst, ResponseHeadReadsBackAndCannotBeSplit) {
    // Each entry tests one rule for the map: framing fields are dropped whatever their case, a
    // name with a space is dropped, and repeated Set-Cookie fields are both kept.
    StrCaseMap h;
    h.emplace("Content-Type", "text/plain");
    h.emplace("content-length", "999");             // framing comes from the argument only
    h.emplace("Transfer-Encoding", "gzip");         // likewise
    h.emplace("X-Echo", "a\r\nSet-Cookie: evil=1"); // a value from a request
    h.emplace("Bad Name", "x");
    h.emplace_force("Set-Cookie", "a=1");
    h.emplace_force("Set-Cookie", "b=2");

    std::string head = makeHttpResponseHead(200, h, 5);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    HttpResponseReader r;
    // The body has exactly the five bytes announced above; with fewer the reader would not reach
    // Complete.
    r.feed(head + "hello");
    ASSERT_EQ(r.next(), HttpMessageReader::Event::Complete) << head;
    Parser p = r.takeMessage();
    EXPECT_EQ(p.content(), "hello");
    EXPECT_EQ(p.getHeader().count("Content-Length"), 1u);
    EXPECT_EQ(p["Content-Length"], "5");
    EXPECT_FALSE(p.getHeader().has("Transfer-Encoding"));
    EXPECT_FALSE(p.getHeader().has("Bad Name"));
    // CR and LF each turn into one space, hence the two spaces, and the rest stays inside the
    // X-Echo value instead of starting a new field.
    EXPECT_EQ(p["X-Echo"], "a  Set-Cookie: evil=1");
    EXPECT_EQ(p.getHeader().count("Set-Cookie"), 2u);

    // kHttpChunked takes the place of a length and selects Transfer-Encoding instead of
    // Content-Length.
    std::string chunked = makeHttpResponseHead(200, StrCaseMap(), kHttpChunked);
    EXPECT_EQ(chunked, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // makeHttpChunkHead gives just the size line, so the six bytes of " world" and their closing
    // CRLF are added by hand. This suits callers that send the data separately.
    std::string body =
        makeHttpChunk("hello", 5) + makeHttpChunkHead(6) + " world\r\n" + makeHttpChunk("", 0) + kHttpLastChunk;
    HttpResponseReader rc;
    rc.feed(chunked + body);
    ASSERT_EQ(rc.next(), HttpMessageReader::Event::Complete);
    EXPECT_EQ(rc.takeMessage().content(), "hello world");
    // Chunk sizes are hex, so 255 is written as ff.
    EXPECT_EQ(makeHttpChunkHead(255), "ff\r\n");

    // 304 and 204 responses carry no body, so a length or chunked argument leaves no framing field
    // in the head.
    EXPECT_EQ(makeHttpResponseHead(304, h, 10).find("Content-Length"), std::string::npos);
    EXPECT_EQ(makeHttpResponseHead(204, StrCaseMap(), kHttpChunked), "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(makeHttpResponseHead(200, StrCaseMap(), kHttpNoLength), "HTTP/1.1 200 OK\r\n\r\n");
    // Zero is a real length and is written out, unlike kHttpNoLength above, which omits the field.
    EXPECT_EQ(makeHttpResponseHead(200, StrCaseMap(), 0), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(makeHttpResponseHead(599, StrCaseMap(), 0).rfind("HTTP/1.1 599 Unknown\r\n", 0), 0u);
}
