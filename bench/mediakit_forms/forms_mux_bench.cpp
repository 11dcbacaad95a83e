// CPU of muxing the fMP4, MPEG-TS and HLS forms of live streams, and how soon HLS can be played.
//
//   build/<dir>/bench_forms_mux_bench [streams=4] [seconds=10]
//
// The servers (RTMP and HTTP on ephemeral loopback ports) run in a child process, so that its CPU
// time (utime + stime from /proc/PID/stat) is measured apart from the publishers: `streams` ffmpeg
// processes publish a 1280x720 H.264 / AAC clip (~2 Mbit/s, a key frame every second) in real time.
//
// 1. CPU: the same publish twice, once with only the "rtmp" form, once with "fmp4", "ts" and "hls"
//    as well; nobody plays. The difference is the cost of muxing the three forms, reported per
//    stream in CPU milliseconds per second of stream (10 ms/s = 1 % of one core).
// 2. First-segment delay: per segment length ("hls.segDur" 1 and 2 s), the time from the publish
//    reaching the server (the first bytes of its HTTP-TS form, which registers with the first key
//    frame) to the playlist answering 200; the median of three publishes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Session/Http/HttpSession.h"
#include "mediakit/Session/Rtmp/RtmpSession.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mINI.h"

using namespace mediakit;

namespace {

uint64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string clipPath() {
    std::string path = "/tmp/qx_forms_bench_720p.flv";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        return path;
    }
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + ".flv";
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
                      "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -preset veryfast "
                      "-b:v 2M -maxrate 2M -bufsize 2M -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
                      "-c:a aac -b:a 64k -f flv '" +
                      tmp + "'";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "could not make the clip with ffmpeg\n");
        exit(1);
    }
    rename(tmp.c_str(), path.c_str());
    return path;
}

// ------------------------------------------------------------------------------------------------
// Server child

struct ServerOptions {
    bool forms = true;
    float seg_dur = 2;
};

[[noreturn]] void runServer(int port_pipe, const ServerOptions &opt) {
    toolkit::Logger::Instance().setLevel(toolkit::LWarn);
    auto &ini = toolkit::mINI::Instance();
    ini[Protocol::kEnableFmp4] = opt.forms ? "1" : "0";
    ini[Protocol::kEnableTS] = opt.forms ? "1" : "0";
    ini[Protocol::kEnableHls] = opt.forms ? "1" : "0";
    char seg[32];
    snprintf(seg, sizeof(seg), "%f", opt.seg_dur);
    ini[Hls::kSegmentDuration] = seg;
    toolkit::NoticeCenter::Instance().emitEvent(Broadcast::kBroadcastReloadConfig);
    auto rtmp = std::make_shared<toolkit::TcpServer>();
    rtmp->start<RtmpSession>(0, "127.0.0.1");
    auto http = std::make_shared<toolkit::TcpServer>();
    http->start<HttpSession>(0, "127.0.0.1");
    uint16_t ports[2] = {rtmp->getPort(), http->getPort()};
    if (write(port_pipe, ports, sizeof(ports)) != sizeof(ports)) {
        _exit(1);
    }
    for (;;) {
        pause();
    }
}

struct Server {
    pid_t pid = -1;
    uint16_t rtmp_port = 0;
    uint16_t http_port = 0;

    explicit Server(const ServerOptions &opt) {
        int fds[2];
        if (pipe(fds) != 0) {
            exit(1);
        }
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            runServer(fds[1], opt);
        }
        close(fds[1]);
        uint16_t ports[2];
        if (read(fds[0], ports, sizeof(ports)) != sizeof(ports)) {
            fprintf(stderr, "server child did not start\n");
            exit(1);
        }
        close(fds[0]);
        rtmp_port = ports[0];
        http_port = ports[1];
    }
    ~Server() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // utime + stime of the child, ms.
    double cpuMs() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close_paren = text.rfind(')');
        std::istringstream fields(text.substr(close_paren + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) {
                utime = std::stoull(f);
            } else if (i == 15) {
                stime = std::stoull(f);
            }
        }
        return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
    }
};

