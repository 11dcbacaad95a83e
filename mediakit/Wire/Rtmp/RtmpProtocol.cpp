/*
 * Translates between typed values and the bodies of RTMP control, command and data messages.
 * Outgoing control values go through one small helper into a finished packet, while commands are
 * first encoded as an AMF0 body and then wrapped by makeCommandPacket. Incoming commands take two
 * steps: parseCommand decodes the body into a generic RtmpCommand, and parseConnect, parsePublish
 * or parsePlay then reads that command by argument position and fills in defaults. Nothing here
 * keeps state between calls, and bad input is reported through a false return.
 */
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"
#include "mediakit/Wire/Bytes.h"

namespace mediakit {

using namespace byteorder;

namespace {

RtmpPacket::Ptr controlPacket(uint8_t type, std::string body) {
    return RtmpPacket::create(CHUNK_SERVER_REQUEST, type, 0, 0, std::move(body));
}

RtmpPacket::Ptr value32Packet(uint8_t type, uint32_t value) {
    std::string body;
    put32(body, value);
    return controlPacket(type, std::move(body));
}

const uint8_t *bodyBytes(const RtmpPacket &pkt) {
    return reinterpret_cast<const uint8_t *>(pkt.data());
}

} // namespace

RtmpPacket::Ptr makeSetChunkSizePacket(uint32_t size) {
    // This masks rather than clamps: a size with bits outside CHUNK_SIZE_MAX loses those bits and
    // keeps the rest.
    return value32Packet(MSG_SET_CHUNK, size & CHUNK_SIZE_MAX);
}
RtmpPacket::Ptr makeAbortPacket(uint32_t chunkId) {
    return value32Packet(MSG_ABORT, chunkId);
}
RtmpPacket::Ptr makeAckPacket(uint32_t sequence) {
    return value32Packet(MSG_ACK, sequence);
}
RtmpPacket::Ptr makeWindowAckSizePacket(uint32_t size) {
    return value32Packet(MSG_WIN_SIZE, size);
}

RtmpPacket::Ptr makeSetPeerBandwidthPacket(uint32_t size, uint8_t limitType) {
    std::string body;
    put32(body, size);
    put8(body, limitType);
    return controlPacket(MSG_SET_PEER_BW, std::move(body));
}

RtmpPacket::Ptr makeUserControlPacket(uint16_t event, uint32_t value) {
    std::string body;
    put16(body, event);
    put32(body, value);
    return controlPacket(MSG_USER_CONTROL, std::move(body));
}

RtmpPacket::Ptr makeStreamBeginPacket(uint32_t streamId) {
    return makeUserControlPacket(CONTROL_STREAM_BEGIN, streamId);
}
RtmpPacket::Ptr makeStreamEofPacket(uint32_t streamId) {
    return makeUserControlPacket(CONTROL_STREAM_EOF, streamId);
}
RtmpPacket::Ptr makePingRequestPacket(uint32_t timeStamp) {
    return makeUserControlPacket(CONTROL_PING_REQUEST, timeStamp);
}
RtmpPacket::Ptr makePingResponsePacket(uint32_t timeStamp) {
    return makeUserControlPacket(CONTROL_PING_RESPONSE, timeStamp);
}

// The only event built here with two values, so it cannot use makeUserControlPacket; its body is 2
// + 4 + 4 = 10 bytes, the length parseUserControl asks for.
RtmpPacket::Ptr makeSetBufferLengthPacket(uint32_t streamId, uint32_t bufferMs) {
    std::string body;
    put16(body, CONTROL_SETBUFFER);
    put32(body, streamId);
    put32(body, bufferMs);
    return controlPacket(MSG_USER_CONTROL, std::move(body));
}

bool parseControlValue(const RtmpPacket &pkt, uint32_t &value) {
    switch (pkt._type_id) {
    case MSG_SET_CHUNK:
    case MSG_ABORT:
    case MSG_ACK:
    case MSG_WIN_SIZE:
        break;
    default:
        return false;
    }
    // Bytes after the fourth are ignored, and `value` is left untouched on every false return.
    if (pkt.size() < 4) return false;
    value = load32(bodyBytes(pkt));
    return true;
}

bool parseSetPeerBandwidth(const RtmpPacket &pkt, uint32_t &size, uint8_t &limitType) {
    if (pkt._type_id != MSG_SET_PEER_BW || pkt.size() < 5) return false;
    size = load32(bodyBytes(pkt));
    limitType = bodyBytes(pkt)[4];
    return true;
}

bool parseUserControl(const RtmpPacket &pkt, RtmpUserControl &out) {
    // Two bytes of event and four of value are the least any event needs; unknown events are
    // accepted and passed on with their first value.
    if (pkt._type_id != MSG_USER_CONTROL || pkt.size() < 6) return false;
    const uint8_t *p = bodyBytes(pkt);
    out.event = load16(p);
    out.value = load32(p + 2);
    out.value2 = 0;
    if (out.event == CONTROL_SETBUFFER) {
        // When the second value is missing, `event` and `value` have already been written, so the
        // caller must go by the return value and not by `out`.
        if (pkt.size() < 10) return false;
        out.value2 = load32(p + 6);
    }
    return true;
}

//////////////////////////////////////////// commands ////////////////////////////////////////////

const AMFValue &RtmpCommand::arg(size_t i) const {
    // A static object, because the function returns a reference; this one outlives any command,
    // while a found argument lives only as long as `args` is unchanged.
    static const AMFValue undefined;
    return i < args.size() ? args[i] : undefined;
}

bool parseCommand(const RtmpPacket &pkt, RtmpCommand &out, const char **error, const AMFLimits &limits) {
    auto setError = [&](const char *why) {
        if (error) *error = why;
        return false;
    };
    if (pkt._type_id != MSG_CMD && pkt._type_id != MSG_CMD3) return setError("not a command message");
    std::vector<AMFValue> values;
    const char *why = nullptr;
    // The flag makes the decoder skip the leading format byte of the AMF3 message type; the values
    // after it are decoded the same way for both types.
    if (!decodeAmfMessage(pkt.data(), pkt.size(), pkt._type_id == MSG_CMD3, values, &why, limits)) {
        return setError(why);
    }
    if (values.empty() || !values[0].isString() || values[0].asString().empty()) {
        return setError("command without a name");
    }
    // `out` is written only from here on, after every check has passed, so a failed parse leaves
    // the caller's command as it was.
    out.name = values[0].asString();
    // A transaction id that is missing or not numeric becomes 0, because asNumber gives 0 for such
    // types; it is not an error.
    out.transaction_id = values.size() > 1 ? values[1].asNumber() : 0;
    out.command_object = values.size() > 2 ? std::move(values[2]) : AMFValue(AMF_NULL);
    // The caller may reuse one RtmpCommand for many messages, so arguments of the previous one
    // must go before new ones are appended.
    out.args.clear();
    for (size_t i = 3; i < values.size(); ++i) out.args.push_back(std::move(values[i]));
    return true;
}

std::string makeCommandBody(const std::string &name, double transactionId, const std::vector<AMFValue> &values) {
    AMFEncoder enc;
    enc << name << transactionId;
    // No command object is added here: the caller must pass one as the first value, null if there
    // is none, or the receiver would take the first argument for it.
    for (auto &v : values) enc << v;
    return enc.take();
}

// The type is fixed to the AMF0 command, so `body` must be AMF0 without a leading format byte, as
// makeCommandBody and the reply builders produce it.
RtmpPacket::Ptr makeCommandPacket(std::string body, uint32_t streamId, uint32_t chunkId) {
    return RtmpPacket::create(chunkId, MSG_CMD, 0, streamId, std::move(body));
}

AMFValue makeStatusInfo(const std::string &level, const std::string &code, const std::string &description) {
    AMFValue info(AMF_OBJECT);
    info.set("level", level).set("code", code).set("description", description);
    return info;
}

namespace {
std::string makeReply(const char *name, double transactionId, const AMFValue &properties, const AMFValue &information) {
    AMFEncoder enc;
    enc << name << transactionId;
    // Lets a caller pass a default AMFValue for "no properties" while the peer still finds a null
    // in that position.
    if (properties.type() == AMF_UNDEFINED) {
        enc << nullptr;
    } else {
        enc << properties;
    }
    enc << information;
    return enc.take();
}
} // namespace

std::string makeResultBody(double transactionId, const AMFValue &properties, const AMFValue &information) {
    return makeReply("_result", transactionId, properties, information);
}

std::string makeErrorBody(double transactionId, const AMFValue &properties, const AMFValue &information) {
    return makeReply("_error", transactionId, properties, information);
}

std::string makeOnStatusBody(const AMFValue &information) {
    AMFEncoder enc;
    enc << "onStatus" << 0 << nullptr << information;
    return enc.take();
}

bool parseConnect(const RtmpCommand &cmd, RtmpConnectRequest &out) {
    if (cmd.name != "connect" || !cmd.command_object.isObject()) return false;
    const AMFValue &o = cmd.command_object;
    // Absent or wrongly typed members read as an empty string or 0, so success proves only that
    // the command object is an object; the caller must check that `app` is usable.
    out.app = o["app"].asString();
    out.tc_url = o["tcUrl"].asString();
    out.flash_ver = o["flashVer"].asString();
    out.swf_url = o["swfUrl"].asString();
    out.page_url = o["pageUrl"].asString();
    out.object_encoding = o["objectEncoding"].asNumber();
    out.command_object = o;
    return true;
}

bool parsePublish(const RtmpCommand &cmd, RtmpPublishRequest &out) {
    if (cmd.name != "publish" || !cmd.arg(0).isString()) return false;
    out.stream_name = cmd.arg(0).asString();
    // An empty or non-string type is treated like an absent one.
    out.type = cmd.arg(1).isString() && !cmd.arg(1).asString().empty() ? cmd.arg(1).asString() : "live";
    return true;
}

bool parsePlay(const RtmpCommand &cmd, RtmpPlayRequest &out) {
    if (cmd.name != "play" || !cmd.arg(0).isString()) return false;
    out.stream_name = cmd.arg(0).asString();
    // Each optional argument falls back on its own when it is absent or of another type; a reset
    // sent as the number 0, for example, still reads as true.
    out.start = cmd.arg(1).isNumber() ? cmd.arg(1).asNumber() : -2;
    out.duration = cmd.arg(2).isNumber() ? cmd.arg(2).asNumber() : -1;
    out.reset = cmd.arg(3).isBoolean() ? cmd.arg(3).asBoolean() : true;
    return true;
}

std::string makeConnectBody(double transactionId, const std::string &app, const std::string &tcUrl) {
    AMFValue o(AMF_OBJECT);
    // Members are encoded in the order they are set. An objectEncoding of 0 announces AMF0, which
    // is the only form AMFEncoder writes.
    o.set("app", app)
        .set("flashVer", "FMLE/3.0 (compatible; qx_zlmk)")
        .set("tcUrl", tcUrl)
        .set("fpad", false)
        .set("capabilities", 15)
        .set("audioCodecs", 3191)
        .set("videoCodecs", 252)
        .set("videoFunction", 1)
        .set("objectEncoding", 0);
    return makeCommandBody("connect", transactionId, {o});
}

std::string makeCreateStreamBody(double transactionId) {
    return makeCommandBody("createStream", transactionId, {AMFValue(AMF_NULL)});
}

std::string makePublishBody(double transactionId, const std::string &streamName, const std::string &type) {
    return makeCommandBody("publish", transactionId, {AMFValue(AMF_NULL), streamName, type});
}

std::string makePlayBody(double transactionId, const std::string &streamName, double start) {
    return makeCommandBody("play", transactionId, {AMFValue(AMF_NULL), streamName, start});
}

////////////////////////////////////////// data messages //////////////////////////////////////////

bool parseDataMessage(const RtmpPacket &pkt, std::vector<AMFValue> &out, const char **error, const AMFLimits &limits) {
    if (pkt._type_id != MSG_DATA && pkt._type_id != MSG_DATA3) {
        if (error) *error = "not a data message";
        return false;
    }
    // Values are appended to `out` without clearing it, and those decoded before an error stay
    // there.
    return decodeAmfMessage(pkt.data(), pkt.size(), pkt._type_id == MSG_DATA3, out, error, limits);
}

bool getMetaData(const std::vector<AMFValue> &values, AMFValue &meta) {
    size_t i = 0;
    // With "@setDataFrame" in front, i becomes 1, so the name is expected at index 1 and the
    // object at 2. A first value that is not a string reads as "" and is not skipped.
    if (i < values.size() && values[i].asString() == "@setDataFrame") ++i;
    if (i + 1 >= values.size() || values[i].asString() != "onMetaData" || !values[i + 1].isObject()) return false;
    meta = values[i + 1];
    return true;
}

std::string makeMetaDataBody(const AMFValue &meta) {
    AMFValue ecma(AMF_ECMA_ARRAY);
    // The isObject test keeps out strict arrays, which have items but no keys; anything that is
    // not an object gives an empty array. A repeated key keeps its first position and takes its
    // last value.
    for (size_t i = 0; i < meta.size() && meta.isObject(); ++i) ecma.set(meta.key(i), meta.at(i));
    AMFEncoder enc;
    enc << "onMetaData" << ecma;
    return enc.take();
}

} // namespace mediakit
