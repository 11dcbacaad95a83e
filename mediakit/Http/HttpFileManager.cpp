/*
 * Looks up a media type in a fixed table by file extension, and falls back to a default type
 * whenever no usable extension is found.
 */
#include "mediakit/Http/HttpFileManager.h"

#include <cstring>
#include <map>

#include "mediakit/Http/StrCaseMap.h"

namespace mediakit {

const std::string &HttpFileManager::getContentType(const char *name) {
    static const std::string kDefault = "application/octet-stream";
    // The comparator ignores case and allows lookup by string_view, so no key string is built per
    // call. Being static, the table also keeps the returned references valid.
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
    // Cutting at the last slash first keeps a dot in a directory name from counting: "/a.b/file"
    // has no extension and gets the default.
    const char *slash = strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    const char *dot = strrchr(base, '.');
    // Covers a trailing dot as well, as in "clip.".
    if (!dot || !dot[1]) return kDefault;
    // Only the last extension counts: "clip.tar.gz" is looked up as "gz", and "Movie.MP4" finds
    // "mp4".
    auto it = kTypes.find(std::string_view(dot + 1));
    return it == kTypes.end() ? kDefault : it->second;
}

} // namespace mediakit
