// Recorded video: the host's list of recorded spans, cut into three-minute pieces, and playback
// of a span pushed by the host as the stream "history".
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qx/osal/qx_time.h"
#include "src/qxZlmkVa.h"
#include "src/qxZlmkVaUtil.h"
#include "src/zlmkLog.h"

namespace qx {
namespace zlmk {

using qx::osal::get_tickcount32;

namespace {

// Length of one listed piece of a recording (seconds).
constexpr uint32_t kPieceSeconds = 180;
// Device time texts are local time of the device's fixed zone (UTC+8).
constexpr int kDeviceZoneSeconds = 28800;

// Copies at most 23 bytes and terminates after them, so a longer text is cut silently and an empty
// one gives "". Only the copied bytes and the terminator are written; the rest of the buffer keeps
// what it held.
void copyText(char (&dst)[24], const std::string &src) {
    const size_t n = std::min(src.size(), sizeof(dst) - 1);
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

std::string timeText(uint32_t seconds) {
    auto text = qx::osal::x_time_2string(seconds, 2000, true);
    // 23 characters plus the terminator fill the 24-byte fields that copyText writes to.
    if (text.size() > 23) {
        text.resize(23);
    }
    return text;
}

// `bit` is the zero-based position in the span's channel mask, while the stored channel counts
// from 1: bit 0 becomes channel 1. The log line below prints the zero-based value.
void addPiece(std::vector<tag_historyquery_item> &items, uint32_t from, uint32_t to, unsigned int bit) {
    tag_historyquery_item item;
    item.startTime = from;
    const auto startText = timeText(from);
    const auto endText = timeText(to);
    copyText(item.startText, startText);
    copyText(item.endText, endText);
    item.channel = bit + 1;
    ZLMK_LOG_INFO("ZLMK: <%d:%s ~ %s>", (int)bit, item.startText, item.endText);
    items.push_back(item);
}

// Every span as pieces of exactly three minutes and one last piece of what remains, once per
// channel of its mask.
void expand(const std::vector<tagZlmkHistoryListItem> &spans, std::vector<tag_historyquery_item> &items) {
    for (const auto &span : spans) {
        const uint32_t a = span.startTime;
        const uint32_t b = span.endTime;
        // Bits 0 to 14 stand for channels 1 to 15 here; higher bits of the host's mask are
        // ignored. This numbering differs from historyChannelMask, where channel c has bit c.
        for (unsigned int n = 0; n < qxZlmkVa::kMaxChannel; ++n) {
            if (!(span.channelMask & (1u << n))) {
                continue;
            }
            // With a span of 1000 to 1400 the loop adds 1000-1180 and 1180-1360, and the step
            // after it adds 1360-1400. A span of exactly 180 seconds skips the loop and becomes
            // one piece. An empty or reversed span adds nothing, because p < b is tested before
            // the unsigned subtraction.
            uint32_t p = a;
            // Compared as a difference, so that a span near the end of the time scale cannot
            // wrap around and never end.
            while (p < b && b - p > kPieceSeconds) {
                addPiece(items, p, p + kPieceSeconds, n);
                p += kPieceSeconds;
            }
            if (p < b) {
                addPiece(items, p, b, n);
            }
        }
    }
}

} // namespace

// The text is read by fixed field widths, four digits for the year and two for each other field;
// fields missing at the end stay 0. For "20240101080000" the 8 hours equal the 28800 seconds taken
// off, so the result is that of midnight on the same day without the offset.
int qxZlmkVa::StringTimeToUint32(std::string text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    sscanf(text.c_str(), "%04d%02d%02d%02d%02d%02d", &year, &month, &day, &hour, &minute, &second);
    qx::osal::x_tm_t tm;
    tm.second = (uint8_t)second;
    tm.minute = (uint8_t)minute;
    tm.hour = (uint8_t)hour;
    tm.reserved = 0;
    tm.day = (uint8_t)day;
    // The text counts months from 1, the time structure from 0.
    tm.month = (uint8_t)(month - 1);
    tm.year = (uint16_t)year;
    return (int)(qx::osal::x_mktime(&tm) - (uint32_t)kDeviceZoneSeconds);
}

// Blocks the calling thread for up to kWaitMs. No callback, no answer in time and a non-zero
// result all look the same to the caller: an empty list, since old items are cleared first.
void qxZlmkVa::GetHistoryVideo(unsigned int channel, std::string startTime, std::string endTime,
                               std::vector<tag_historyquery_item> &items) {
    ZLMK_LOG_INFO("ZLMK: chn<%u> startTime<%s> endTime<%s>", channel, startTime.c_str(), endTime.c_str());
    items.clear();
    auto request = std::make_shared<t_zlmk_get_history_video_list>();
    auto info = std::make_shared<tagZlmkHistoryListInfo>();
    info->channel = channel;
    info->startTime = startTime;
    info->endTime = endTime;
    request->info = info;
    if (SendToHost(request)) {
        auto answer = WaitVAAckOf<t_zlmk_get_history_video_list_ack>(kWaitMs);
        if (answer && answer->result == 0) {
            expand(answer->items, items);
            // expand groups the pieces by span and channel, so they must be sorted to run in time
            // order across channels. Pieces with the same start, such as those of two channels
            // recorded together, come in no defined order.
            std::sort(items.begin(), items.end(), [](const tag_historyquery_item &x, const tag_historyquery_item &y) {
                return x.startTime < y.startTime;
            });
        }
    }
    ZLMK_LOG_INFO("ZLMK: ..... Get History Video ....");
}

// The return value is 1 whether or not the request reached the host. PlayHistoryVideo learns the
// outcome by waiting for the stream "history" to be registered.
int qxZlmkVa::StartHistoryVideoRtmp(unsigned int channel, std::string startTime, std::string endTime,
                                    unsigned int streamType) {
    const std::string ip = ensureLocalIp();
    ZLMK_LOG_INFO("ZLMK: ...StartHistoryVideo <%s> <%u>", ip.c_str(), channel);
    uint32_t port;
    {
        // The port is copied out so that the lock is released before SendToHost, which runs the
        // host callback on this thread.
        std::lock_guard<std::mutex> lk(_mtx);
        port = rtmpPort;
    }
    auto msg = std::make_shared<t_zlmk_history_video_ctrl>(E_ZLMK_VIDEO_CTRL_START);
    auto info = std::make_shared<tagZlmkHistoryVideoInfo>();
    info->channel = channel;
    info->url = formatLimited(kUrlBufferSize, "rtmp://%s:%u/live/history", ip.c_str(), port);
    info->port = port;
    info->startTime = startTime;
    info->endTime = endTime;
    info->streamType = streamType;
    msg->info = info;
    SendToHost(msg);
    return 1;
}

// Sends the request only and leaves historyChannelMask as it is; StopHistoryVideo does the
// bookkeeping.
int qxZlmkVa::StopHistoryVideoRtmp(unsigned int channel) {
    ZLMK_LOG_INFO("ZLMK: ...StopHistoryVideo <%u>", channel);
    auto msg = std::make_shared<t_zlmk_history_video_ctrl>(E_ZLMK_VIDEO_CTRL_STOP);
    auto info = std::make_shared<tagZlmkHistoryVideoInfo>();
    info->channel = channel;
    msg->info = info;
    SendToHost(msg);
    return 1;
}

// Bits are cleared under the lock and the requests sent after it is released. When two threads
// stop at once, each running channel is therefore claimed by just one of them. With no playback
// running, nothing is sent.
int qxZlmkVa::StopHistoryVideo() {
    std::vector<unsigned int> stops;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        for (unsigned int c = 1; c <= kMaxChannel; ++c) {
            if (historyChannelMask & channelBit(c)) {
                historyChannelMask &= ~channelBit(c);
                stops.push_back(c);
            }
        }
        playbackWatchTick = 0;
    }
    for (auto c : stops) {
        StopHistoryVideoRtmp(c);
    }
    return 0;
}

int qxZlmkVa::PlayHistoryVideo(unsigned int channel, std::string startTime, std::string endTime,
                               unsigned int streamType, unsigned int urlType,
                               std::map<std::string, std::string> &urls) {
    // The two numbers serve the log line only; the host receives the original texts.
    const uint32_t begin = (uint32_t)StringTimeToUint32(startTime);
    const uint32_t end = (uint32_t)StringTimeToUint32(endTime);
    ZLMK_LOG_INFO("ZLMK: BeginTime<%u> EndTime<%u> beginStr<%s> urlType<%x>", begin, end, timeText(begin).c_str(),
                  urlType);

    // Live viewing and playback never run together.
    StopRealVideo(0);

    bool running;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        running = historyChannelMask != 0;
    }
    if (running) {
        StopHistoryVideo();
        // The old stream must be gone before the new one is asked for, or the wait below would
        // see the old registration.
        WaitHttpExit("history", urlType, kWaitMs);
    }

