/*
 * Builds the framing of chunked bodies: the size line is lower-case hex without leading zeros, so
 * 26 bytes of data follow "1a\r\n".
 */
#include "mediakit/Wire/Http/HttpChunkedEncoder.h"

#include <cstdio>

namespace mediakit {

const char kHttpLastChunk[] = "0\r\n\r\n";

std::string makeHttpChunkHead(size_t len) {
    char buf[24];
    int n = snprintf(buf, sizeof(buf), "%zx\r\n", len);
    return std::string(buf, n);
}

std::string makeHttpChunk(const char *data, size_t len) {
    if (len == 0) return std::string();
    std::string out = makeHttpChunkHead(len);
    out.append(data, len);
    out.append("\r\n", 2);
    return out;
}

} // namespace mediakit
