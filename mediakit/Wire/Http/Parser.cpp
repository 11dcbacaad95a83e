/*
 * Reads HTTP/1.x message heads held in memory into a Parser object, and supplies the status codes
 * and texts for its errors. Both head parsers reset the object, check the size limits, take the
 * first line with nextLine, store its parts once they have passed, and hand the rest to
 * parseHttpFields. Fields land in a case-insensitive multimap, so repeated names survive for the
 * Host count and keepAlive. Query arguments are split first and decoded afterwards. The first
 * problem ends the parse with an HttpError, and what was stored by then stays until the next
 * clear().
 */
#include "mediakit/Wire/Http/Parser.h"

#include "mediakit/Wire/Http/strCoding.h"

namespace mediakit {

// Errors about an upstream's response give 502, while the plain syntax errors of a request share
// the default 400. A new enumerator without its own case therefore answers 400 too.
int httpErrorStatus(HttpError err) {
    switch (err) {
    case HttpError::None:
        return 0;
    case HttpError::UriTooLong:
        return 414;
    case HttpError::VersionNotSupported:
        return 505;
    case HttpError::HeadTooLarge:
    case HttpError::TooManyHeaders:
    case HttpError::TrailerTooLarge:
        return 431;
    case HttpError::UnsupportedTransferCoding:
        return 501;
    case HttpError::BodyTooLarge:
        return 413;
    case HttpError::BadStatusLine:
    case HttpError::Truncated:
        return 502;
    case HttpError::Aborted:
        return 500;
    default:
        return 400;
    }
}

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// without a text. The final return serves values outside the enum.
const char *httpErrorText(HttpError err) {
    switch (err) {
    case HttpError::None:
        return "no error";
    case HttpError::BadRequestLine:
        return "malformed request line";
    case HttpError::BadTarget:
        return "malformed request target";
    case HttpError::UriTooLong:
        return "request line too long";
    case HttpError::BadVersion:
        return "malformed HTTP version";
    case HttpError::VersionNotSupported:
        return "HTTP version not supported";
    case HttpError::BadHeader:
        return "malformed header field";
    case HttpError::HeadTooLarge:
        return "request head too large";
    case HttpError::TooManyHeaders:
        return "too many header fields";
    case HttpError::MultipleHost:
        return "more than one Host field";
    case HttpError::BadContentLength:
        return "malformed Content-Length";
    case HttpError::ConflictingContentLength:
        return "conflicting Content-Length values";
    case HttpError::LengthAndChunked:
        return "both Content-Length and Transfer-Encoding";
    case HttpError::BadTransferEncoding:
        return "malformed Transfer-Encoding";
    case HttpError::UnsupportedTransferCoding:
        return "unsupported transfer coding";
    case HttpError::BodyTooLarge:
        return "body too large";
    case HttpError::BadChunkSize:
        return "malformed chunk size";
    case HttpError::ChunkLineTooLong:
        return "chunk size line too long";
    case HttpError::BadChunkExtension:
        return "malformed chunk extension";
    case HttpError::BadChunkData:
        return "chunk data not terminated by CRLF";
    case HttpError::BadTrailer:
        return "malformed trailer field";
    case HttpError::TrailerTooLarge:
        return "trailer section too large";
    case HttpError::BadStatusLine:
        return "malformed status line";
    case HttpError::Truncated:
        return "message truncated";
    case HttpError::Aborted:
        return "body refused by its consumer";
    }
    return "unknown error";
}

namespace {

// Filled in a constexpr constructor, so the kTokenTable lookup needs no start-up code and works
// during static initialisation. An unsigned char index cannot leave the 256 entries.
struct TokenTable {
    bool v[256] = {};
    constexpr TokenTable() {
        for (int c = 'a'; c <= 'z'; ++c) v[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) v[c] = true;
        for (int c = '0'; c <= '9'; ++c) v[c] = true;
        const char extra[] = "!#$%&'*+-.^_`|~";
        // The cast keeps the index non-negative where char is signed.
        for (const char *p = extra; *p; ++p) v[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr TokenTable kTokenTable;

} // namespace

// RFC 9110 5.6.2 tchar.
bool isHttpTokenChar(unsigned char c) {
    return kTokenTable.v[c];
}

namespace {

// Field values may hold HTAB, visible ASCII, SP and obs-text; no other control character.
inline bool isFieldValueChar(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// Takes one line off `text` (without its LF and an optional CR before it).
std::string_view nextLine(std::string_view &text) {
    size_t lf = text.find('\n');
    std::string_view line;
    // Without an LF the whole rest is the last line, and `text` becomes empty, which ends the
    // callers' loops.
    if (lf == std::string_view::npos) {
        line = text;
        text = std::string_view();
    } else {
        line = text.substr(0, lf);
        text.remove_prefix(lf + 1);
    }
    // Just one CR is dropped: "a\r\n" gives "a", but "a\r\r\n" gives "a\r", and the callers'
    // character checks then refuse the CR that is left.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// "HTTP/" DIGIT "." DIGIT; returns false when malformed, else the two digits.
bool parseVersion(std::string_view v, int &major, int &minor) {
    // The exact size of 8 is tested first, which makes the fixed indexes 5, 6 and 7 valid. `major`
    // and `minor` are untouched when the result is false.
    if (v.size() != 8 || v.compare(0, 5, "HTTP/") != 0 || v[6] != '.') return false;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
    major = v[5] - '0';
    minor = v[7] - '0';
    return true;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strCaseEqual(s.substr(0, prefix.size()), prefix);
}

} // namespace

// Fields are added to `out` as they pass, so on failure it keeps the ones before the bad line. The
// count starts at zero for each call and ignores entries already in `out`.
HttpError parseHttpFields(std::string_view text, StrCaseMap &out, size_t maxCount) {
    size_t count = 0;
    while (!text.empty()) {
        std::string_view line = nextLine(text);
        // The empty line ends the section, and text after it is not looked at.
        if (line.empty()) break;
        // Folded lines (obs-fold) are refused, as RFC 9112 5.2 allows: they hide fields from some readers.
        if (isHttpOws(line.front())) return HttpError::BadHeader;
        size_t colon = line.find(':');
        // colon == 0 is a field without a name, such as ": x".
        if (colon == std::string_view::npos || colon == 0) return HttpError::BadHeader;
        std::string_view name = line.substr(0, colon);
        for (char c : name) {
            // Also refuses whitespace before the colon (RFC 9112 5.1).
            if (!isHttpTokenChar(static_cast<unsigned char>(c))) return HttpError::BadHeader;
        }
        // Only the first colon splits the line, so "Host: a:80" gives the value "a:80". An empty
        // value is accepted.
        std::string_view value = trimHttpOws(line.substr(colon + 1));
        for (char c : value) {
            if (!isFieldValueChar(static_cast<unsigned char>(c))) return HttpError::BadHeader;
        }
        // Counted before the insert: with a maxCount of 100 the 101st field is refused and not
        // stored.
        if (++count > maxCount) return HttpError::TooManyHeaders;
        // emplace_force keeps repeated names as separate entries. Plain emplace would drop the
        // second Host field, and parseRequest could no longer detect it.
        out.emplace_force(std::string(name), std::string(value));
    }
    return HttpError::None;
}

// Resets body and trailers as well, so a reused object carries nothing over from the previous
// message. _minor returns to 1, the value that makes keepAlive() default to true.
void Parser::clear() {
    _method.clear();
    _url.clear();
    _params.clear();
    _full_url.clear();
    _protocol.clear();
    _reason.clear();
    _status = 0;
    _minor = 1;
    _headers.clear();
    _trailers.clear();
    _url_args.clear();
    _content.clear();
}

void Parser::setProtocol(std::string protocol) {
    _protocol = std::move(protocol);
    int major = 1, minor = 1;
    // Only an exact "HTTP/1.0" gives 0; text that does not parse counts as 1.
    _minor = (parseVersion(_protocol, major, minor) && major == 1 && minor == 0) ? 0 : 1;
}

// Works on the view `t`, which points into _full_url, so _full_url must not change until _url and
// _params have been copied out. The fragment is cut first, so that a '?' or '/' behind '#' cannot
// be taken for part of the query or path.
void Parser::setFullUrl(std::string target) {
    _full_url = std::move(target);
    std::string_view t = _full_url;
    // A fragment is never part of what the server resolves.
    size_t hash = t.find('#');
    if (hash != std::string_view::npos) t = t.substr(0, hash);
    // absolute-form (RFC 9112 3.2.2): keep only path and query.
    if (startsWithNoCase(t, "http://") || startsWithNoCase(t, "https://")) {
        size_t authority = t.find("//") + 2;
        size_t pathStart = t.find_first_of("/?", authority);
        t = pathStart == std::string_view::npos ? std::string_view() : t.substr(pathStart);
    }
    size_t q = t.find('?');
    // When there is no '?', q is npos and substr takes the whole text.
    std::string_view path = t.substr(0, q);
    _url = path.empty() ? std::string("/") : std::string(path);
    if (q == std::string_view::npos) {
        _params.clear();
    } else {
        _params.assign(t.substr(q + 1));
    }
    _url_args.clear();
    if (!_params.empty()) {
        _url_args = parseArgs(_params);
        // Decoding comes after the split, so an encoded delimiter stays inside its value:
        // "a=1%262&b=3" gives a = "1&2" and b = "3".
        for (auto &kv : _url_args) kv.second = strCoding::UrlDecodeForm(kv.second);
    }
}

HttpError Parser::parseRequest(std::string_view head, const HttpLimits &limits) {
    clear();
    // The limit covers the whole head as passed in, including any empty lines skipped below.
    if (head.size() > limits.maxHeadSize) return HttpError::HeadTooLarge;
    // RFC 9112 2.2: empty lines before the request line are ignored.
    while (!head.empty() && (head.front() == '\n' || (head.front() == '\r' && head.size() > 1 && head[1] == '\n'))) {
        head.remove_prefix(head.front() == '\n' ? 1 : 2);
    }
    std::string_view line = nextLine(head);
    // Looked up before the length check because it selects the error: an overlong line with a
    // space is taken to have a long target, one without a space is no request line at all.
    size_t sp1 = line.find(' ');
    if (line.size() > limits.maxRequestLine) {
        return sp1 == std::string_view::npos ? HttpError::BadRequestLine : HttpError::UriTooLong;
    }
    if (sp1 == std::string_view::npos || sp1 == 0) return HttpError::BadRequestLine;
    size_t sp2 = line.find(' ', sp1 + 1);
    // sp2 == sp1 + 1 means an empty target. Refusing it here is what allows target.front() further
    // down.
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return HttpError::BadRequestLine;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    for (char c : method) {
        if (!isHttpTokenChar(static_cast<unsigned char>(c))) return HttpError::BadRequestLine;
    }
    // Refuses controls and DEL; bytes from 0x80 up pass. A tab or a lone CR in the target ends
    // here.
    for (char c : target) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return HttpError::BadTarget;
    }
    // A third space shows up in the version part: "GET /a b HTTP/1.1" leaves "b HTTP/1.1",
    // reported as a bad request line and not as a bad version.
    if (version.find(' ') != std::string_view::npos) return HttpError::BadRequestLine;
    int major = 0, minor = 0;
    if (!parseVersion(version, major, minor)) return HttpError::BadVersion;
    if (major != 1) return HttpError::VersionNotSupported;
    bool absolute = startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://");
    // Accepts a path, an absolute http or https URL, or "*". Any other form, such as "host:443",
    // needs the method CONNECT, compared case-sensitively.
    if (target.front() != '/' && !absolute && target != "*" && method != "CONNECT") return HttpError::BadTarget;

    // Nothing is stored until the whole request line has passed. A field error after this point
    // leaves the request line readable.
    _method.assign(method);
    _protocol.assign(version);
    _minor = minor == 0 ? 0 : 1;
    setFullUrl(std::string(target));
    HttpError err = parseFields(head, limits);
    if (err != HttpError::None) return err;
    // The map compares names without case, so "Host" and "host" count as two of the same field.
    if (_headers.count("Host") > 1) return HttpError::MultipleHost;
    return HttpError::None;
}

HttpError Parser::parseResponse(std::string_view head, const HttpLimits &limits) {
    clear();
    if (head.size() > limits.maxHeadSize) return HttpError::HeadTooLarge;
    // Unlike parseRequest, empty lines before the start line are not skipped; they give
    // BadStatusLine.
    std::string_view line = nextLine(head);
    if (line.size() > limits.maxRequestLine) return HttpError::BadStatusLine;
    size_t sp = line.find(' ');
    int major = 0, minor = 0;
    if (sp == std::string_view::npos || !parseVersion(line.substr(0, sp), major, minor)) {
        return HttpError::BadStatusLine;
    }
    if (major != 1) return HttpError::VersionNotSupported;
    std::string_view rest = line.substr(sp + 1);
    // The code must be exactly three characters, followed by the end or a space: "200" and "200
    // OK" pass, "2000" does not.
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return HttpError::BadStatusLine;
    int status = 0;
    for (int i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return HttpError::BadStatusLine;
        // Builds the number digit by digit: "404" goes 4, 40, 404.
        status = status * 10 + (rest[i] - '0');
    }
    // Refuses codes with a leading zero such as "099"; anything from 100 to 999 is accepted.
    if (status < 100) return HttpError::BadStatusLine;
    // With "200 " the size is 4, so substr(4) is valid and gives an empty reason.
    std::string_view reason = rest.size() > 3 ? rest.substr(4) : std::string_view();
    for (char c : reason) {
        if (!isFieldValueChar(static_cast<unsigned char>(c))) return HttpError::BadStatusLine;
    }
    _protocol.assign(line.substr(0, sp));
    _minor = minor == 0 ? 0 : 1;
    _status = status;
    _reason.assign(reason);
    return parseFields(head, limits);
}

HttpError Parser::parseFields(std::string_view text, const HttpLimits &limits) {
    return parseHttpFields(text, _headers, limits.maxHeaderCount);
}

// Gathers the tokens of all Connection fields before deciding, because "close" wins over
// "keep-alive" whatever their order. With neither present the version decides: 1.0 closes, later
// 1.x stays open.
bool Parser::keepAlive() const {
    bool close = false, keep = false;
    auto range = _headers.equal_range("Connection");
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view v = it->second;
        while (!v.empty()) {
            size_t comma = v.find(',');
            // On the last token comma is npos, and substr takes the rest.
            std::string_view tok = trimHttpOws(v.substr(0, comma));
            if (strCaseEqual(tok, "close"))
                close = true;
            else if (strCaseEqual(tok, "keep-alive"))
                keep = true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    if (close) return false;
    return _minor >= 1 || keep;
}

StrCaseMap Parser::parseArgs(std::string_view text, std::string_view delim, std::string_view keyDelim) {
    StrCaseMap out;
    // An empty `delim` would be found at position 0 and remove nothing, so the loop below would
    // not end.
    if (delim.empty() || keyDelim.empty()) return out;
    while (!text.empty()) {
        size_t end = text.find(delim);
        std::string_view pair = text.substr(0, end);
        if (!pair.empty()) {
            size_t eq = pair.find(keyDelim);
            std::string_view key = pair.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view() : pair.substr(eq + keyDelim.size());
            // For "a=1&&b&=2&a=3" the result is a = "1" and b = "". The pair "=2" has no name and
            // is dropped, and the second "a" is ignored because this emplace keeps an existing
            // entry; names differing only in case count as the same.
            if (!key.empty()) out.emplace(std::string(key), std::string(value));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + delim.size());
    }
    return out;
}

} // namespace mediakit
