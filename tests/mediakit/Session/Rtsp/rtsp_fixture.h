#pragma once
// Shared pieces of the RTSP server tests: the RTMP servers and clips of the RTMP tests (ffmpeg
// publishes over RTMP), the RTSP and RTSPS servers under test, and a blocking RTSP client on the
// wire layer for what real players cannot be made to do (bad requests, stalled readers).
#include "tests/mediakit/Session/Rtmp/rtmp_fixture.h"

#include "mediakit/Wire/Rtsp/RtpPacketizer.h"
#include "mediakit/Wire/Rtsp/RtspAuth.h"
#include "mediakit/Forms/Rtsp/RtspMediaSource.h"
#include "mediakit/Wire/Rtsp/RtspParser.h"
#include "mediakit/Session/Rtsp/RtspSession.h"

namespace rtsptest {

using namespace rtmptest;

// RTMP (publishing) and RTSP/RTSPS (playing) servers of one test.
struct RtspServers {
    Servers rtmp;
    toolkit::TcpServer::Ptr rtsp;
    toolkit::TcpServer::Ptr rtsps;
    uint16_t port = 0;
    uint16_t ssl_port = 0;

    RtspServers() {
        rtsp = std::make_shared<toolkit::TcpServer>();
        rtsp->start<mediakit::RtspSession>(0, "127.0.0.1");
        port = rtsp->getPort();
        rtsps = std::make_shared<toolkit::TcpServer>();
        rtsps->start<toolkit::SessionWithSSL<mediakit::RtspSession>>(0, "127.0.0.1");
        ssl_port = rtsps->getPort();
    }
    ~RtspServers() {
        rtsp.reset();
        rtsps.reset();
        for (int round = 0; round < 2; ++round) {
            toolkit::EventPollerPool::Instance().for_each(
                [](const toolkit::EventPoller::Ptr &poller) { poller->sync([] {}); });
        }
    }
    RtspServers(const RtspServers &) = delete;
    RtspServers &operator=(const RtspServers &) = delete;

    std::string publishUrl(const std::string &stream) const { return rtmp.url(stream); }
    std::string url(const std::string &stream, const std::string &app = "live") const {
        return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + app + "/" + stream;
    }
    std::string sslUrl(const std::string &stream, const std::string &app = "live") const {
        return "rtsps://127.0.0.1:" + std::to_string(ssl_port) + "/" + app + "/" + stream;
    }
};

// 14 s of the same picture and tone, for recordings longer than the short clip.
inline const std::string &h264LongFlvClip() {
    static std::string path =
        makeClip("h264_aac_14s.flv",
                 "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                 "-t 14 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv");
    return path;
}

inline mediakit::RtspMediaSource::Ptr findRtsp(const std::string &stream, const std::string &app = "live") {
    return std::dynamic_pointer_cast<mediakit::RtspMediaSource>(
        mediakit::MediaSource::find("rtsp", DEFAULT_VHOST, app, stream));
}

// ffprobe over RTSP with the given transport ("tcp" or "udp").
inline std::string probeRtsp(const std::string &url, const std::string &transport, int timeout_sec = 30) {
    std::string out;
    runCapture("ffprobe -v error -rtsp_transport " + transport +
                   " -timeout 15000000 -show_entries stream=codec_name,codec_type,width,height,sample_rate -of "
                   "default=noprint_wrappers=1 '" +
                   url + "' 2>&1",
               &out, timeout_sec);
    return out;
}

inline bool has(const std::string &text, const std::string &line) {
    return text.find(line + "\n") != std::string::npos;
}

// A blocking RTSP client: writes requests, reads answers and interleaved frames.
class RtspClient {
public:
    ~RtspClient() { close(); }

    bool open(uint16_t port, int rcvbuf = 0) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (_fd < 0) return false;
        if (rcvbuf) ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    void close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }
    bool sendRaw(const std::string &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            auto n = ::send(_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += n;
        }
        return true;
    }
    // Sends a request with the next CSeq (unless the headers carry one) and the Session.
    bool request(const std::string &method, const std::string &url,
                 std::vector<std::pair<std::string, std::string>> headers = {}, bool with_cseq = true) {
        mediakit::RtspMessage m;
        m.method = method;
        m.url = url;
        m.version = "RTSP/1.0";
        if (with_cseq) m.headers.emplace_back("CSeq", std::to_string(++_cseq));
        if (!session.empty()) m.headers.emplace_back("Session", session);
        for (auto &h : headers) m.headers.push_back(h);
        return sendRaw(mediakit::rtspSerialize(m));
    }
    // The next message (interleaved frames before it are counted and dropped). False on close or
    // time-out.
    bool readMessage(mediakit::RtspMessage &out, int timeout_ms = 10000) {
        mediakit::RtspItem item;
        while (next(item, timeout_ms)) {
            if (item.kind == mediakit::RtspItem::kMessage) {
                out = item.message;
                auto s = out.header("Session");
                if (!s.empty()) session = mediakit::rtspSessionId(s);
                return true;
            }
            ++frames;
        }
        return false;
    }
    bool next(mediakit::RtspItem &item, int timeout_ms = 10000) {
        while (true) {
            if (!_buf.empty()) {
                auto r = _split.input(_buf.data(), _buf.size(), item);
                if (r.failed()) return false;
                _buf.erase(0, r.used);
                if (r.done()) return true;
            }
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            char tmp[65536];
            auto n = ::recv(_fd, tmp, sizeof(tmp), 0);
            if (n <= 0) return false;
            _buf.append(tmp, n);
        }
    }
    // True when the server closed the connection within the time.
    bool waitClosed(int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                char tmp[65536];
                auto n = ::recv(_fd, tmp, sizeof(tmp), 0);
                if (n <= 0) return true;
            }
        }
        return false;
    }
    int fd() const { return _fd; }

    std::string session;
    size_t frames = 0;

