#ifndef MEDIAKIT_HTTP_PARSER_H
#define MEDIAKIT_HTTP_PARSER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mediakit/Wire/Http/StrCaseMap.h"

namespace mediakit {

// Why a message could not be read. Each value maps to one answer status (httpErrorStatus).
enum class HttpError {
    None = 0,
    BadRequestLine,            // 400: not "method SP target SP version"
    BadTarget,                 // 400: control characters or spaces in the target
    UriTooLong,                // 414: request line above the limit
    BadVersion,                // 400: version text not "HTTP/d.d"
    VersionNotSupported,       // 505: a major version other than 1
    BadHeader,                 // 400: a field line that is not "name: value"
    HeadTooLarge,              // 431: head above the size limit
    TooManyHeaders,            // 431: more field lines than allowed
    MultipleHost,              // 400: more than one Host field (RFC 9112 3.2)
    BadContentLength,          // 400: Content-Length not a decimal number
    ConflictingContentLength,  // 400: Content-Length given with different values
    LengthAndChunked,          // 400: both Content-Length and Transfer-Encoding (request smuggling)
    BadTransferEncoding,       // 400: chunked missing at the end, repeated, or an empty coding
    UnsupportedTransferCoding, // 501: a transfer coding other than chunked
    BodyTooLarge,              // 413: body above the limit
    BadChunkSize,              // 400: chunk size not hexadecimal, empty, or too large
    ChunkLineTooLong,          // 400: chunk size line (with extensions) above the limit
    BadChunkExtension,         // 400: malformed chunk extension
    BadChunkData,              // 400: chunk data not followed by CRLF
    BadTrailer,                // 400: malformed trailer field
    TrailerTooLarge,           // 431: trailer section above the size or count limit
    BadStatusLine,             // response: not "HTTP/d.d SP 3DIGIT [SP reason]"
    Truncated,                 // response: the connection ended inside a message
    Aborted,                   // the body consumer refused the body
};

// The status to answer a request that failed with `err` (0 for None).
int httpErrorStatus(HttpError err);
// A short English text for logs and error pages.
const char *httpErrorText(HttpError err);

// Bounds on what one message may occupy. Zero means "no limit" only where noted.
struct HttpLimits {
    size_t maxRequestLine = 8 * 1024;        // request or status line, without CRLF
    size_t maxHeadSize = 64 * 1024;          // start line, fields and the empty line
    size_t maxHeaderCount = 100;             // field lines in the head (and, separately, in trailers)
    uint64_t maxBodySize = 16 * 1024 * 1024; // body kept in memory
    uint64_t maxStreamedBodySize = 0;        // body handed to a sink; 0: no limit
    size_t maxChunkLine = 4 * 1024;          // chunk size line with its extensions, without CRLF
};

// One HTTP message head (request or response) with its body and, for chunked bodies, trailers.
// Parsing does not decode the target: url() and params() are the texts as sent; getUrlArgs() holds
// the decoded query arguments.
class Parser {
public:
    // Parses a request head: request line, field lines, and the empty line (which may be left out).
    // Bare LF line ends are accepted; a lone CR is not.
    HttpError parseRequest(std::string_view head, const HttpLimits &limits = HttpLimits());
    // Parses a response head: status line, field lines, the empty line.
    HttpError parseResponse(std::string_view head, const HttpLimits &limits = HttpLimits());
    void clear();

    // Request line. url() is the path of the target (the target itself for "*"), params() the query
    // text after '?' (without it), fullUrl() the target exactly as sent.
    const std::string &method() const { return _method; }
    const std::string &url() const { return _url; }
    const std::string &params() const { return _params; }
    const std::string &fullUrl() const { return _full_url; }
    const std::string &protocol() const { return _protocol; }
    // Status line of a response.
    int status() const { return _status; }
    const std::string &reason() const { return _reason; }

    // 0 for HTTP/1.0, 1 for HTTP/1.1 (and for any later 1.x).
    int minorVersion() const { return _minor; }
    // Whether the connection stays open after this message (RFC 9112 9.3).
    bool keepAlive() const;

    const StrCaseMap &getHeader() const { return _headers; }
    StrCaseMap &getHeader() { return _headers; }
    // The value of a header field, or an empty text.
    const std::string &operator[](std::string_view name) const { return _headers.getValue(name); }
    const StrCaseMap &trailers() const { return _trailers; }
    StrCaseMap &trailers() { return _trailers; }

    // Query arguments, values percent-decoded ('+' as space); the first of repeated names is kept.
    const StrCaseMap &getUrlArgs() const { return _url_args; }

    const std::string &content() const { return _content; }
    std::string &content() { return _content; }
    void setContent(std::string body) { _content = std::move(body); }

    // For building requests by hand (tests, the HTTP client): the target is split into url and params.
    void setMethod(std::string method) { _method = std::move(method); }
    void setFullUrl(std::string target);
    void setProtocol(std::string protocol);

    // Splits `text` at `delim` into pairs and each pair at the first `keyDelim`; nothing is decoded.
    // A pair without `keyDelim` has an empty value; empty pairs are skipped; the first of repeated
    // names is kept.
    static StrCaseMap parseArgs(std::string_view text, std::string_view delim = "&", std::string_view keyDelim = "=");

private:
    HttpError parseFields(std::string_view text, const HttpLimits &limits);

    std::string _method;
    std::string _url;
    std::string _params;
    std::string _full_url;
    std::string _protocol;
    std::string _reason;
    int _status = 0;
    int _minor = 1;
    StrCaseMap _headers;
    StrCaseMap _trailers;
    StrCaseMap _url_args;
    std::string _content;
};

// Field-line parsing shared by heads and trailers: `text` holds whole lines (each ending in LF or CRLF,
// the last may lack it); an empty line ends the section. Returns BadHeader or TooManyHeaders on failure.
HttpError parseHttpFields(std::string_view text, StrCaseMap &out, size_t maxCount);

// The value of a hexadecimal digit, -1 for any other character.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Optional white space (RFC 9110 5.6.3): blanks and tabs.
inline bool isHttpOws(char c) {
    return c == ' ' || c == '\t';
}
inline std::string_view trimHttpOws(std::string_view s) {
    while (!s.empty() && isHttpOws(s.front())) s.remove_prefix(1);
    while (!s.empty() && isHttpOws(s.back())) s.remove_suffix(1);
    return s;
}

// RFC 9110 5.6.2 token characters.
bool isHttpTokenChar(unsigned char c);

} // namespace mediakit

#endif // MEDIAKIT_HTTP_PARSER_H
