/*
 * Measures what one server process spends to relay a single looped FLV stream to many clients on
 * the same machine. The server side is set up by prepareServer and then held in serveUntilTerm,
 * while measure drives everything else: it starts a Publisher, builds players through the caller's
 * factory and reads the server's CPU and memory by pid. Players raise atomic counters as data
 * arrives, and the measuring thread only reads them. Results are differences between two samples
 * taken around one timed window, so start-up work stays out of them. The loaded clip is shared by
 * reference and has to outlive the publisher.
 */
#pragma once
// The pieces of the fan-out benchmarks that play one published stream to many players: the ~2 Mbit/s
// clip, the server process's set-up and its CPU and memory read from /proc, the real-time RTMP
// publisher, the players (an RTMP player here; each benchmark may add its own protocol), and the
// measuring window with its report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Wire/Flv/FlvContainer.h"
#include "mediakit/Wire/Rtmp/RtmpChunk.h"
#include "mediakit/Wire/Rtmp/RtmpHandshake.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"
#include "mediakit/Session/Rtmp/RtmpSession.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mINI.h"

using namespace mediakit;
using namespace toolkit;
#include <functional>

namespace fanoutbench {

using namespace mediakit;
using namespace toolkit;

using Clock = std::chrono::steady_clock;

// Lifts the soft descriptor limit to the hard one, which needs no extra privilege. With one socket
// per player, a common soft limit of 1024 would run out near 1000 players. A failure is ignored
// and leaves the old limit in force.
inline void raiseFdLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// The options every fan-out benchmark takes.
struct CommonOptions {
    int players = 1000;
    int seconds = 20;
    int merge_ms = 0;
    // Zero keeps the poller pool's own default, because prepareServer sets a size only for
    // positive values.
    int server_threads = 0;
};

// The benchmark's own options: `flag` and the argument after it (nullptr at the end); how many
// arguments it took (0: not one of its own).
using ExtraOption = std::function<int(const std::string &flag, const char *next)>;

// --players N, --seconds S, --merge-ms M and --server-threads T, then the benchmark's own
// (`extra_usage` names them); false after the usage line for anything else.
inline bool parseOptions(int argc, char **argv, CommonOptions &opt, const char *extra_usage, const ExtraOption &extra) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves the loop's own index on to the argument it reads, so the next pass starts after
        // the value. atoi yields 0 for text that is not a number, which the final check rejects
        // for players and seconds.
        auto value = [&]() -> int {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", a.c_str());
                exit(2);
            }
            return std::atoi(argv[++i]);
        };
        if (a == "--players") {
            opt.players = value();
        } else if (a == "--seconds") {
            opt.seconds = value();
        } else if (a == "--merge-ms") {
            opt.merge_ms = value();
        } else if (a == "--server-threads") {
            opt.server_threads = value();
        } else if (int used = extra(a, i + 1 < argc ? argv[i + 1] : nullptr)) {
            // The count includes the flag itself, which the loop's increment already steps over.
            // An option with one value returns 2, so i moves by 1 here and by 1 in the loop.
            i += used - 1;
        } else {
            fprintf(stderr, "usage: %s [--players N] [--seconds S] [--merge-ms M] [--server-threads T] %s\n", argv[0],
                    extra_usage);
            return false;
        }
    }
    // measure divides by the player count and by the window length, so both have to be positive.
    return opt.players > 0 && opt.seconds > 0;
}

// ---------------------------------------------------------------------------------------------
// the clip: 720p at 25 fps, H.264 at a constant ~1.9 Mbit/s (filler data) and 96 kbit/s AAC

