// Start-up time and idle footprint of the module.
//
//   bench_startup_bench [runs=10] [host=<build>/bin/qxzlmk-host]
//
// 1. OnInit to listening: a fresh process per run loads the module through its facade, calls
//    OnInit and connects to the HTTP, RTMP and RTMPS ports until all three accept.
// 2. exec to first answer: qxzlmk-host is started as a device would start it, and
//    "/index/heart" is asked until it answers; beside it nginx (when installed) serving a file
//    from a configuration of its own, measured the same way.
// Both with the stored self-signed certificate removed before each run (the key is made at that
// start) and kept from the run before (the usual start of a device). The certificate is loaded
// after the listeners open; "RTMPS ready" adds what the first TLS client waits longer than a
// second one (openssl s_client, the program's own start subtracted).
// 3. The idle host: resident memory, threads and mapped libraries with no stream, and whether
//    any FFmpeg library is mapped.
//
// Medians, minimum and maximum over the runs; start-up goes by the wall clock, so run it on a
// quiet machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qx/zlmk/qxZlmk.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

uint16_t freePort() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    bind(fd, (sockaddr *)&addr, sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, (sockaddr *)&addr, &len);
    close(fd);
    return ntohs(addr.sin6_port);
}

bool accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&addr, sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// True once a GET of `target` got a "200" status line.
bool answers(uint16_t port, const char *target) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&addr, sizeof(addr)) != 0) {
        close(fd);
        return false;
    }
    std::string req = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[64] = {0};
    ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
    close(fd);
    return n > 12 && strncmp(buf, "HTTP/1.1 200", 12) == 0;
}

struct Ports {
    uint16_t http = 0, rtmp = 0, rtmps = 0, https = 0;
};

std::string writeConfig(const std::string &dir, const Ports &p) {
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/www").c_str(), 0700);
    std::string path = dir + "/qxZlmkConfig.ini";
    std::ofstream(path) << "[device]\ninterfaces=lo\n[http]\nport=" << p.http << "\nsslport=" << p.https
                        << "\nrootPath=" << dir << "/www\n[rtmp]\nport=" << p.rtmp << "\nsslport=" << p.rtmps << "\n";
    return path;
}

// Removes the stored self-signed certificate(s) beside the configuration.
void removeStoredCert(const std::string &dir) {
    std::string cmd = "rm -f '" + dir + "'/*.pem";
    (void)!system(cmd.c_str());
}

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    std::string str() {
        if (v.empty()) return "n/a";
        std::sort(v.begin(), v.end());
        char buf[128];
        snprintf(buf, sizeof(buf), "median %7.1f ms (min %.1f, max %.1f, n=%zu)", v[v.size() / 2], v.front(), v.back(),
                 v.size());
        return buf;
    }
};

