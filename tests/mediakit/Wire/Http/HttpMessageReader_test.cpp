/*
 * Drives the incremental request and response readers with feed() and next(), and checks the
 * messages, trailers and errors that come out. The helpers reduce a run to an Outcome, a plain
 * value with the finished messages and the final error, so runs over the same bytes can be
 * compared with one ==. feedPieces cuts the input and feeds it, and drain pulls events after each
 * piece until the reader wants more or fails. Tests of head events, buffering and waiting call the
 * reader directly, because drain passes over Head events and takes each message at once. For
 * responses, finish() has to follow the last feed(), since it ends a body that has no length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mediakit/Wire/Http/HttpMessageReader.h"

using namespace mediakit;

namespace {

// What a reader produced, in a form that compares as a whole.
struct Msg {
    std::string start; // method url params, or status reason
    std::string fields;
    std::string body;
    std::string trailers;
    bool operator==(const Msg &o) const {
        return start == o.start && fields == o.fields && body == o.body && trailers == o.trailers;
    }
};

// Holds the messages completed before an error as well as the error, so a run that loses or adds a
// message ahead of the same failure does not compare equal.
struct Outcome {
    std::vector<Msg> msgs;
    HttpError error = HttpError::None;
    bool operator==(const Outcome &o) const { return msgs == o.msgs && error == o.error; }
};

// Writes one "name: value" line per entry in the map's own order. An empty map gives an empty
// string, which is how a message without trailers compares.
std::string flatten(const StrCaseMap &m) {
    std::string s;
    for (auto &kv : m) s += kv.first + ": " + kv.second + "\n";
    return s;
}

// Tells the two kinds apart by the method, which is empty for a response. Request parts are joined
// by single spaces even when one is empty, so a target without a query shows two spaces, as in
// "GET /x  HTTP/1.0".
Msg describe(const Parser &p) {
    Msg m;
    if (p.method().empty())
        m.start = std::to_string(p.status()) + " " + p.reason();
    else
        m.start = p.method() + " " + p.url() + " " + p.params() + " " + p.protocol();
    m.fields = flatten(p.getHeader());
    m.body = p.content();
    m.trailers = flatten(p.trailers());
    return m;
}

// Pulls every event the buffered bytes give.
void drain(HttpMessageReader &r, Outcome &out) {
    // Ends only on NeedMore or Error, because one piece of input can complete several messages. A
    // Head event falls through and the loop goes on.
    while (true) {
        auto ev = r.next();
        if (ev == HttpMessageReader::Event::NeedMore) return;
        if (ev == HttpMessageReader::Event::Error) {
            // Messages completed earlier stay in the result; the error is recorded beside them.
            out.error = r.error();
            return;
        }
        if (ev == HttpMessageReader::Event::Complete) out.msgs.push_back(describe(r.takeMessage()));
    }
}

// Feeds `input` cut at `cuts` (ascending offsets), draining after each piece.
Outcome feedPieces(HttpMessageReader &r, const std::string &input, const std::vector<size_t> &cuts) {
    Outcome out;
    size_t pos = 0;
    // Offsets must ascend and stay within the input: cut - pos is unsigned and would wrap to a
    // huge length. A cut at 0 feeds an empty piece, and an empty list feeds the input in one go.
    for (size_t cut : cuts) {
        r.feed(input.data() + pos, cut - pos);
        drain(r, out);
        pos = cut;
    }
    r.feed(input.data() + pos, input.size() - pos);
    drain(r, out);
    return out;
}

// The end of the input is not signalled here, so an incomplete request leaves no message and no
// error.
Outcome readRequests(const std::string &input, const HttpLimits &lim = HttpLimits()) {
    HttpRequestReader r(lim);
    return feedPieces(r, input, {});
}

HttpError requestError(const std::string &input, const HttpLimits &lim = HttpLimits()) {
    return readRequests(input, lim).error;
}

// The argument must bring its own chunk framing, including the last chunk. This head has exactly
// two fields, which ChunkedLimits depends on when it sets maxHeaderCount to 2.
std::string chunkedPost(const std::string &body) {
    return "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
}

// Requests of every framing, back to back, as a pipelining client sends them.
const std::string kPipeline = "GET /index/api/getMediaList?secret=s&app=live HTTP/1.1\r\n"
                              "Host: 127.0.0.1:8080\r\n"
                              "User-Agent: test\r\n"
                              "\r\n"
                              "POST /index/api/addStreamProxy HTTP/1.1\r\n"
                              "Host: h\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: 22\r\n"
                              "\r\n"
                              "vhost=a&app=b&stream=c"
                              "\r\n" // stray empty line between requests
                              "POST /upload HTTP/1.1\r\n"
                              "Host: h\r\n"
                              "Transfer-Encoding: gzip-not, chunked\r\n" // replaced below
                              "\r\n"
                              "GET /x HTTP/1.0\r\n"
                              "\r\n";

// Swaps the placeholder header of the third request for a real chunked message. Its chunks of 5, 7
// and 1 bytes join to the 13 bytes "hello, world!".
std::string pipeline() {
    std::string s = kPipeline;
    // The chunked request: extensions, a quoted extension value, a zero-padded size and trailers.
    std::string chunked = "Transfer-Encoding: chunked\r\n"
                          "Trailer: X-Checksum\r\n"
                          "\r\n"
                          "5;name=value\r\nhello\r\n"
                          "0007 ; q=\"a \\\" b\"\r\n, world\r\n"
                          "1\r\n!\r\n"
                          "0;last\r\n"
                          "X-Checksum: 1234\r\n"
                          "X-Other: v\r\n"
                          "\r\n";
    // The empty line is part of the searched text because the replacement brings its own. The text
    // must match kPipeline exactly: otherwise find gives npos and replace throws
    // std::out_of_range.
    std::string from = "Transfer-Encoding: gzip-not, chunked\r\n\r\n";
    s.replace(s.find(from), from.size(), chunked);
    return s;
}

} // namespace

TEST(HttpRequestReader, PipelinedRequestsOfEveryFraming) {
    Outcome all = readRequests(pipeline());
    ASSERT_EQ(all.error, HttpError::None);
    // Four requests, although a stray empty line stands between the second and the third: the
    // reader skips it instead of taking it for a bad request line.
    ASSERT_EQ(all.msgs.size(), 4u);
    EXPECT_EQ(all.msgs[0].start, "GET /index/api/getMediaList secret=s&app=live HTTP/1.1");
    EXPECT_EQ(all.msgs[0].body, "");
    EXPECT_EQ(all.msgs[1].body, "vhost=a&app=b&stream=c");
    EXPECT_EQ(all.msgs[2].start, "POST /upload  HTTP/1.1");
    EXPECT_EQ(all.msgs[2].body, "hello, world!");
    EXPECT_EQ(all.msgs[2].trailers, "X-Checksum: 1234\nX-Other: v\n");
    EXPECT_EQ(all.msgs[2].fields.find("X-Checksum: 1234"), std::string::npos); // trailers stay apart
    EXPECT_EQ(all.msgs[3].start, "GET /x  HTTP/1.0");
}

TEST(HttpRequestReader, EverySplitGivesTheSameRequests) {
    const std::string input = pipeline();
    const Outcome whole = readRequests(input);
    // Without this check, two runs that both read nothing would count as equal.
    ASSERT_EQ(whole.msgs.size(), 4u);
    // Both ends are included, so the loop also covers an empty first piece and an empty last one.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        HttpRequestReader r;
        ASSERT_EQ(feedPieces(r, input, {cut}), whole) << "cut at " << cut;
    }
    std::vector<size_t> everyByte;
    // Cuts at 1 up to size - 1 give pieces of one byte each, so the reader has to resume at any
    // point within a line, a chunk size or a CRLF.
    for (size_t i = 1; i < input.size(); ++i) everyByte.push_back(i);
    HttpRequestReader r;
    EXPECT_EQ(feedPieces(r, input, everyByte), whole);
}

// The first input puts a complete GET before the broken chunk size "zz", so the comparison also
// requires that the GET is delivered whatever the split.
TEST(HttpRequestReader, ErrorsAtEverySplitAreTheSame) {
    // The same error must come out however the bytes arrive.
    const std::string inputs[] = {
        "GET / HTTP/1.1\r\nHost: h\r\n\r\n" + chunkedPost("5\r\nhello\r\nzz\r\n"),
        "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
        chunkedPost("5\r\nhelloX\r\n0\r\n\r\n"),
    };
    for (auto &input : inputs) {
        const Outcome whole = readRequests(input);
        // Keeps the test meaningful: were an input accepted, the loop below would compare
        // successes only.
        ASSERT_NE(whole.error, HttpError::None);
        for (size_t cut = 0; cut <= input.size(); ++cut) {
            HttpRequestReader r;
            ASSERT_EQ(feedPieces(r, input, {cut}), whole) << input << " cut at " << cut;
        }
    }
}

TEST(HttpRequestReader, DefaultLimits) {
    const HttpLimits lim;
    std::string longTarget(lim.maxRequestLine, 'a');
    // "GET /" + target + " HTTP/1.1" exactly at the limit, then one byte over.
    std::string atLimit = "GET /" + longTarget.substr(0, lim.maxRequestLine - 14) + " HTTP/1.1\r\n\r\n";
    // "GET /" is 5 bytes and " HTTP/1.1" is 9, so cutting the target to the limit minus 14 fills
    // the line exactly. The line end is not counted.
    EXPECT_EQ(requestError(atLimit), HttpError::None);
    std::string over = "GET /" + longTarget.substr(0, lim.maxRequestLine - 13) + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(requestError(over), HttpError::UriTooLong);
    EXPECT_EQ(httpErrorStatus(requestError(over)), 414);
    // This line is too long as well, but it has no space and so no target to blame, and the error
    // is a bad request line.
    EXPECT_EQ(requestError(std::string(lim.maxRequestLine + 10, 'G') + "\r\n"), HttpError::BadRequestLine);

    std::string manyFields = "GET / HTTP/1.1\r\n";
    for (size_t i = 0; i < lim.maxHeaderCount; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    // Exactly maxHeaderCount fields pass; the next line adds one more and fails.
    EXPECT_EQ(requestError(manyFields + "\r\n"), HttpError::None);
    EXPECT_EQ(requestError(manyFields + "X-One-More: v\r\n\r\n"), HttpError::TooManyHeaders);

    // The value alone is as long as the limit for the whole head, so the request line and field
    // name push it over.
    std::string bigHead = "GET / HTTP/1.1\r\nX-Big: " + std::string(lim.maxHeadSize, 'b') + "\r\n\r\n";
    EXPECT_EQ(requestError(bigHead), HttpError::HeadTooLarge);
    EXPECT_EQ(httpErrorStatus(HttpError::HeadTooLarge), 431);

    // A declared body above the limit is refused with the head, before any body byte.
    EXPECT_EQ(requestError("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(lim.maxBodySize + 1) + "\r\n\r\n"),
              HttpError::BodyTooLarge);
    // The number does not fit in 64 bits. It is reported as too large and not as malformed,
    // because it consists of digits only.
    EXPECT_EQ(requestError("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
              HttpError::BodyTooLarge);
}

TEST(HttpRequestReader, LimitsHoldBeforeTheLineEnds) {
    // A client that never ends its line must not make the reader buffer without bound.
    HttpLimits lim;
    HttpRequestReader r(lim);
    // Five bytes over the limit with no line end, so the reader has to judge by the bytes it holds
    // instead of waiting for CRLF.
    std::string junk = "GET /" + std::string(lim.maxRequestLine, 'a');
    r.feed(junk);
    EXPECT_EQ(r.next(), HttpMessageReader::Event::Error);
    EXPECT_EQ(r.error(), HttpError::UriTooLong);
    // A failed reader drops what it held, so a session that stays open after the error does not
    // keep the bytes.
    EXPECT_EQ(r.buffered(), 0u);
    r.feed("more");
    EXPECT_EQ(r.next(), HttpMessageReader::Event::Error); // failures are final

    // The same rule for the head as a whole: every line is short and complete, and only their sum
    // passes the limit.
    HttpRequestReader fields(lim);
    fields.feed("GET / HTTP/1.1\r\n");
    std::string line = "X-Flood: " + std::string(1000, 'x') + "\r\n";
    HttpMessageReader::Event ev = HttpMessageReader::Event::NeedMore;
    size_t fed = 0;
    // The second condition ends the loop if the reader never fails, so a broken limit gives a
    // failed check and not an endless test.
    while (ev == HttpMessageReader::Event::NeedMore && fed < 2 * lim.maxHeadSize) {
        fields.feed(line);
        fed += line.size();
        ev = fields.next();
    }
    EXPECT_EQ(ev, HttpMessageReader::Event::Error);
    EXPECT_EQ(fields.error(), HttpError::HeadTooLarge);
    // The error must come no later than the line that crosses the limit, so the excess is at most
    // one line.
    EXPECT_LE(fed, lim.maxHeadSize + line.size());
}

TEST(HttpRequestReader, BodyFramingAndSmuggling) {
    // Rows show that repeated lengths are accepted when the values agree, as in "5, 5", and
    // refused when they differ. Values are read as plain decimal digits, so 005 means 5 while a
    // sign or an 0x prefix is an error.
    struct Case {
        const char *fields; // between the request line and the empty line
        const char *body;
        HttpError err;
        const char *expectBody;
    } cases[] = {
        {"Content-Length: 5\r\n", "hello", HttpError::None, "hello"},
        {"Content-Length: 0\r\n", "", HttpError::None, ""},
        {"Content-Length: 005\r\n", "hello", HttpError::None, "hello"},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", "hello", HttpError::None, "hello"},
        {"Content-Length: 5, 5\r\n", "hello", HttpError::None, "hello"},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", HttpError::ConflictingContentLength, ""},
        {"Content-Length: 5, 6\r\n", "hello!", HttpError::ConflictingContentLength, ""},
        {"Content-Length: +5\r\n", "hello", HttpError::BadContentLength, ""},
        {"Content-Length: -1\r\n", "", HttpError::BadContentLength, ""},
        {"Content-Length: 0x5\r\n", "hello", HttpError::BadContentLength, ""},
        {"Content-Length: 5 5\r\n", "hello", HttpError::BadContentLength, ""},
        {"Content-Length:\r\n", "", HttpError::BadContentLength, ""},
        {"Content-Length: ,\r\n", "", HttpError::BadContentLength, ""},
        {"Transfer-Encoding: chunked\r\n", "0\r\n\r\n", HttpError::None, ""},
        {"Transfer-Encoding: Chunked\r\n", "1\r\nx\r\n0\r\n\r\n", HttpError::None, "x"},
        {"Transfer-Encoding:  chunked \r\n", "1\r\nx\r\n0\r\n\r\n", HttpError::None, "x"},
        // Content-Length with Transfer-Encoding, in either order: refused (request smuggling).
        {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", HttpError::LengthAndChunked, ""},
        {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n", HttpError::LengthAndChunked, ""},
        {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", "0\r\n\r\n", HttpError::LengthAndChunked, ""},
        {"Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n", HttpError::BadTransferEncoding, ""},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", HttpError::BadTransferEncoding,
         ""},
        {"Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n", HttpError::BadTransferEncoding, ""},
        {"Transfer-Encoding: gzip\r\n", "x", HttpError::BadTransferEncoding, ""},
        {"Transfer-Encoding: chunked;q=1\r\n", "0\r\n\r\n", HttpError::BadTransferEncoding, ""},
        {"Transfer-Encoding:\r\n", "", HttpError::BadTransferEncoding, ""},
        {"Transfer-Encoding: chun\"ked\r\n", "", HttpError::BadTransferEncoding, ""},
        {"Transfer-Encoding: xchunked\r\n", "0\r\n\r\n", HttpError::BadTransferEncoding, ""},
        {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", HttpError::UnsupportedTransferCoding, ""},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", HttpError::UnsupportedTransferCoding,
         ""},
        // Field-name tricks that other readers may take for Transfer-Encoding.
        {"Transfer-Encoding : chunked\r\n", "0\r\n\r\n", HttpError::BadHeader, ""},
        {"Transfer-Encoding\t: chunked\r\n", "0\r\n\r\n", HttpError::BadHeader, ""},
        {"X: y\r\n Transfer-Encoding: chunked\r\n", "0\r\n\r\n", HttpError::BadHeader, ""},
        {"Content-Length: 5\rX: y\r\n", "hello", HttpError::BadHeader, ""},
    };
    for (auto &c : cases) {
        // The "\r\n" after the fields is the empty line that ends the head, so each row of fields
        // has to end its own last line.
        std::string req = std::string("POST /p HTTP/1.1\r\nHost: h\r\n") + c.fields + "\r\n" + c.body;
        Outcome out = readRequests(req);
        EXPECT_EQ(out.error, c.err) << c.fields;
        if (c.err == HttpError::None) {
            ASSERT_EQ(out.msgs.size(), 1u) << c.fields;
            EXPECT_EQ(out.msgs[0].body, c.expectBody) << c.fields;
        } else {
            // Framing errors are found before a message is complete, so nothing reaches the caller
            // that it could answer by mistake.
            EXPECT_TRUE(out.msgs.empty()) << c.fields;
        }
    }
    // Transfer-Encoding in HTTP/1.0 cannot be trusted (RFC 9112 6.1).
    EXPECT_EQ(requestError("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
              HttpError::BadTransferEncoding);
    // A request without either field has no body: the bytes after it are the next request.
    Outcome two = readRequests("POST /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    // Were the first request taken to have a body up to the end of the input, the GET would vanish
    // into it.
    ASSERT_EQ(two.msgs.size(), 2u);
    EXPECT_EQ(two.msgs[1].start, "GET /b  HTTP/1.1");
}

TEST(HttpRequestReader, ChunkedBodies) {
    struct Case {
        // A std::string and not a char pointer, because some rows build lines of more than 5000
        // characters. Those rows show that leading zeros are fine in a size, as in the 25-digit
        // one for 5, until the line itself is too long.
        std::string body;
        HttpError err;
        const char *expect;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", HttpError::None, "hello"},
        {"5;a\r\nhello\r\n0\r\n\r\n", HttpError::None, "hello"},
        {"5 ; a = b ;c=\"x;y\"\r\nhello\r\n0\r\n\r\n", HttpError::None, "hello"},
        {"5;a=\"q\\\"x\"\r\nhello\r\n0\r\n\r\n", HttpError::None, "hello"},
        {"A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n", HttpError::None, "0123456789abcdefghij"},
        {"0000000000000000000000005\r\nhello\r\n0\r\n\r\n", HttpError::None, "hello"},
        {"0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", HttpError::None, ""},
        {"0\r\nX-T: 1\n\n", HttpError::None, ""}, // trailer lines may end in LF like head lines
        {"5 \r\nhello\r\n0\r\n\r\n", HttpError::BadChunkExtension, ""},
        {"5;\r\nhello\r\n0\r\n\r\n", HttpError::BadChunkExtension, ""},
        {"5;a=\r\nhello\r\n0\r\n\r\n", HttpError::BadChunkExtension, ""},
        {"5;a=\"open\r\nhello\r\n0\r\n\r\n", HttpError::BadChunkExtension, ""},
        {"5;a=b c\r\nhello\r\n0\r\n\r\n", HttpError::BadChunkExtension, ""},
        {"5;a\rb\r\nhello\r\n0\r\n\r\n", HttpError::BadChunkExtension, ""},
        {"x\r\n", HttpError::BadChunkSize, ""},
        {"\r\n", HttpError::BadChunkSize, ""},
        {" 5\r\nhello\r\n0\r\n\r\n", HttpError::BadChunkSize, ""},
        {"-5\r\nhello\r\n0\r\n\r\n", HttpError::BadChunkSize, ""},
        {"+5\r\nhello\r\n0\r\n\r\n", HttpError::BadChunkSize, ""},
        {"0x5\r\nhello\r\n0\r\n\r\n", HttpError::BadChunkSize, ""},
        {"5\nhello\r\n0\r\n\r\n", HttpError::BadChunkSize, ""}, // framing lines need CRLF
        {"10000000000000000\r\n", HttpError::BadChunkSize, ""}, // 2^64
        {"fffffffffffffffff\r\n", HttpError::BadChunkSize, ""},
        {"5\r\nhelloX\r\n0\r\n\r\n", HttpError::BadChunkData, ""},
        {"5\r\nhello\n0\r\n\r\n", HttpError::BadChunkData, ""},
        {"5\r\nhello\r0\r\n\r\n", HttpError::BadChunkData, ""},
        {"0\r\nbad trailer\r\n\r\n", HttpError::BadTrailer, ""},
        {"0\r\n folded: t\r\n\r\n", HttpError::BadTrailer, ""},
        {"5\r\nhello\r\n" + std::string(5000, '0') + "\r\n", HttpError::ChunkLineTooLong, ""},
        {std::string(5000, '0') + "1\r\nx\r\n0\r\n\r\n", HttpError::ChunkLineTooLong, ""},
        {"1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n", HttpError::ChunkLineTooLong, ""},
    };
    for (auto &c : cases) {
        Outcome out = readRequests(chunkedPost(c.body));
        // Prints just the start of the body, which keeps the very long rows readable.
        EXPECT_EQ(out.error, c.err) << c.body.substr(0, 60);
        if (c.err == HttpError::None) {
            ASSERT_EQ(out.msgs.size(), 1u) << c.body;
            EXPECT_EQ(out.msgs[0].body, c.expect) << c.body;
        }
    }
}

TEST(HttpRequestReader, ChunkedLimits) {
    // Small values, so each limit can be met exactly and then passed by one.
    HttpLimits lim;
    lim.maxBodySize = 10;
    lim.maxChunkLine = 16;
    lim.maxHeaderCount = 2;
    lim.maxHeadSize = 256;
    // Chunks add up: 5 + 5 = 10 is the limit and passes, while 5 + 6 = 11 in the next check fails
    // although each chunk alone would fit.
    EXPECT_EQ(requestError(chunkedPost("5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n"), lim), HttpError::None);
    EXPECT_EQ(requestError(chunkedPost("5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n"), lim), HttpError::BodyTooLarge);
    // Refused as soon as the size line announces too much, and a huge size never overflows the count.
    EXPECT_EQ(requestError(chunkedPost("ffffffffffffffff\r\nxx"), lim), HttpError::BodyTooLarge);
    // The extension counts towards the line but the CRLF does not: 2 + 14 = 16 passes, and 2 + 15
    // = 17 fails.
    EXPECT_EQ(requestError(chunkedPost("5;" + std::string(14, 'e') + "\r\nhello\r\n0\r\n\r\n"), lim), HttpError::None);
    EXPECT_EQ(requestError(chunkedPost("5;" + std::string(15, 'e') + "\r\nhello\r\n0\r\n\r\n"), lim),
              HttpError::ChunkLineTooLong);
    // Trailers are counted afresh and not added to the head's two fields, so two trailers pass and
    // a third fails.
    EXPECT_EQ(requestError(chunkedPost("0\r\nA: 1\r\nB: 2\r\n\r\n"), lim), HttpError::None);
    EXPECT_EQ(requestError(chunkedPost("0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n"), lim), HttpError::TrailerTooLarge);
    // One field is allowed by count, but its 300 characters pass maxHeadSize, which also bounds
    // the trailer part.
    EXPECT_EQ(requestError(chunkedPost("0\r\nA: " + std::string(300, 'a') + "\r\n\r\n"), lim),
              HttpError::TrailerTooLarge);
}

TEST(HttpRequestReader, StreamedBodies) {
    // The in-memory limit of 4 lies below the bodies of /a and /b, so they can only pass when
    // streamed. The second one is 6 + 6 = 12 bytes, exactly the streamed limit.
    HttpLimits lim;
    lim.maxBodySize = 4;
    lim.maxStreamedBodySize = 12;
    const std::string input = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
                              "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n"
                              "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz";
    // Steps of 7 move the cut through heads, chunk lines and data without a run for each byte.
    for (size_t cut = 0; cut <= input.size(); cut += 7) {
        HttpRequestReader r(lim);
        // Without this the reader goes straight to Complete, and there is no moment at which a
        // sink could be set.
        r.setHeadEvents(true);
        std::string streamed;
        std::vector<std::string> done;
        size_t heads = 0;
        // Returns nothing because ASSERT_NE needs a function returning void. A failed assertion
        // leaves only this lambda, and the checks after the steps still run.
        auto step = [&]() {
            while (true) {
                auto ev = r.next();
                if (ev == HttpMessageReader::Event::NeedMore) return;
                ASSERT_NE(ev, HttpMessageReader::Event::Error) << httpErrorText(r.error());
                if (ev == HttpMessageReader::Event::Head) {
                    ++heads;
                    // Large uploads go to the sink; the small one stays in memory.
                    if (r.message().url() != "/c") {
                        // The sink has to be set at the Head event, before the next call to
                        // next(), which starts on the body and applies a size limit. Returning
                        // true lets the body go on.
                        r.streamBody([&](const char *d, size_t n) {
                            streamed.append(d, n);
                            return true;
                        });
                    }
                } else {
                    Parser p = r.takeMessage();
                    // A streamed body is not stored as well, so content() is empty for /a and /b
                    // and holds the bytes only for /c.
                    done.push_back(p.url() + "=" + p.content());
                }
            }
        };
        r.feed(input.data(), cut);
        step();
        r.feed(input.data() + cut, input.size() - cut);
        step();
        EXPECT_EQ(heads, 3u);
        // The sink gets the decoded data without chunk sizes or line ends, in request order: 10
        // bytes from /a, then 12 from /b.
        EXPECT_EQ(streamed, "0123456789abcdefghijkl");
        EXPECT_EQ(done, (std::vector<std::string>{"/a=", "/b=", "/c=xyz"}));
    }

    // Past the streamed limit, and a sink that refuses.
    struct Case {
        std::string input;
        bool refuse;
        HttpError err;
    } cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 13\r\n\r\n", false, HttpError::BodyTooLarge},
        {chunkedPost("d\r\n0123456789abc\r\n0\r\n\r\n"), false, HttpError::BodyTooLarge},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true, HttpError::Aborted},
        {chunkedPost("5\r\nhello\r\n0\r\n\r\n"), true, HttpError::Aborted},
    };
    for (auto &c : cases) {
        HttpRequestReader r(lim);
        r.setHeadEvents(true);
        r.feed(c.input);
        // Head is reported even when the announced length is too large, because the caller has yet
        // to choose between the memory and the streamed limit.
        ASSERT_EQ(r.next(), HttpMessageReader::Event::Head);
        // Copied into a local so that the sink can capture it by value and does not refer to the
        // loop variable.
        bool refuse = c.refuse;
        r.streamBody([refuse](const char *, size_t) { return !refuse; });
        EXPECT_EQ(r.next(), HttpMessageReader::Event::Error);
        EXPECT_EQ(r.error(), c.err) << c.input;
    }

    // Without streamBody() the in-memory limit applies even with head events.
    HttpRequestReader r(lim);
    r.setHeadEvents(true);
    r.feed("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_EQ(r.next(), HttpMessageReader::Event::Head);
    // The body is 5 bytes and the in-memory limit is 4; the streamed limit of 12 has no effect
    // here.
    EXPECT_EQ(r.next(), HttpMessageReader::Event::Error);
    EXPECT_EQ(r.error(), HttpError::BodyTooLarge);
}

TEST(HttpRequestReader, WaitsBetweenPipelinedRequests) {
    // A session answers one request before it reads the next; the bytes wait in the reader.
    HttpRequestReader r;
    // Two whole requests and the beginning of a third in one feed, cut inside the protocol name.
    r.feed("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\nGET /3 HT");
    ASSERT_EQ(r.next(), HttpMessageReader::Event::Complete);
    EXPECT_EQ(r.takeMessage().url(), "/1");
    EXPECT_GT(r.buffered(), 0u);
    // Not idle while unread bytes wait, even though no message is being handed out.
    EXPECT_FALSE(r.idle());
    // Completes the third request while the second still waits; new bytes go behind the old ones
    // and the order holds.
    r.feed("TP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(r.next(), HttpMessageReader::Event::Complete);
    EXPECT_EQ(r.takeMessage().url(), "/2");
    ASSERT_EQ(r.next(), HttpMessageReader::Event::Complete);
    EXPECT_EQ(r.message().url(), "/3"); // message() without take works too
    // Calling next() again moves past a message that was only looked at, so it is not delivered
    // twice.
    EXPECT_EQ(r.next(), HttpMessageReader::Event::NeedMore);
    EXPECT_TRUE(r.idle());
}

namespace {

// The request method is set before the first byte, because a response to HEAD ends with its head
// whatever length it announces. With eof set, finish() is followed by another drain: it can
// complete a body that runs until close, or turn a partial message into Truncated.
Outcome readResponses(const std::string &input, bool eof, const char *method = "GET") {
    HttpResponseReader r;
    r.setRequestMethod(method);
    Outcome out = feedPieces(r, input, {});
    if (eof) {
        r.finish();
        drain(r, out);
    }
    return out;
}

} // namespace

TEST(HttpResponseReader, Framings) {
    struct Case {
        std::string input;
        // Tells whether the connection closes after the input. The same kind of response without a
        // length gives a body when it does, and nothing yet when it does not.
        bool eof;
        const char *method;
        HttpError err;
        // One entry per delivered message. Interim responses such as 100 and 102 leave no entry,
        // while a final response without a body leaves an empty string.
        std::vector<std::string> bodies;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "GET", HttpError::None, {"ok"}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: y\r\n\r\n",
         false,
         "GET",
         HttpError::None,
         {"ok"}},
        {"HTTP/1.1 200 OK\r\n\r\nuntil close", true, "GET", HttpError::None, {"until close"}},
        {"HTTP/1.0 200 OK\r\n\r\n", true, "GET", HttpError::None, {""}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw", true, "GET", HttpError::None, {"raw"}},
        {"HTTP/1.1 200 OK\r\n\r\nnot yet", false, "GET", HttpError::None, {}},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: "
         "0\r\n\r\n",
         false,
         "POST",
         HttpError::None,
         {""}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"
         "HTTP/1.1 304 Not Modified\r\n\r\n",
         false,
         "HEAD",
         HttpError::None,
         {"", "", ""}},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
         false,
         "GET",
         HttpError::None,
         {"", "x"}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", true, "GET", HttpError::Truncated, {}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, "GET", HttpError::Truncated, {}},
        {"HTTP/1.1 200 OK\r\nContent-Le", true, "GET", HttpError::Truncated, {}},
        {"", true, "GET", HttpError::None, {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         false,
         "GET",
         HttpError::LengthAndChunked,
         {}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         false,
         "GET",
         HttpError::UnsupportedTransferCoding,
         {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         false,
         "GET",
         HttpError::ConflictingContentLength,
         {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false, "GET", HttpError::BadContentLength, {}},
        {"HTTX/1.1 200 OK\r\n\r\n", false, "GET", HttpError::BadStatusLine, {}},
        {"HTTP/1.1 200 OK\r\n" + std::string(9000, 'a') + "\r\n\r\n", false, "GET", HttpError::BadHeader, {}},
        {"HTTP/1.1 200 " + std::string(9000, 'a'), false, "GET", HttpError::BadStatusLine, {}},
    };
    for (auto &c : cases) {
        Outcome out = readResponses(c.input, c.eof, c.method);
        std::vector<std::string> bodies;
        // Only bodies are compared, so a wrongly framed body shows up as a changed text or a
        // different number of entries.
        for (auto &m : out.msgs) bodies.push_back(m.body);
        EXPECT_EQ(out.error, c.err) << c.input.substr(0, 80);
        EXPECT_EQ(bodies, c.bodies) << c.input.substr(0, 80);
    }
}

TEST(HttpResponseReader, EverySplitGivesTheSameResponses) {
    // The last response has neither a length nor chunks, so it must stand at the end: it takes all
    // remaining bytes as its body.
    const std::string input = "HTTP/1.1 100 Continue\r\n\r\n"
                              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
                              "{\"code\":0}\n"
                              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n"
                              "HTTP/1.0 200 OK\r\nServer: t\r\n\r\nrest of the stream";
    HttpResponseReader whole;
    Outcome expect = feedPieces(whole, input, {});
    // Needed before the third message can complete; until then the reader keeps waiting for more
    // of the body.
    whole.finish();
    drain(whole, expect);
    ASSERT_EQ(expect.error, HttpError::None);
    // Three and not four, because the 100 Continue in front is skipped.
    ASSERT_EQ(expect.msgs.size(), 3u);
    EXPECT_EQ(expect.msgs[2].body, "rest of the stream");
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        // A fresh reader for each cut, since the previous one has already been told that its input
        // ended.
        HttpResponseReader r;
        Outcome out = feedPieces(r, input, {cut});
        r.finish();
        drain(r, out);
        ASSERT_EQ(out, expect) << "cut at " << cut;
    }
}

TEST(HttpResponseReader, SwitchingProtocolsStopsTheReader) {
    HttpResponseReader r;
    // The bytes after the empty line belong to the new protocol and arrive in the same piece as
    // the head.
    r.feed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05hello");
    ASSERT_EQ(r.next(), HttpMessageReader::Event::Complete);
    EXPECT_EQ(r.takeMessage().status(), 101);
    // 101 is delivered as a message, unlike 100 and 102. After it the reader does not try to parse
    // what follows, and asks for more although bytes are waiting.
    EXPECT_EQ(r.next(), HttpMessageReader::Event::NeedMore);
    // Hands the unread bytes over unchanged, so the code that takes over the connection loses
    // nothing that came with the head.
    EXPECT_EQ(r.takeBuffered(), "\x81\x05hello");
}