inline std::string makeClip() {
    std::string path = "/tmp/qx_rtmp_bench_2mbps.flv";
    struct stat st;
    // A non-empty file at this path is reused as it is. After a change to the ffmpeg options
    // below, the cached file has to be deleted or the path renamed, or the old clip keeps being
    // played.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        return path;
    }
    // Encoding goes to a temporary name and is renamed only on success, so an interrupted run
    // never leaves a half-written clip that the check above would accept. The name still ends in
    // .flv.
    std::string tmp = path + ".tmp.flv";
    // At 25 fps, -g 50 puts key frames at most 2 s apart, and -t 10 gives about 250 pictures per
    // loop.
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
                      "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -preset veryfast "
                      "-b:v 1900k -minrate 1900k -maxrate 1900k -bufsize 950k -x264-params nal-hrd=cbr -g 50 "
                      "-pix_fmt yuv420p -c:a aac -b:a 96k -f flv " +
                      tmp;
    if (std::system(cmd.c_str()) != 0) {
        fprintf(stderr, "could not make the clip with ffmpeg\n");
        exit(1);
    }
    ::rename(tmp.c_str(), path.c_str());
    return path;
}

struct Clip {
    AMFValue meta;
    std::vector<RtmpPacket::Ptr> packets;
    // Length of one loop in milliseconds, which Publisher::run adds to the stamps once per
    // completed loop.
    uint32_t span_ms = 0;
    // Sum of the audio and video payload sizes, without chunk headers or metadata.
    uint64_t bytes = 0;
};

// Reads the whole file into memory and demuxes it in one call. Metadata is parsed into its own
// field because the publisher sends it once, ahead of the media, while audio and video packets
// keep their file order for pacing.
inline Clip loadClip(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto data = ss.str();
    Clip clip;
    FlvDemuxer demux;
    demux.inputAll(data.data(), data.size(), [&](RtmpPacket::Ptr pkt) {
        if (pkt->_type_id == MSG_DATA) {
            std::vector<AMFValue> values;
            if (parseDataMessage(*pkt, values)) {
                getMetaData(values, clip.meta);
            }
        } else if (pkt->isAudio() || pkt->isVideo()) {
            clip.bytes += pkt->size();
            clip.packets.push_back(pkt);
        }
    });
    // Adds one picture interval at 25 fps so that the next loop does not start on the last stamp
    // of this one. With a last stamp of 9960 the span is 10000, and the second loop's stamp 0
    // becomes 10000.
    clip.span_ms = clip.packets.empty() ? 0 : clip.packets.back()->_time_stamp + 40;
    return clip;
}

// ---------------------------------------------------------------------------------------------
// the server process

// Before its listeners start: file limit, pollers, merge window, a quiet log (the log would cost the
// server more than the fan-out).
inline void prepareServer(int merge_ms, int threads) {
    raiseFdLimit();
    if (threads > 0) {
        EventPollerPool::setPoolSize(size_t(threads));
    }
    mINI::Instance()[General::kMergeWriteMS] = merge_ms;
    Logger::Instance().setLevel(LWarn);
}

// Tells the parent the listeners' ports, then serves until SIGTERM.
[[noreturn]] inline void serveUntilTerm(int port_pipe, const uint16_t *ports, size_t count) {
    // The ports travel as raw uint16_t values in host byte order, so the reader at the other end
    // of the pipe must expect the same count and type. A short write is treated as a failure.
    const ssize_t size = ssize_t(count * sizeof(uint16_t));
    if (::write(port_pipe, ports, size_t(size)) != size) {
        _exit(1);
    }
    ::close(port_pipe);
    // sigwait needs the signal blocked in the calling thread; otherwise SIGTERM's default action
    // could end the process before sigwait collects it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    // Leaves without running static destructors or exit handlers, so nothing is torn down under
    // poller threads that are still working.
    _exit(0);
}

struct ProcSample {
    // User plus system time since the process began, so only the difference between two samples
    // says anything about a window.
    double cpu_sec = 0;
    long rss_kb = 0;
};

