#ifndef MEDIAKIT_HTTP_HTTPMESSAGEREADER_H
#define MEDIAKIT_HTTP_HTTPMESSAGEREADER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "mediakit/Wire/Http/HttpChunkedDecoder.h"
#include "mediakit/Wire/Http/Parser.h"

namespace mediakit {

// Reads HTTP/1.x messages from a byte stream as it arrives: feed() keeps the bytes, next() turns them
// into messages one at a time, so that a session can stop between pipelined requests (while it answers)
// and go on later. Limits are enforced as soon as the bytes that break them arrive.
//
//   reader.feed(data, len);
//   for (;;) {
//       auto ev = reader.next();
//       if (ev == Event::NeedMore) break;
//       if (ev == Event::Error) { answer httpErrorStatus(reader.error()) and close; break; }
//       if (ev == Event::Complete) handle(reader.takeMessage());
//   }
class HttpMessageReader {
public:
    enum class Event {
        NeedMore, // every buffered byte is used; feed more
        Head,     // (only with setHeadEvents) a head is complete: message() has it, no body yet
        Complete, // a whole message is ready: takeMessage()
        Error,    // the stream is unusable from here on: error() says why
    };
    // Takes body bytes instead of message().content(); false refuses the body (HttpError::Aborted).
    using BodySink = std::function<bool(const char *data, size_t len)>;

    virtual ~HttpMessageReader() = default;

    void setLimits(const HttpLimits &limits) { _limits = limits; }
    const HttpLimits &limits() const { return _limits; }
    // Report Head before each body, so that the caller can look at the head and choose streamBody().
    void setHeadEvents(bool on) { _head_events = on; }

    void feed(const char *data, size_t len);
    void feed(const std::string &data) { feed(data.data(), data.size()); }
    Event next();

    // After Head: hand the body of this message to `sink` instead of keeping it. The body limit is then
    // maxStreamedBodySize.
    void streamBody(BodySink sink) { _sink = std::move(sink); }

    HttpError error() const { return _error; }
    Parser &message() { return _msg; }
    const Parser &message() const { return _msg; }
    // Moves the completed message out; the reader starts on the next one at the next call of next().
    Parser takeMessage();

    // Bytes fed but not yet used.
    size_t buffered() const { return _buf.size() - _pos; }
    // Moves the unused bytes out (after a protocol switch).
    std::string takeBuffered();
    // True between messages with nothing buffered.
    bool idle() const { return _stage == Stage::Start && buffered() == 0; }
    // Body bytes received for the current message.
    uint64_t bodyReceived() const { return _body_received; }
    // A head has been read and its body is still coming.
    bool readingBody() const {
        return _stage == Stage::BodyStart || _stage == Stage::Length || _stage == Stage::Chunked ||
               _stage == Stage::UntilClose;
    }

protected:
    enum class Framing { None, Length, Chunked, UntilClose };

    explicit HttpMessageReader(bool request) : _request(request) {}
    // Decides how the body of _msg is delimited; called once its head is parsed.
    virtual HttpError framing(Framing &mode, uint64_t &length) = 0;
    // Called when a head is parsed; true skips the message (an interim response).
    virtual bool skipHead() { return false; }
    // Called after Complete; true makes the reader stop there (a protocol switch).
    virtual bool stopAfter() { return false; }

    Event fail(HttpError err);
    bool _eof = false;

private:
    enum class Stage { Start, Head, BodyStart, Length, Chunked, UntilClose, Done, Stopped, Failed };

    // True when it moved on to another stage; otherwise `ev` is what next() answers.
    bool readHead(Event &ev);
    Event startBody();
    Event readBody();
    bool deliver(const char *data, size_t len);
    void consume(size_t n);

    const bool _request;
    HttpLimits _limits;
    bool _head_events = false;
    Stage _stage = Stage::Start;
    HttpError _error = HttpError::None;
    std::string _buf;
    size_t _pos = 0;
    // Head scanning state, offsets from _pos.
    size_t _scan = 0;
    size_t _line_start = 0;
    size_t _lines = 0;
    bool _first_line = true;

    Framing _framing = Framing::None;
    uint64_t _remaining = 0;
    uint64_t _body_received = 0;
    HttpChunkedDecoder _chunked;
    BodySink _sink;
    HttpChunkedDecoder::DataSink _chunk_sink;
    Parser _msg;
};

// Requests as a server reads them. Framing follows RFC 9112 6.3, refusing what could be read two ways:
// Content-Length together with Transfer-Encoding, differing Content-Length values, Transfer-Encoding in
// HTTP/1.0, and any transfer coding but a single final "chunked". A request without either has no body.
class HttpRequestReader : public HttpMessageReader {
public:
    explicit HttpRequestReader(const HttpLimits &limits = HttpLimits()) : HttpMessageReader(true) { setLimits(limits); }

protected:
    HttpError framing(Framing &mode, uint64_t &length) override;
};

// Responses as a client reads them: Content-Length, chunked, or up to the end of the connection
// (finish()). No body for HEAD (setRequestMethod), 1xx, 204 and 304. Interim 1xx responses are skipped;
// 101 completes and stops the reader, the rest of the bytes belong to the new protocol (takeBuffered()).
class HttpResponseReader : public HttpMessageReader {
public:
    explicit HttpResponseReader(const HttpLimits &limits = HttpLimits()) : HttpMessageReader(false) {
        setLimits(limits);
    }

    // The method of the request this response answers.
    void setRequestMethod(const std::string &method) { _head_request = method == "HEAD"; }
    // The peer closed the connection: a body read up to the end completes, a message cut short fails
    // with Truncated, and between messages next() keeps answering NeedMore.
    void finish() { _eof = true; }
    bool finished() const { return _eof; }

protected:
    HttpError framing(Framing &mode, uint64_t &length) override;
    bool skipHead() override;
    bool stopAfter() override;

private:
    bool _head_request = false;
};

} // namespace mediakit

#endif // MEDIAKIT_HTTP_HTTPMESSAGEREADER_H