pid_t startPublisher(const std::string &clip, uint16_t port, const std::string &stream) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + stream;
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
               clip.c_str(), "-c", "copy", "-f", "flv", url.c_str(), (char *)nullptr);
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

void stopPublisher(pid_t pid) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Status of a GET (the head only), 0 on failure; waits up to timeout_ms for the answer.
int httpStatus(uint16_t port, const std::string &path, int timeout_ms, size_t want_body = 0) {
    int fd = connectTo(port);
    if (fd < 0) {
        return 0;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        return 0;
    }
    std::string in;
    uint64_t deadline = nowMs() + timeout_ms;
    int status = 0;
    while (nowMs() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        char buf[16384];
        auto n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        in.append(buf, size_t(n));
        auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            status = atoi(in.c_str() + 9);
            if (status != 200 || in.size() >= end + 4 + want_body) {
                break;
            }
        }
    }
    close(fd);
    return status;
}

double cpuPerStream(const std::string &clip, bool forms, int streams, int seconds) {
    ServerOptions opt;
    opt.forms = forms;
    Server server(opt);
    std::vector<pid_t> pubs;
    for (int i = 0; i < streams; ++i) {
        pubs.push_back(startPublisher(clip, server.rtmp_port, "s" + std::to_string(i)));
    }
    // Warm-up: every publisher connected and its forms registered.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double cpu0 = server.cpuMs();
    const uint64_t t0 = nowMs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = server.cpuMs();
    const uint64_t t1 = nowMs();
    for (auto p : pubs) {
        stopPublisher(p);
    }
    return (cpu1 - cpu0) / ((t1 - t0) / 1000.0) / streams;
}

// ms from the publish reaching the server to the playlist answering 200.
double firstSegmentDelay(const std::string &clip, float seg_dur) {
    ServerOptions opt;
    opt.seg_dur = seg_dur;
    Server server(opt);
    pid_t pub = startPublisher(clip, server.rtmp_port, "first");
    // The HTTP-TS answer waits for the stream; its first media bytes mark the publish's arrival.
    uint64_t arrived = 0;
    std::thread ts([&]() {
        if (httpStatus(server.http_port, "/live/first.live.ts", 15000, 188) == 200) {
            arrived = nowMs();
        }
    });
    uint64_t ready = 0;
    const uint64_t deadline = nowMs() + 20000;
    while (nowMs() < deadline) {
        if (httpStatus(server.http_port, "/live/first/hls.m3u8?bench=1", 1000) == 200) {
            ready = nowMs();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ts.join();
    stopPublisher(pub);
    if (!arrived || !ready) {
        return -1;
    }
    return double(ready) - double(arrived);
}

} // namespace

int main(int argc, char **argv) {
    const int streams = argc > 1 ? atoi(argv[1]) : 4;
    const int seconds = argc > 2 ? atoi(argv[2]) : 10;
    signal(SIGPIPE, SIG_IGN);
    const std::string clip = clipPath();
    printf("forms muxing: %d stream(s) of 1280x720 H.264 ~2 Mbit/s + AAC, %d s measured, server on %ld cpus\n", streams,
           seconds, sysconf(_SC_NPROCESSORS_ONLN));
    const double rtmp_only = cpuPerStream(clip, false, streams, seconds);
    const double all = cpuPerStream(clip, true, streams, seconds);
    printf("  server CPU per stream, rtmp form only:           %7.2f ms/s\n", rtmp_only);
    printf("  server CPU per stream, rtmp + fmp4 + ts + hls:   %7.2f ms/s\n", all);
    printf("  muxing fmp4 + ts + hls, per stream:              %7.2f ms/s (%.2f %% of one core)\n", all - rtmp_only,
           (all - rtmp_only) / 10.0);
    for (float seg : {1.0f, 2.0f}) {
        std::vector<double> runs;
        for (int i = 0; i < 3; ++i) {
            runs.push_back(firstSegmentDelay(clip, seg));
        }
        std::sort(runs.begin(), runs.end());
        printf("  HLS first-segment delay, hls.segDur %.0f s:       %7.0f ms (median of %.0f, %.0f, %.0f)\n", seg,
               runs[1], runs[0], runs[1], runs[2]);
    }
    return 0;
}