    // A zero bit means the channel cannot be played: no request is sent, the mask stays empty, and
    // the call ends with -1 after the wait below.
    const uint32_t bit = channelBit(channel);
    if (bit) {
        {
            // Set before the host is asked, and together, so that no other thread sees the new
            // playback as running with an outdated watch tick.
            std::lock_guard<std::mutex> lk(_mtx);
            historyChannelMask |= bit;
            playbackWatchTick = get_tickcount32(10);
        }
        StartHistoryVideoRtmp(channel, startTime, endTime, streamType);
    }

    const bool isOver = WaitHttpRegedit("history", urlType, kWaitMs);
    uint32_t mask;
    {
        // Read again because another thread may have stopped the playback during the wait. The
        // start then counts as failed even if the stream was registered.
        std::lock_guard<std::mutex> lk(_mtx);
        mask = historyChannelMask;
    }
    int ret;
    if (mask != 0 && isOver) {
        const std::string ip = ensureLocalIp();
        uint32_t port;
        {
            std::lock_guard<std::mutex> lk(_mtx);
            port = httpPort;
        }
        const char *stream = "history";
        // The bits are independent: urlType 5 adds FlvUrl and HlsUrl. Entries for forms not asked
        // for are left untouched.
        if (urlType & 1) {
            urls["FlvUrl"] = formatLimited(kUrlBufferSize, "http://%s:%u/live/%s.live.flv", ip.c_str(), port, stream);
        }
        if (urlType & 2) {
            urls["Fmp4Url"] = formatLimited(kUrlBufferSize, "http://%s:%u/live/%s.live.mp4", ip.c_str(), port, stream);
        }
        if (urlType & 4) {
            urls["HlsUrl"] = formatLimited(kUrlBufferSize, "http://%s:%u/live/%s/hls.m3u8", ip.c_str(), port, stream);
        }
        ret = 0;
    } else {
        // Takes back the mask bit and tells the host to stop, so a stream that registers too late
        // is not left marked as running.
        StopHistoryVideo();
        ret = -1;
    }
    {
        std::lock_guard<std::mutex> lk(_mtx);
        mask = historyChannelMask;
    }
    ZLMK_LOG_INFO("ZLMK: history play mask<%x> iRet<%d> isOver<%s>", mask, ret, isOver ? "true" : "false");
    return ret;
}

void qxZlmkVa::HistoryVideoCtrl(unsigned int ctrlType, unsigned int channel) {
    ZLMK_LOG_INFO("ZLMK: history ctrl type <%u>", ctrlType);
    {
        // The lock ends with this block, as it must: StopHistoryVideo below locks the same
        // non-recursive mutex, and SendToHost runs the host callback.
        std::lock_guard<std::mutex> lk(_mtx);
        if (historyChannelMask == 0) {
            // Controls only mean something while a playback runs.
            return;
        }
    }
    if (ctrlType != 0 && ctrlType != 1) {
        // Stops every running playback channel, whatever `channel` says.
        StopHistoryVideo();
        return;
    }
    auto msg = std::make_shared<t_zlmk_history_video_ctrl>(ctrlType == 0 ? E_ZLMK_VIDEO_CTRL_PLAYBACK_TYPE0
                                                                         : E_ZLMK_VIDEO_CTRL_PLAYBACK_TYPE1);
    auto info = std::make_shared<tagZlmkHistoryVideoInfo>();
    info->channel = channel;
    msg->info = info;
    SendToHost(msg);
}

} // namespace zlmk
} // namespace qx
