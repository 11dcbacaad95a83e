// Fan-out of one ~2 Mbit/s live stream to many players on loopback: HTTP-FLV, WebSocket-FLV or
// RTMP, or all three one after the other for a side-by-side comparison.
//
//   build/<dir>/bench_httpflv_fanout_bench [players=1000] [seconds=20] [merge_ms=0] [pollers=0]
//                                          [reader_threads] [form=flv|ws|rtmp|all] [server_cpus]
//
// The server (HttpSession and RtmpSession on ephemeral ports, one "rtmp" source written by a timer
// at 25 video frames of 10 000 bytes and ~43 AAC-sized packets per second) runs in a child process,
// so that its CPU time (utime + stime from /proc/PID/stat) and memory (VmRSS) are measured apart
// from the players; server_cpus ("0-3") pins it. The players are plain non-blocking sockets in this
// process, read with epoll by a few threads; each takes the FLV tags (or RTMP messages) it gets
// apart and checks the frame numbers carried in the video packets.
//
// Reported: server CPU ms per player-second, server memory per player (RSS and heap in use, from a
// baseline with one player of the form playing, so that the form's per-stream data is not counted
// as the players'), the server's sends per player
// and second (sendmsg calls), throughput, and per player: skipped frames (a gap in the numbers),
// disconnects, and how far behind the newest frame the player was at the end. Measurement starts
// after every player has its first key frame and a warm-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Forms/Rtmp/RtmpMediaSource.h"
#include "mediakit/Session/Http/HttpSession.h"
#include "mediakit/Session/Rtmp/RtmpSession.h"
#include "mediakit/Wire/Rtmp/RtmpChunk.h"
#include "mediakit/Wire/Rtmp/RtmpHandshake.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mINI.h"

using namespace mediakit;

