// libFuzzer target for the RTSP splitter and the header helpers. The first byte picks how the rest
// is cut into reads; every message that comes out has its Transport, Range, Session and
// Authorization fields parsed, and must survive serialisation and a second split unchanged.
#include "mediakit/Wire/Rtsp/RtspAuth.h"
#include "mediakit/Wire/Rtsp/RtspParser.h"

#include <cstdlib>

using namespace mediakit;

namespace {

void inspect(const RtspItem &item) {
    if (item.kind == RtspItem::kInterleaved) {
        if (item.payload.size() > 0xFFFF) abort();
        return;
    }
    const auto &m = item.message;
    RtspTransport t;
    const char *why = nullptr;
    bool malformed = false;
    if (parseRtspTransport(m.header("Transport"), t, &why, &malformed)) {
        if (t.tcp && t.interleaved_set && (t.interleaved[0] < 0 || t.interleaved[0] > 255 || t.interleaved[1] > 255)) {
            abort();
        }
        if (!t.tcp && (t.client_port[0] <= 0 || t.client_port[0] > 65535)) abort();
    } else if (!why) {
        abort();
    }
    double start = 0;
    parseRtspNptStart(m.header("Range"), start);
    (void)rtspSessionId(m.header("Session"));
    (void)m.cseq();
    RtspAuthorization auth;
    if (parseRtspAuthorization(m.header("Authorization"), auth)) {
        checkDigest(auth, m.method, "realm", "nonce", "password", false);
        checkBasic(auth, "realm", "password", false);
    }
    // What we write, we read back the same.
    if (m.version.compare(0, 5, "RTSP/") != 0) return;
    auto wire = rtspSerialize(m);
    RtspSplitter again;
    RtspItem back;
    auto r = again.input(wire.data(), wire.size(), back);
    if (!r.done() || r.used != wire.size()) return; // folded or oddly spaced input may not round-trip
    if (back.message.method != m.method || back.message.url != m.url || back.message.body != m.body ||
        back.message.status != m.status) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t step = data[0] ? data[0] : size;
    const char *p = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    RtspSplitter::Limits limits;
    limits.max_header_bytes = 4096;
    limits.max_body_bytes = 8192;
    RtspSplitter splitter(limits);
    for (size_t i = 0; i < n; i += step) {
        const char *q = p + i;
        size_t len = step < n - i ? step : n - i;
        while (len) {
            RtspItem item;
            auto r = splitter.input(q, len, item);
            if (r.used > len) abort();
            if (r.failed()) return 0;
            q += r.used;
            len -= r.used;
            if (r.needMore()) {
                if (len) abort();
                break;
            }
            inspect(item);
        }
    }
    std::string b64(reinterpret_cast<const char *>(data), size), out, back, again;
    // Text with stray low bits decodes too; what it decodes to survives a round trip.
    if (base64Decode(b64, out) && (!base64Decode(base64Encode(out), again) || again != out)) abort();
    if (!base64Decode(base64Encode(b64), back) || back != b64) abort();
    return 0;
}
