/*
 * Turns a growing byte buffer into HTTP/1.x messages with a stage machine: next() skips blank
 * lines, readHead() finds and parses a head, the subclass's framing() picks how the body ends,
 * startBody() turns that choice into a stage, and readBody() passes bytes to deliver(), which
 * stores them or hands them to a sink. The stages share _buf and _pos; consume() advances _pos and
 * may move the bytes, so pointers into _buf are dead after it. A sink has to be set between Head
 * and the following next(). Failed is final, and Stopped leaves the remaining bytes for
 * takeBuffered().
 */
#include "mediakit/Wire/Http/HttpMessageReader.h"

#include <cstring>

#include "mediakit/Wire/Http/Parser.h"

namespace mediakit {

namespace {

// Calls `fn` for each non-empty element of the comma lists in every field `name`
// (RFC 9110 5.6.1: empty list elements are ignored).
template <typename Fn> bool forEachListElement(const StrCaseMap &headers, std::string_view name, Fn &&fn) {
    // Repeated fields go to the same callback, so two fields "5" and "5" are judged exactly like
    // one field "5, 5".
    auto range = headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view v = it->second;
        while (true) {
            size_t comma = v.find(',');
            std::string_view elem = trimHttpOws(v.substr(0, comma));
            if (!elem.empty() && !fn(elem)) return false;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return true;
}

// All Content-Length fields must agree and be plain decimal numbers (RFC 9110 8.6).
HttpError readContentLength(const StrCaseMap &headers, bool &present, uint64_t &length) {
    // present is set even when the value turns out to be bad, so framing() can refuse the field
    // next to Transfer-Encoding without looking at its value.
    present = headers.has("Content-Length");
    length = 0;
    if (!present) return HttpError::None;
    HttpError err = HttpError::None;
    bool first = true;
    bool any = false;
    forEachListElement(headers, "Content-Length", [&](std::string_view elem) {
        uint64_t v = 0;
        bool overflow = false;
        for (char c : elem) {
            if (c < '0' || c > '9') {
                err = HttpError::BadContentLength;
                return false;
            }
            unsigned d = static_cast<unsigned>(c - '0');
            // Tests before multiplying, because unsigned arithmetic would wrap silently. On
            // overflow the loop goes on, so a later non-digit still gives BadContentLength.
            if (v > (UINT64_MAX - d) / 10)
                overflow = true;
            else
                v = v * 10 + d;
        }
        // UINT64_MAX marks a length too large to represent; both framing() methods turn it into
        // BodyTooLarge.
        if (overflow) v = UINT64_MAX;
        if (!first && v != length) {
            err = HttpError::ConflictingContentLength;
            return false;
        }
        first = false;
        any = true;
        length = v;
        return true;
    });
    if (err != HttpError::None) return err;
    // A field holding only empty elements, such as ",", is an error rather than a missing length,
    // which would let the body be framed in another way.
    if (!any) return HttpError::BadContentLength;
    return HttpError::None;
}

// Tally of the codings over all Transfer-Encoding fields. Requests and responses apply different
// rules to it, so it records counts and leaves the verdict to framing().
struct Codings {
    bool present = false;
    size_t chunked = 0;
    size_t others = 0;
    bool chunkedLast = false;
    bool malformed = false;
};

Codings readTransferEncoding(const StrCaseMap &headers) {
    Codings c;
    c.present = headers.has("Transfer-Encoding");
    if (!c.present) return c;
    size_t count = 0;
    forEachListElement(headers, "Transfer-Encoding", [&](std::string_view elem) {
        ++count;
        // transfer-coding = token *( OWS ";" OWS transfer-parameter )
        std::string_view name = trimHttpOws(elem.substr(0, elem.find(';')));
        bool token = !name.empty();
        for (char ch : name) token = token && isHttpTokenChar(static_cast<unsigned char>(ch));
        if (!token) {
            c.malformed = true;
            return false;
        }
        bool chunked = strCaseEqual(name, "chunked");
        // chunked takes no parameters.
        if (chunked && name.size() != elem.size()) {
            // elem is already trimmed, so any size difference means something follows the name:
            // "chunked;x=1" has 11 characters against 7.
            c.malformed = true;
            return false;
        }
        if (chunked)
            ++c.chunked;
        else
            ++c.others;
        // Overwritten for each element, so the final one decides: "gzip, chunked" leaves true,
        // "chunked, gzip" leaves false.
        c.chunkedLast = chunked;
        return true;
    });
    if (count == 0) c.malformed = true;
    return c;
}

} // namespace

void HttpMessageReader::feed(const char *data, size_t len) {
    // Bytes after a failure are dropped, so the buffer cannot grow once nothing will read it. A
    // Stopped reader still collects them for takeBuffered().
    if (_stage == Stage::Failed || len == 0) return;
    _buf.append(data, len);
}

// Meant for a stopped reader or between messages: the head scan offsets count from _pos and are
// not reset here.
std::string HttpMessageReader::takeBuffered() {
    std::string out = _buf.substr(_pos);
    _buf.clear();
    _pos = 0;
    return out;
}

Parser HttpMessageReader::takeMessage() {
    Parser out = std::move(_msg);
    _msg.clear();
    _sink = nullptr;
    // Stopped is kept, so taking a 101 response does not make the reader parse the new protocol's
    // bytes as HTTP.
    if (_stage == Stage::Done) _stage = Stage::Start;
    return out;
}

void HttpMessageReader::consume(size_t n) {
    _pos += n;
    if (_pos == _buf.size()) {
        _buf.clear();
        // Compacts only when the used part is at least 64 KiB and no smaller than the rest, so an
        // erase never moves more bytes than it frees. With 70 KiB used and 50 KiB left it erases;
        // with 70 KiB used and 200 KiB left it waits.
        _pos = 0;
    } else if (_pos >= 64 * 1024 && _pos * 2 >= _buf.size()) {
        _buf.erase(0, _pos);
        _pos = 0;
    }
}

HttpMessageReader::Event HttpMessageReader::fail(HttpError err) {
    _stage = Stage::Failed;
    _error = err;
    _buf.clear();
    _pos = 0;
    _sink = nullptr;
    return Event::Error;
}

HttpMessageReader::Event HttpMessageReader::next() {
    while (true) {
        switch (_stage) {
        case Stage::Failed:
            return Event::Error;
        case Stage::Stopped:
            return Event::NeedMore;
        // Reached when the caller did not call takeMessage(); the completed message is discarded
        // before the next one is read.
        case Stage::Done:
            _msg.clear();
            _sink = nullptr;
            _stage = Stage::Start;
            break;
        case Stage::Start: {
            // Empty lines between messages are ignored (RFC 9112 2.2).
            while (buffered() > 0) {
                char c = _buf[_pos];
                if (c == '\n') {
                    consume(1);
                } else if (c == '\r' && buffered() >= 2 && _buf[_pos + 1] == '\n') {
                    consume(2);
                } else {
                    break;
                }
            }
            // A lone CR may be the first half of a CRLF whose LF has not arrived, so it waits for
            // more bytes. At the end of the stream it counts as a message cut short.
            if (buffered() == 0 || (buffered() == 1 && _buf[_pos] == '\r')) {
                if (_eof && buffered() > 0) return fail(HttpError::Truncated);
                return Event::NeedMore;
            }
            _scan = 0;
            _line_start = 0;
            _lines = 0;
            _first_line = true;
            _body_received = 0;
            _stage = Stage::Head;
            break;
        }
        case Stage::Head: {
            Event ev = Event::NeedMore;
            if (!readHead(ev)) return ev;
            break;
        }
        case Stage::BodyStart: {
            Event ev = startBody();
            // NeedMore from startBody() with a new stage means the body can be read at once, so
            // the loop continues with bytes already buffered. Returning here would stall a message
            // that was fed whole.
            if (ev != Event::NeedMore || _stage == Stage::BodyStart) return ev;
            break;
        }
        case Stage::Length:
        case Stage::Chunked:
        case Stage::UntilClose:
            return readBody();
        }
    }
}

// Scans line by line for the empty line that ends the head, and parses only when the whole head is
// buffered. _scan, _line_start and _lines survive between calls, so bytes already searched are not
// searched again.
bool HttpMessageReader::readHead(Event &ev) {
    auto stop = [&](HttpError err) {
        ev = fail(err);
        return false;
    };
    const char *base = _buf.data() + _pos;
    size_t avail = buffered();
    size_t headLen = 0;
    while (headLen == 0) {
        const void *hit = _scan < avail ? memchr(base + _scan, '\n', avail - _scan) : nullptr;
        size_t lineEnd = hit ? static_cast<size_t>(static_cast<const char *>(hit) - base) : avail;
        size_t lineLen = lineEnd - _line_start;
        if (hit && lineLen > 0 && base[lineEnd - 1] == '\r') --lineLen;
        // Without an LF, one byte over the limit is tolerated, since it may be the CR of the line
        // ending. With a limit of 8000, 8001 pending bytes wait for more, while 8002 fail at once.
        if (_first_line && lineLen > _limits.maxRequestLine && (hit || lineLen > _limits.maxRequestLine + 1)) {
            if (!_request) return stop(HttpError::BadStatusLine);
            // A space within the limit suggests that a method was read and the target is what is
            // too long; without one this is not a request line at all.
            bool sawSpace = memchr(base, ' ', _limits.maxRequestLine) != nullptr;
            return stop(sawSpace ? HttpError::UriTooLong : HttpError::BadRequestLine);
        }
        // Counts a partial line too, so a head that never ends is refused as soon as it passes the
        // limit.
        if ((hit ? lineEnd + 1 : avail) > _limits.maxHeadSize) return stop(HttpError::HeadTooLarge);
        if (!hit) {
            _scan = avail;
            ev = _eof ? fail(HttpError::Truncated) : Event::NeedMore;
            return false;
        }
        if (_first_line) {
            _first_line = false;
        } else if (lineLen == 0) {
            headLen = lineEnd + 1;
        } else if (++_lines > _limits.maxHeaderCount) {
            return stop(HttpError::TooManyHeaders);
        }
        _scan = _line_start = lineEnd + 1;
    }

    std::string_view head(base, headLen);
    HttpError err = _request ? _msg.parseRequest(head, _limits) : _msg.parseResponse(head, _limits);
    if (err != HttpError::None) return stop(err);
    // Must follow parsing, because head is a view into _buf. The body, if any, now starts at _pos.
    consume(headLen);
    // An interim response is dropped before framing, and Start resets the scan state for the head
    // that follows.
    if (skipHead()) {
        _msg.clear();
        _stage = Stage::Start;
        return true;
    }
    uint64_t length = 0;
    err = framing(_framing, length);
    if (err != HttpError::None) return stop(err);
    _remaining = length;
    // Clears any sink left from before, so streamBody() takes effect only for the message whose
    // Head was just reported.
    _sink = nullptr;
    _stage = Stage::BodyStart;
    if (!_head_events) return true;
    ev = Event::Head;
    return false;
}

HttpMessageReader::Event HttpMessageReader::startBody() {
    switch (_framing) {
    case Framing::None:
        _stage = stopAfter() ? Stage::Stopped : Stage::Done;
        return Event::Complete;
    case Framing::Length: {
        uint64_t limit = _sink ? _limits.maxStreamedBodySize : _limits.maxBodySize;
        // A limit of 0 means unlimited for a streamed body, but no body bytes at all for one kept
        // in memory. A declared length is refused here, before any of the body is read.
        if ((limit || !_sink) && _remaining > limit) return fail(HttpError::BodyTooLarge);
        if (_remaining == 0) {
            _stage = Stage::Done;
            return Event::Complete;
        }
        // The reservation is capped at 256 KiB, so a large declared length does not claim memory
        // before its bytes arrive; append() grows the content beyond that.
        if (!_sink) _msg.content().reserve(static_cast<size_t>(_remaining < 256 * 1024 ? _remaining : 256 * 1024));
        _stage = Stage::Length;
        return Event::NeedMore;
    }
    case Framing::Chunked:
        _chunked.setLimits(_limits);
        _chunked.reset();
        _chunked.setBodyLimit(_sink ? _limits.maxStreamedBodySize : _limits.maxBodySize);
        _stage = Stage::Chunked;
        return Event::NeedMore;
    case Framing::UntilClose:
        _stage = Stage::UntilClose;
        return Event::NeedMore;
    }
    return Event::NeedMore;
}

// Common exit for body bytes in every framing. On refusal it only sets _error and returns false;
// the caller then calls fail(). The limit is checked before the bytes are stored or passed on,
// which matters for UntilClose, where no length is known beforehand.
bool HttpMessageReader::deliver(const char *data, size_t len) {
    _body_received += len;
    uint64_t limit = _sink ? _limits.maxStreamedBodySize : _limits.maxBodySize;
    if ((limit || !_sink) && _body_received > limit) {
        _error = HttpError::BodyTooLarge;
        return false;
    }
    if (_sink) {
        if (!_sink(data, len)) {
            _error = HttpError::Aborted;
            return false;
        }
    } else {
        _msg.content().append(data, len);
    }
    return true;
}

HttpMessageReader::Event HttpMessageReader::readBody() {
    const char *data = _buf.data() + _pos;
    size_t avail = buffered();
    switch (_stage) {
    case Stage::Length: {
        // Takes no more than the body needs: with 10 bytes remaining and 25 buffered, 15 stay for
        // the next message.
        size_t n = static_cast<size_t>(avail < _remaining ? avail : _remaining);
        if (n > 0) {
            if (!deliver(data, n)) return fail(_error);
            _remaining -= n;
            consume(n);
        }
        if (_remaining == 0) {
            _stage = Stage::Done;
            return Event::Complete;
        }
        if (_eof) return fail(HttpError::Truncated);
        return Event::NeedMore;
    }
    case Stage::Chunked: {
        if (!_chunk_sink) _chunk_sink = [this](const char *d, size_t n) { return deliver(d, n); };
        size_t used = 0;
        auto st = _chunked.decode(data, avail, used, _chunk_sink);
        if (st == HttpChunkedDecoder::Status::Error) {
            HttpError err = _chunked.error();
            // A refusal by deliver() carries its own reason.
            if (err == HttpError::Aborted && _error != HttpError::None) err = _error;
            return fail(err);
        }
        consume(used);
        if (st == HttpChunkedDecoder::Status::Done) {
            _msg.trailers() = _chunked.takeTrailers();
            _stage = Stage::Done;
            return Event::Complete;
        }
        if (_eof) return fail(HttpError::Truncated);
        return Event::NeedMore;
    }
    case Stage::UntilClose: {
        if (avail > 0) {
            if (!deliver(data, avail)) return fail(_error);
            consume(avail);
        }
        // Only the end of the stream completes this body; until then every buffered byte belongs
        // to it.
        if (_eof) {
            _stage = Stage::Done;
            return Event::Complete;
        }
        return Event::NeedMore;
    }
    default:
        return Event::NeedMore;
    }
}

HttpError HttpRequestReader::framing(Framing &mode, uint64_t &length) {
    const StrCaseMap &h = message().getHeader();
    Codings te = readTransferEncoding(h);
    bool hasLength = false;
    HttpError err = readContentLength(h, hasLength, length);
    if (te.present) {
        // Either field alone decides the body; both together, or chunked in HTTP/1.0, could be read
        // differently by another hop, so such a request is refused outright (RFC 9112 6.1, 6.3).
        if (hasLength) return HttpError::LengthAndChunked;
        // A minor version of 0 is HTTP/1.0.
        if (message().minorVersion() == 0) return HttpError::BadTransferEncoding;
        // "chunked, gzip" and "chunked, chunked" fail here, while "gzip, chunked" passes and is
        // then refused as unsupported.
        if (te.malformed || te.chunked != 1 || !te.chunkedLast) return HttpError::BadTransferEncoding;
        if (te.others) return HttpError::UnsupportedTransferCoding;
        mode = Framing::Chunked;
        length = 0;
        return HttpError::None;
    }
    if (err != HttpError::None) return err;
    if (hasLength && length == UINT64_MAX) return HttpError::BodyTooLarge;
    // "Content-Length: 0" is treated like no body, so the request completes without a body stage.
    mode = hasLength && length > 0 ? Framing::Length : Framing::None;
    return HttpError::None;
}

bool HttpResponseReader::skipHead() {
    int s = message().status();
    return s >= 100 && s < 200 && s != 101;
}

bool HttpResponseReader::stopAfter() {
    return message().status() == 101;
}

HttpError HttpResponseReader::framing(Framing &mode, uint64_t &length) {
    const StrCaseMap &h = message().getHeader();
    length = 0;
    int s = message().status();
    // Comes before the framing fields are read, because answers to HEAD and 304 may carry the
    // Content-Length of a body that is not sent; waiting for it would swallow the next response.
    if (_head_request || (s >= 100 && s < 200) || s == 204 || s == 304) {
        mode = Framing::None;
        return HttpError::None;
    }
    Codings te = readTransferEncoding(h);
    bool hasLength = false;
    HttpError err = readContentLength(h, hasLength, length);
    if (te.present) {
        if (hasLength) return HttpError::LengthAndChunked;
        if (te.malformed || te.chunked > 1) return HttpError::BadTransferEncoding;
        if (te.chunkedLast) {
            // Content codings applied under chunked (gzip, ...) are not decoded here.
            if (te.others) return HttpError::UnsupportedTransferCoding;
            mode = Framing::Chunked;
            return HttpError::None;
        }
        // RFC 9112 6.3: without a final chunked, the body runs to the end of the connection.
        mode = Framing::UntilClose;
        return HttpError::None;
    }
    if (err != HttpError::None) return err;
    if (hasLength) {
        if (length == UINT64_MAX) return HttpError::BodyTooLarge;
        mode = length > 0 ? Framing::Length : Framing::None;
        return HttpError::None;
    }
    // With neither field, the body ends when finish() has been called and the buffered bytes are
    // used.
    mode = Framing::UntilClose;
    return HttpError::None;
}

} // namespace mediakit
