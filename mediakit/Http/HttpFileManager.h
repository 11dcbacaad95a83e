#ifndef MEDIAKIT_HTTP_HTTPFILEMANAGER_H
#define MEDIAKIT_HTTP_HTTPFILEMANAGER_H

#include <string>

namespace mediakit {

// Files under the HTTP root.
class HttpFileManager {
public:
    // The media type of a file by its extension (the text after the last '.' of the last path
    // segment, compared case-insensitively); "application/octet-stream" when unknown or absent.
    // `name` may be a path, a file name or an extension with its dot (".jpeg"); null is allowed.
    static const std::string &getContentType(const char *name);
};

} // namespace mediakit

#endif // MEDIAKIT_HTTP_HTTPFILEMANAGER_H
