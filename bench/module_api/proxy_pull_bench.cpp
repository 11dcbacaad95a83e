// CPU per proxied stream-second: N pull proxies of one stream, through our RTMP client and through
// libavformat (RTSP from GStreamer's server), each republished by the module in every form.
//
// The module runs in this process, started through its facade. For the RTMP case ffmpeg publishes
// a looping clip into the module itself and the proxies pull it back from its RTMP port; for the
// RTSP case GStreamer's RTSP server (tests/support/rtsp_server.py) serves the clip. The figure is
// (process CPU with N proxies - CPU without them) / (N * seconds), in CPU milliseconds per
// stream-second; the baseline run has the same publisher or server and no proxy.
//
//   bench_proxy_pull_bench [seconds=10] [proxies=4]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "qx/zlmk/qxZlmk.h"

namespace {

uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&addr, sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, (sockaddr *)&addr, &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string fetch(uint16_t port, const std::string &target) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&addr, sizeof(addr)) != 0) {
        close(fd);
        return "";
    }
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
        raw.append(buf, (size_t)n);
    }
    close(fd);
    size_t head = raw.find("\r\n\r\n");
    return head == std::string::npos ? "" : raw.substr(head + 4);
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

pid_t spawn(const std::string &cmd) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid > 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// CPU seconds of this process over `seconds` of wall time.
double measure(int seconds) {
    double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return cpuSeconds() - before;
}

} // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    const int proxies = argc > 2 ? atoi(argv[2]) : 4;

    char tmpl[] = "/tmp/qxzlmk-proxybench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    mkdir((dir + "/www").c_str(), 0700);
    const std::string secret = "bench-secret-0123456789abcdef";
    const uint16_t httpPort = freePort(), rtmpPort = freePort(), rtspPort = freePort();
    std::ofstream(dir + "/qxZlmkConfig.ini", std::ios::trunc)
        << "[api]\nsecret=" << secret << "\napiDebug=0\n[http]\nport=" << httpPort << "\nsslport=" << freePort()
        << "\nrootPath=" << dir << "/www\n[rtmp]\nport=" << rtmpPort << "\nsslport=" << freePort()
        << "\n[protocol]\nenable_hls=0\nenable_mp4=0\n";
    setenv("QXZLMK_CONFIG", (dir + "/qxZlmkConfig.ini").c_str(), 1);

    const std::string clip = dir + "/clip.flv";
    if (system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
                "sine=frequency=440:sample_rate=44100 -t 60 -c:v libx264 -preset ultrafast -g 50 -bf 0 -b:v 800k "
                "-pix_fmt yuv420p -c:a aac -b:a 64k -f flv '" +
                clip + "'")
                   .c_str()) != 0) {
        fprintf(stderr, "could not make the clip\n");
        return 1;
    }
    fflush(stderr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);

    qx::zlmk::qxZlmk module;
    module.OnInit();
    const std::string api = "/index/api/";
    for (int i = 0; i < 1000 && fetch(httpPort, api + "getServerConfig?secret=" + secret).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    auto run = [&](const char *name, const std::string &url, const std::string &prefix) {
        double base = measure(seconds);
        for (int i = 0; i < proxies; ++i) {
            fetch(httpPort, api + "addStreamProxy?secret=" + secret + "&vhost=__defaultVhost__&app=live&stream=" +
                                prefix + std::to_string(i) + "&url=" + url + "&timeout_sec=10");
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double loaded = measure(seconds);
        for (int i = 0; i < proxies; ++i) {
            fetch(httpPort,
                  api + "delStreamProxy?secret=" + secret + "&key=__defaultVhost__/live/" + prefix + std::to_string(i));
        }
        printf("%-22s %d proxies x %d s: baseline %.3f s CPU, with proxies %.3f s CPU -> %.2f CPU ms per proxied "
               "stream-second\n",
               name, proxies, seconds, base, loaded, (loaded - base) * 1000.0 / (proxies * seconds));
        fflush(stdout);
    };

    pid_t publisher = spawn("exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i '" + clip +
                            "' -c copy -f flv rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/src");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run("rtmp pull (our client)", "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/src", "p");
    stop(publisher);

    // The RTSP server script of the source tree this program was built from (found upwards from it).
    std::string script;
    char exe[4096] = {0};
    if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) > 0) {
        std::string up = exe;
        while (script.empty() && up.rfind('/') != std::string::npos) {
            up = up.substr(0, up.rfind('/'));
            std::string candidate = up + "/tests/support/rtsp_server.py";
            if (access(candidate.c_str(), R_OK) == 0) {
                script = candidate;
            }
        }
    }
    pid_t server =
        spawn("exec /usr/bin/python3 '" + script + "' " + std::to_string(rtspPort) + " '" + clip + "' >/dev/null");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run("rtsp pull (libavformat)", "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/test", "r");
    stop(server);

    module.OnExit();
    system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
