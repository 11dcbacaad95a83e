// libFuzzer target for the AMF decoder. The first byte picks the mode (even: AMF0 with the AMF3
// switch marker, odd: plain AMF3); every value decoded must survive an AMF0 encode/decode round
// trip unchanged.
#include "mediakit/Wire/Rtmp/amf.h"

#include <cstdlib>
#include <vector>

using namespace mediakit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int version = (data[0] & 1) ? 3 : 0;
    AMFDecoder decoder(reinterpret_cast<const char *>(data + 1), size - 1, version);
    AMFValue value;
    while (decoder.next(value)) {
        std::string once = amf0Encode(value);
        AMFLimits roomy;
        roomy.max_nodes *= 4;
        roomy.max_bytes *= 4;
        AMFValue again;
        auto r = amf0Decode(once.data(), once.size(), again, roomy);
        if (!r.done() || r.used != once.size() || amf0Encode(again) != once) abort();
        (void)value.toString();
        (void)value["app"].asString();
        (void)value.at(0).asInteger();
    }

    // The message-level helper, as type 15/17 bodies arrive.
    std::vector<AMFValue> values;
    decodeAmfMessage(reinterpret_cast<const char *>(data), size, true, values);
    return 0;
}
