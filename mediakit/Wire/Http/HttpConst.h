#ifndef MEDIAKIT_HTTP_HTTPCONST_H
#define MEDIAKIT_HTTP_HTTPCONST_H

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "mediakit/Wire/Http/StrCaseMap.h"

namespace mediakit {

// Reason phrase of a status code (RFC 9110 15); "Unknown" for codes without one.
const char *getHttpStatusMessage(int status);

// HTTP dates (RFC 9110 5.6.7). Formatting always writes IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT");
// parsing also accepts the obsolete RFC 850 and asctime forms, as recipients must.
std::string formatHttpDate(time_t t);
bool parseHttpDate(std::string_view text, time_t &out);

// A strong validator from file size and modification time: "\"<mtime hex>-<size hex>\"".
std::string makeETag(uint64_t size, time_t mtime);

// One byte range, both ends inclusive.
struct HttpRange {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t length() const { return end - start + 1; }
};

enum class HttpRangeResult {
    Full,          // no usable Range: answer 200 with the whole representation
    Partial,       // answer 206 with `range`
    Unsatisfiable, // answer 416 with "Content-Range: bytes */size"
};

// Evaluates a Range header value against a representation of `size` bytes (RFC 9110 14.2):
// "bytes=a-b" (b clamped to the end), "bytes=a-" and "bytes=-n" (the last n bytes, the whole of a
// shorter file). An invalid header or another unit is ignored (Full). A request for several ranges is
// answered with the whole file (Full): no multipart/byteranges answers.
HttpRangeResult parseHttpRange(std::string_view header, uint64_t size, HttpRange &range);
// "bytes a-b/size" for a 206 answer.
std::string makeContentRange(const HttpRange &range, uint64_t size);
// "bytes */size" for a 416 answer.
std::string makeUnsatisfiedRange(uint64_t size);

enum class HttpConditional {
    Proceed,            // answer normally
    NotModified,        // 304
    PreconditionFailed, // 412
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since in the order of
// RFC 9110 13.2.2 for a representation with validator `etag` (as made by makeETag) and `lastModified`.
HttpConditional evaluateConditional(std::string_view method, const StrCaseMap &headers, std::string_view etag,
                                    time_t lastModified);
// If-Range (RFC 9110 13.1.5): whether a Range header may be honoured. True without If-Range; an
// entity-tag must match strongly, a date must equal lastModified.
bool ifRangeAllows(const StrCaseMap &headers, std::string_view etag, time_t lastModified);

// Framing arguments of makeHttpResponseHead besides a Content-Length value.
constexpr int64_t kHttpChunked = -1;  // "Transfer-Encoding: chunked"
constexpr int64_t kHttpNoLength = -2; // no framing field: a body up to close, or a status without body

// Status line and header fields of an answer. Content-Length and Transfer-Encoding come only from
// `contentLength` (entries of `headers` with these names are ignored), and never for 1xx, 204 or 304.
// Control characters in values (CR and LF among them; not HTAB) are replaced by spaces and fields with
// invalid names are left out, so that a value taken from a request cannot add lines to the answer.
std::string makeHttpResponseHead(int status, const StrCaseMap &headers, int64_t contentLength);

} // namespace mediakit

#endif // MEDIAKIT_HTTP_HTTPCONST_H