private:
    int _fd = -1;
    int _cseq = 0;
    std::string _buf;
    mediakit::RtspSplitter _split;
};

} // namespace rtsptest

namespace rtsptest {

// Publishes the clip over RTMP in a loop (timestamps keep rising), `speed` times real time, until
// stopped.
class LoopPublisher {
public:
    LoopPublisher(uint16_t port, const std::string &stream, double speed) {
        ok = client.connect(port) && client.publish(stream) == "NetStream.Publish.Start";
        if (!ok) return;
        client.sendMessage(
            *mediakit::RtmpPacket::create(5, mediakit::MSG_DATA, 0, 1, mediakit::makeMetaDataBody(h264Content().meta)));
        _thread = std::thread([this, speed] {
            auto &packets = h264Content().packets;
            const uint32_t span = packets.back()->_time_stamp + 40;
            auto start = std::chrono::steady_clock::now();
            for (uint32_t loop = 0; !_stop; ++loop) {
                for (auto &pkt : packets) {
                    if (_stop) break;
                    if (loop && pkt->isConfigFrame()) continue;
                    const uint32_t stamp = loop * span + pkt->_time_stamp;
                    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(stamp * 1000 / speed)));
                    if (!client.sendMedia(*pkt, stamp)) return;
                }
            }
        });
    }
    ~LoopPublisher() { stop(); }
    void stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    TestClient client;
    bool ok = false;

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The server-side session of a client socket.
inline toolkit::Session::Ptr sessionOf(int client_fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(client_fd, reinterpret_cast<sockaddr *>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);
    toolkit::Session::Ptr found;
    toolkit::SessionMap::Instance().for_each_session([&](const std::string &, const toolkit::Session::Ptr &s) {
        if (s->get_peer_port() == port) found = s;
    });
    return found;
}

// DESCRIBE, SETUP of every track over TCP (channels 2n, 2n+1 unless `channels` says otherwise) and
// PLAY; false with the failing status in `status`.
inline bool playTcp(RtspClient &c, const std::string &url, int *status = nullptr, int first_channel = -1) {
    mediakit::RtspMessage rsp;
    if (!c.request("DESCRIBE", url, {{"Accept", "application/sdp"}}) || !c.readMessage(rsp) || rsp.status != 200) {
        if (status) *status = rsp.status;
        return false;
    }
    const bool two = rsp.body.find("trackID=1") != std::string::npos;
    for (int t = 0; t < (two ? 2 : 1); ++t) {
        const int ch = first_channel >= 0 ? first_channel + 2 * t : 2 * t;
        if (!c.request("SETUP", url + "/trackID=" + std::to_string(t),
                       {{"Transport",
                         "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(ch) + "-" + std::to_string(ch + 1)}}) ||
            !c.readMessage(rsp) || rsp.status != 200) {
            if (status) *status = rsp.status;
            return false;
        }
    }
    if (!c.request("PLAY", url, {{"Range", "npt=0.000-"}}) || !c.readMessage(rsp) || rsp.status != 200) {
        if (status) *status = rsp.status;
        return false;
    }
    return true;
}

} // namespace rtsptest
