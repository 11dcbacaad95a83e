// RTMP fan-out: one ~2 Mbit/s stream published to the RTMP server and played by many RTMP players
// on loopback. The server runs in a child process, so its CPU time and memory are its own
// (/proc/PID/stat and /proc/PID/status); publisher and players run in this process, the players
// on the toolkit's pollers (TcpClient + the wire layer's client handshake and chunk demuxer).
//
// Reports the server's CPU time per player-second, its memory per player, and whether every
// player kept up (pictures received in the measuring window against pictures published, gaps in
// each player's picture sequence, lag behind the publisher at the end).
//
//   bench_rtmp_fanout_bench [--players N] [--seconds S] [--merge-ms M] [--server-threads T]
//                           [--port P --pid PID]
//
// --merge-ms sets General::kMergeWriteMS of the server (writer-side merging of packets into one
// gathered write per player); --server-threads its poller count (default: one per hardware thread).
// --port/--pid measure another server instead (for instance nginx with its RTMP module): the
// stream is published to rtmp://127.0.0.1:P/live/bench and PID is the process to watch.
#include "bench/mediakit_rtmp/rtmp_fanout.h"

using namespace fanoutbench;

namespace {

struct Options : CommonOptions {
    int port = 0;
    int pid = 0;
};

[[noreturn]] void runServer(int merge_ms, int threads, int port_pipe) {
    prepareServer(merge_ms, threads);
    auto server = std::make_shared<TcpServer>();
    server->start<RtmpSession>(0, "127.0.0.1");
    const uint16_t port = server->getPort();
    serveUntilTerm(port_pipe, &port, 1);
}

bool parseArgs(int argc, char **argv, Options &opt) {
    auto own = [&](const std::string &flag, const char *next) -> int {
        if (flag != "--port" && flag != "--pid") {
            return 0;
        }
        if (!next) {
            fprintf(stderr, "%s needs a value\n", flag.c_str());
            exit(2);
        }
        (flag == "--port" ? opt.port : opt.pid) = std::atoi(next);
        return 2;
    };
    return parseOptions(argc, argv, opt, "[--port P --pid PID]", own) && (opt.port == 0) == (opt.pid == 0);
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

    // The server first, before this process starts any thread.
    int server_pid = opt.pid;
    uint16_t port = uint16_t(opt.port);
    if (!server_pid) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return 1;
        }
        server_pid = ::fork();
        if (server_pid == 0) {
            ::close(fds[0]);
            runServer(opt.merge_ms, opt.server_threads, fds[1]);
        }
        ::close(fds[1]);
        if (::read(fds[0], &port, sizeof(port)) != sizeof(port)) {
            fprintf(stderr, "the server did not start\n");
            return 1;
        }
        ::close(fds[0]);
    }
    Logger::Instance().setLevel(LWarn);
    printf("stream: %.2f Mbit/s (%zu messages over %u ms, looped), server pid %d port %u\n",
           double(clip.bytes) * 8 / clip.span_ms / 1000, clip.packets.size(), clip.span_ms, server_pid, port);

    Phase phase;
    phase.players = opt.players;
    phase.seconds = opt.seconds;
    phase.merge_ms = opt.merge_ms;
    phase.threads = opt.pid ? "(external)" : opt.server_threads ? std::to_string(opt.server_threads) : "default";
    measure(clip, server_pid, port, phase, [port](const EventPoller::Ptr &poller) {
        auto p = std::make_shared<RtmpPlayer>(poller);
        p->startConnect("127.0.0.1", port, 10);
        return p;
    });
    if (!opt.pid) {
        ::kill(server_pid, SIGTERM);
        int status = 0;
        ::waitpid(server_pid, &status, 0);
    }
    return 0;
}
