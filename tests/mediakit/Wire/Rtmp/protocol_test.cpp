/*
 * Checks the RTMP message layer from both ends: builders make packets or AMF bodies, and the tests
 * compare them with bytes written out by hand or feed them to the parsers. Control messages go
 * straight from a packet to plain integers. Commands take two steps, because parseCommand must
 * first fill an RtmpCommand that parseConnect, parsePublish or parsePlay then reads. Data messages
 * likewise become a list of AMF values before getMetaData looks for the metadata in it.
 */
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

using namespace mediakit;

namespace {

using testsupport::bytes;

// A decoding error is recorded but does not stop the caller, which still gets the list. Tests that
// index several values therefore assert the size first.
std::vector<AMFValue> decodeAll(const std::string &body) {
    std::vector<AMFValue> out;
    const char *err = nullptr;
    EXPECT_TRUE(decodeAmfMessage(body.data(), body.size(), false, out, &err)) << err;
    return out;
}

} // namespace

TEST(RtmpControl, BuildersGiveTheWireBodiesAndParseBack) {
    // The numbers are big-endian: 5000000 is 0x004C4B40 and 3000 is 0x0BB8. A user control body is
    // a two-byte event followed by a four-byte value, and Set Buffer Length adds a second
    // four-byte value, so it has 10 bytes where the others have 6.
    struct Case {
        const char *name;
        RtmpPacket::Ptr pkt;
        uint8_t type;
        std::string body;
    } cases[] = {
        {"set chunk size", makeSetChunkSizePacket(4096), MSG_SET_CHUNK, bytes({0, 0, 0x10, 0})},
        {"abort", makeAbortPacket(6), MSG_ABORT, bytes({0, 0, 0, 6})},
        {"ack", makeAckPacket(0x01020304), MSG_ACK, bytes({1, 2, 3, 4})},
        {"window", makeWindowAckSizePacket(5000000), MSG_WIN_SIZE, bytes({0x00, 0x4C, 0x4B, 0x40})},
        {"peer bandwidth", makeSetPeerBandwidthPacket(5000000, BANDWIDTH_LIMIT_DYNAMIC), MSG_SET_PEER_BW,
         bytes({0x00, 0x4C, 0x4B, 0x40, 2})},
        {"stream begin", makeStreamBeginPacket(1), MSG_USER_CONTROL, bytes({0, 0, 0, 0, 0, 1})},
        {"stream eof", makeStreamEofPacket(1), MSG_USER_CONTROL, bytes({0, 1, 0, 0, 0, 1})},
        {"ping request", makePingRequestPacket(77), MSG_USER_CONTROL, bytes({0, 6, 0, 0, 0, 77})},
        {"ping response", makePingResponsePacket(77), MSG_USER_CONTROL, bytes({0, 7, 0, 0, 0, 77})},
        {"set buffer length", makeSetBufferLengthPacket(1, 3000), MSG_USER_CONTROL,
         bytes({0, 3, 0, 0, 0, 1, 0, 0, 0x0B, 0xB8})},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.pkt->_type_id, c.type);
        // Protocol control messages belong to the connection and not to a media stream, hence
        // message stream 0. The stream that a user control event is about travels in the body
        // instead.
        EXPECT_EQ(c.pkt->_chunk_id, CHUNK_SERVER_REQUEST);
        EXPECT_EQ(c.pkt->_stream_id, 0u);
        EXPECT_EQ(c.pkt->_body, c.body);
    }

    uint32_t v = 0;
    ASSERT_TRUE(parseControlValue(*makeAckPacket(123), v));
    EXPECT_EQ(v, 123u);
    // User control is refused by its type, although its six-byte body would be long enough to hold
    // a value.
    EXPECT_FALSE(parseControlValue(*makeStreamBeginPacket(1), v));
    // Right type, but two bytes cannot hold the four-byte value.
    EXPECT_FALSE(parseControlValue(*RtmpPacket::create(2, MSG_ACK, 0, 0, "ab"), v));

    uint32_t bw = 0;
    // Starts outside the protocol's limit types 0 to 2, so the comparison below proves that the
    // parser wrote it.
    uint8_t limit = 9;
    ASSERT_TRUE(parseSetPeerBandwidth(*makeSetPeerBandwidthPacket(2500000, BANDWIDTH_LIMIT_HARD), bw, limit));
    EXPECT_EQ(bw, 2500000u);
    EXPECT_EQ(limit, BANDWIDTH_LIMIT_HARD);

    RtmpUserControl uc;
    ASSERT_TRUE(parseUserControl(*makeSetBufferLengthPacket(1, 3000), uc));
    EXPECT_EQ(uc.event, CONTROL_SETBUFFER);
    EXPECT_EQ(uc.value, 1u);
    EXPECT_EQ(uc.value2, 3000u);
    ASSERT_TRUE(parseUserControl(*makePingRequestPacket(9), uc));
    EXPECT_EQ(uc.event, CONTROL_PING_REQUEST);
    EXPECT_EQ(uc.value, 9u);
    // Set Buffer Length without its second value is malformed.
    EXPECT_FALSE(parseUserControl(*RtmpPacket::create(2, MSG_USER_CONTROL, 0, 0, bytes({0, 3, 0, 0, 0, 1})), uc));
    // The event is complete, but only one of the four bytes of its value is there.
    EXPECT_FALSE(parseUserControl(*RtmpPacket::create(2, MSG_USER_CONTROL, 0, 0, bytes({0, 6, 0})), uc));
}

