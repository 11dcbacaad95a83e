// Stream addresses: origin type names, tuples, MediaInfo.
#include "mediakit/Source/MediaSource.h"

#include <cctype>
#include <stdexcept>

#include "mediakit/Wire/Http/strCoding.h"
#include "toolkit/Network/sockutil.h"

using namespace toolkit;

namespace mediakit {

// ---------------------------------------------------------------------------------------------------
// Origin types

std::string getOriginTypeString(MediaOriginType type) {
    switch (type) {
    case MediaOriginType::unknown:
        return "unknown";
    case MediaOriginType::rtmp_push:
        return "rtmp_push";
    case MediaOriginType::rtsp_push:
        return "rtsp_push";
    case MediaOriginType::rtp_push:
        return "rtp_push";
    case MediaOriginType::pull:
        return "pull";
    case MediaOriginType::ffmpeg_pull:
        return "ffmpeg_pull";
    case MediaOriginType::mp4_vod:
        return "mp4_vod";
    case MediaOriginType::device_chn:
        return "device_chn";
    case MediaOriginType::rtc_push:
        return "rtc_push";
    case MediaOriginType::srt_push:
        return "srt_push";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------------------------------
// MediaTuple / MediaInfo

bool equalMediaTuple(const MediaTuple &a, const MediaTuple &b) {
    return a.vhost == b.vhost && a.app == b.app && a.stream == b.stream;
}

namespace {

uint16_t defaultPort(const std::string &schema) {
    static const std::map<std::string, uint16_t> ports = {{"rtmp", 1935}, {"rtmps", 443}, {"rtsp", 554},
                                                          {"rtsps", 322}, {"http", 80},   {"https", 443}};
    auto it = ports.find(schema);
    return it == ports.end() ? 0 : it->second;
}

bool badText(const std::string &text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// A name that becomes one folder level of recordings: no separators, not "." or "..".
void checkSegment(const std::string &what, const std::string &seg, const std::string &url) {
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string::npos) {
        throw std::invalid_argument("invalid " + what + " in url: " + url);
    }
}

} // namespace

void MediaInfo::parse(const std::string &url) {
    if (badText(url)) {
        throw std::invalid_argument("url contains a control character");
    }
    MediaInfo out;
    out.full_url = url;
    auto pos = url.find("://");
    if (pos == std::string::npos || pos == 0) {
        throw std::invalid_argument("url has no schema: " + url);
    }
    out.schema = strToLower(url.substr(0, pos));
    for (char c : out.schema) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            throw std::invalid_argument("invalid schema in url: " + url);
        }
    }
    std::string rest = url.substr(pos + 3);
    auto qpos = rest.find('?');
    if (qpos != std::string::npos) {
        out.params = rest.substr(qpos + 1);
        rest.resize(qpos);
    }
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

    // Credentials (rtsp://user:pass@host/...) are not part of the identity and are dropped.
    auto at = authority.rfind('@');
    if (at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    std::string port_text;
    if (!authority.empty() && authority[0] == '[') {
        auto end = authority.find(']');
        if (end == std::string::npos) {
            throw std::invalid_argument("unclosed IPv6 address in url: " + url);
        }
        out.host = authority.substr(1, end - 1);
        auto after = authority.substr(end + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                throw std::invalid_argument("invalid host in url: " + url);
            }
            port_text = after.substr(1);
            if (port_text.empty()) {
                throw std::invalid_argument("empty port in url: " + url);
            }
        }
    } else {
        auto colon = authority.find(':');
        if (colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos) {
            out.host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) {
                throw std::invalid_argument("empty port in url: " + url);
            }
        } else {
            // No port, or a bare IPv6 address.
            out.host = authority;
        }
    }
    if (out.host.empty()) {
        throw std::invalid_argument("url has no host: " + url);
    }
    if (!port_text.empty()) {
        unsigned long port = 0;
        for (char c : port_text) {
            if (!isdigit(static_cast<unsigned char>(c)) || port > 65535) {
                throw std::invalid_argument("invalid port in url: " + url);
            }
            port = port * 10 + (c - '0');
        }
        if (port == 0 || port > 65535) {
            throw std::invalid_argument("invalid port in url: " + url);
        }
        out.port = static_cast<uint16_t>(port);
    } else {
        out.port = defaultPort(out.schema);
    }

    auto app_end = path.find('/');
    if (app_end == std::string::npos) {
        throw std::invalid_argument("url has no app and stream: " + url);
    }
    out.app = path.substr(0, app_end);
    out.stream = path.substr(app_end + 1);
    while (!out.stream.empty() && out.stream.back() == '/') {
        out.stream.pop_back();
    }
    checkSegment("app", out.app, url);
    if (out.stream.empty()) {
        throw std::invalid_argument("url has no stream: " + url);
    }
    for (auto &seg : split(out.stream, "/")) {
        checkSegment("stream", seg, url);
    }

    std::string vhost;
    for (auto &kv : split(out.params, "&")) {
        auto eq = kv.find('=');
        if (eq != std::string::npos && kv.compare(0, eq, "vhost") == 0) {
            vhost = strCoding::UrlDecodeForm(kv.substr(eq + 1));
        }
    }
    if (vhost.empty()) {
        GET_CONFIG(bool, enable_vhost, General::kEnableVhost);
        if (enable_vhost && out.host != "localhost" && !SockUtil::is_ipv4(out.host.data()) &&
            !SockUtil::is_ipv6(out.host.data())) {
            vhost = strToLower(out.host);
        }
    }
    if (vhost.empty()) {
        vhost = DEFAULT_VHOST;
    }
    if (badText(vhost) || vhost.find('/') != std::string::npos) {
        throw std::invalid_argument("invalid vhost in url: " + url);
    }
    checkSegment("vhost", vhost, url);
    out.vhost = std::move(vhost);
    *this = std::move(out);
}

std::string MediaInfo::getUrl() const {
    return schema + "://" + vhost + "/" + app + "/" + stream;
}

} // namespace mediakit
