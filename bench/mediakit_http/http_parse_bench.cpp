// Request parse throughput of the HTTP wire layer, next to the packaged http-parser library doing the
// same job (building the same case-insensitive header map), which is what the reader would otherwise
// be built on.
//
//   build/<dir>/bench_http_parse_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include <http_parser.h>

#include <string>

#include "mediakit/Wire/Http/HttpMessageReader.h"

using namespace mediakit;

namespace {

// What ffprobe/ffmpeg and a browser send for a live stream or an API call.
const std::string kGet = "GET /live/test.live.flv?vhost=__defaultVhost__&token=0123456789abcdef HTTP/1.1\r\n"
                         "User-Agent: Lavf/59.27.100\r\n"
                         "Accept: */*\r\n"
                         "Range: bytes=0-\r\n"
                         "Connection: close\r\n"
                         "Host: 192.168.1.10:8080\r\n"
                         "Icy-MetaData: 1\r\n"
                         "\r\n";

// Nine headers, some of them long, against the six short ones of kGet, so more of the time goes
// into header storage.
const std::string kBrowser =
    "GET /index/api/getMediaList?secret=7e1a9d02-4c6f-4b3e-9f81-2a6d0c5be473&app=live HTTP/1.1\r\n"
    "Host: 192.168.1.10:8080\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "*/*;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cookie: session=abcdef0123456789; theme=dark\r\n"
    "\r\n";

// The body is cut after byte 40, inside the JSON text, so a parser has to join two chunks to get
// the content. The text must stay longer than 40 bytes or the size of the second chunk would wrap.
std::string chunkedPost() {
    const std::string json = "{\"vhost\":\"__defaultVhost__\",\"app\":\"live\",\"stream\":\"cam1\","
                             "\"url\":\"rtsp://192.168.1.20:554/stream1\"}";
    std::string s = "POST /index/api/addStreamProxy HTTP/1.1\r\n"
                    "Host: 127.0.0.1\r\n"
                    "Content-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n"
                    "\r\n";
    s += makeHttpChunk(json.data(), 40);
    s += makeHttpChunk(json.data() + 40, json.size() - 40);
    s += kHttpLastChunk;
    return s;
}
const std::string kChunkedPost = chunkedPost();

// One reader lives through all iterations, like a connection kept open. The input holds only whole
// requests, so each feed is expected to begin at a message boundary.
void readerBench(benchmark::State &state, const std::string &request, int pipelined) {
    std::string input;
    for (int i = 0; i < pipelined; ++i) input += request;
    HttpRequestReader reader;
    size_t headers = 0;
    for (auto _ : state) {
        reader.feed(input);
        HttpMessageReader::Event ev;
        // The loop stops on anything but Complete, either because the input is used up or because
        // of an error; the check after it tells the two apart.
        while ((ev = reader.next()) == HttpMessageReader::Event::Complete) {
            // The message is taken out and destroyed within the loop, so building and freeing the
            // header map are both timed.
            Parser p = reader.takeMessage();
            headers += p.getHeader().size();
            benchmark::DoNotOptimize(p);
        }
        if (ev == HttpMessageReader::Event::Error) {
            state.SkipWithError(httpErrorText(reader.error()));
            break;
        }
    }
    benchmark::DoNotOptimize(headers);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    // An item is one request, not one iteration: the run with 32 pipelined requests counts 32
    // items per pass, which makes its rate comparable with the single-request runs.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pipelined));
}

void BM_Reader_LiveGet(benchmark::State &state) {
    readerBench(state, kGet, 1);
}
void BM_Reader_BrowserGet(benchmark::State &state) {
    readerBench(state, kBrowser, 1);
}
void BM_Reader_Pipelined32(benchmark::State &state) {
    readerBench(state, kGet, 32);
}
void BM_Reader_ChunkedPost(benchmark::State &state) {
    readerBench(state, kChunkedPost, 1);
}

// http-parser filling the same structures: method, target split, header map, body.
struct LibState {
    Parser msg;
    // http-parser may hand over a URL, name, value or body in several pieces, so the callbacks
    // append to these strings rather than assign.
    std::string url, field, value, body;
    // True once value bytes have come for the current field, meaning that the pair can be stored
    // as soon as another name starts or the headers end.
    bool inValue = false;
    size_t done = 0;
};

// The library does not announce the end of a header, so a pair is stored late. After "Host" and
// its value, the callback for the next name calls this first and only then starts collecting that
// name. While a name is still arriving in pieces inValue is false and nothing happens. The strings
// are cleared because a moved-from string has no specified content.
void flushField(LibState &s) {
    if (s.inValue) {
        s.msg.getHeader().emplace_force(std::move(s.field), std::move(s.value));
        s.field.clear();
        s.value.clear();
        s.inValue = false;
    }
}

void libBench(benchmark::State &state, const std::string &request, int pipelined, bool store) {
    std::string input;
    for (int i = 0; i < pipelined; ++i) input += request;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    // Without store these callbacks stay null and the library skips them; only the completion
    // callback remains.
    if (store) {
        settings.on_url = [](http_parser *p, const char *at, size_t n) {
            static_cast<LibState *>(p->data)->url.append(at, n);
            return 0;
        };
        settings.on_header_field = [](http_parser *p, const char *at, size_t n) {
            auto &s = *static_cast<LibState *>(p->data);
            flushField(s);
            s.field.append(at, n);
            return 0;
        };
        settings.on_header_value = [](http_parser *p, const char *at, size_t n) {
            auto &s = *static_cast<LibState *>(p->data);
            s.inValue = true;
            s.value.append(at, n);
            return 0;
        };
        settings.on_headers_complete = [](http_parser *p) {
            auto &s = *static_cast<LibState *>(p->data);
            // The last header has no following name to trigger the store, so it is flushed here.
            flushField(s);
            s.msg.setMethod(http_method_str(static_cast<http_method>(p->method)));
            s.msg.setFullUrl(std::move(s.url));
            s.url.clear();
            return 0;
        };
        settings.on_body = [](http_parser *p, const char *at, size_t n) {
            static_cast<LibState *>(p->data)->body.append(at, n);
            return 0;
        };
    }
    // Moving the message into a local that dies here puts its destruction inside the timed part,
    // as in readerBench. The clears leave the state empty for the next pipelined request.
    settings.on_message_complete = [](http_parser *p) {
        auto &s = *static_cast<LibState *>(p->data);
        s.msg.setContent(std::move(s.body));
        s.body.clear();
        Parser out = std::move(s.msg);
        s.msg.clear();
        benchmark::DoNotOptimize(out);
        ++s.done;
        return 0;
    };
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    LibState ls;
    // The callbacks are plain function pointers without captures, so this pointer is their only
    // way to the state.
    parser.data = &ls;
    for (auto _ : state) {
        size_t n = http_parser_execute(&parser, &settings, input.data(), input.size());
        // http_parser_execute returns the number of bytes it consumed; fewer than given means it
        // stopped on an error, and the run is reported as failed instead of giving a misleading
        // speed.
        if (n != input.size()) {
            state.SkipWithError(http_errno_description(HTTP_PARSER_ERRNO(&parser)));
            break;
        }
    }
    benchmark::DoNotOptimize(ls.done);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pipelined));
}

// Each of these takes the same request and count as the BM_Reader benchmark with the same ending,
// so the pairs can be compared directly.
void BM_HttpParserLib_LiveGet(benchmark::State &state) {
    libBench(state, kGet, 1, true);
}
void BM_HttpParserLib_BrowserGet(benchmark::State &state) {
    libBench(state, kBrowser, 1, true);
}
void BM_HttpParserLib_Pipelined32(benchmark::State &state) {
    libBench(state, kGet, 32, true);
}
void BM_HttpParserLib_ChunkedPost(benchmark::State &state) {
    libBench(state, kChunkedPost, 1, true);
}
// Only the tokenizer, nothing stored: the floor the library cannot go below.
void BM_HttpParserLib_LiveGet_NoStore(benchmark::State &state) {
    libBench(state, kGet, 1, false);
}

} // namespace

BENCHMARK(BM_Reader_LiveGet);
BENCHMARK(BM_Reader_BrowserGet);
BENCHMARK(BM_Reader_Pipelined32);
BENCHMARK(BM_Reader_ChunkedPost);
BENCHMARK(BM_HttpParserLib_LiveGet);
BENCHMARK(BM_HttpParserLib_BrowserGet);
BENCHMARK(BM_HttpParserLib_Pipelined32);
BENCHMARK(BM_HttpParserLib_ChunkedPost);
BENCHMARK(BM_HttpParserLib_LiveGet_NoStore);

BENCHMARK_MAIN();
