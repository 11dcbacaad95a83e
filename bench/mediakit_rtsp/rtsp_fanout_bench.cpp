// RTSP fan-out beside RTMP: one ~2 Mbit/s stream published over RTMP and played by many players on
// loopback, first N RTMP players, then N RTSP players over TCP (interleaved), each phase against a
// fresh server. The server runs in a child process, so its CPU time and memory are its own
// (/proc/PID/stat and /proc/PID/status); publisher and players run in this process, the players on
// the toolkit's pollers.
//
// Reports per phase the server's CPU time per player-second, its memory per player, and whether
// every player kept up (pictures received in the measuring window against pictures published, gaps
// in each player's picture sequence, lag behind the publisher at the end).
//
//   bench_rtsp_fanout_bench [--players N] [--seconds S] [--merge-ms M] [--server-threads T]
//                           [--only rtmp|rtsp]
#include "bench/mediakit_rtmp/rtmp_fanout.h"
#include "mediakit/Session/Rtsp/RtspSession.h"
#include "mediakit/Wire/Rtsp/RtspParser.h"

using namespace fanoutbench;

namespace {

struct Options : CommonOptions {
    std::string only;
};

// An RTMP listener for the publisher and RTMP players, an RTSP one for RTSP players.
[[noreturn]] void runServer(int merge_ms, int threads, int port_pipe) {
    prepareServer(merge_ms, threads);
    auto server = std::make_shared<TcpServer>();
    server->start<RtmpSession>(0, "127.0.0.1");
    auto rtsp = std::make_shared<TcpServer>();
    rtsp->start<RtspSession>(0, "127.0.0.1");
    const uint16_t ports[2] = {server->getPort(), rtsp->getPort()};
    serveUntilTerm(port_pipe, ports, 2);
}

// An RTSP player over TCP: DESCRIBE, SETUP of both tracks (interleaved 0-1 and 2-3), PLAY; a picture
// is a video packet with the marker bit, its time the RTP time in ms, a skipped stretch a jump of the
// video sequence numbers.
class RtspPlayer : public Player {
public:
    RtspPlayer(const EventPoller::Ptr &poller, std::string url) : Player(poller), _url(std::move(url)) {}

    void onConnect(const SockException &ex) override {
        if (ex) {
            failed = true;
            return;
        }
        request("DESCRIBE", _url, "Accept: application/sdp\r\n");
    }

    void onRecv(const Buffer::Ptr &buf) override {
        bytes.fetch_add(buf->size(), std::memory_order_relaxed);
        const char *data = buf->data();
        size_t size = buf->size();
        while (size) {
            RtspItem item;
            auto r = _split.input(data, size, item);
            if (r.failed()) {
                failed = true;
                shutdown(SockException(Err_other, r.error));
                return;
            }
            data += r.used;
            size -= r.used;
            if (r.needMore()) {
                break;
            }
            if (item.kind == RtspItem::kInterleaved) {
                onRtp(item);
            } else {
                onAnswer(item.message);
            }
        }
    }

private:
    void request(const std::string &method, const std::string &url, const std::string &extra) {
        std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++_cseq) + "\r\n" + extra;
        if (!_session.empty()) {
            req += "Session: " + _session + "\r\n";
        }
        send(req + "\r\n");
    }

