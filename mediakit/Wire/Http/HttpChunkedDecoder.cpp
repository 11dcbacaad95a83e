/*
 * Decodes a chunked body fed in pieces of arbitrary size by stepping a state machine that survives
 * between calls. A size line is gathered in _line and checked by parseSizeLine, which sets
 * _remaining; the data then goes straight to the sink without buffering, and the CRLF after it
 * leads back to the next size line. A size of 0 leads to the trailer section, gathered in _trailer
 * and parsed in one go at its blank line. Errors pass through fail, which makes the decoder refuse
 * further input until reset.
 */
#include "mediakit/Wire/Http/HttpChunkedDecoder.h"

#include <cstdio>
#include <cstring>

#include "mediakit/Wire/Http/Parser.h"

namespace mediakit {

namespace {

// Characters allowed bare inside a quoted string. The double quote (0x22) and backslash (0x5c) are
// left out because the caller handles them first; DEL and control characters other than tab are
// refused.
inline bool isQdText(unsigned char c) {
    return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) || (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ); the values are ignored.
bool validExtensions(const char *p, const char *end) {
    auto skipOws = [&]() {
        while (p < end && isHttpOws(*p)) ++p;
    };
    // Moves p past a run of token characters and reports whether there was at least one.
    auto token = [&]() {
        const char *start = p;
        while (p < end && isHttpTokenChar(static_cast<unsigned char>(*p))) ++p;
        return p > start;
    };
    // Each round takes one extension. Trailing whitespace is accepted, but a semicolon needs a
    // name after it: ";a=1 " passes, ";" and ";a;" fail.
    while (true) {
        skipOws();
        if (p == end) return true;
        if (*p != ';') return false;
        ++p;
        skipOws();
        if (!token()) return false;
        skipOws();
        if (p < end && *p == '=') {
            ++p;
            skipOws();
            if (p < end && *p == '"') {
                ++p;
                // Tells a closing quote from a loop that simply ran out of text.
                bool closed = false;
                while (p < end) {
                    unsigned char c = static_cast<unsigned char>(*p);
                    if (c == '"') {
                        ++p;
                        closed = true;
                        break;
                    }
                    // A backslash takes the next character literally, so an escaped quote does not
                    // end the string; at the end of the line it has nothing to escape and fails.
                    if (c == '\\') {
                        ++p;
                        if (p == end) return false;
                        unsigned char e = static_cast<unsigned char>(*p);
                        if (!(e == '\t' || (e >= 0x20 && e != 0x7f))) return false;
                        ++p;
                        continue;
                    }
                    if (!isQdText(c)) return false;
                    ++p;
                }
                if (!closed) return false;
            } else if (!token()) {
                return false;
            }
        }
    }
}

} // namespace

void HttpChunkedDecoder::setLimits(const HttpLimits &limits) {
    _max_line = limits.maxChunkLine;
    _max_trailer_size = limits.maxHeadSize;
    _max_trailer_count = limits.maxHeaderCount;
}

// Prepares for another body. The configured limits, including the body limit, are kept.
void HttpChunkedDecoder::reset() {
    _state = State::SizeLine;
    _error = HttpError::None;
    _line.clear();
    _trailer.clear();
    _trailer_lines = 0;
    _remaining = 0;
    _body_size = 0;
    _trailers.clear();
}

// Makes the failure stick: later decode calls consume nothing and return Error again.
HttpChunkedDecoder::Status HttpChunkedDecoder::fail(HttpError err) {
    _state = State::Failed;
    _error = err;
    return Status::Error;
}

HttpError HttpChunkedDecoder::parseSizeLine() {
    // _line holds the line with its CRLF removed.
    const char *p = _line.data();
    const char *end = p + _line.size();
    uint64_t size = 0;
    const char *digits = p;
    while (p < end) {
        int v = hexDigitValue(*p);
        if (v < 0) break;
        // Tested before the shift, which would push the top four bits out. Leading zeros do not
        // trip it, as the value and not the digit count is limited.
        if (size > (UINT64_MAX >> 4)) return HttpError::BadChunkSize;
        size = (size << 4) | static_cast<uint64_t>(v);
        ++p;
    }
    if (p == digits) return HttpError::BadChunkSize;
    // Only extensions may follow the size: "5x", "5 " and " 5" are not size lines.
    if (p < end) {
        if (*p != ';' && !isHttpOws(*p)) return HttpError::BadChunkSize;
        // Whitespace is accepted only ahead of an extension: "5 " fails and "5 ;a" passes.
        const char *q = p;
        while (q < end && isHttpOws(*q)) ++q;
        if (q == end || !validExtensions(p, end)) return HttpError::BadChunkExtension;
    }
    _remaining = size;
    return HttpError::None;
}

// Loops over the states until the input runs out, the body ends or an error occurs. One call may
// cover many chunks or a single byte; empty input gives NeedMore unless decoding had already
// finished or failed.
HttpChunkedDecoder::Status HttpChunkedDecoder::decode(const char *data, size_t len, size_t &used,
                                                      const DataSink &sink) {
    used = 0;
    const char *p = data;
    const char *end = data + len;
    Status status = Status::NeedMore;
    while (true) {
        switch (_state) {
        case State::Failed:
            used = p - data;
            return Status::Error;
        // Reached in the same call that reads the final blank line, with p just behind it.
        case State::Done:
            used = p - data;
            return Status::Done;
        case State::SizeLine: {
            if (p == end) goto out;
            const char *lf = static_cast<const char *>(memchr(p, '\n', end - p));
            size_t take = lf ? static_cast<size_t>(lf - p) : static_cast<size_t>(end - p);
            // The limit counts the line without CRLF; allow the CR that may sit at the end.
            if (_line.size() + take > _max_line + 1) {
                // Refused before appending, so _line cannot outgrow the limit; the whole input is
                // reported as used.
                used = end - data;
                return fail(HttpError::ChunkLineTooLong);
            }
            _line.append(p, take);
            p += take;
            // The partial line stays in _line and the next call continues it.
            if (!lf) goto out;
            ++p; // LF
            // A bare LF fails. The CR is looked for in _line and not in the input, as it may have
            // come with an earlier call.
            if (_line.empty() || _line.back() != '\r') {
                used = p - data;
                return fail(HttpError::BadChunkSize);
            }
            _line.pop_back();
            if (_line.size() > _max_line) {
                used = p - data;
                return fail(HttpError::ChunkLineTooLong);
            }
            // The CR of the line end is gone by now, so one found here sits inside the line.
            if (_line.find('\r') != std::string::npos) {
                used = p - data;
                return fail(HttpError::BadChunkExtension);
            }
            HttpError err = parseSizeLine();
            _line.clear();
            if (err != HttpError::None) {
                used = p - data;
                return fail(err);
            }
            // Subtracting avoids the overflow that adding a huge size could cause. With a limit of
            // 10 and 6 bytes read, a chunk of 5 fails as 5 > 4, before any of it reaches the sink.
            if (_body_limit && _remaining > _body_limit - _body_size) {
                used = p - data;
                return fail(HttpError::BodyTooLarge);
            }
            _state = _remaining == 0 ? State::Trailer : State::Data;
            break;
        }
        case State::Data: {
            if (p == end) goto out;
            uint64_t avail = static_cast<uint64_t>(end - p);
            // Takes no more than the rest of the chunk, so the CRLF after it is left for the next
            // states. A chunk split over calls reaches the sink in several pieces.
            size_t n = static_cast<size_t>(avail < _remaining ? avail : _remaining);
            _body_size += n;
            _remaining -= n;
            const char *piece = p;
            p += n;
            // The counters and p have already moved on, so a refused piece counts as consumed.
            // Without a sink the data is dropped but still counted.
            if (sink && !sink(piece, n)) {
                used = p - data;
                return fail(HttpError::Aborted);
            }
            if (_remaining == 0) _state = State::DataCR;
            break;
        }
        // CR and LF have a state each because they may arrive in different calls.
        case State::DataCR:
            if (p == end) goto out;
            if (*p != '\r') {
                used = p - data;
                return fail(HttpError::BadChunkData);
            }
            ++p;
            _state = State::DataLF;
            break;
        case State::DataLF:
            if (p == end) goto out;
            if (*p != '\n') {
                used = p - data;
                return fail(HttpError::BadChunkData);
            }
            ++p;
            _state = State::SizeLine;
            break;
        case State::Trailer: {
            if (p == end) goto out;
            const char *lf = static_cast<const char *>(memchr(p, '\n', end - p));
            size_t take = lf ? static_cast<size_t>(lf - p + 1) : static_cast<size_t>(end - p);
            if (_trailer.size() + take > _max_trailer_size) {
                used = end - data;
                return fail(HttpError::TrailerTooLarge);
            }
            // Where the current (possibly partial) line began.
            size_t prevLf = _trailer.rfind('\n');
            // Found before appending, when the last LF in the buffer still ends the previous line:
            // after "A: 1\r\n" the current line starts at 6, even if its "\r" is already there
            // from an earlier call.
            size_t lineStart = prevLf == std::string::npos ? 0 : prevLf + 1;
            _trailer.append(p, take);
            p += take;
            if (!lf) goto out;
            size_t lineLen = _trailer.size() - lineStart; // includes LF
            bool empty = lineLen == 1 || (lineLen == 2 && _trailer[lineStart] == '\r');
            if (!empty) {
                // Stops at the first line too many instead of waiting for the blank line.
                if (++_trailer_lines > _max_trailer_count) {
                    used = p - data;
                    return fail(HttpError::TrailerTooLarge);
                }
                break;
            }
            // Without trailers the buffer holds just the blank line.
            HttpError err = parseHttpFields(_trailer, _trailers, _max_trailer_count);
            _trailer.clear();
            if (err != HttpError::None) {
                used = p - data;
                return fail(err == HttpError::TooManyHeaders ? HttpError::TrailerTooLarge : HttpError::BadTrailer);
            }
            _state = State::Done;
            break;
        }
        }
    }
out:
    used = p - data;
    return status;
}

} // namespace mediakit
