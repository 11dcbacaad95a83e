/*
 * Supplies the HTTP rules for serving a resource: status texts, dates, entity tags, byte ranges,
 * conditional requests and the response head. Dates are read in three layouts through Cursor,
 * which remembers a failure, and makeTime checks the fields before converting them. The
 * conditional checks compare request headers with the resource's tag and modification time, using
 * parseHttpDate and a shared entity-tag walker. The functions keep no state between calls; the
 * date form with a two-digit year also depends on the current time.
 */
#include "mediakit/Wire/Http/HttpConst.h"

#include <cstdio>
#include <cstring>

#include "mediakit/Wire/Http/Parser.h"

namespace mediakit {

// The result is a static string and never null; a code not listed gives "Unknown", so callers can
// append it without a test.
const char *getHttpStatusMessage(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Content";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

namespace {

// Fixed English names keep dates independent of the locale. Their order matches tm_wday and
// tm_mon, so an index serves directly as the month number.
const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text; every reader fails once anything does not match.
struct Cursor {
    std::string_view s;
    bool ok = true;

    // Consumes t if the text begins with it. A text that is too short gives a shorter substr,
    // which compares unequal and fails.
    bool lit(std::string_view t) {
        if (!ok || s.substr(0, t.size()) != t) return ok = false;
        s.remove_prefix(t.size());
        return true;
    }
    // Reads n digits without a sign. Further digits are left in place and make the next literal
    // fail. The 0 returned on failure means nothing once ok is false.
    int digits(size_t n) {
        if (!ok || s.size() < n) return ok = false, 0;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9') return ok = false, 0;
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(n);
        return v;
    }
    // One of `names` (exact case, as RFC 9110 requires); its index.
    int name(const char *const *names, int count) {
        if (!ok) return 0;
        for (int i = 0; i < count; ++i) {
            size_t len = strlen(names[i]);
            // This is a prefix match: "Sunday" passes as "Sun" here, and the literal read next
            // rejects it.
            if (s.substr(0, len) == names[i]) {
                s.remove_prefix(len);
                return i;
            }
        }
        return ok = false, 0;
    }
    void time(int &h, int &m, int &sec) {
        h = digits(2);
        lit(":");
        m = digits(2);
        lit(":");
        sec = digits(2);
    }
};

// 2000 and 2024 are leap years, 1900 is not.
bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Checks the fields first because timegm would silently normalise them, turning 31 April into 1
// May. mon counts from 0. Second 60 is let through for leap seconds and becomes the first second
// of the next minute. The weekday is not passed in, so it is not compared with the date.
bool makeTime(int year, int mon, int day, int h, int m, int s, time_t &out) {
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1900 || mon < 0 || mon > 11 || day < 1 || h > 23 || m > 59 || s > 60) return false;
    int maxDay = kMonthDays[mon] + (mon == 1 && isLeap(year) ? 1 : 0);
    if (day > maxDay) return false;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    out = timegm(&tm);
    // -1 is also the error value (beyond a 32-bit time_t); it is a real time only for this one second.
    return out != static_cast<time_t>(-1) || (year == 1969 && mon == 11 && day == 31 && h == 23 && m == 59 && s == 59);
}

} // namespace

std::string formatHttpDate(time_t t) {
    struct tm tm;
    // Some time_t values have no broken-down form, for instance when the year does not fit an int;
    // they give an empty text.
    if (!gmtime_r(&t, &tm)) return std::string();
    char buf[64];
    int n = snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Picks the layout by shape: 29 characters with a comma at index 3, other text with a comma, or
// text without one. The reads then run straight through, and one look at ok covers them all;
// leftover text fails too. The value in out means nothing when false is returned.
bool parseHttpDate(std::string_view text, time_t &out) {
    int day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
    if (text.size() == 29 && text[3] == ',') {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        Cursor c{text};
        c.name(kDays, 7);
        c.lit(", ");
        day = c.digits(2);
        c.lit(" ");
        mon = c.name(kMonths, 12);
        c.lit(" ");
        year = c.digits(4);
        c.lit(" ");
        c.time(h, m, s);
        c.lit(" GMT");
        if (!c.ok || !c.s.empty()) return false;
        return makeTime(year, mon, day, h, m, s, out);
    }
    size_t comma = text.find(',');
    if (comma != std::string_view::npos) {
        // rfc850-date: "Sunday, 06-Nov-94 08:49:37 GMT"
        Cursor c{text};
        c.name(kLongDays, 7);
        c.lit(", ");
        day = c.digits(2);
        c.lit("-");
        mon = c.name(kMonths, 12);
        c.lit("-");
        int yy = c.digits(2);
        c.lit(" ");
        c.time(h, m, s);
        c.lit(" GMT");
        if (!c.ok || !c.s.empty()) return false;
        // A two-digit year more than 50 years ahead is the same year in the past century.
        time_t now = ::time(nullptr);
        struct tm nowTm;
        gmtime_r(&now, &nowTm);
        int thisYear = nowTm.tm_year + 1900;
        // In 2024, 94 first becomes 2094, which is beyond 2074, and ends as 1994; 70 becomes 2070
        // and stays.
        year = thisYear / 100 * 100 + yy;
        if (year > thisYear + 50) year -= 100;
        return makeTime(year, mon, day, h, m, s, out);
    }
    // asctime-date: "Sun Nov  6 08:49:37 1994"
    Cursor c{text};
    c.name(kDays, 7);
    c.lit(" ");
    mon = c.name(kMonths, 12);
    c.lit(" ");
    // The day fills two columns, so a single digit has a second space before it: "Nov  6" against
    // "Nov 16".
    if (c.ok && !c.s.empty() && c.s[0] == ' ') {
        c.s.remove_prefix(1);
        day = c.digits(1);
    } else {
        day = c.digits(2);
    }
    c.lit(" ");
    c.time(h, m, s);
    c.lit(" ");
    year = c.digits(4);
    if (!c.ok || !c.s.empty()) return false;
    return makeTime(year, mon, day, h, m, s, out);
}

// Joins the modification time and size in hex, so time 255 and size 4096 give "ff-1000", quotes
// included. Without a W/ prefix the tag counts as strong in the comparisons below.
std::string makeETag(uint64_t size, time_t mtime) {
    char buf[48];
    int n = snprintf(buf, sizeof(buf), "\"%llx-%llx\"", static_cast<unsigned long long>(mtime),
                     static_cast<unsigned long long>(size));
    return std::string(buf, static_cast<size_t>(n));
}

namespace {

// Reads 1*DIGIT; values beyond 64 bits saturate, which makes them unsatisfiable rather than wrap.
bool readNumber(std::string_view s, uint64_t &v) {
    if (s.empty()) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying: v * 10 + d fits exactly when v is at most (UINT64_MAX - d) /
        // 10. Once saturated, the value stays there while the remaining characters are still
        // checked.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    return true;
}

// opaque points into the text that was parsed, so a tag must not outlive that text.
struct EntityTag {
    bool weak = false;
    std::string_view opaque; // without quotes
};

// Walks an entity-tag list ("*" is handled by the callers). Stops at the first malformed element.
template <typename Fn> void forEachETag(std::string_view list, Fn &&fn) {
    // The callback returns true to stop the walk. Commas and whitespace are skipped together, so
    // empty elements do not matter. Tags ahead of a malformed one have already been reported.
    while (true) {
        while (!list.empty() && (isHttpOws(list.front()) || list.front() == ',')) list.remove_prefix(1);
        if (list.empty()) return;
        EntityTag tag;
        if (list.size() >= 2 && list[0] == 'W' && list[1] == '/') {
            tag.weak = true;
            list.remove_prefix(2);
        }
        if (list.empty() || list.front() != '"') return;
        // Looks for the closing quote and not for the next comma, so a comma inside a tag does not
        // split it.
        size_t close = list.find('"', 1);
        if (close == std::string_view::npos) return;
        tag.opaque = list.substr(1, close - 1);
        list.remove_prefix(close + 1);
        if (fn(tag)) return;
    }
}

// Splits the resource's own tag the same way, but also accepts one given without quotes.
EntityTag ownTag(std::string_view etag) {
    EntityTag t;
    if (etag.size() >= 2 && etag[0] == 'W' && etag[1] == '/') {
        t.weak = true;
        etag.remove_prefix(2);
    }
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    t.opaque = etag;
    return t;
}

// A strong comparison needs both tags to be strong, a weak one compares the quoted text alone:
// W/"a" and "a" match weakly but not strongly. A lone "*" matches whatever the tag is.
bool listMatches(std::string_view list, std::string_view etag, bool strong) {
    if (trimHttpOws(list) == "*") return true;
    EntityTag own = ownTag(etag);
    bool found = false;
    forEachETag(list, [&](const EntityTag &t) {
        if (t.opaque == own.opaque && (!strong || (!t.weak && !own.weak))) found = true;
        return found;
    });
    return found;
}

} // namespace

// Gives Full for a header that is empty, malformed, in another unit or asks for several ranges,
// and Unsatisfiable for a well-formed one that selects no byte. The range argument is written only
// with Partial, and its end is inclusive.
HttpRangeResult parseHttpRange(std::string_view header, uint64_t size, HttpRange &range) {
    std::string_view h = trimHttpOws(header);
    size_t eq = h.find('=');
    if (eq == std::string_view::npos || !strCaseEqual(h.substr(0, eq), "bytes")) return HttpRangeResult::Full;
    std::string_view set = h.substr(eq + 1);
    std::string_view spec;
    size_t specs = 0;
    // Counts the non-empty elements and remembers the last, so "bytes=,0-9" still holds one range.
    while (true) {
        size_t comma = set.find(',');
        std::string_view elem = trimHttpOws(set.substr(0, comma));
        if (!elem.empty()) {
            ++specs;
            spec = elem;
        }
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    if (specs != 1) return HttpRangeResult::Full;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return HttpRangeResult::Full;
    std::string_view first = spec.substr(0, dash);
    std::string_view last = spec.substr(dash + 1);
    uint64_t a = 0, b = 0;
    if (first.empty()) {
        // suffix-range: the last b bytes
        if (!readNumber(last, b)) return HttpRangeResult::Full;
        if (b == 0 || size == 0) return HttpRangeResult::Unsatisfiable;
        // Of 1000 bytes, "-200" selects 800 to 999; a suffix longer than the resource selects all
        // of it.
        range.start = b >= size ? 0 : size - b;
        range.end = size - 1;
        return HttpRangeResult::Partial;
    }
    if (!readNumber(first, a)) return HttpRangeResult::Full;
    if (last.empty()) {
        // An open end becomes the maximum and is cut to the last byte below: "500-" of 1000 bytes
        // gives 500 to 999.
        b = UINT64_MAX;
    } else {
        if (!readNumber(last, b)) return HttpRangeResult::Full;
        // A reversed range such as "9-5" counts as malformed, not as unsatisfiable.
        if (b < a) return HttpRangeResult::Full;
    }
    // This also catches an empty resource, so size - 1 below cannot wrap.
    if (a >= size) return HttpRangeResult::Unsatisfiable;
    range.start = a;
    range.end = b >= size ? size - 1 : b;
    return HttpRangeResult::Partial;
}

// The first 100 of 1000 bytes read "bytes 0-99/1000". The buffer has room for three 20-digit
// numbers.
std::string makeContentRange(const HttpRange &range, uint64_t size) {
    char buf[80];
    int n = snprintf(buf, sizeof(buf), "bytes %llu-%llu/%llu", static_cast<unsigned long long>(range.start),
                     static_cast<unsigned long long>(range.end), static_cast<unsigned long long>(size));
    return std::string(buf, static_cast<size_t>(n));
}

std::string makeUnsatisfiedRange(uint64_t size) {
    return "bytes */" + std::to_string(static_cast<unsigned long long>(size));
}

// Tags take precedence over dates: If-Unmodified-Since is looked at only without If-Match, and
// If-Modified-Since only without If-None-Match. The first pair can refuse the request before the
// second is read. A date that does not parse is treated as if its header were absent.
HttpConditional evaluateConditional(std::string_view method, const StrCaseMap &headers, std::string_view etag,
                                    time_t lastModified) {
    bool getOrHead = method == "GET" || method == "HEAD";
    time_t since = 0;
    auto im = headers.find("If-Match");
    if (im != headers.end()) {
        // If-Match compares strongly, so a weak tag on either side fails it unless the header is
        // "*".
        if (!listMatches(im->second, etag, true)) return HttpConditional::PreconditionFailed;
    } else {
        auto ius = headers.find("If-Unmodified-Since");
        if (ius != headers.end() && parseHttpDate(trimHttpOws(ius->second), since) && lastModified > since) {
            return HttpConditional::PreconditionFailed;
        }
    }
    auto inm = headers.find("If-None-Match");
    if (inm != headers.end()) {
        if (listMatches(inm->second, etag, false)) {
            // For a read, a match means the client already holds this version. For other methods
            // it means the version the client wanted to rule out is there, so the request is
            // refused.
            return getOrHead ? HttpConditional::NotModified : HttpConditional::PreconditionFailed;
        }
        // Returning here keeps the date test below from turning a tag mismatch into NotModified.
        return HttpConditional::Proceed;
    }
    auto ims = headers.find("If-Modified-Since");
    // Equal times count as unmodified: a client that sends back the date it was given gets
    // NotModified.
    if (getOrHead && ims != headers.end() && parseHttpDate(trimHttpOws(ims->second), since) && lastModified <= since) {
        return HttpConditional::NotModified;
    }
    return HttpConditional::Proceed;
}

// Tells whether a range request may be answered with a part. Without If-Range nothing stands in
// the way; with it, the resource must be the very version the client names.
bool ifRangeAllows(const StrCaseMap &headers, std::string_view etag, time_t lastModified) {
    auto it = headers.find("If-Range");
    if (it == headers.end()) return true;
    std::string_view v = trimHttpOws(it->second);
    if (!v.empty() && (v.front() == '"' || (v.size() >= 2 && v[0] == 'W' && v[1] == '/'))) {
        EntityTag own = ownTag(etag);
        bool match = false;
        forEachETag(v, [&](const EntityTag &t) {
            // The comparison is strong because the part will be joined to bytes the client already
            // has, which must come from an identical version. A malformed tag never gets here and
            // leaves match false.
            match = !t.weak && !own.weak && t.opaque == own.opaque;
            return true; // only one tag is allowed here
        });
        return match;
    }
    time_t date = 0;
    // Tests for equality and not for order, since an earlier or later date names another version.
    // An unreadable date gives false.
    return parseHttpDate(v, date) && date == lastModified;
}

// Writes the status line and the fields up to the blank line. contentLength alone decides the
// framing: 0 or more gives Content-Length, kHttpChunked gives the chunked coding, and another
// negative value gives neither.
std::string makeHttpResponseHead(int status, const StrCaseMap &headers, int64_t contentLength) {
    std::string out;
    out.reserve(256);
    char line[64];
    int n = snprintf(line, sizeof(line), "HTTP/1.1 %d ", status);
    out.append(line, static_cast<size_t>(n));
    out.append(getHttpStatusMessage(status));
    out.append("\r\n");
    for (auto &kv : headers) {
        const std::string &name = kv.first;
        // Left out so that a value in the map cannot contradict the framing added below.
        if (strCaseEqual(name, "Content-Length") || strCaseEqual(name, "Transfer-Encoding")) continue;
        bool valid = !name.empty();
        // An empty name, or one with a character outside the token set, drops the whole field.
        for (char c : name) valid = valid && isHttpTokenChar(static_cast<unsigned char>(c));
        if (!valid) continue;
        out.append(name);
        out.append(": ");
        size_t start = out.size();
        out.append(kv.second);
        // A CR or LF inside a value would end the field line early, so control characters other
        // than tab become spaces: "a\r\nb" goes out with two spaces between the letters.
        for (size_t i = start; i < out.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(out[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7f) out[i] = ' ';
        }
        out.append("\r\n");
    }
    // These statuses carry no body, so neither framing field is written, whatever contentLength
    // says.
    bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (!bodyless) {
        if (contentLength >= 0) {
            out.append("Content-Length: ");
            out.append(std::to_string(contentLength));
            out.append("\r\n");
        } else if (contentLength == kHttpChunked) {
            out.append("Transfer-Encoding: chunked\r\n");
        }
    }
    out.append("\r\n");
    return out;
}

} // namespace mediakit