namespace {

constexpr int kFps = 25;
// At 25 fps this is a key frame every 2 s.
constexpr int kGop = 50;
constexpr size_t kVideoBytes = 10000;
constexpr size_t kAudioBytes = 200;
// An AAC frame covers 1024 samples, which gives 43.07 packets per second. With the sizes above the
// stream is (25 * 10000 + 43.07 * 200) * 8 = 2.07 Mbit/s.
constexpr double kAudioPerSecond = 44100.0 / 1024;

// Shared with the child: the newest frame number written.
struct Shared {
    // The struct lies in a shared mapping made before the fork, and atomics let one process store
    // while the other loads without a lock. Relaxed order is enough because each value is used as
    // a sample on its own.
    std::atomic<uint32_t> newest{0};
    std::atomic<int> ready{0};
    std::atomic<uint64_t> sends{0}; // the server's sendmsg calls
    std::atomic<uint64_t> heap{0};  // the server's heap in use (bytes), sampled every second
};

enum class Form { Flv, Ws, Rtmp };

const char *formName(Form f) {
    return f == Form::Flv ? "HTTP-FLV" : f == Form::Ws ? "WebSocket-FLV" : "RTMP";
}

uint64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each player costs a descriptor in this process and another in the server. Raising the soft limit
// to the hard one needs no privilege, and a child forked afterwards inherits it.
void raiseFileLimit() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

// ------------------------------------------------------------------------------------------------
// Server child

[[noreturn]] void runServer(int port_pipe, Shared *shared, int merge_ms, int pollers, Form form) {
    toolkit::Logger::Instance().setLevel(toolkit::LWarn);
    if (pollers > 0) {
        toolkit::EventPollerPool::setPoolSize(pollers);
    }
    auto &ini = toolkit::mINI::Instance();
    // The settings are written first and the reload event sent after them, all before a server
    // starts, so whoever reads the configuration again on that event finds the final values.
    ini[General::kMergeWriteMS] = merge_ms;
    ini[General::kFlowThreshold] = 0;
    toolkit::NoticeCenter::Instance().emitEvent(Broadcast::kBroadcastReloadConfig);

    auto server = std::make_shared<toolkit::TcpServer>();
    if (form == Form::Rtmp) {
        // Port 0 lets the kernel choose a free one; getPort() then gives the number that is sent
        // to the parent.
        server->start<RtmpSession>(0, "127.0.0.1");
    } else {
        server->start<HttpSession>(0, "127.0.0.1");
    }
    uint16_t port = server->getPort();

    auto poller = toolkit::EventPollerPool::Instance().getPoller(false);
    RtmpMediaSource::Ptr src;
    // The source is created on the same poller that later runs the write timer, so it is written
    // from one thread. The timer copies src, which therefore has to be set when sync returns.
    poller->sync([&]() {
        MediaTuple tuple;
        tuple.vhost = DEFAULT_VHOST;
        tuple.app = "live";
        tuple.stream = "bench";
        src = std::make_shared<RtmpMediaSource>(tuple);
        // Configuration packets go in before regist(), so the source has them by the time a player
        // can find it. The lengths are explicit because of the zero bytes inside. The second byte
        // of the video packet is 0, which makes Player::onSeq ignore it instead of counting a
        // frame.
        src->onWrite(RtmpPacket::create(7, MSG_VIDEO, 0, 1, std::string("\x17\x00\x00\x00\x00\x01\x64\x00\x1f", 9)));
        src->onWrite(RtmpPacket::create(6, MSG_AUDIO, 0, 1, std::string("\xaf\x00\x12\x10", 4)));
        src->regist();
    });
    // Counts of what has been written since start. The timer derives the due times from these
    // counts, so a late run does not shift later ones.
    struct Writer {
        uint64_t start = nowMs();
        uint32_t frames = 0;
        uint64_t audio = 0;
    };
    auto writer = std::make_shared<Writer>();
    poller->doDelayTask(1, [writer, src, shared]() -> uint64_t {
        const uint64_t elapsed = nowMs() - writer->start;
        // Frames due by now (catches up after a late wake-up instead of drifting).
        while (writer->frames * 1000ull / kFps <= elapsed) {
            const uint32_t seq = writer->frames++;
            // Computed from the frame number and not added up, so no rounding error builds up: 0,
            // 40, 80 ms and so on.
            const uint32_t stamp = static_cast<uint32_t>(seq * 1000ull / kFps);
            // Each 50th frame starts with 0x17 and the others with 0x27; onSeq reads the key frame
            // mark from the upper four bits. The 1 in the second byte marks a real frame.
            std::string body(seq % kGop == 0 ? "\x17\x01\x00\x00\x00" : "\x27\x01\x00\x00\x00", 5);
            // The number lands in bytes 5 to 8 in host byte order, and onSeq copies it back the
            // same way. That works because both processes run on one machine. The resize then pads
            // the frame to its full size.
            body.append(reinterpret_cast<const char *>(&seq), 4);
            body.resize(kVideoBytes, 'v');
            src->onWrite(RtmpPacket::create(7, MSG_VIDEO, stamp, 1, std::move(body)));
            // Writes the audio due up to this frame's time, so the two kinds stay interleaved.
            // Audio packets fall at 0, 23, 46 ms: the first goes out with frame 0, the second with
            // the frame at 40 ms, the third with the one at 80 ms.
            while (writer->audio * 1000.0 / kAudioPerSecond <= stamp) {
                uint32_t astamp = static_cast<uint32_t>(writer->audio * 1000.0 / kAudioPerSecond);
                std::string abody("\xaf\x01", 2);
                abody.resize(kAudioBytes, 'a');
                src->onWrite(RtmpPacket::create(6, MSG_AUDIO, astamp, 1, std::move(abody)));
                ++writer->audio;
            }
            shared->newest.store(seq, std::memory_order_relaxed);
            shared->sends.store(toolkit::BufferList::sendCalls(), std::memory_order_relaxed);
            // Once per 25 frames is once a second. The sum covers both the heap blocks in use and
            // the large blocks malloc maps separately, which the first figure leaves out.
            if (seq % kFps == 0) {
                const struct mallinfo2 mi = mallinfo2();
                shared->heap.store(mi.uordblks + mi.hblkhd, std::memory_order_relaxed);
            }
        }
        // The loop ended because the next frame is not due yet, so the difference is the time
        // left. At 83 ms the frames for 0, 40 and 80 are out, the next is due at 120, and the
        // timer sleeps 37 ms.
        const uint64_t next = writer->frames * 1000ull / kFps;
        return next > elapsed ? next - elapsed : 1;
    });

    // Sent only after the server listens and the source is registered, so the parent's read of the
    // port is also its signal that both exist.
    if (write(port_pipe, &port, sizeof(port)) != sizeof(port)) {
        _exit(2);
    }
    close(port_pipe);
    // The pollers do the work on their own threads. Never returning keeps server and src alive
    // until a signal ends the process.
    for (;;) {
        pause();
    }
}

// The CPU time runs from the start of the process, so only the difference of two readings means
// anything; the memory is the size at the moment of reading.
struct ProcStat {
    double cpu_ms = 0;
    long rss_kb = 0;
};

ProcStat readProc(pid_t pid) {
    ProcStat out;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name in parentheses; utime and stime are fields 14 and 15.
    auto rp = line.rfind(')');
    // Skipping ") " makes field 3 the first token, so field n has index n - 3: utime (14) is at 11
    // and stime (15) at 12.
    std::istringstream ss(line.substr(rp + 2));
    std::string field;
    std::vector<std::string> fields;
    while (ss >> field) {
        fields.push_back(field);
    }
    if (fields.size() > 13) {
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        out.cpu_ms = (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / tick;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        // rfind with position 0 tests for a prefix. atol then skips the blanks and stops at the
        // unit.
        if (line.rfind("VmRSS:", 0) == 0) {
            out.rss_kb = std::atol(line.c_str() + 6);
        }
    }
    return out;
}

// ------------------------------------------------------------------------------------------------
// Players

struct Player {
    // The form decides which of the members below are used. FLV uses the HTTP head and the tag
    // fields, WebSocket adds the frame fields in front of them, and RTMP uses the handshake, the
    // demuxer and muxer, and seq_buf. The data may be cut anywhere between two calls, so whatever
    // is half read has to be kept here.
    Form form = Form::Flv;
    int fd = -1;
    // WebSocket: the frame header being read, and payload bytes left of the current frame.
    char ws_head[14];
    // Header bytes collected so far; back to 0 once the header is complete.
    size_t ws_head_len = 0;
    uint64_t ws_left = 0;
    // RTMP.
    std::unique_ptr<RtmpHandshakeClient> hs;
    RtmpChunkDemuxer demux;
    RtmpChunkMuxer mux;
    uint64_t since_ack = 0;
    bool head_done = false;
    // Set when the server closes, on a socket error or when the data cannot be parsed. runForm
    // counts such a player as disconnected after joining the reader threads.
    bool eof = false;
    std::string head;
    // FLV parsing: bytes to skip (file header, tag bodies not looked at), tag header collection.
    size_t skip = 13;
    char tag[16];
    size_t tag_len = 0;
    bool in_body = false;
    size_t body_left = 0;
    bool want_seq = false;
    // Five bytes of video packet header and the four of the frame number, just what onSeq needs.
    char seq_buf[9];
    size_t seq_len = 0;
    // Counters (read by the main thread only after the reader threads were told to stop).
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> gaps{0};
    // -1 means no frame yet. A player joins in the middle of the stream, so its first number may
    // be anything and is not taken for a gap.
    std::atomic<int64_t> last_seq{-1};
    std::atomic<bool> got_key{false};

    void onTagHeader() {
        const uint8_t type = static_cast<uint8_t>(tag[0]);
        // A 24-bit length, high byte first: 00 27 10 is 10000. The casts keep bytes above 0x7F
        // from being sign-extended where char is signed.
        body_left =
            (static_cast<uint8_t>(tag[1]) << 16) | (static_cast<uint8_t>(tag[2]) << 8) | static_cast<uint8_t>(tag[3]);
        in_body = true;
        // Type 9 is video. Bodies of other tags are passed over by length alone.
        want_seq = type == 9;
        seq_len = 0;
    }
    void onSeq() {
        // Video NALU packet: 5 bytes of header, then the frame number.
        if (seq_buf[1] != 1) {
            return;
        }
        uint32_t seq;
        memcpy(&seq, seq_buf + 5, 4);
        const int64_t last = last_seq.load(std::memory_order_relaxed);
        // The comparison is done in 64 bits, so last + 1 cannot wrap. Any number other than the
        // next one adds a single gap, whatever the distance: going from 10 to 14 counts once.
        if (last >= 0 && seq != last + 1) {
            gaps.fetch_add(1, std::memory_order_relaxed);
        }
        if ((seq_buf[0] & 0xf0) == 0x10) {
            got_key.store(true, std::memory_order_relaxed);
        }
        last_seq.store(seq, std::memory_order_relaxed);
        frames.fetch_add(1, std::memory_order_relaxed);
    }
    void sendRaw(const std::string &out) {
        size_t off = 0;
        while (off < out.size()) {
            auto r = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (r <= 0) {
                // The socket does not block, so a full send buffer shows up as EAGAIN. Waiting
                // here holds up the other players of this thread, which is bearable only because
                // the messages sent this way are few and small.
                if (r < 0 && errno == EAGAIN) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                return;
            }
            off += (size_t)r;
        }
    }
    // First the handshake, then the play commands once, then chunks. The buffer that completes the
    // handshake may already hold chunk data, so r.used bytes are stepped over and the rest falls
    // through to the chunk loop.
    void feedRtmp(const char *p, size_t n) {
        since_ack += n;
        if (!hs->finished()) {
            std::string out;
            auto r = hs->input(p, n, out);
            // Any answer is sent before the result is examined, because a step that still needs
            // more input can also have something to send.
            if (!out.empty()) {
                sendRaw(out);
            }
            if (r.failed()) {
                eof = true;
                return;
            }
            if (r.needMore()) {
                return;
            }
            p += r.used;
            n -= r.used;
            std::string cmds;
            // The connect, createStream and play commands go out together without waiting for the
            // server's replies. The same muxer is used for everything sent later, since chunk
            // headers can depend on earlier ones.
            mux.append(cmds, *makeCommandPacket(makeConnectBody(1, "live", "rtmp://127.0.0.1/live")));
            mux.append(cmds, *makeCommandPacket(makeCreateStreamBody(2)));
            mux.append(cmds, *makeCommandPacket(makePlayBody(3, "bench"), 1, 8));
            sendRaw(cmds);
        }
        while (n) {
            RtmpPacket::Ptr pkt;
            auto r = demux.input(p, n, pkt);
            if (r.failed()) {
                eof = true;
                return;
            }
            // The input is advanced before the needMore test. In that case pkt holds no complete
            // message, so the loop has to end before pkt is used.
            p += r.used;
            n -= r.used;
            if (r.needMore()) {
                break;
            }
            // The size check guards the fixed-length copy. The 9-byte configuration packet passes
            // it and is then dropped by onSeq.
            if (pkt->_type_id == MSG_VIDEO && pkt->size() >= sizeof(seq_buf)) {
                memcpy(seq_buf, pkt->data(), sizeof(seq_buf));
                onSeq();
            } else if (pkt->_type_id == MSG_USER_CONTROL) {
                RtmpUserControl ctl;
                if (parseUserControl(*pkt, ctl) && ctl.event == CONTROL_PING_REQUEST) {
                    std::string out;
                    mux.append(out, *makePingResponsePacket(ctl.value));
                    sendRaw(out);
                }
            }
        }
        // At about 0.26 MB/s this comes roughly every 10 s. The value is the total received,
        // including the current buffer because feed() counts it first; the cast lets it wrap at 32
        // bits, the width of the RTMP field.
        if (since_ack > 2500000) {
            since_ack = 0;
            std::string out;
            mux.append(out, *makeAckPacket(uint32_t(bytes.load())));
            sendRaw(out);
        }
    }
    // Server frames: unmasked, whole; their payloads are the FLV stream.
    void feedWs(const char *p, size_t n) {
        while (n > 0) {
            // Nothing left of a frame means that the next byte belongs to a header. It is gathered
            // byte by byte, as its length is known only after the second byte and it may be split
            // between reads.
            if (ws_left == 0) {
                ws_head[ws_head_len++] = *p++;
                --n;
                if (ws_head_len < 2) {
                    continue;
                }
                const uint8_t len7 = static_cast<uint8_t>(ws_head[1]) & 0x7F;
                // Complete header size without a mask: 2 bytes, 4 with a 16-bit length or 10 with
                // a 64-bit one. A payload of 10015 bytes comes as 126, 0x27, 0x1F after the first
                // byte.
                const size_t need = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
                if (ws_head_len < need) {
                    continue;
                }
                uint64_t len = len7;
                if (len7 >= 126) {
                    len = 0;
                    for (size_t i = 2; i < need; ++i) {
                        len = (len << 8) | static_cast<uint8_t>(ws_head[i]);
                    }
                }
                ws_head_len = 0;
                if ((ws_head[0] & 0x0F) != 0x2) {
                    eof = true; // a close frame: the stream ended
                    return;
                }
                // With an empty frame this stays 0, and the next byte is rightly taken as the
                // start of another header.
                ws_left = len;
                continue;
            }
            size_t k = static_cast<size_t>(std::min<uint64_t>(ws_left, n));
            // feedFlv keeps its own position, so WebSocket frames need not begin or end where FLV
            // tags do.
            feedFlv(p, k);
            ws_left -= k;
            p += k;
            n -= k;
        }
    }
    void feed(const char *p, size_t n) {
        // Counts all that arrives, the HTTP head and the handshake included; the throughput figure
        // and the RTMP acknowledgement are both taken from it.
        bytes.fetch_add(n, std::memory_order_relaxed);
        if (form == Form::Rtmp) {
            feedRtmp(p, n);
            return;
        }
        if (!head_done) {
            head.append(p, n);
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            head_done = true;
            // The read that completes the head may also hold the first body bytes. They are copied
            // out before head is cut short, then parsed at once, or the FLV position would be
            // wrong from the start.
            std::string rest = head.substr(end + 4);
            head.resize(end);
            feedBody(rest.data(), rest.size());
            return;
        }
        feedBody(p, n);
    }
    void feedBody(const char *p, size_t n) {
        if (form == Form::Ws) {
            feedWs(p, n);
        } else {
            feedFlv(p, n);
        }
    }
    void feedFlv(const char *p, size_t n) {
        while (n > 0) {
            // Starts at 13 for the 9-byte file header and the first 4-byte tag size, and is set to
            // 4 after each tag.
            if (skip) {
                size_t k = std::min(skip, n);
                skip -= k;
                p += k;
                n -= k;
                continue;
            }
            if (!in_body) {
                // Takes what is missing of the 11-byte tag header, which may come in several
                // pieces.
                size_t k = std::min<size_t>(11 - tag_len, n);
                memcpy(tag + tag_len, p, k);
                tag_len += k;
                p += k;
                n -= k;
                if (tag_len == 11) {
                    tag_len = 0;
                    onTagHeader();
                }
                continue;
            }
            // For a tag with an empty body k is 0, and the code below goes straight on to the
            // trailing size.
            size_t k = std::min(body_left, n);
            if (want_seq) {
                // Copies only the first nine bytes of a video body, even when they are split
                // between reads; everything after them is just counted off.
                size_t c = std::min(k, sizeof(seq_buf) - seq_len);
                memcpy(seq_buf + seq_len, p, c);
                seq_len += c;
                if (seq_len == sizeof(seq_buf)) {
                    want_seq = false;
                    onSeq();
                }
            }
            body_left -= k;
            p += k;
            n -= k;
            if (body_left == 0) {
                in_body = false;
                // Needed for a video body shorter than nine bytes, which ends without a call to
                // onSeq.
                want_seq = false;
                skip = 4; // PreviousTagSize
            }
        }
    }
};

// Returns a descriptor that the caller has to close, or -1 with nothing left open. For RTMP the
// first bytes are the start of the handshake, and feedRtmp sends the rest as the answers come in.
int connectPlayer(uint16_t port, Player &player) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    // As ffmpeg asks: HTTP/1.1, the connection ends the stream. As mpegts.js asks over WebSocket.
    std::string req = "GET /live/bench.live.flv HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (player.form == Form::Ws) {
        req = "GET /live/bench.live.flv HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    } else if (player.form == Form::Rtmp) {
        player.hs = std::make_unique<RtmpHandshakeClient>(true);
        req = player.hs->start();
    }
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
        ::close(fd);
        return -1;
    }
    // Switched only now: connect and the first send are simpler on a blocking socket, while the
    // reader threads need recv to return at once when a socket is empty.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

