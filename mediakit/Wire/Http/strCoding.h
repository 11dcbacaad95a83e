#ifndef MEDIAKIT_HTTP_STRCODING_H
#define MEDIAKIT_HTTP_STRCODING_H

#include <string>
#include <string_view>

namespace mediakit {

// Percent-encoding (RFC 3986 2.1) and request path clean-up.
// Decoders never fail: a '%' not followed by two hex digits is kept as it is.
class strCoding {
public:
    // Encodes everything but the unreserved characters (ALPHA DIGIT "-" "." "_" "~"), with upper-case hex.
    // Suits query values and form fields.
    static std::string UrlEncodeComponent(std::string_view str);
    static std::string UrlEncode(std::string_view str) { return UrlEncodeComponent(str); }
    // Encodes for a path: also keeps "/" and the other characters a path segment may hold as they are
    // (sub-delims, ":" and "@").
    static std::string UrlEncodePath(std::string_view str);

    // Decodes %XX only; '+' stays '+' (paths, URI components).
    static std::string UrlDecodeComponent(std::string_view str);
    static std::string UrlDecodePath(std::string_view str) { return UrlDecodeComponent(str); }
    // Decodes application/x-www-form-urlencoded text: '+' is a space, then %XX.
    static std::string UrlDecodeForm(std::string_view str);
    static std::string UrlDecode(std::string_view str) { return UrlDecodeForm(str); }

    // Turns a request path (as sent, still encoded, without query) into a clean absolute path:
    // decodes it, merges repeated slashes, resolves "." and "..". Refuses (returns false) a path that
    // holds NUL or a backslash after decoding, or whose ".." would climb above the root. The result
    // starts with "/" and ends with "/" when the path names a directory ("/a/", "/a/.", "/a/b/..").
    static bool NormalizePath(std::string_view encodedPath, std::string &out);
};

} // namespace mediakit

#endif // MEDIAKIT_HTTP_STRCODING_H
