/*
 * Maps a request path to a regular file below a root directory and builds the HTTP answer for it.
 * resolvePath() checks the path, follows symbolic links to the real location and refuses what lies
 * outside the root. answerFile() opens its path once and takes size, date and content from that
 * one descriptor, going through preconditions, then ranges, then the whole file. The descriptor
 * either passes to the body or is closed before the answer is returned. Failures to open become
 * small HTML pages.
 */
#include "mediakit/Session/Http/HttpFileManager.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "mediakit/Core/config.h"
#include "mediakit/Wire/Http/HttpConst.h"
#include "mediakit/Wire/Http/StrCaseMap.h"
#include "mediakit/Wire/Http/strCoding.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

namespace mediakit {

// The extension is what follows the last dot of the last path component: "a/b.tar.gz" looks up
// "gz", while "v1.2/readme", "name." and unknown extensions get the default.
const std::string &HttpFileManager::getContentType(const char *name) {
    static const std::string kDefault = "application/octet-stream";
    static const std::map<std::string, std::string, StrCaseCompare> kTypes = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"}, // RFC 9239
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"xml", "application/xml"},
        {"txt", "text/plain"},
        {"log", "text/plain"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"bmp", "image/bmp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"m4a", "audio/mp4"},
        {"m4s", "video/iso.segment"},
        {"flv", "video/x-flv"},
        {"ts", "video/mp2t"},
        {"m3u8", "application/vnd.apple.mpegurl"}, // RFC 8216
        {"mpd", "application/dash+xml"},
        {"webm", "video/webm"},
        {"mkv", "video/x-matroska"},
        {"mp3", "audio/mpeg"},
        {"aac", "audio/aac"},
        {"wav", "audio/wav"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"tar", "application/x-tar"},
    };
    if (!name) return kDefault;
    const char *slash = strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    const char *dot = strrchr(base, '.');
    if (!dot || !dot[1]) return kDefault;
    auto it = kTypes.find(std::string_view(dot + 1));
    return it == kTypes.end() ? kDefault : it->second;
}

namespace {

// realpath() into a std::string; false with errno set on failure.
bool resolveReal(const std::string &path, std::string &out) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) {
        return false;
    }
    out = buf;
    return true;
}

// The character after the prefix must be a slash: with root "/srv/www", "/srv/www2/a" begins with
// the same 8 characters but is refused because the next one is '2'. The root "/" is handled apart
// since it already ends in its slash. Both paths must come from realpath(), or the comparison
// means nothing.
bool insideRoot(const std::string &rootReal, const std::string &real) {
    if (rootReal == "/") {
        return true;
    }
    return real == rootReal || (real.size() > rootReal.size() && real.compare(0, rootReal.size(), rootReal) == 0 &&
                                real[rootReal.size()] == '/');
}

HttpFileManager::PathResult pathError(int err) {
    return (err == EACCES || err == ELOOP) ? HttpFileManager::PathResult::Forbidden
                                           : HttpFileManager::PathResult::NotFound;
}

// Text types carry the configured character set.
std::string contentTypeWithCharset(const std::string &path) {
    const std::string &type = HttpFileManager::getContentType(path.c_str());
    if (type.compare(0, 5, "text/") == 0 || type == "application/json" || type == "application/xml" ||
        type == "image/svg+xml" || type == "application/vnd.apple.mpegurl") {
        GET_CONFIG(std::string, charset, Http::kCharSet);
        return type + "; charset=" + charset;
    }
    return type;
}

std::string htmlEscape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