TEST(RtmpCommand, ParsesClientRequests) {
    // One RtmpCommand serves all the parses below, so each successful parse has to replace what
    // the previous command left in it.
    RtmpCommand cmd;
    const char *err = nullptr;
    auto connect = makeCommandPacket(makeConnectBody(1, "live", "rtmp://127.0.0.1:1935/live"));
    ASSERT_TRUE(parseCommand(*connect, cmd, &err)) << err;
    EXPECT_EQ(cmd.name, "connect");
    EXPECT_EQ(cmd.transaction_id, 1);
    RtmpConnectRequest req;
    ASSERT_TRUE(parseConnect(cmd, req));
    EXPECT_EQ(req.app, "live");
    EXPECT_EQ(req.tc_url, "rtmp://127.0.0.1:1935/live");
    EXPECT_EQ(req.object_encoding, 0);
    EXPECT_FALSE(req.flash_ver.empty());

    auto publish = makeCommandPacket(makePublishBody(5, "cam?token=x"), 1, 4);
    ASSERT_TRUE(parseCommand(*publish, cmd, &err)) << err;
    RtmpPublishRequest pub;
    ASSERT_TRUE(parsePublish(cmd, pub));
    // The query stays part of the stream name; splitting off the token is not the parser's job.
    EXPECT_EQ(pub.stream_name, "cam?token=x");
    EXPECT_EQ(pub.type, "live");
    EXPECT_TRUE(cmd.command_object.isNull());

    // play with only the stream name: the defaults of the remaining arguments.
    auto play = makeCommandPacket(makeCommandBody("play", 4, {AMFValue(AMF_NULL), "7"}), 1);
    ASSERT_TRUE(parseCommand(*play, cmd, &err));
    RtmpPlayRequest pl;
    ASSERT_TRUE(parsePlay(cmd, pl));
    EXPECT_EQ(pl.stream_name, "7");
    EXPECT_EQ(pl.start, -2);
    EXPECT_EQ(pl.duration, -1);
    EXPECT_TRUE(pl.reset);
    // cmd still holds the play command. The request parsers check the command name, so a play with
    // a usable stream name is not taken for a publish.
    EXPECT_FALSE(parsePublish(cmd, pub));
    // An index past the last argument gives a null value, which lets optional arguments be read
    // without checking the count first.
    EXPECT_TRUE(cmd.arg(5).isNull());

    // createStream has no arguments after the null command object.
    ASSERT_TRUE(parseCommand(*makeCommandPacket(makeCreateStreamBody(2)), cmd, &err));
    EXPECT_EQ(cmd.name, "createStream");
    EXPECT_EQ(cmd.transaction_id, 2);
    // The play parsed just before had a stream name argument, so this also shows that old
    // arguments are dropped.
    EXPECT_TRUE(cmd.args.empty());
}

TEST(RtmpCommand, Amf3CommandMessage) {
    // Type 17: a format byte 0, then AMF0 values; the command object is switched to AMF3.
    std::string body = std::string(1, '\0') + makeCommandBody("connect", 1, {}) +
                       bytes({0x11, 0x0A, 0x0B, 0x01, 0x07, 'a', 'p', 'p', 0x06, 0x09, 'l', 'i', 'v', 'e', 0x01});
    auto pkt = RtmpPacket::create(3, MSG_CMD3, 0, 0, body);
    RtmpCommand cmd;
    const char *err = nullptr;
    ASSERT_TRUE(parseCommand(*pkt, cmd, &err)) << err;
    RtmpConnectRequest req;
    ASSERT_TRUE(parseConnect(cmd, req));
    EXPECT_EQ(req.app, "live");
}