// Reads two /proc files one after the other. If the process is gone, neither file opens and the
// sample stays at zero.
inline ProcSample sampleProcess(int pid) {
    ProcSample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain spaces or a closing parenthesis,
    // so the split starts from the last one. Adding 2 then skips that parenthesis and the space
    // after it.
    auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) {
            fields.push_back(field);
        }
        // Fields after the command: state is 3, utime 14 and stime 15 of the whole line.
        if (fields.size() > 13) {
            // The split begins at field 3, so field n is at index n - 3: 14 becomes 11 and 15
            // becomes 12. Dividing by the tick rate gives seconds; 250 ticks at 100 per second are
            // 2.5 s.
            s.cpu_sec = double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
        }
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Offset 6 is the length of the "VmRSS:" prefix. atol skips the blanks after it and
            // stops at the unit, which is kB.
            s.rss_kb = std::atol(line.c_str() + 6);
        }
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// the publisher: a blocking client on its own thread, paced in real time, looping the clip

class Publisher {
public:
    // Connects, shakes hands and announces the stream on the caller's thread, and returns once the
    // metadata is sent and both threads are running. A failed connection or handshake ends the
    // whole process, since there is nothing to measure without a stream.
    Publisher(uint16_t port, const Clip &clip) : _clip(clip) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            fprintf(stderr, "publisher: cannot connect to port %u\n", port);
            exit(1);
        }
        RtmpHandshakeClient hs(true);
        sendAll(hs.start());
        while (!hs.finished()) {
            char buf[8192];
            ssize_t n = ::recv(_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                fprintf(stderr, "publisher: handshake failed\n");
                exit(1);
            }
            std::string out;
            auto r = hs.input(buf, size_t(n), out);
            sendAll(out);
            if (r.failed()) {
                fprintf(stderr, "publisher: handshake failed\n");
                exit(1);
            }
        }
        std::string out;
        // The announcement is written before the muxer switches, because the receiver still reads
        // this message at the old chunk size. Swapping the two lines would break that order for
        // messages larger than the old size.
        _mux.append(out, *makeSetChunkSizePacket(60000));
        _mux.setChunkSize(60000);
        const std::string tc = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
        // The three commands leave in one batch without waiting for replies, which the reader
        // thread discards unparsed.
        _mux.append(out, *makeCommandPacket(makeConnectBody(1, "live", tc)));
        _mux.append(out, *makeCommandPacket(makeCreateStreamBody(2)));
        _mux.append(out, *makeCommandPacket(makePublishBody(3, "bench"), 1, 8));
        sendAll(out);
        // Drain what the server says (statuses, acknowledgements) so it never blocks on us.
        _reader = std::thread([this] {
            char buf[65536];
            while (!_stop) {
                // The 100 ms timeout lets the loop notice _stop even when the server sends
                // nothing.
                pollfd pfd{_fd, POLLIN, 0};
                if (::poll(&pfd, 1, 100) > 0 && ::recv(_fd, buf, sizeof(buf), 0) <= 0) {
                    break;
                }
            }
        });
        // A fixed pause stands in for reading the publish reply and gives the server time to
        // handle the commands before metadata arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string meta_out;
        _mux.append(meta_out, *RtmpPacket::create(5, MSG_DATA, 0, 1, makeMetaDataBody(_clip.meta)));
        sendAll(meta_out);
        // Started last, because the constructor uses _mux and sends on the socket without a lock.
        // From here on only this thread does either.
        _writer = std::thread([this] { run(); });
    }

    // The order matters: the writer is joined first so that no message is cut off by the shutdown,
    // the shutdown then wakes the reader, and the descriptor is closed only after both threads
    // have stopped using it. The writer checks _stop between packets, so the join can wait for the
    // current sleep and send.
    ~Publisher() {
        _stop = true;
        if (_writer.joinable()) {
            _writer.join();
        }
        ::shutdown(_fd, SHUT_RDWR);
        if (_reader.joinable()) {
            _reader.join();
        }
        ::close(_fd);
    }

    uint64_t videoSent() const { return _video_sent.load(); }
    uint32_t lastVideoStamp() const { return _last_video.load(); }