// Child mode: OnInit in this fresh process, then the time until all three ports accept, printed
// on standard output.
int childOnInit(const char *config, Ports p) {
    setenv("QXZLMK_CONFIG", config, 1);
    qx::zlmk::qxZlmk module;
    auto t0 = Clock::now();
    module.OnInit();
    while (!(accepts(p.http) && accepts(p.rtmp) && accepts(p.rtmps))) {
        if (msSince(t0) > 20000) {
            printf("-1\n");
            fflush(stdout);
            _exit(2);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double listening = msSince(t0);
    // The certificate is loaded (or made) after the listeners open: the first TLS client sees
    // that cost, measured here with the openssl program's own start included.
    std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(p.rtmps) + " </dev/null >/dev/null 2>&1";
    auto t1 = Clock::now();
    bool ok = system(cmd.c_str()) == 0;
    const double first = msSince(t1);
    // A second handshake against the warm server: the program's own cost, to subtract.
    auto t2 = Clock::now();
    ok = system(cmd.c_str()) == 0 && ok;
    double tls = ok ? listening + std::max(0.0, first - msSince(t2)) : -1;
    printf("%.3f %.3f\n", listening, tls);
    fflush(stdout);
    // The module's teardown is not what is measured.
    _exit(0);
}

double runChild(const std::string &self, const std::string &config, const Ports &p, double *tls = nullptr) {
    std::string cmd = "'" + self + "' --child '" + config + "' " + std::to_string(p.http) + " " +
                      std::to_string(p.rtmp) + " " + std::to_string(p.rtmps) + " 2>/dev/null";
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp) return -1;
    double ms = -1, handshake = -1;
    if (fscanf(fp, "%lf %lf", &ms, &handshake) != 2) ms = handshake = -1;
    pclose(fp);
    if (tls) *tls = handshake;
    return ms;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &cwd) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// exec of the host to the first answer of "/index/heart"; -1 on a time-out. Leaves it running
// when `keep` is set (the pid goes to *out).
double hostToFirstAnswer(const std::string &host, const std::string &dir, const std::string &config, uint16_t http,
                         pid_t *out = nullptr) {
    auto t0 = Clock::now();
    pid_t pid = spawn({host, "--config", config, "--channels", "1"}, dir);
    double ms = -1;
    while (msSince(t0) < 20000) {
        if (answers(http, "/index/heart")) {
            ms = msSince(t0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (out) {
        *out = pid;
    } else {
        stop(pid);
    }
    return ms;
}

std::string findNginx() {
    for (const char *p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "";
}

double nginxToFirstAnswer(const std::string &nginx, const std::string &dir) {
    uint16_t port = freePort();
    std::string conf = dir + "/nginx.conf";
    mkdir((dir + "/nginx").c_str(), 0700);
    std::ofstream(dir + "/nginx/index.html") << "ok\n";
    std::ofstream(conf) << "daemon off; master_process off; worker_processes 1; pid " << dir
                        << "/nginx.pid; error_log /dev/null;\nevents { worker_connections 64; }\n"
                        << "http { access_log off; client_body_temp_path " << dir << "/nginx; proxy_temp_path " << dir
                        << "/nginx; fastcgi_temp_path " << dir << "/nginx; uwsgi_temp_path " << dir
                        << "/nginx; scgi_temp_path " << dir << "/nginx;\n server { listen 127.0.0.1:" << port
                        << "; root " << dir << "/nginx; } }\n";
    auto t0 = Clock::now();
    pid_t pid = spawn({nginx, "-c", conf, "-p", dir + "/nginx", "-e", "/dev/null"}, dir);
    double ms = -1;
    while (msSince(t0) < 20000) {
        if (answers(port, "/index.html")) {
            ms = msSince(t0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop(pid);
    return ms;
}

std::string statusField(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, strlen(field), field) == 0) {
            auto v = line.substr(strlen(field));
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    }
    return "?";
}

void idleFootprint(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> libs;
    std::string line;
    while (std::getline(in, line)) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) libs.insert(path);
    }
    std::vector<std::string> ffmpeg;
    for (auto &l : libs) {
        for (const char *n : {"libavformat", "libavcodec", "libavutil", "libswresample", "libswscale"}) {
            if (l.find(n) != std::string::npos) ffmpeg.push_back(l);
        }
    }
    printf("idle host (no stream): VmRSS %s, RssAnon %s, RssFile %s, threads %s, mapped libraries %zu, FFmpeg "
           "libraries mapped %zu\n",
           statusField(pid, "VmRSS:").c_str(), statusField(pid, "RssAnon:").c_str(),
           statusField(pid, "RssFile:").c_str(), statusField(pid, "Threads:").c_str(), libs.size(), ffmpeg.size());
    for (auto &l : ffmpeg) printf("  %s\n", l.c_str());
}

std::string selfDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string p = buf;
    return p.substr(0, p.rfind('/'));
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 6 && strcmp(argv[1], "--child") == 0) {
        Ports p;
        p.http = (uint16_t)atoi(argv[3]);
        p.rtmp = (uint16_t)atoi(argv[4]);
        p.rtmps = (uint16_t)atoi(argv[5]);
        return childOnInit(argv[2], p);
    }
    signal(SIGPIPE, SIG_IGN);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const std::string host = argc > 2 ? argv[2] : selfDir() + "/bin/qxzlmk-host";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    self[n > 0 ? n : 0] = 0;

    char tmpl[] = "/tmp/qx_startup_bench.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    Ports p{freePort(), freePort(), freePort(), freePort()};
    std::string config = writeConfig(dir, p);

    Stats oninitFresh, oninitStored, tlsFresh, tlsStored, hostFresh, hostStored, nginx;
    for (int i = 0; i < runs; ++i) {
        double tls = -1;
        removeStoredCert(dir);
        oninitFresh.add(runChild(self, config, p, &tls));
        tlsFresh.add(tls);
        oninitStored.add(runChild(self, config, p, &tls));
        tlsStored.add(tls);
    }
    printf("OnInit to HTTP, RTMP and RTMPS accepting, first start (certificate made): %s\n", oninitFresh.str().c_str());
    printf("OnInit to HTTP, RTMP and RTMPS accepting, stored certificate:            %s\n", oninitStored.str().c_str());
    printf("OnInit to RTMPS ready (listening + extra cost of the first handshake), first start: %s\n",
           tlsFresh.str().c_str());
    printf("OnInit to RTMPS ready (listening + extra cost of the first handshake), stored cert: %s\n",
           tlsStored.str().c_str());

    if (access(host.c_str(), X_OK) == 0) {
        for (int i = 0; i < runs; ++i) {
            removeStoredCert(dir);
            hostFresh.add(hostToFirstAnswer(host, dir, config, p.http));
            hostStored.add(hostToFirstAnswer(host, dir, config, p.http));
        }
        printf("exec of qxzlmk-host to /index/heart answering, first start:       %s\n", hostFresh.str().c_str());
        printf("exec of qxzlmk-host to /index/heart answering, stored certificate: %s\n", hostStored.str().c_str());
        Stats help;
        for (int i = 0; i < runs; ++i) {
            auto t0 = Clock::now();
            pid_t pid = spawn({host, "--help"}, dir);
            waitpid(pid, nullptr, 0);
            help.add(msSince(t0));
        }
        printf("qxzlmk-host --help (loading the library closure):                 %s\n", help.str().c_str());
        pid_t pid = 0;
        if (hostToFirstAnswer(host, dir, config, p.http, &pid) >= 0) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            idleFootprint(pid);
        }
        stop(pid);
    } else {
        printf("no host at %s\n", host.c_str());
    }

    std::string ng = findNginx();
    if (!ng.empty()) {
        for (int i = 0; i < runs; ++i) nginx.add(nginxToFirstAnswer(ng, dir));
        printf("exec of nginx to its first answer:                                 %s\n", nginx.str().c_str());
        Stats v;
        for (int i = 0; i < runs; ++i) {
            auto t0 = Clock::now();
            pid_t pid = spawn({ng, "-v"}, dir);
            waitpid(pid, nullptr, 0);
            v.add(msSince(t0));
        }
        printf("nginx -v:                                                          %s\n", v.str().c_str());
    } else {
        printf("nginx not installed: no reference figure\n");
    }
    std::string rm = "rm -rf '" + dir + "'";
    (void)!system(rm.c_str());
    return 0;
}
