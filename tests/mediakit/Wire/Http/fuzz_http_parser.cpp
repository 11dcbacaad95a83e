// libFuzzer target for the HTTP wire layer. The first input byte chooses limits and where the rest is
// cut; the rest is read as requests and as responses, whole and in pieces, and the outcomes must agree.
// The same bytes also drive the argument, URL, path, range and date helpers, with round-trip checks.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mediakit/Wire/Http/HttpConst.h"
#include "mediakit/Wire/Http/HttpMessageReader.h"
#include "mediakit/Wire/Http/Parser.h"
#include "mediakit/Wire/Http/strCoding.h"

using namespace mediakit;

namespace {

// abort ends the process, which libFuzzer records as a crash, and unlike assert it still works
// with NDEBUG defined.
void check(bool ok) {
    if (!ok) abort();
}

// What one run observed. Streamed body bytes are joined into one string, so runs that receive them
// in different portions still compare equal.
struct Outcome {
    std::vector<std::string> msgs;
    std::string streamed;
    HttpError error = HttpError::None;
    bool operator==(const Outcome &o) const { return msgs == o.msgs && streamed == o.streamed && error == o.error; }
};

std::string describe(const Parser &p) {
    std::string s = p.method() + ' ' + p.fullUrl() + ' ' + std::to_string(p.status()) + ' ' + p.reason() + '\n';
    for (auto &kv : p.getHeader()) s += kv.first + ':' + kv.second + '\n';
    s += '|' + p.content() + '|';
    for (auto &kv : p.trailers()) s += kv.first + ':' + kv.second + '\n';
    return s;
}

// Has to be called after each feed, and again after finish. Reader and Outcome keep their state
// between calls, so a message spread over several feeds is recorded once, when complete.
void drain(HttpMessageReader &r, Outcome &out, bool stream) {
    while (true) {
        auto ev = r.next();
        if (ev == HttpMessageReader::Event::NeedMore) return;
        if (ev == HttpMessageReader::Event::Error) {
            out.error = r.error();
            check(out.error != HttpError::None);
            check(r.next() == HttpMessageReader::Event::Error);
            return;
        }
        if (ev == HttpMessageReader::Event::Head) {
            // The body callback is set at the Head event, before next() goes on to the body.
            if (stream) {
                r.streamBody([&out](const char *d, size_t n) {
                    out.streamed.append(d, n);
                    return true;
                });
            }
            continue;
        }
        out.msgs.push_back(describe(r.takeMessage()));
        // The in-memory limit holds for every completed message.
        check(out.msgs.back().size() < (1u << 20));
    }
}

// Feeds the bytes from pos to each cut, then the remainder. Cuts must ascend and stay within the
// input, or cut - pos wraps around; a cut equal to pos only gives an empty feed. With 10 bytes and
// cuts {4} the pieces are 4 and 6 bytes.
template <typename Reader>
Outcome run(const HttpLimits &lim, const std::string &in, const std::vector<size_t> &cuts, bool stream) {
    Reader r(lim);
    r.setHeadEvents(stream);
    Outcome out;
    size_t pos = 0;
    for (size_t cut : cuts) {
        r.feed(in.data() + pos, cut - pos);
        drain(r, out, stream);
        pos = cut;
    }
    r.feed(in.data() + pos, in.size() - pos);
    drain(r, out, stream);
    // A response body can run until the connection closes, so only finish() can complete such a
    // message; requests have no such form.
    if constexpr (std::is_same<Reader, HttpResponseReader>::value) {
        r.finish();
        drain(r, out, stream);
    }
    return out;
}

template <typename Reader> void readers(const HttpLimits &lim, const std::string &in, uint8_t ctl) {
    bool stream = ctl & 0x80;
    Outcome whole = run<Reader>(lim, in, {}, stream);
    // Scales the low six control bits to the input length: 0 cuts before the first byte, 63 after
    // the last, and 31 on 100 bytes gives 3100 / 63 = 49.
    size_t cut = in.empty() ? 0 : (in.size() * (ctl & 0x3f)) / 0x3f;
    check(run<Reader>(lim, in, {cut}, stream) == whole);
    if (in.size() <= 256) {
        std::vector<size_t> every;
        for (size_t i = 1; i < in.size(); ++i) every.push_back(i);
        check(run<Reader>(lim, in, every, stream) == whole);
    }
}

void helpers(const std::string &in) {
    Parser::parseArgs(in);
    Parser::parseArgs(in, ";", ":");

    check(strCoding::UrlDecodeComponent(strCoding::UrlEncodeComponent(in)) == in);
    check(strCoding::UrlDecodePath(strCoding::UrlEncodePath(in)) == in);
    strCoding::UrlDecodeForm(in);

    std::string path;
    if (strCoding::NormalizePath(in, path)) {
        check(!path.empty() && path[0] == '/');
        check(path.find('\0') == std::string::npos && path.find('\\') == std::string::npos);
        check(path.find("//") == std::string::npos);
        // The added slash lets a final segment be found too: a path ending in /.. would otherwise
        // contain no /../.
        std::string slashed = path + "/";
        check(slashed.find("/../") == std::string::npos && slashed.find("/./") == std::string::npos);
        // Normalising a clean path changes nothing once '%' is encoded.
        std::string again;
        check(strCoding::NormalizePath(strCoding::UrlEncodePath(path), again) && again == path);
    }

    for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(1000), UINT64_MAX}) {
        HttpRange r;
        // For size 0 no end can be below the size, so Partial would fail here. UINT64_MAX tries
        // the range arithmetic at its upper edge.
        if (parseHttpRange(in, size, r) == HttpRangeResult::Partial) check(r.start <= r.end && r.end < size);
    }

    time_t t = 0;
    if (parseHttpDate(in, t)) {
        time_t back = 0;
        check(parseHttpDate(formatHttpDate(t), back) && back == t);
    }

    StrCaseMap h;
    h.emplace("If-None-Match", in);
    h.emplace("If-Modified-Since", in);
    h.emplace("If-Match", in);
    h.emplace("If-Range", in);
    evaluateConditional("GET", h, makeETag(1, 2), 2);
    ifRangeAllows(h, makeETag(1, 2), 2);

    // Whatever a value holds, the head built from it reads back as one field.
    StrCaseMap out;
    out.emplace("X-Value", in);
    std::string head = makeHttpResponseHead(200, out, 0);
    HttpResponseReader rr;
    rr.feed(head);
    check(rr.next() == HttpMessageReader::Event::Complete);
    Parser p = rr.takeMessage();
    // The two fields are X-Value and one added by makeHttpResponseHead. A line break surviving in
    // the value could make a third.
    check(p.getHeader().size() == 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t ctl = data[0];
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);

    // Small limits, so that short inputs reach every bound.
    HttpLimits lim;
    // Runs from 64 to 64 + 15 * 16 = 304. The same four bits are also part of the cut position, so
    // the two vary together.
    lim.maxRequestLine = 64 + (ctl & 0x0f) * 16;
    lim.maxHeadSize = 512;
    lim.maxHeaderCount = 8;
    lim.maxBodySize = 256;
    lim.maxStreamedBodySize = (ctl & 0x40) ? 0 : 1024;
    lim.maxChunkLine = 32;

    readers<HttpRequestReader>(lim, in, ctl);
    readers<HttpResponseReader>(lim, in, ctl);

    Parser p;
    p.parseRequest(in, lim);
    p.parseResponse(in, lim);
    helpers(in);
    return 0;
}