private:
    // Loops because send may accept only part of the data. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would kill the benchmark. An error ends the
    // call without telling the caller.
    void sendAll(const std::string &data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            off += size_t(n);
        }
    }

    void run() {
        auto start = Clock::now();
        for (uint32_t loop = 0; !_stop; ++loop) {
            for (auto &pkt : _clip.packets) {
                if (_stop) {
                    return;
                }
                // Codec configuration is sent in the first loop only; later loops repeat just the
                // media.
                if (loop && pkt->isConfigFrame()) {
                    continue;
                }
                // Stamps keep rising across loops and double as send times measured from one fixed
                // start, so a late send does not shift those after it. In loop 2 with a span of
                // 10000, a packet stamped 120 goes out as 20120, 20.12 s after the start.
                const uint32_t stamp = loop * _clip.span_ms + pkt->_time_stamp;
                std::this_thread::sleep_until(start + std::chrono::milliseconds(stamp));
                std::string out;
                _mux.append(out, pkt->isAudio() ? 4 : 6, pkt->_type_id, stamp, 1, pkt->data(), pkt->size());
                sendAll(out);
                // Configuration frames are left out here just as RtmpPlayer::onMessage leaves them
                // out, so published and received picture counts can be compared.
                if (pkt->isVideo() && !pkt->isConfigFrame()) {
                    _last_video = stamp;
                    ++_video_sent;
                }
            }
        }
    }

    // Held by reference, so the clip must stay alive and unchanged until the destructor has joined
    // the writer.
    const Clip &_clip;
    int _fd = -1;
    RtmpChunkMuxer _mux;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _video_sent{0};
    std::atomic<uint32_t> _last_video{0};
    std::thread _reader;
    std::thread _writer;
};

// ---------------------------------------------------------------------------------------------
// the players

// What the measurement reads of a player of either protocol.
class Player : public TcpClient {
public:
    explicit Player(const EventPoller::Ptr &poller) : TcpClient(poller) {}
    void onError(const SockException &) override { closed = true; }

    // Counts bytes as they come off the socket, handshake and chunk headers included. These
    // counters are atomic because the measuring thread reads them while data is arriving.
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> pictures{0};
    // Counts skipped stretches, not the pictures missing from them.
    std::atomic<uint64_t> gaps{0};
    std::atomic<uint32_t> last_stamp{0};
    // Set by the first real picture rather than by the connection, so measure waits for actual
    // delivery.
    std::atomic<bool> started{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> closed{false};
};

// Plays the stream by sending the handshake on connect, the play commands once the handshake
// finishes, and then demuxing each read into messages that update the inherited counters. The
// muxer and demuxer persist across reads.
class RtmpPlayer : public Player {
public:
    explicit RtmpPlayer(const EventPoller::Ptr &poller) : Player(poller) {}

    void onConnect(const SockException &ex) override {
        if (ex) {
            failed = true;
            return;
        }
        send(_hs.start());
    }

