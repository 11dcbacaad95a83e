#pragma once
// The chunked transfer coding (RFC 9112 7.1), encoding side.
#include <cstddef>
#include <string>

namespace mediakit {

// Framing for chunked responses: the size line of a chunk of `len` bytes ("1a2b\r\n"); the chunk is
// this, the data, then "\r\n". `len` must not be 0, which would end the body.
std::string makeHttpChunkHead(size_t len);
// One whole chunk; an empty `len` yields an empty text rather than the last chunk.
std::string makeHttpChunk(const char *data, size_t len);
// The last chunk without trailers.
extern const char kHttpLastChunk[]; // "0\r\n\r\n"

} // namespace mediakit
