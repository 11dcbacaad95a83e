#pragma once
// What the simulated device knows without any program running: its recordings, its pictures
// and its log. Pure functions over the message records.
#include <cstdint>
#include <string>
#include <vector>

#include "qx/zlmk/qx_zlmk_msg.h"

namespace qx {
namespace host {

using qx::zlmk::tagDownloadMediaInfo;
using qx::zlmk::tagZlmkHistoryListItem;

// Reads a device time text of 14 digits ("%04d%02d%02d%02d%02d%02d": year to second) as
// seconds on the platform's time scale (x_mktime). False for any other text or a date that
// does not exist.
bool parseDeviceTime(const std::string &text, uint32_t &seconds);

// The channels a recordings query means: a value from 1 to 15 is one channel, a larger value
// is a mask whose bit n stands for channel n + 1 (bits 0 to 14). Only the device's channels
// (`deviceMask`, same bit form) count.
uint16_t queriedChannels(uint32_t value, uint32_t deviceMask);

// One ten-minute recording at the start of every full hour in [start, end), each cut at
// `end`, for the channels of `channelMask`. At most `limit` items; `truncated` tells whether
// there were more.
std::vector<tagZlmkHistoryListItem> simulatedRecordings(uint32_t start, uint32_t end, uint16_t channelMask,
                                                        size_t limit, bool &truncated);

// A width x height NV12 picture of `channel`: a colour of its own over a brightness ramp, with
// the channel number drawn large in the middle. Width and height must be even.
void renderChannelPicture(unsigned channel, unsigned width, unsigned height, unsigned char *nv12);

// The device log lines of a media export: a header and the recording events of the span.
std::vector<std::string> exportLogLines(const tagDownloadMediaInfo &info, uint32_t deviceMask, size_t limit);

} // namespace host
} // namespace qx
