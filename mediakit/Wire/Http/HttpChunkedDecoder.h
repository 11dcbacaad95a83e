#ifndef MEDIAKIT_HTTP_HTTPCHUNKEDDECODER_H
#define MEDIAKIT_HTTP_HTTPCHUNKEDDECODER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The encoding side, for the callers that used to find it here.
#include "mediakit/Wire/Http/HttpChunkedEncoder.h"
#include "mediakit/Wire/Http/Parser.h"
#include "mediakit/Wire/Http/StrCaseMap.h"

namespace mediakit {

// Incremental decoder of the chunked transfer coding (RFC 9112 7.1): chunk size lines with optional
// extensions, chunk data, the last chunk and the trailer section. Framing lines must end in CRLF;
// trailer field lines may end in LF like head lines.
class HttpChunkedDecoder {
public:
    enum class Status { NeedMore, Done, Error };
    // Receives each piece of chunk data; returning false stops decoding with HttpError::Aborted.
    using DataSink = std::function<bool(const char *data, size_t len)>;

    HttpChunkedDecoder() = default;
    explicit HttpChunkedDecoder(const HttpLimits &limits) { setLimits(limits); }

    // Size line limit from maxChunkLine; trailer limits from maxHeadSize and maxHeaderCount.
    void setLimits(const HttpLimits &limits);
    void reset();
    // Refuse (BodyTooLarge) as soon as a size line would take the body past `limit`; 0: no limit.
    void setBodyLimit(uint64_t limit) { _body_limit = limit; }

    // Consumes bytes of [data, data + len) and reports how many in `used`. After Done, the bytes that
    // follow the body are left unconsumed; after Error the decoder stays failed until reset().
    Status decode(const char *data, size_t len, size_t &used, const DataSink &sink);

    HttpError error() const { return _error; }
    // Total chunk data so far.
    uint64_t bodySize() const { return _body_size; }
    const StrCaseMap &trailers() const { return _trailers; }
    StrCaseMap takeTrailers() { return std::move(_trailers); }

private:
    enum class State { SizeLine, Data, DataCR, DataLF, Trailer, Done, Failed };

    Status fail(HttpError err);
    HttpError parseSizeLine();

    State _state = State::SizeLine;
    HttpError _error = HttpError::None;
    size_t _max_line = 4 * 1024;
    size_t _max_trailer_size = 64 * 1024;
    size_t _max_trailer_count = 100;
    std::string _line;    // size line being collected
    std::string _trailer; // trailer section being collected
    size_t _trailer_lines = 0;
    uint64_t _remaining = 0;
    uint64_t _body_size = 0;
    uint64_t _body_limit = 0;
    StrCaseMap _trailers;
};

} // namespace mediakit

#endif // MEDIAKIT_HTTP_HTTPCHUNKEDDECODER_H
