// libFuzzer target for the WebSocket frame parser. The first input byte chooses the message limit
// and where the rest is cut; the rest is parsed whole, in two pieces and byte by byte, and the
// three runs must report the same events. Payload bounds are checked on every event.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mediakit/Wire/Http/WebSocket.h"

using namespace mediakit::WebSocket;

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::string runPieces(const uint8_t *data, size_t size, size_t step, size_t first_cut, size_t max_message) {
    FrameParser p(max_message);
    std::string out;
    size_t pos = 0;
    bool done = false;
    while (pos < size && !done) {
        size_t n = pos == 0 && first_cut ? first_cut : step;
        if (n > size - pos) n = size - pos;
        p.feed(reinterpret_cast<const char *>(data + pos), n);
        pos += n;
        for (;;) {
            auto ev = p.next();
            if (ev == FrameParser::Event::NeedMore) break;
            out += std::to_string(int(ev)) + ':' + std::to_string(p.opcode()) + ':' + std::to_string(p.closeCode()) +
                   ':' + p.payload() + '|';
            if (ev == FrameParser::Event::Message) {
                check(p.payload().size() <= max_message);
                check(p.opcode() == kText || p.opcode() == kBinary);
                if (p.opcode() == kText) check(validUtf8(p.payload().data(), p.payload().size()));
            } else if (ev == FrameParser::Event::Ping || ev == FrameParser::Event::Pong) {
                check(p.payload().size() <= 125);
            } else {
                check(p.next() == FrameParser::Event::Error);
                done = true;
                break;
            }
        }
        // At most one frame waits: a data frame within the limit or a control frame of up to 125 bytes.
        check(p.buffered() <= std::max<size_t>(max_message, 125) + 14 + n);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t max_message = 16 + (size_t(data[0] & 0x0F) << 8);
    const size_t cut = data[0] >> 4;
    ++data;
    --size;
    const std::string whole = runPieces(data, size, size ? size : 1, 0, max_message);
    check(runPieces(data, size, size ? size : 1, cut, max_message) == whole);
    check(runPieces(data, size, 1, 0, max_message) == whole);

    // Server frames parse back when masked as a client would mask them.
    std::string frame = makeFrame(kBinary, reinterpret_cast<const char *>(data), size);
    size_t head = frame.size() - size;
    std::string masked = frame.substr(0, head);
    masked[1] = char(masked[1] | 0x80);
    masked += std::string("\x01\x02\x03\x04", 4);
    for (size_t i = 0; i < size; ++i) masked += char(data[i] ^ ((i & 3) + 1));
    FrameParser p(size + 1);
    p.feed(masked.data(), masked.size());
    check(p.next() == FrameParser::Event::Message);
    check(p.payload() == std::string(reinterpret_cast<const char *>(data), size));
    return 0;
}
