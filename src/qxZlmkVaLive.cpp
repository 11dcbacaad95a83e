// Live video control: the device address, the host's channels, starting and stopping the push
// of a channel into the module's RTMP server, and the start-wait-answer sequence of a live view.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "mediakit/Core/config.h"
#include "qx/osal/qx_time.h"
#include "src/qxZlmkVa.h"
#include "src/qxZlmkVaUtil.h"
#include "src/zlmkLog.h"
#include "toolkit/Util/util.h"

namespace qx {
namespace zlmk {

using qx::osal::get_tickcount32;

// Interfaces whose IPv4 address is the device address, tried in order. The device's wireless
// interfaces by default; development set-ups name "lo" or "eth0".
const std::string kDeviceInterfaces = "device.interfaces";

static toolkit::onceToken s_deviceKeys([]() { toolkit::mINI::Instance()[kDeviceInterfaces] = "wlan0;wlan1"; });

namespace {

std::vector<std::string> interfaceNames(const std::string &text) {
    std::vector<std::string> out;
    for (auto &piece : toolkit::split(text, ";")) {
        toolkit::trim(piece);
        if (!piece.empty()) {
            out.push_back(piece);
        }
    }
    return out;
}

std::string interfaceAddress(const std::string &name) {
    if (name.size() >= IFNAMSIZ) {
        return std::string();
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string();
    }
    std::string out;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, SIOCGIFADDR, &ifr) == 0 && ifr.ifr_addr.sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {0};
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&ifr.ifr_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) {
            out = text;
        }
    }
    ::close(fd);
    return out;
}

} // namespace

std::string qxZlmkVa::GetLocalIp() {
    GET_CONFIG(std::string, names, kDeviceInterfaces);
    for (const auto &name : interfaceNames(names)) {
        auto ip = interfaceAddress(name);
        if (!ip.empty()) {
            return ip;
        }
    }
    return std::string();
}

std::string qxZlmkVa::ensureLocalIp() {
    {
        std::lock_guard<std::mutex> lk(_mtx);
        if (!localIp.empty()) {
            return localIp;
        }
    }
    // Looked up without the lock (an interface query); an empty result is not kept, so the next
    // caller tries again.
    auto ip = GetLocalIp();
    std::lock_guard<std::mutex> lk(_mtx);
    if (localIp.empty() && !ip.empty()) {
        localIp = ip;
    }
    return localIp;
}

int qxZlmkVa::GetVideoChannel(std::vector<int> &channels) {
    bool ask;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        ask = msgCallback && videoChannelMask == 0;
    }
    if (ask) {
        auto request = std::make_shared<t_zlmk_msg_get_video_num>();
        if (SendToHost(request)) {
            auto num = WaitVAAckOf<t_zlmk_msg_get_video_num>(kWaitMs);
            // The host normally posts back the request itself; a separate answer object must
            // report success as well.
            if (num && request->result == 0 && num->result == 0) {
                std::lock_guard<std::mutex> lk(_mtx);
                videoChannelMask = num->channelMask;
            }
        }
    }
    uint32_t mask;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        mask = videoChannelMask;
    }
    if (mask == 0) {
        return -1;
    }
    for (unsigned int n = 0; n < kMaxChannel; ++n) {
        if (mask & (1u << n)) {
            channels.push_back((int)n + 1);
        }
    }
    return 0;
}

int qxZlmkVa::StartRealVideoRtmp(unsigned int channel, unsigned int streamType) {
    const std::string ip = ensureLocalIp();
    ZLMK_LOG_INFO("ZLMK: ...StartRealVideo <%s> <%u>", ip.c_str(), channel);
    uint32_t port;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        port = rtmpPort;
    }
    auto msg = std::make_shared<t_zlmk_real_video_ctrl>(E_ZLMK_VIDEO_CTRL_START);
    auto info = std::make_shared<tagZlmkRealVideoInfo>();
    info->channel = channel;
    info->url = formatLimited(kUrlBufferSize, "rtmp://%s:%u/live/%d", ip.c_str(), port, (int)channel);
    info->port = port;
    info->streamType = streamType;
    msg->info = info;
    SendToHost(msg);
    return 1;
}

