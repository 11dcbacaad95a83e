#ifndef MEDIAKIT_HTTP_HTTPFILEMANAGER_H
#define MEDIAKIT_HTTP_HTTPFILEMANAGER_H

#include <string>

#include "mediakit/Session/Http/HttpBody.h"
#include "mediakit/Wire/Http/StrCaseMap.h"

namespace mediakit {

// An answer built for a file: status, header fields, body (null without one).
struct HttpFileAnswer {
    int code = 404;
    StrCaseMap headers;
    HttpBody::Ptr body;
};

// Files under the HTTP root.
class HttpFileManager {
public:
    // The media type of a file by its extension (the text after the last '.' of the last path
    // segment, compared case-insensitively); "application/octet-stream" when unknown or absent.
    // `name` may be a path, a file name or an extension with its dot (".jpeg"); null is allowed.
    static const std::string &getContentType(const char *name);

    enum class PathResult {
        Ok,         // `out` is the file to serve
        Redirect,   // a directory named without its final "/": `out` is the path to redirect to
        BadRequest, // NUL or backslash in the decoded path
        Forbidden,  // a dot segment, a link leading out of the root, a directory without index.html
        NotFound,
    };
    // Maps a request path (as sent, still percent-encoded, without query) to a file under `root`.
    // The path must not hold "." or ".." segments (encoded or not); the file, after resolving every
    // symbolic link, must lie inside the resolved root. A directory is served by its index.html;
    // directories are never listed.
    static PathResult resolvePath(const std::string &root, const std::string &encodedPath, std::string &out);

    // The answer for the file at `path` (not confined: callers choose the path) to a request with
    // `method` and `requestHeaders`: 200 with the whole file, 206 for a satisfiable byte range, 416
    // for an unsatisfiable one, 304 or 412 from the validators (ETag and Last-Modified), 404 with the
    // not-found page when it does not exist, 403 when it is not a readable regular file.
    static HttpFileAnswer answerFile(const std::string &method, const StrCaseMap &requestHeaders,
                                     const std::string &path, bool noFollow = false);

    // The library's not-found page (404, HTML).
    static HttpFileAnswer notFound();
    // A short HTML page for an error status.
    static HttpFileAnswer errorPage(int code, const std::string &text);
};

} // namespace mediakit

#endif // MEDIAKIT_HTTP_HTTPFILEMANAGER_H