// From here until the join each player's parsing state belongs to one thread, so only the counters
// that the main thread also reads have to be atomic.
void readerLoop(std::vector<Player *> players, std::atomic<bool> *stop) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (auto *p : players) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = p;
        epoll_ctl(ep, EPOLL_CTL_ADD, p->fd, &ev);
    }
    std::vector<epoll_event> events(256);
    std::vector<char> buf(256 * 1024);
    while (!stop->load()) {
        // The 50 ms limit makes the loop look at stop even when no data arrives.
        int n = epoll_wait(ep, events.data(), (int)events.size(), 50);
        for (int i = 0; i < n; ++i) {
            auto *p = static_cast<Player *>(events[i].data.ptr);
            for (;;) {
                auto r = ::recv(p->fd, buf.data(), buf.size(), 0);
                if (r > 0) {
                    p->feed(buf.data(), (size_t)r);
                    // A read that does not fill the buffer has most likely emptied the socket, so
                    // the extra recv that would give EAGAIN is saved. Should more arrive,
                    // level-triggered epoll reports the socket again.
                    if ((size_t)r < buf.size()) {
                        break;
                    }
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    p->eof = true;
                    // A closed socket stays readable forever, so leaving it in the set would keep
                    // this thread spinning. The descriptor itself is closed later by runForm.
                    epoll_ctl(ep, EPOLL_CTL_DEL, p->fd, nullptr);
                }
                break;
            }
        }
    }
    ::close(ep);
}

