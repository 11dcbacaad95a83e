#pragma once
// Live channels that start when a player asks for them ("device.startOnDemand").
#include <string>

namespace qx {
namespace zlmk {

// 1 (default): a player of "/live/N" (any live form, or RTMP play) of a channel the device has but
// that is not pushing starts that channel's push; 0: such a player waits for a start call.
extern const std::string kStartOnDemand;

// The channel number a live stream id names ("1" to "15", no sign, no leading zero), or 0.
unsigned int onDemandChannel(const std::string &app, const std::string &stream);

void installOnDemandChannels();
void unInstallOnDemandChannels();

} // namespace zlmk
} // namespace qx
