// libFuzzer target for the RTMP chunk stream. The first byte picks how the rest is cut into reads;
// every message that comes out goes through the command, control, metadata and codec parsers, and
// must survive a chunk mux/demux round trip unchanged.
#include "mediakit/Wire/Rtmp/RtmpChunk.h"
#include "mediakit/Wire/Rtmp/RtmpCodec.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"

#include <cstdlib>

using namespace mediakit;

namespace {

void checkRoundTrip(const RtmpPacket &pkt) {
    if (pkt.size() > 65536) return;
    RtmpChunkMuxer mux(pkt._chunk_id % 2 ? 128 : 4096);
    std::string wire;
    if (!mux.append(wire, pkt)) abort();
    RtmpChunkDemuxer demux;
    demux.setChunkSize(mux.chunkSize());
    RtmpPacket::Ptr back;
    auto r = demux.input(wire.data(), wire.size(), back);
    if (!r.done() || r.used != wire.size() || !back) {
        // Set Chunk Size / Abort with bad values are rejected when applied: the same as the input.
        if (pkt._type_id == MSG_SET_CHUNK || pkt._type_id == MSG_ABORT) return;
        abort();
    }
    if (back->_chunk_id != pkt._chunk_id || back->_type_id != pkt._type_id || back->_time_stamp != pkt._time_stamp ||
        back->_stream_id != pkt._stream_id || back->_body != pkt._body) {
        abort();
    }
}

void inspect(const RtmpPacket &pkt, RtmpFrameDecoder &decoder) {
    checkRoundTrip(pkt);
    (void)pkt.isVideoKeyFrame();
    (void)pkt.isConfigFrame();
    RtmpCommand cmd;
    if (parseCommand(pkt, cmd)) {
        RtmpConnectRequest connect;
        RtmpPublishRequest publish;
        RtmpPlayRequest play;
        parseConnect(cmd, connect);
        parsePublish(cmd, publish);
        parsePlay(cmd, play);
    }
    std::vector<AMFValue> values;
    AMFValue meta;
    if (parseDataMessage(pkt, values) && getMetaData(values, meta)) {
        (void)getVideoCodecIdFromMeta(meta["videocodecid"]);
    }
    uint32_t value;
    parseControlValue(pkt, value);
    RtmpUserControl uc;
    parseUserControl(pkt, uc);
    decoder.input(pkt, [](const Frame::Ptr &frame) {
        if (frame->size() < frame->prefixSize()) abort();
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t step = data[0] ? data[0] : size;
    const char *p = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    // A small message bound keeps the fuzzer fast; the bounds logic is the same at any size.
    RtmpChunkDemuxer demuxer(1 << 20);
    RtmpFrameDecoder decoder;
    for (size_t i = 0; i < n; i += step) {
        size_t len = step < n - i ? step : n - i;
        auto r = demuxer.inputAll(p + i, len, [&](RtmpPacket::Ptr pkt) { inspect(*pkt, decoder); });
        if (r.failed()) break;
        if (r.used != len) abort();
    }
    return 0;
}