HttpFileManager::PathResult HttpFileManager::resolvePath(const std::string &root, const std::string &encodedPath,
                                                         std::string &out) {
    // Dot segments are refused outright, also when percent-encoded: a client that means a file never
    // sends them (RFC 3986 5.2.4 removes them before a request is made).
    const std::string decoded = strCoding::UrlDecodeComponent(encodedPath);
    // A NUL would cut the path short once it reaches the C calls below through c_str().
    if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) {
        return PathResult::BadRequest;
    }
    size_t start = 0;
    // Walks the segments between slashes: "/a/../b" yields "", "a" and then "..", which is
    // refused. Whole segments are compared, so a name such as "..a" passes.
    while (start <= decoded.size()) {
        size_t slash = decoded.find('/', start);
        size_t end = slash == std::string::npos ? decoded.size() : slash;
        std::string_view seg(decoded.data() + start, end - start);
        if (seg == "." || seg == "..") {
            return PathResult::Forbidden;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    std::string clean;
    if (!strCoding::NormalizePath(encodedPath, clean)) {
        return PathResult::BadRequest;
    }

    std::string rootReal;
    if (root.empty() || !resolveReal(root, rootReal)) {
        // Once a minute at most: a device without the folder would log every request otherwise.
        static std::atomic<uint64_t> s_last_warn{0};
        const int err = errno;
        const uint64_t now = toolkit::getCurrentMillisecond();
        uint64_t last = s_last_warn.load();
        // The exchange lets one of several threads that arrive together write the line.
        if ((last == 0 || now - last >= 60000) && s_last_warn.compare_exchange_strong(last, now)) {
            WarnL << "HTTP root " << root << " is not usable: " << strerror(err);
        }
        return PathResult::NotFound;
    }
    std::string real;
    // realpath() resolves symbolic links, so the root check that follows looks at where the file
    // really is, not at how it was named.
    if (!resolveReal(rootReal + clean, real)) {
        return pathError(errno);
    }
    if (!insideRoot(rootReal, real)) {
        WarnL << "refused " << clean << ": it leads out of the HTTP root (" << real << ")";
        return PathResult::Forbidden;
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) {
        return pathError(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        // Without the final slash a browser would resolve the index page's relative links against
        // the parent directory. Here `out` is a URL path, such as "/docs/" for "/docs"; with Ok it
        // is a file system path.
        if (clean.back() != '/') {
            out = strCoding::UrlEncodePath(clean) + "/";
            return PathResult::Redirect;
        }
        std::string index;
        if (!resolveReal(real + "/index.html", index)) {
            // The directory exists but has no index, and its contents are not listed, hence
            // forbidden rather than not found.
            return errno == ENOENT ? PathResult::Forbidden : pathError(errno);
        }
        // index.html may itself be a link, so it is checked against the root again.
        if (!insideRoot(rootReal, index)) {
            WarnL << "refused the index of " << clean << ": it leads out of the HTTP root (" << index << ")";
            return PathResult::Forbidden;
        }
        if (::stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return PathResult::Forbidden;
        }
        out = index;
        return PathResult::Ok;
    }
    // Devices, sockets and pipes are refused before an open; opening a pipe for reading could
    // block the thread until a writer appears.
    if (!S_ISREG(st.st_mode)) {
        return PathResult::Forbidden;
    }
    out = real;
    return PathResult::Ok;
}

HttpFileAnswer HttpFileManager::answerFile(const std::string &method, const StrCaseMap &requestHeaders,
                                           const std::string &path, bool noFollow) {
    // With noFollow a symbolic link in the last component makes open() fail, which ends in the 403
    // below; links in earlier components are still followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return notFound();
        }
        return errorPage(403, "The file cannot be read.");
    }
    // Asked of the descriptor rather than the path, so size and time belong to the file that is
    // sent even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return errorPage(403, "Not a file.");
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const time_t mtime = st.st_mtime;
    const std::string etag = makeETag(size, mtime);

    HttpFileAnswer ans;
    ans.headers.set("Content-Type", contentTypeWithCharset(path));
    ans.headers.set("Last-Modified", formatHttpDate(mtime));
    ans.headers.set("ETag", etag);
    ans.headers.set("Accept-Ranges", "bytes");

    // Preconditions come before the range: a client whose copy is current gets 304 even when it
    // asked for a part. Both early answers have no body, so the descriptor is closed here.
    switch (evaluateConditional(method, requestHeaders, etag, mtime)) {
    case HttpConditional::NotModified:
        ::close(fd);
        ans.code = 304;
        ans.headers.erase("Content-Type");
        ans.headers.erase("Accept-Ranges");
        return ans;
    case HttpConditional::PreconditionFailed:
        ::close(fd);
        ans.code = 412;
        ans.headers.erase("Content-Type");
        return ans;
    case HttpConditional::Proceed:
        break;
    }

    const std::string &rangeHeader = requestHeaders.getValue("Range");
    // When If-Range names an older state of the file, the range is ignored and the whole file goes
    // out, so a client does not join parts of two versions.
    if (!rangeHeader.empty() && (method == "GET" || method == "HEAD") && ifRangeAllows(requestHeaders, etag, mtime)) {
        HttpRange range;
        switch (parseHttpRange(rangeHeader, size, range)) {
        case HttpRangeResult::Partial:
            ans.code = 206;
            // For "bytes=0-99" of a 1000-byte file: 100 bytes from offset 0, and Content-Range
            // "bytes 0-99/1000". The body then owns fd, so it is not closed here.
            ans.headers.set("Content-Range", makeContentRange(range, size));
            ans.body = std::make_shared<HttpFileBody>(fd, range.start, static_cast<int64_t>(range.length()));
            return ans;
        case HttpRangeResult::Unsatisfiable:
            ::close(fd);
            ans.code = 416;
            ans.headers.erase("Content-Type");
            ans.headers.set("Content-Range", makeUnsatisfiedRange(size));
            return ans;
        case HttpRangeResult::Full:
            break;
        }
    }
    ans.code = 200;
    // HEAD reaches this line too and gets the same body, so leaving out its bytes is up to the
    // caller.
    ans.body = std::make_shared<HttpFileBody>(fd, 0, static_cast<int64_t>(size));
    return ans;
}

// The configured page is sent as it is, without escaping, since it is HTML itself.
HttpFileAnswer HttpFileManager::notFound() {
    GET_CONFIG(std::string, page, Http::kNotFound);
    GET_CONFIG(std::string, charset, Http::kCharSet);
    HttpFileAnswer ans;
    ans.code = 404;
    ans.headers.set("Content-Type", "text/html; charset=" + charset);
    ans.body = std::make_shared<HttpStringBody>(page);
    return ans;
}

// `text` is plain text and gets escaped, so markup in it would show literally. Code and status
// message form both title and heading, such as "403 Forbidden".
HttpFileAnswer HttpFileManager::errorPage(int code, const std::string &text) {
    GET_CONFIG(std::string, charset, Http::kCharSet);
    HttpFileAnswer ans;
    ans.code = code;
    ans.headers.set("Content-Type", "text/html; charset=" + charset);
    const std::string title = std::to_string(code) + " " + getHttpStatusMessage(code);
    ans.body = std::make_shared<HttpStringBody>("<html><head><title>" + title + "</title></head><body><h1>" + title +
                                                "</h1><p>" + htmlEscape(text) + "</p><hr><p>" +
                                                htmlEscape(kServerName) + "</p></body></html>");
    return ans;
}

} // namespace mediakit