    void onRecv(const Buffer::Ptr &buf) override {
        const char *data = buf->data();
        size_t size = buf->size();
        _since_ack += size;
        bytes.fetch_add(size, std::memory_order_relaxed);
        if (!_hs.finished()) {
            std::string out;
            auto r = _hs.input(data, size, out);
            if (!out.empty()) {
                send(std::move(out));
            }
            if (r.failed()) {
                failed = true;
                shutdown(SockException(Err_other, "handshake failed"));
                return;
            }
            // The handshake is incomplete, so this read holds nothing for the demuxer.
            if (r.needMore()) {
                return;
            }
            // One read may carry the end of the handshake and the first chunks behind it. The rest
            // stays in data and size for the loop below. This point is reached once per
            // connection, so the commands are sent once.
            data += r.used;
            size -= r.used;
            std::string cmds;
            _mux.append(cmds, *makeCommandPacket(makeConnectBody(1, "live", "rtmp://127.0.0.1/live")));
            _mux.append(cmds, *makeCommandPacket(makeCreateStreamBody(2)));
            _mux.append(cmds, *makeCommandPacket(makePlayBody(3, "bench"), 1, 8));
            send(std::move(cmds));
        }
        // Each input call yields at most one message and reports how much it used, so one read can
        // deliver several messages. The packet is used only after the failure and need-more cases
        // are ruled out.
        while (size) {
            RtmpPacket::Ptr pkt;
            auto r = _demux.input(data, size, pkt);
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
            onMessage(*pkt);
        }
        // RTMP lets a server limit how much it sends without an acknowledgement, so one goes out
        // after every 2,500,000 bytes or so. It carries the total received, not the amount since
        // the last one, and the cast wraps it at 32 bits.
        if (_since_ack > 2500000) {
            _since_ack = 0;
            std::string out;
            _mux.append(out, *makeAckPacket(uint32_t(bytes.load())));
            send(std::move(out));
        }
    }

private:
    void onMessage(const RtmpPacket &pkt) {
        if (pkt.isVideo() && !pkt.isConfigFrame()) {
            const uint32_t stamp = pkt._time_stamp;
            // 25 fps: consecutive pictures are 40 ms apart; anything wider is a skipped stretch.
            if (started && stamp > _last + 60) {
                // A step from 1000 to 1040 is normal, while 1000 to 1120 counts as one gap
                // although two pictures are missing. The margin above 40 ms tolerates uneven
                // stamps. Testing started keeps the first picture from counting, as a player
                // joining late sees a large stamp against a _last of 0.
                gaps.fetch_add(1, std::memory_order_relaxed);
            }
            _last = stamp;
            last_stamp = stamp;
            // Set after last_stamp, so a thread that sees started as true also finds a stamp
            // stored.
            started = true;
            pictures.fetch_add(1, std::memory_order_relaxed);
        } else if (pkt._type_id == MSG_USER_CONTROL) {
            RtmpUserControl ctl;
            if (parseUserControl(pkt, ctl) && ctl.event == CONTROL_PING_REQUEST) {
                std::string out;
                // The response returns the value that came with the request.
                _mux.append(out, *makePingResponsePacket(ctl.value));
                send(std::move(out));
            }
        }
    }