struct Result {
    // Stays false when runForm gives up before measuring; main then counts the form as failed.
    bool ran = false;
    bool ok = false;
    double cpu_per_player_s = 0;
    double kb_per_player = 0;
    double heap_kb_per_player = 0;
    double sends_per_player_s = 0;
};

Result runForm(Form form, int players, int seconds, int merge_ms, int pollers, unsigned threads,
               const std::string &server_cpus) {
    Result result;
    // Mapped before the fork so that parent and child see the same pages; ordinary memory would be
    // copied and the child's updates lost.
    auto *shared =
        static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (shared) Shared();
    int fds[2];
    if (pipe(fds) != 0) {
        return result;
    }
    // Only the calling thread survives in the child. That holds no danger here, as the reader
    // threads of the previous form were joined before runForm returned.
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (!server_cpus.empty()) {
            // Pinned before the pollers exist, so every thread of the server inherits it.
            std::string cmd = "taskset -pc " + server_cpus + " " + std::to_string(getpid()) + " >/dev/null";
            if (system(cmd.c_str()) != 0) {
                fprintf(stderr, "could not pin the server to %s\n", server_cpus.c_str());
            }
        }
        runServer(fds[1], shared, merge_ms, pollers, form);
    }
    // With the parent's own copy of the write end closed, a child that dies early makes the read
    // below return 0 instead of blocking forever.
    close(fds[1]);
    uint16_t port = 0;
    if (read(fds[0], &port, sizeof(port)) != sizeof(port) || port == 0) {
        fprintf(stderr, "server did not start\n");
        kill(child, SIGKILL);
        return result;
    }
    close(fds[0]);
    // FANOUT_ATTACH_WAIT: seconds to wait before the players connect, to attach a profiler
    // (heaptrack -p, perf) to the server.
    if (const char *wait = getenv("FANOUT_ATTACH_WAIT")) {
        fprintf(stderr, "server pid %d, players connect in %s s\n", int(child), wait);
        std::this_thread::sleep_for(std::chrono::seconds(atoi(wait)));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::vector<std::unique_ptr<Player>> all;
    all.reserve(players);
    // The memory baseline is taken with a first player of the form playing: a form's copy of the
    // stream's packets (the FLV tags, built for the first FLV reader) is a cost of the stream, not
    // of each player.
    {
        auto first = std::make_unique<Player>();
        first->form = form;
        first->fd = connectPlayer(port, *first);
        if (first->fd < 0) {
            fprintf(stderr, "the first player could not connect: %s\n", strerror(errno));
            kill(child, SIGKILL);
            return result;
        }
        std::vector<char> buf(256 * 1024);
        const uint64_t started = nowMs();
        // No reader thread exists yet, so this thread feeds the first player itself until it has a
        // key frame, is disconnected or 30 s have passed.
        while (!first->got_key.load() && !first->eof && nowMs() - started < 30000) {
            pollfd pfd{first->fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) > 0) {
                auto r = ::recv(first->fd, buf.data(), buf.size(), 0);
                if (r > 0) {
                    first->feed(buf.data(), size_t(r));
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    first->eof = true;
                }
            }
        }
        all.push_back(std::move(first));
    }
    // The server samples its heap once a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const ProcStat base = readProc(child);
    const uint64_t heap_base = shared->heap.load();
    for (int i = 1; i < players; ++i) {
        auto p = std::make_unique<Player>();
        p->form = form;
        p->fd = connectPlayer(port, *p);
        if (p->fd < 0) {
            fprintf(stderr, "player %d could not connect: %s\n", i, strerror(errno));
            kill(child, SIGKILL);
            return result;
        }
        all.push_back(std::move(p));
        // A pause after every 100 connections gives the server time to accept them before more
        // queue up. For 1000 players the pauses add up to 200 ms.
        if (i % 100 == 99) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::vector<std::vector<Player *>> groups(threads);
    for (size_t i = 0; i < all.size(); ++i) {
        // Dealt out in turn, so group sizes differ by one at most. The raw pointers stay valid
        // because the vector owns the players until after the join; threads must not be 0.
        groups[i % threads].push_back(all[i].get());
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (auto &g : groups) {
        readers.emplace_back(readerLoop, g, &stop);
    }

    // Every player started (first key frame), then a warm-up second.
    const uint64_t start_wait = nowMs();
    for (;;) {
        size_t started = 0;
        for (auto &p : all) {
            started += p->got_key.load() ? 1 : 0;
        }
        if (started == all.size()) {
            break;
        }
        // A timeout does not end the run. A player without any frame keeps last_seq at -1 and is
        // later counted as behind, so the result is still not ok.
        if (nowMs() - start_wait > 30000) {
            fprintf(stderr, "only %zu of %d players started\n", started, players);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    struct Snap {
        uint64_t frames, gaps, bytes;
    };
    auto snap = [&](const Player &p) { return Snap{p.frames.load(), p.gaps.load(), p.bytes.load()}; };
    std::vector<Snap> before;
    // Counters run from the connection on, so the measured window is found by subtracting these
    // values, which removes the start and the warm-up.
    for (auto &p : all) {
        before.push_back(snap(*p));
    }
    rusage players_before{};
    getrusage(RUSAGE_SELF, &players_before);
    const ProcStat s0 = readProc(child);
    const uint64_t sends0 = shared->sends.load();
    const uint32_t newest0 = shared->newest.load();
    const uint64_t t0 = nowMs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The end values are read before the short wait below, so that this wait enters neither the
    // CPU time nor the wall time.
    const ProcStat s1 = readProc(child);
    const uint64_t heap1 = shared->heap.load();
    const uint64_t sends1 = shared->sends.load();
    const uint64_t t1 = nowMs();
    const uint32_t newest1 = shared->newest.load();
    rusage players_after{};
    getrusage(RUSAGE_SELF, &players_after);
    // A moment for the last frames in flight before judging who is behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken before the readers are told to stop: they could not receive frames written later, and
    // those would look like lag.
    const uint32_t newest_end = shared->newest.load();
    stop = true;
    for (auto &t : readers) {
        t.join();
    }

    const double wall_s = (t1 - t0) / 1000.0;
    const uint64_t frames_written = newest1 - newest0;
    uint64_t total_bytes = 0, min_frames = UINT64_MAX, skipped_players = 0, skipped_frames = 0, disconnected = 0,
             behind = 0, max_lag = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        auto now = snap(*all[i]);
        total_bytes += now.bytes - before[i].bytes;
        min_frames = std::min(min_frames, now.frames - before[i].frames);
        if (now.gaps > before[i].gaps) {
            ++skipped_players;
            skipped_frames += now.gaps - before[i].gaps;
        }
        disconnected += all[i]->eof ? 1 : 0;
        const int64_t last = all[i]->last_seq.load();
        // The newest number is published just after the frame is written, so a player may be one ahead.
        const int64_t diff = static_cast<int64_t>(newest_end) - last;
        const uint64_t lag = diff > 0 ? static_cast<uint64_t>(diff) : 0;
        max_lag = std::max(max_lag, lag);
        // More than half a second of frames not yet received.
        behind += lag > kFps / 2 ? 1 : 0;
    }
    const double cpu_ms = s1.cpu_ms - s0.cpu_ms;
    // The unit for the per-player figures: 1000 players for 20 s are 20000 player-seconds, so 4000
    // ms of CPU give 0.2 ms each. The same 4000 ms over 20 s are 20 % of one core.
    const double player_seconds = players * wall_s;
    const double players_cpu_ms = ((players_after.ru_utime.tv_sec - players_before.ru_utime.tv_sec) * 1000.0 +
                                   (players_after.ru_utime.tv_usec - players_before.ru_utime.tv_usec) / 1000.0 +
                                   (players_after.ru_stime.tv_sec - players_before.ru_stime.tv_sec) * 1000.0 +
                                   (players_after.ru_stime.tv_usec - players_before.ru_stime.tv_usec) / 1000.0);

    printf("%s fan-out: %d players, %.1f s measured, merge window %d ms, server pollers %s%s%s\n", formName(form),
           players, wall_s, merge_ms, pollers > 0 ? std::to_string(pollers).c_str() : "one per hardware thread",
           server_cpus.empty() ? "" : ", server on CPUs ", server_cpus.c_str());
    printf("stream: %.2f Mbit/s (video %d fps x %zu B, %.0f audio packets/s x %zu B), %llu frames written\n",
           (kFps * kVideoBytes + kAudioPerSecond * kAudioBytes) * 8 / 1e6, kFps, kVideoBytes, kAudioPerSecond,
           kAudioBytes, (unsigned long long)frames_written);
    printf("server CPU: %.0f ms in %.1f s = %.3f ms per player-second (%.1f%% of one core)\n", cpu_ms, wall_s,
           cpu_ms / player_seconds, cpu_ms / (wall_s * 10.0));
    printf("server sends: %.1f per player-second\n", (sends1 - sends0) / player_seconds);
    // Per player beyond the first (see the baseline).
    const double added = players > 1 ? players - 1 : 1;
    printf("server memory: %ld kB with one player, %ld kB with all = %.1f kB per player\n", base.rss_kb, s1.rss_kb,
           (s1.rss_kb - base.rss_kb) / added);
    // Both values become double before the subtraction because the heap may have shrunk, and an
    // unsigned difference would then wrap.
    const double heap_per_player = (double(heap1) - double(heap_base)) / 1024.0 / added;
    printf("server heap in use: %.0f kB with one player, %.0f kB with all = %.1f kB per player\n", heap_base / 1024.0,
           heap1 / 1024.0, heap_per_player);
    printf("delivered: %.1f MB/s to all players (%.2f Mbit/s each); fewest frames to one player %llu of %llu\n",
           total_bytes / wall_s / 1e6, total_bytes * 8 / wall_s / 1e6 / players, (unsigned long long)min_frames,
           (unsigned long long)frames_written);
    printf("players: %llu skipped frames (%llu players), %llu disconnected, %llu behind by more than %d frames "
           "(largest lag %llu frames)\n",
           (unsigned long long)skipped_frames, (unsigned long long)skipped_players, (unsigned long long)disconnected,
           (unsigned long long)behind, kFps / 2, (unsigned long long)max_lag);
    printf("player side (this process, %u reader threads): %.0f ms CPU\n", threads, players_cpu_ms);

    if (getenv("FANOUT_ATTACH_WAIT")) {
        // Ended with every player still attached: a heap profiler's "leaked" is then what the
        // players held.
        kill(child, SIGKILL);
    }
    for (auto &p : all) {
        ::close(p->fd);
    }
    // If the child was already killed above it remains a zombie until waitpid, so its pid cannot
    // have been reused and this signal does nothing.
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    munmap(shared, sizeof(Shared));
    result.ran = true;
    // One disconnect, one gap or one player too far behind is enough to fail the form and, through
    // main, the whole run.
    result.ok = disconnected == 0 && skipped_players == 0 && behind == 0;
    result.cpu_per_player_s = cpu_ms / player_seconds;
    result.kb_per_player = (s1.rss_kb - base.rss_kb) / added;
    result.heap_kb_per_player = heap_per_player;
    result.sends_per_player_s = (sends1 - sends0) / player_seconds;
    return result;
}

} // namespace

int main(int argc, char **argv) {
    const int players = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const int merge_ms = argc > 3 ? std::atoi(argv[3]) : 0;
    const int pollers = argc > 4 ? std::atoi(argv[4]) : 0;
    // Half the hardware threads, held between 1 and 8, leaves the rest to the server: 6 give 3 and
    // 32 give 8. The lower bound also covers hardware_concurrency() returning 0, and runForm
    // divides by this number.
    const unsigned threads = argc > 5 && std::atoi(argv[5]) > 0
                                 ? unsigned(std::atoi(argv[5]))
                                 : std::max(1u, std::min(8u, std::thread::hardware_concurrency() / 2));
    const std::string form_arg = argc > 6 ? argv[6] : "flv";
    const std::string server_cpus = argc > 7 ? argv[7] : "";
    std::vector<Form> forms;
    // An unknown name matches none of the three, leaves the list empty and so leads to the usage
    // text.
    if (form_arg == "flv" || form_arg == "all") forms.push_back(Form::Flv);
    if (form_arg == "ws" || form_arg == "all") forms.push_back(Form::Ws);
    if (form_arg == "rtmp" || form_arg == "all") forms.push_back(Form::Rtmp);
    if (players <= 0 || seconds <= 0 || forms.empty()) {
        fprintf(stderr,
                "usage: %s [players=1000] [seconds=20] [merge_ms=0] [pollers=0] [reader_threads] "
                "[form=flv|ws|rtmp|all] [server_cpus]\n",
                argv[0]);
        return 1;
    }
    // Has to come before the first runForm, because the server child takes over the limit at the
    // fork.
    raiseFileLimit();
    signal(SIGPIPE, SIG_IGN);

    std::vector<Result> results;
    bool ok = true;
    for (Form f : forms) {
        // Each form gets a server process of its own, started after the previous one has ended, so
        // memory and CPU do not carry over. A failed form does not stop the next.
        results.push_back(runForm(f, players, seconds, merge_ms, pollers, threads, server_cpus));
        ok = ok && results.back().ran && results.back().ok;
        printf("\n");
    }
    if (forms.size() > 1) {
        printf("%-14s %18s %14s %16s %16s\n", "form", "ms/player-second", "kB per player", "heap kB/player",
               "sends/player-s");
        // results has one entry per form in the same order; a form that did not run shows zeros.
        for (size_t i = 0; i < forms.size(); ++i) {
            printf("%-14s %18.3f %14.1f %16.2f %16.1f\n", formName(forms[i]), results[i].cpu_per_player_s,
                   results[i].kb_per_player, results[i].heap_kb_per_player, results[i].sends_per_player_s);
        }
    }
    // 3 tells a failed measurement apart from the 1 returned for bad arguments.
    return ok ? 0 : 3;
}