int qxZlmkVa::StopRealVideoRtmp(unsigned int channel) {
    ZLMK_LOG_INFO("ZLMK: ...StopRealVideo <%u>", channel);
    auto msg = std::make_shared<t_zlmk_real_video_ctrl>(E_ZLMK_VIDEO_CTRL_STOP);
    auto info = std::make_shared<tagZlmkRealVideoInfo>();
    info->channel = channel;
    msg->info = info;
    SendToHost(msg);
    return 1;
}

int qxZlmkVa::PlayRealVideo(unsigned int channel, unsigned int streamType, unsigned int urlType,
                            std::map<std::string, std::string> &urls) {
    // Live viewing and playback never run together.
    StopHistoryVideo();

    bool known;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        known = videoChannelMask != 0;
    }
    if (!known) {
        std::vector<int> ignored;
        GetVideoChannel(ignored);
    }

    const uint32_t bit = channelBit(channel);
    bool isLive = false;
    bool start = false;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        if (bit && (liveChannelMask & bit)) {
            // Already pushed: nothing is sent again, only the registration is awaited.
            isLive = true;
        } else if (bit && (videoChannelMask & (1u << (channel - 1)))) {
            // Marked before the host is asked, so that a concurrent request for the same channel
            // waits for this push instead of starting a second one.
            liveChannelMask |= bit;
            // A new push gets the full idle allowance.
            channelWatchTicks[channel] = get_tickcount32(10);
            isLive = true;
            start = true;
        }
    }
    if (start) {
        StartRealVideoRtmp(channel, streamType);
    }

    const bool isOver = WaitHttpRegedit(std::to_string(channel), urlType, kWaitMs);
    if (isLive && isOver) {
        const std::string ip = ensureLocalIp();
        uint32_t port;
        {
            std::lock_guard<std::mutex> lk(_mtx);
            port = httpPort;
        }
        if (urlType & 1) {
            urls["FlvUrl"] = formatLimited(kUrlBufferSize, "http://%s:%u/live/%u.live.flv", ip.c_str(), port, channel);
        }
        if (urlType & 2) {
            urls["Fmp4Url"] = formatLimited(kUrlBufferSize, "http://%s:%u/live/%u.live.mp4", ip.c_str(), port, channel);
        }
        if (urlType & 4) {
            urls["HlsUrl"] = formatLimited(kUrlBufferSize, "http://%s:%u/live/%u/hls.m3u8", ip.c_str(), port, channel);
        }
        ZLMK_LOG_INFO("ZLMK: isLive<%s> isOver<%s>", "true", "true");
        return 0;
    }
    // A number that is no channel started nothing; stopping "every channel" for it would end the
    // live views of other clients.
    if (bit) {
        StopRealVideo(channel);
    }
    ZLMK_LOG_INFO("ZLMK: isLive<%s> isOver<%s>", isLive ? "true" : "false", isOver ? "true" : "false");
    return -1;
}

bool qxZlmkVa::StartOnDemand(unsigned int channel) {
    const uint32_t bit = channelBit(channel);
    if (!bit) {
        return false;
    }
    bool known;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        known = videoChannelMask != 0;
    }
    if (!known) {
        std::vector<int> ignored;
        GetVideoChannel(ignored);
    }
    {
        std::lock_guard<std::mutex> lk(_mtx);
        if ((liveChannelMask & bit) || !(videoChannelMask & (1u << (channel - 1)))) {
            return false;
        }
        // Marked and timed as a start call does, so the idle check stops it once nobody watches.
        liveChannelMask |= bit;
        channelWatchTicks[channel] = get_tickcount32(10);
    }
    ZLMK_LOG_INFO("ZLMK: channel <%u> asked for by a player: starting its push", channel);
    StartRealVideoRtmp(channel, 0);
    return true;
}

int qxZlmkVa::StopRealVideo(unsigned int channel) {
    std::vector<unsigned int> stops;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        const bool one = channelBit(channel) != 0;
        for (unsigned int c = 1; c <= kMaxChannel; ++c) {
            if ((one && c != channel) || !(liveChannelMask & channelBit(c))) {
                continue;
            }
            // Cleared before the host is told, so that two stops never both send.
            liveChannelMask &= ~channelBit(c);
            channelWatchTicks[c] = 0;
            stops.push_back(c);
        }
    }
    for (auto c : stops) {
        StopRealVideoRtmp(c);
    }
    return 0;
}

} // namespace zlmk
} // namespace qx