    RtmpHandshakeClient _hs{true};
    RtmpChunkDemuxer _demux;
    RtmpChunkMuxer _mux;
    // Plain copy of the last picture's stamp for the gap test; other threads read the atomic
    // last_stamp instead.
    uint32_t _last = 0;
    size_t _since_ack = 0;
};

// Three parallel vectors in the order of the players, so index i means the same player in two
// snapshots as long as the player list does not change between them.
struct PlayerSnapshot {
    std::vector<uint64_t> pictures, gaps, bytes;
};

// The counters are read one after another while data keeps flowing, so a snapshot is not a single
// instant. Differences can be off by a picture or so, which matters little over a window of
// seconds.
inline PlayerSnapshot snapshot(const std::vector<std::shared_ptr<Player>> &players) {
    PlayerSnapshot s;
    for (auto &p : players) {
        s.pictures.push_back(p->pictures.load());
        s.gaps.push_back(p->gaps.load());
        s.bytes.push_back(p->bytes.load());
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// the measurement

struct Phase {
    int players = 0;
    int seconds = 0;
    // Used only in the printed report; the window itself is set in the server by prepareServer.
    int merge_ms = 0;
    // The server's poller count as reported.
    std::string threads;
};

// A player connecting to the server under test, on `poller`.
using PlayerFactory = std::function<std::shared_ptr<Player>(const EventPoller::Ptr &poller)>;

// Publishes the clip to `publish_port`, starts the players, measures the server process over the
// window and prints the report.
inline void measure(const Clip &clip, int server_pid, uint16_t publish_port, const Phase &phase,
                    const PlayerFactory &make_player) {
    auto publisher = std::make_unique<Publisher>(publish_port, clip);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Taken with the stream already running, so the memory growth reported later leaves out what
    // the publisher's own connection costs.
    const ProcSample before_players = sampleProcess(server_pid);

    std::vector<std::shared_ptr<Player>> players;
    players.reserve(size_t(phase.players));
    auto &pool = EventPollerPool::Instance();
    for (int i = 0; i < phase.players; ++i) {
        players.push_back(make_player(pool.getPoller(false)));
        // Pauses after each hundred connections to spread the burst; 1000 players give ten pauses,
        // 200 ms in all.
        if (i % 100 == 99) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waits at most 30 s for every player to show a picture, then goes on with whatever has
    // started. Players that never start stay in the list and pull the minimum picture count to 0.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    size_t started = 0;
    while (Clock::now() < deadline) {
        started = size_t(std::count_if(players.begin(), players.end(), [](auto &p) { return p->started.load(); }));
        if (started == players.size()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    printf("players started: %zu of %zu\n", started, players.size());
    // Lets the start-up burst settle so that it falls outside the window.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // The measuring window.
    const ProcSample s0 = sampleProcess(server_pid);
    const auto p0 = snapshot(players);
    const uint64_t v0 = publisher->videoSent();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(phase.seconds));
    const ProcSample s1 = sampleProcess(server_pid);
    const auto p1 = snapshot(players);
    const uint64_t v1 = publisher->videoSent();
    // Uses the time that really passed, because the sleep can overrun and the second sampling adds
    // to it.
    const double window = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint32_t publisher_last = publisher->lastVideoStamp();

    // Pictures each player got in the window against those published in it, gaps and end lag.
    const uint64_t published = v1 - v0;
    uint64_t min_pics = UINT64_MAX, max_pics = 0, total_gaps = 0, bytes = 0;
    size_t with_gaps = 0, lagging = 0, dead = 0;
    for (size_t i = 0; i < players.size(); ++i) {
        const uint64_t pics = p1.pictures[i] - p0.pictures[i];
        const uint64_t gaps = p1.gaps[i] - p0.gaps[i];
        min_pics = std::min(min_pics, pics);
        max_pics = std::max(max_pics, pics);
        total_gaps += gaps;
        with_gaps += gaps ? 1 : 0;
        bytes += p1.bytes[i] - p0.bytes[i];
        // A player is counted once even if both flags are set; together they cover failed
        // connections, protocol errors and lost connections.
        if (players[i]->closed || players[i]->failed) {
            ++dead;
        }
        // The 1000 ms are added to the player's stamp rather than subtracted from the publisher's,
        // since these unsigned values would wrap below zero. A publisher at 500 against a player
        // at 800 compares 500 with 1800 and is not lagging.
        if (publisher_last > players[i]->last_stamp.load() + 1000) {
            ++lagging;
        }
    }
    const double cpu = s1.cpu_sec - s0.cpu_sec;
    // Normalises CPU over players and time. With 1000 players over 20 s, 5 s of CPU is 25% of one
    // core and 0.25 ms per player-second.
    const double player_seconds = double(players.size()) * window;
    printf("window: %.2f s, %zu players, merge window %d ms, server threads %s\n", window, players.size(),
           phase.merge_ms, phase.threads.c_str());
    printf("server cpu: %.3f s = %.1f%% of one core, %.4f ms per player-second\n", cpu, cpu / window * 100,
           cpu * 1000 / player_seconds);
    printf("server memory: %ld kB before players, %ld kB with them: %.1f kB per player\n", before_players.rss_kb,
           s1.rss_kb, double(s1.rss_kb - before_players.rss_kb) / double(players.size()));
    printf("delivered: %.1f Mbit/s in total, %.2f Mbit/s per player\n", double(bytes) * 8 / window / 1e6,
           double(bytes) * 8 / window / 1e6 / double(players.size()));
    printf("pictures published in the window: %llu; per player min %llu max %llu\n", (unsigned long long)published,
           (unsigned long long)min_pics, (unsigned long long)max_pics);
    printf("players with skipped stretches: %zu (%llu stretches), lagging > 1 s at the end: %zu, disconnected: %zu\n",
           with_gaps, (unsigned long long)total_gaps, lagging, dead);

    // Players are shut down before the publisher goes, so they leave while the stream is still
    // live. Resetting the publisher then joins its threads before the function returns, while the
    // caller's clip is still valid.
    for (auto &p : players) {
        p->shutdown();
    }
    players.clear();
    publisher.reset();
}

} // namespace fanoutbench