    void onAnswer(const RtspMessage &m) {
        if (m.status != 200) {
            failed = true;
            shutdown(SockException(Err_other, "rtsp answer " + std::to_string(m.status)));
            return;
        }
        if (!m.header("Session").empty()) {
            _session = rtspSessionId(m.header("Session"));
        }
        switch (_step++) {
        case 0:
            request("SETUP", _url + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
            break;
        case 1:
            request("SETUP", _url + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n");
            break;
        case 2:
            request("PLAY", _url, "Range: npt=0.000-\r\n");
            break;
        default:
            break;
        }
    }

    void onRtp(const RtspItem &item) {
        if (item.channel != 0 || item.payload.size() < 12) {
            return;
        }
        const auto *p = reinterpret_cast<const uint8_t *>(item.payload.data());
        // A skipped stretch shows as a jump of the video packets' sequence numbers.
        const uint16_t seq = uint16_t((p[2] << 8) | p[3]);
        if (_have_seq && seq != uint16_t(_seq + 1)) {
            gaps.fetch_add(1, std::memory_order_relaxed);
        }
        _have_seq = true;
        _seq = seq;
        if (!(p[1] & 0x80)) {
            return;
        }
        // The RTP time is the publisher's stream time in 90 kHz units (presentation order).
        const uint32_t rtp = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
        const uint32_t stamp = rtp / 90;
        if (stamp > last_stamp.load(std::memory_order_relaxed)) {
            last_stamp = stamp;
        }
        started = true;
        pictures.fetch_add(1, std::memory_order_relaxed);
    }

    std::string _url;
    std::string _session;
    int _cseq = 0;
    int _step = 0;
    RtspSplitter _split;
    bool _have_seq = false;
    uint16_t _seq = 0;
};

bool parseArgs(int argc, char **argv, Options &opt) {
    auto own = [&](const std::string &flag, const char *next) -> int {
        if (flag != "--only" || !next) {
            return 0;
        }
        opt.only = next;
        return 2;
    };
    return parseOptions(argc, argv, opt, "[--only rtmp|rtsp]", own) &&
           (opt.only.empty() || opt.only == "rtmp" || opt.only == "rtsp");
}

struct Server {
    int pid = 0;
    uint16_t ports[2] = {0, 0};
};

// Forked before this process starts any thread (the child must not inherit a half-copied pool).
bool startServer(const Options &opt, Server &out) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return false;
    }
    out.pid = ::fork();
    if (out.pid == 0) {
        ::close(fds[0]);
        runServer(opt.merge_ms, opt.server_threads, fds[1]);
    }
    ::close(fds[1]);
    const bool ok = ::read(fds[0], out.ports, sizeof(out.ports)) == sizeof(out.ports);
    ::close(fds[0]);
    if (!ok) {
        fprintf(stderr, "the server did not start\n");
    }
    return ok;
}

// One phase: its own server, the publisher, N players of one protocol, one measuring window.
int runPhase(const Options &opt, const Clip &clip, const Server &server, bool rtsp) {
    const int server_pid = server.pid;
    const uint16_t *ports = server.ports;
    const uint16_t port = ports[0];
    printf("\n== %s players ==\nstream: %.2f Mbit/s (%zu messages over %u ms, looped), server pid %d\n",
           rtsp ? "RTSP/TCP" : "RTMP", double(clip.bytes) * 8 / clip.span_ms / 1000, clip.packets.size(), clip.span_ms,
           server_pid);

    Phase phase;
    phase.players = opt.players;
    phase.seconds = opt.seconds;
    phase.merge_ms = opt.merge_ms;
    phase.threads = opt.server_threads ? std::to_string(opt.server_threads) : "default";
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(ports[1]) + "/live/bench";
    measure(clip, server_pid, port, phase, [&](const EventPoller::Ptr &poller) -> std::shared_ptr<Player> {
        if (rtsp) {
            auto p = std::make_shared<RtspPlayer>(poller, url);
            p->startConnect("127.0.0.1", ports[1], 10);
            return p;
        }
        auto p = std::make_shared<RtmpPlayer>(poller);
        p->startConnect("127.0.0.1", port, 10);
        return p;
    });
    ::kill(server_pid, SIGTERM);
    int status = 0;
    ::waitpid(server_pid, &status, 0);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!parseArgs(argc, argv, opt)) {
        return 2;
    }
    raiseFdLimit();
    const auto clip = loadClip(makeClip());
    if (clip.packets.empty()) {
        fprintf(stderr, "empty clip\n");
        return 1;
    }
    Server rtmp_server, rtsp_server;
    if ((opt.only != "rtsp" && !startServer(opt, rtmp_server)) ||
        (opt.only != "rtmp" && !startServer(opt, rtsp_server))) {
        return 1;
    }
    Logger::Instance().setLevel(LWarn);
    int rc = 0;
    if (opt.only != "rtsp") {
        rc |= runPhase(opt, clip, rtmp_server, false);
    }
    if (opt.only != "rtmp") {
        rc |= runPhase(opt, clip, rtsp_server, true);
    }
    return rc;
}
