/*
 * Simulates the data of a recording device: it answers time and channel queries, invents
 * recordings, draws a test picture for a channel and writes a log. Nothing is stored; the results
 * follow from the arguments alone, so the same query gives the same answer. The log builds on the
 * other parts: its times are parsed, its channel value becomes a mask, and the recordings found
 * for both become start and stop lines. Channels 1 to 15 are bits 0 to 14 of a mask throughout.
 */
#include "DeviceModel.h"

#include <cstdio>
#include <cstring>

#include "qx/osal/qx_time.h"

namespace qx {
namespace host {

namespace {

// The century rule matters within the accepted years: 2000 is a leap year, 2100 is not.
bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table without a check. parseDeviceTime tests the month
// first and relies on || to stop there.
int daysInMonth(int y, int m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

std::string timeText(uint32_t seconds) {
    return qx::osal::x_time_2string(seconds, 1970, true);
}

// Seven-segment digits: bits a, b, c, d, e, f, g from bit 0.
const uint8_t kSegments[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

// Fills a rectangle of the brightness plane, clipped to the picture, so a shape may lie partly
// outside. Rows are stride bytes apart, and stride also serves as the right edge.
void fillLuma(unsigned char *y, unsigned stride, unsigned height, int x0, int y0, int w, int h, unsigned char v) {
    for (int row = y0; row < y0 + h; ++row) {
        if (row < 0 || (unsigned)row >= height) {
            continue;
        }
        for (int col = x0; col < x0 + w; ++col) {
            if (col >= 0 && (unsigned)col < stride) {
                y[(size_t)row * stride + col] = v;
            }
        }
    }
}

// Takes the rectangle in luma pixels and halves it, as one U,V pair covers 2 x 2 pixels. The end
// is rounded up so that partly covered pairs are included: x0 = 5 and w = 3 reach pixels 5 to 7
// and fill pairs 2 and 3.
void fillChroma(unsigned char *uv, unsigned width, unsigned height, int x0, int y0, int w, int h, unsigned char u,
                unsigned char v) {
    for (int row = y0 / 2; row < (y0 + h + 1) / 2; ++row) {
        if (row < 0 || (unsigned)row >= height / 2) {
            continue;
        }
        for (int col = x0 / 2; col < (x0 + w + 1) / 2; ++col) {
            if (col >= 0 && (unsigned)col < width / 2) {
                // Half as many pairs of two bytes each make a chroma row as long as a luma row,
                // hence width as the stride.
                uv[(size_t)row * width + 2 * col] = u;
                uv[(size_t)row * width + 2 * col + 1] = v;
            }
        }
    }
}

// A digit cell of w x h at (x, y), strokes t thick.
void drawDigit(unsigned char *luma, unsigned char *uv, unsigned width, unsigned height, int digit, int x, int y, int w,
               int h, int t) {
    // digit must be 0 to 9. Bit s of the pattern switches on rects[s], so the order of the
    // rectangles has to match a to g. For 1 the pattern is 0x06, bits 1 and 2: the two right-hand
    // strokes.
    const uint8_t seg = kSegments[digit];
    const int half = h / 2;
    struct Rect {
        int x, y, w, h;
    };
    const Rect rects[7] = {
        {x, y, w, t},                                       // a: top
        {x + w - t, y, t, half + t / 2},                    // b: upper right
        {x + w - t, y + half - t / 2, t, h - half + t / 2}, // c: lower right
        {x, y + h - t, w, t},                               // d: bottom
        {x, y + half - t / 2, t, h - half + t / 2},         // e: lower left
        {x, y, t, half + t / 2},                            // f: upper left
        {x, y + half - t / 2, w, t},                        // g: middle
    };
    for (int s = 0; s < 7; ++s) {
        if (seg & (1 << s)) {
            const Rect &r = rects[s];
            // Luma 235 with neutral chroma 128 is video white. Without the chroma fill the digit
            // would take on the channel's colour.
            fillLuma(luma, width, height, r.x, r.y, r.w, r.h, 235);
            fillChroma(uv, width, height, r.x, r.y, r.w, r.h, 128, 128);
        }
    }
}

} // namespace

bool parseDeviceTime(const std::string &text, uint32_t &seconds) {
    if (text.size() != 14) {
        return false;
    }
    // sscanf alone would accept blanks and signs inside a field, so everything but digits is
    // refused first. "seconds" is left untouched on failure.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    int year, month, day, hour, minute, second;
    if (sscanf(text.c_str(), "%04d%02d%02d%02d%02d%02d", &year, &month, &day, &hour, &minute, &second) != 6) {
        return false;
    }
    // 2105 is the last full year that fits in 32-bit seconds since 1970; the scale runs out early
    // in 2106.
    if (year < 1970 || year > 2105 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    qx::osal::x_tm_t tm{};
    tm.second = (uint8_t)second;
    tm.minute = (uint8_t)minute;
    tm.hour = (uint8_t)hour;
    tm.reserved = 0;
    tm.day = (uint8_t)day;
    // This structure counts months from 0, unlike the text, while the year is stored in full.
    tm.month = (uint8_t)(month - 1);
    tm.year = (uint16_t)year;
    seconds = qx::osal::x_mktime(&tm);
    return true;
}

// Reads value in two ways: 1 to 15 is a channel number, anything larger is a mask. So 5 gives bit
// 4, while 20 (binary 10100) gives channels 3 and 5. 0 gives an empty mask, and channels the
// device lacks are dropped.
uint16_t queriedChannels(uint32_t value, uint32_t deviceMask) {
    uint32_t mask = 0;
    if (value >= 1 && value <= 15) {
        mask = 1u << (value - 1);
    } else if (value > 15) {
        mask = value;
    }
    return (uint16_t)(mask & deviceMask & 0x7fffu);
}

// Makes one recording of up to ten minutes at each full hour in [start, end), for all channels of
// the mask together. An empty mask or span gives an empty list.
std::vector<tagZlmkHistoryListItem> simulatedRecordings(uint32_t start, uint32_t end, uint16_t channelMask,
                                                        size_t limit, bool &truncated) {
    std::vector<tagZlmkHistoryListItem> items;
    truncated = false;
    if (channelMask == 0 || end <= start) {
        return items;
    }
    // 64-bit, so that a span near the end of the 32-bit scale cannot wrap around.
    uint64_t hour = ((uint64_t)start + 3599) / 3600 * 3600;
    // The first hour is rounded up: 3600 stays 3600, 3601 becomes 7200. A recording already under
    // way at start is therefore not listed.
    for (; hour < end; hour += 3600) {
        if (items.size() >= limit) {
            // Reached only when another hour is still due, so a list that ends exactly at the
            // limit isn't marked as cut.
            truncated = true;
            break;
        }
        tagZlmkHistoryListItem item;
        item.startTime = (uint32_t)hour;
        // The last recording is cut at the end of the span: with end = 7500 the one from 7200
        // lasts 300 s, not 600.
        item.endTime = (uint32_t)(hour + 600 < end ? hour + 600 : end);
        item.channelMask = channelMask;
        items.push_back(item);
    }
    return items;
}

// Draws the channel number in white on a coloured ramp, as NV12. The caller provides width *
// height * 3 / 2 bytes: the luma plane, then the interleaved U,V plane. The background comes
// first, as the digits overwrite it.
void renderChannelPicture(unsigned channel, unsigned width, unsigned height, unsigned char *nv12) {
    unsigned char *luma = nv12;
    unsigned char *uv = nv12 + (size_t)width * height;

    // Chroma of the channel's colour: points on a circle around grey, one per channel.
    static const unsigned char kColours[16][2] = {
        {128, 128}, {90, 240}, {54, 34},   {240, 110}, {166, 16},  {16, 146}, {200, 200}, {60, 180},
        {180, 60},  {110, 90}, {230, 180}, {30, 90},   {150, 230}, {100, 30}, {210, 60},  {70, 120},
    };
    const unsigned char cu = kColours[channel % 16][0];
    const unsigned char cv = kColours[channel % 16][1];

    for (unsigned row = 0; row < height; ++row) {
        for (unsigned col = 0; col < width; ++col) {
            // A ramp from left to right with a faint band pattern whose pitch depends on the channel.
            unsigned ramp = 40 + col * 120 / width;
            // The bands are 8 + 2 * channel rows high, 14 for channel 3. The ramp stays below 160,
            // so with 12 added the sum fits in a byte.
            unsigned band = ((row / (8 + channel * 2)) & 1) ? 12 : 0;
            luma[(size_t)row * width + col] = (unsigned char)(ramp + band);
        }
    }
    for (unsigned row = 0; row < height / 2; ++row) {
        for (unsigned col = 0; col < width / 2; ++col) {
            uv[(size_t)row * width + 2 * col] = cu;
            uv[(size_t)row * width + 2 * col + 1] = cv;
        }
    }

    // All sizes follow from the height. At 1280 x 720 a digit is 300 high and 150 wide with
    // strokes of 37 and a gap of 50; two digits take 350 and start at x = 465, the second at 665.
    const int digitH = (int)height * 5 / 12;
    const int digitW = digitH / 2;
    // Very small pictures would give a stroke of 0, so it is at least one pixel.
    const int stroke = digitH / 8 > 1 ? digitH / 8 : 1;
    const int gap = digitW / 3;
    const bool twoDigits = channel >= 10;
    const int totalW = twoDigits ? digitW * 2 + gap : digitW;
    int x = ((int)width - totalW) / 2;
    const int y = ((int)height - digitH) / 2;
    if (twoDigits) {
        drawDigit(luma, uv, width, height, (int)(channel / 10 % 10), x, y, digitW, digitH, stroke);
        x += digitW + gap;
    }
    drawDigit(luma, uv, width, height, (int)(channel % 10), x, y, digitW, digitH, stroke);
}

// The log always has its two heading lines. Bad times, an empty span and a cut list are reported
// as lines starting with "#", not as errors.
std::vector<std::string> exportLogLines(const tagDownloadMediaInfo &info, uint32_t deviceMask, size_t limit) {
    std::vector<std::string> lines;
    lines.push_back("# qxzlmk-host simulated device log");
    lines.push_back("# channel " + std::to_string(info.channel) + ", from " + info.startTime + " to " + info.endTime);
    uint32_t start = 0, end = 0;
    if (!parseDeviceTime(info.startTime, start) || !parseDeviceTime(info.endTime, end)) {
        lines.push_back("# the span is not two times of 14 digits; no events listed");
        return lines;
    }
    bool truncated = false;
    uint16_t mask = queriedChannels(info.channel, deviceMask);
    if (mask == 0) {
        mask = (uint16_t)(deviceMask & 0x7fffu); // channel 0 or none: the whole device
    }
    auto recordings = simulatedRecordings(start, end, mask, limit, truncated);
    for (const auto &r : recordings) {
        // All starts of a recording come before its stops, which keeps the log in time order when
        // several channels share the recording.
        for (int pass = 0; pass < 2; ++pass) {
            for (unsigned n = 0; n < 15; ++n) {
                if (r.channelMask & (1u << n)) {
                    lines.push_back(timeText(pass == 0 ? r.startTime : r.endTime) + " INFO  channel " +
                                    std::to_string(n + 1) +
                                    (pass == 0 ? ": recording started" : ": recording stopped"));
                }
            }
        }
    }
    if (recordings.empty()) {
        lines.push_back("# no events in this span");
    }
    if (truncated) {
        // There is one recording per hour, so the limit counts hours, not lines: each hour adds
        // two lines per channel.
        lines.push_back("# list cut after " + std::to_string(limit) + " hours");
    }
    return lines;
}

} // namespace host
} // namespace qx
