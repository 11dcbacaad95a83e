#pragma once
// RTMP protocol control messages, user control events and AMF0 commands (Adobe RTMP
// specification 1.0 sections 5.4, 6.2 and 7.2): builders of ready-to-send packets and parsers of
// received ones. Control packets go out on chunk stream 2 with message stream 0.
#include "mediakit/Wire/Rtmp/RtmpPacket.h"
#include "mediakit/Wire/Rtmp/amf.h"

#include <string>
#include <vector>

namespace mediakit {

//////////////////////////////////////// protocol control ////////////////////////////////////////

RtmpPacket::Ptr makeSetChunkSizePacket(uint32_t size);
RtmpPacket::Ptr makeAbortPacket(uint32_t chunkId);
RtmpPacket::Ptr makeAckPacket(uint32_t sequence);
RtmpPacket::Ptr makeWindowAckSizePacket(uint32_t size);
RtmpPacket::Ptr makeSetPeerBandwidthPacket(uint32_t size, uint8_t limitType = BANDWIDTH_LIMIT_DYNAMIC);

// User control events: Stream Begin/EOF/Dry/IsRecorded carry a stream id, ping request/response a
// timestamp, Set Buffer Length a stream id and a buffer length in milliseconds.
RtmpPacket::Ptr makeUserControlPacket(uint16_t event, uint32_t value);
RtmpPacket::Ptr makeStreamBeginPacket(uint32_t streamId);
RtmpPacket::Ptr makeStreamEofPacket(uint32_t streamId);
RtmpPacket::Ptr makePingRequestPacket(uint32_t timeStamp);
RtmpPacket::Ptr makePingResponsePacket(uint32_t timeStamp);
RtmpPacket::Ptr makeSetBufferLengthPacket(uint32_t streamId, uint32_t bufferMs);

// The 4-byte value of Set Chunk Size, Abort, Acknowledgement and Window Acknowledgement Size.
// False when the packet is of another type or too short.
bool parseControlValue(const RtmpPacket &pkt, uint32_t &value);
bool parseSetPeerBandwidth(const RtmpPacket &pkt, uint32_t &size, uint8_t &limitType);

struct RtmpUserControl {
    uint16_t event = 0;
    uint32_t value = 0;  // stream id or timestamp
    uint32_t value2 = 0; // buffer length of Set Buffer Length
};
bool parseUserControl(const RtmpPacket &pkt, RtmpUserControl &out);

//////////////////////////////////////////// commands ////////////////////////////////////////////

// A command message: name, transaction id, command object (null when absent), further arguments.
struct RtmpCommand {
    std::string name;
    double transaction_id = 0;
    AMFValue command_object;
    std::vector<AMFValue> args;

    // Argument i after the command object, undefined when absent.
    const AMFValue &arg(size_t i) const;
};

// Parses a command message (type 20, or 17 with its format byte). False with `error` set for
// another message type or a body that is not a well-formed command.
bool parseCommand(const RtmpPacket &pkt, RtmpCommand &out, const char **error = nullptr, const AMFLimits &limits = {});

// Body of any command: name, transaction id, then the values (the first is the command object).
std::string makeCommandBody(const std::string &name, double transactionId, const std::vector<AMFValue> &values);
// A command packet for the given message stream (0 for NetConnection commands).
RtmpPacket::Ptr makeCommandPacket(std::string body, uint32_t streamId = 0,
                                  uint32_t chunkId = CHUNK_CLIENT_REQUEST_BEFORE);

// The info object of a status or result: {level, code, description}.
AMFValue makeStatusInfo(const std::string &level, const std::string &code, const std::string &description);
// "_result" / "_error": name, transaction id, properties (null when undefined), information.
std::string makeResultBody(double transactionId, const AMFValue &properties, const AMFValue &information);
std::string makeErrorBody(double transactionId, const AMFValue &properties, const AMFValue &information);
// "onStatus": name, transaction id 0, null, the info object.
std::string makeOnStatusBody(const AMFValue &information);

// Request forms the server understands.
struct RtmpConnectRequest {
    std::string app;
    std::string tc_url;
    std::string flash_ver;
    std::string swf_url;
    std::string page_url;
    double object_encoding = 0; // 0 AMF0, 3 AMF3
    AMFValue command_object;    // the whole object, for anything else a caller wants
};
bool parseConnect(const RtmpCommand &cmd, RtmpConnectRequest &out);

struct RtmpPublishRequest {
    std::string stream_name; // may carry "?params"
    std::string type;        // "live", "record", "append"; "live" when absent
};
bool parsePublish(const RtmpCommand &cmd, RtmpPublishRequest &out);

struct RtmpPlayRequest {
    std::string stream_name; // may carry "?params"
    double start = -2;       // -2 live or recorded, -1 live only, >= 0 recorded from that second
    double duration = -1;
    bool reset = true;
};
bool parsePlay(const RtmpCommand &cmd, RtmpPlayRequest &out);

// Client-side builders (tests and benchmark players).
std::string makeConnectBody(double transactionId, const std::string &app, const std::string &tcUrl);
std::string makeCreateStreamBody(double transactionId);
std::string makePublishBody(double transactionId, const std::string &streamName, const std::string &type = "live");
std::string makePlayBody(double transactionId, const std::string &streamName, double start = -2);

////////////////////////////////////////// data messages //////////////////////////////////////////

// Values of a data message (type 18, or 15 with its format byte).
bool parseDataMessage(const RtmpPacket &pkt, std::vector<AMFValue> &out, const char **error = nullptr,
                      const AMFLimits &limits = {});
// The metadata object of "onMetaData", obj or "@setDataFrame", "onMetaData", obj; false otherwise.
bool getMetaData(const std::vector<AMFValue> &values, AMFValue &meta);
// "onMetaData" followed by the metadata as an ECMA array (the form players and FLV files expect).
std::string makeMetaDataBody(const AMFValue &meta);

} // namespace mediakit