TEST(RtmpCommand, RejectsBadCommands) {
    // The "truncated" case is cut inside the command object: the name "connect" takes 1 + 2 + 7 =
    // 10 bytes and the transaction id 1 + 8 = 9, so the 30 bytes end 11 bytes into the object.
    struct Bad {
        const char *name;
        RtmpPacket::Ptr pkt;
    } cases[] = {
        {"not a command", RtmpPacket::create(3, MSG_DATA, 0, 0, makeCommandBody("x", 1, {}))},
        {"number first", RtmpPacket::create(3, MSG_CMD, 0, 0, bytes({0x00, 0, 0, 0, 0, 0, 0, 0, 0}))},
        {"empty body", RtmpPacket::create(3, MSG_CMD, 0, 0, "")},
        {"truncated", RtmpPacket::create(3, MSG_CMD, 0, 0, makeConnectBody(1, "live", "x").substr(0, 30))},
        {"nesting bomb", RtmpPacket::create(3, MSG_CMD, 0, 0,
                                            [] {
                                                std::string s = makeCommandBody("connect", 1, {});
                                                // Each round opens an object whose key "a" has the
                                                // next object as its value, giving 1000 levels that
                                                // are not closed. The decoder must report an error
                                                // here instead of exhausting the stack.
                                                for (int i = 0; i < 1000; ++i) s += bytes({0x03, 0x00, 0x01, 'a'});
                                                return s;
                                            }())},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RtmpCommand cmd;
        // Reset for each case, so the check below cannot pass on the message of the previous one.
        const char *err = nullptr;
        EXPECT_FALSE(parseCommand(*c.pkt, cmd, &err));
        EXPECT_NE(err, nullptr);
    }
}

TEST(RtmpCommand, ServerReplies) {
    AMFValue props(AMF_OBJECT);
    props.set("fmsVer", "FMS/3,0,1,123").set("capabilities", 31);
    auto info = makeStatusInfo("status", "NetConnection.Connect.Success", "Connection succeeded.");
    auto v = decodeAll(makeResultBody(1, props, info));
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].asString(), "_result");
    EXPECT_EQ(v[1].asNumber(), 1);
    EXPECT_EQ(v[2]["fmsVer"].asString(), "FMS/3,0,1,123");
    EXPECT_EQ(v[3]["code"].asString(), "NetConnection.Connect.Success");
    // Properties keep the order in which they were set, and the status info starts with its level.
    EXPECT_EQ(v[3].key(0), "level");

    // createStream's result: null properties and the stream id.
    v = decodeAll(makeResultBody(4, AMFValue(), AMFValue(1)));
    // A default AMFValue still takes its place on the wire as a null. If it were left out, the
    // stream id would move to index 2.
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[2].type(), AMF_NULL);
    EXPECT_EQ(v[3].asNumber(), 1);

    v = decodeAll(makeErrorBody(3, AMFValue(), makeStatusInfo("error", "NetConnection.Call.Failed", "x")));
    EXPECT_EQ(v[0].asString(), "_error");

    v = decodeAll(makeOnStatusBody(makeStatusInfo("status", "NetStream.Play.Start", "Started playing.")));
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].asString(), "onStatus");
    // The transaction id is the number 0, not null: rtmp2src/rtmp2sink drop a status without one.
    EXPECT_EQ(v[1].type(), AMF_NUMBER);
    EXPECT_EQ(v[1].asNumber(), 0);
    EXPECT_EQ(v[2].type(), AMF_NULL);
    EXPECT_EQ(v[3]["code"].asString(), "NetStream.Play.Start");
}

TEST(RtmpData, MetaDataInBothForms) {
    AMFValue meta(AMF_OBJECT);
    meta.set("width", 640).set("height", 360).set("videocodecid", 7);
    // meta was built as a plain object; makeMetaDataBody is what turns it into an ECMA array.
    std::string body = makeMetaDataBody(meta);
    // The 13 bytes are one type marker, two length bytes and the 10 characters of the name, so
    // index 13 is the marker of the next value.
    EXPECT_EQ(uint8_t(body[13]), 0x08); // "onMetaData" string (13 bytes), then an ECMA array
    std::vector<AMFValue> values;
    ASSERT_TRUE(parseDataMessage(*RtmpPacket::create(5, MSG_DATA, 0, 1, body), values));
    AMFValue got;
    ASSERT_TRUE(getMetaData(values, got));
    EXPECT_EQ(got["width"].asNumber(), 640);
    EXPECT_EQ(got.type(), AMF_ECMA_ARRAY);

    // A publisher sends "@setDataFrame" first, sometimes as AMF3 data (type 15).
    AMFEncoder enc;
    // The encoder writes meta as the object it is, so getMetaData has to accept that form too and
    // step over the leading "@setDataFrame".
    enc << "@setDataFrame"
        << "onMetaData" << meta;
    std::string amf3 = std::string(1, '\0') + enc.data();
    // Emptied so that the metadata of the first message cannot satisfy the next check.
    values.clear();
    ASSERT_TRUE(parseDataMessage(*RtmpPacket::create(5, MSG_DATA3, 0, 1, amf3), values));
    ASSERT_TRUE(getMetaData(values, got));
    EXPECT_EQ(got["videocodecid"].asNumber(), 7);

    values.clear();
    enc.clear();
    enc << "onCuePoint" << meta;
    ASSERT_TRUE(parseDataMessage(*RtmpPacket::create(5, MSG_DATA, 0, 1, enc.data()), values));
    // A well-formed data message with another name parses, but its object is not taken for
    // metadata even though it has the same fields.
    EXPECT_FALSE(getMetaData(values, got));
}
