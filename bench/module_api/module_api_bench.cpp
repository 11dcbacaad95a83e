// Throughput and latency of the HTTP API dispatch path against a plain file of the same size,
// both over keep-alive connections from wrk on loopback.
//
// The module runs in this process, started through its facade with a configuration of its own;
// wrk runs as a child process against "/index/api/getServerConfig" (debug log off, then on) and
// against a static file as long as that answer.
//
//   bench_module_api_bench [seconds=5] [connections=16] [wrk threads=2]
//
// The device log goes to /dev/null during the runs, so the debug-log case measures building and
// writing the records, not a terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "qx/zlmk/qxZlmk.h"

namespace {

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

// Body of one GET on a fresh connection ("" when nothing came back).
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
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
        close(fd);
        return "";
    }
    std::string raw;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
        raw.append(buf, (size_t)n);
    }
    close(fd);
    size_t head = raw.find("\r\n\r\n");
    if (raw.compare(0, 12, "HTTP/1.1 200") != 0 || head == std::string::npos) {
        return "";
    }
    return raw.substr(head + 4);
}

struct WrkResult {
    double rps = 0;
    std::string avg, p50, p90, p99;
    long errors = 0;
    std::string raw;
};

// The first whitespace-separated field after `label` on its line.
std::string fieldAfter(const std::string &text, const std::string &label, int skip = 0) {
    size_t at = text.find(label);
    if (at == std::string::npos) {
        return "?";
    }
    std::istringstream in(text.substr(at + label.size(), text.find('\n', at) - at - label.size()));
    std::string field;
    for (int i = 0; i <= skip; ++i) {
        in >> field;
    }
    return field;
}

WrkResult runWrk(const std::string &url, int seconds, int connections, int threads) {
    std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                      std::to_string(seconds) + "s --latency '" + url + "' 2>&1";
    WrkResult r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return r;
    }
    char buf[4096];
    while (fgets(buf, sizeof(buf), p)) {
        r.raw += buf;
    }
    pclose(p);
    r.rps = atof(fieldAfter(r.raw, "Requests/sec:").c_str());
    r.avg = fieldAfter(r.raw, "    Latency");
    r.p50 = fieldAfter(r.raw, "     50%");
    r.p90 = fieldAfter(r.raw, "     90%");
    r.p99 = fieldAfter(r.raw, "     99%");
    size_t non2xx = r.raw.find("Non-2xx or 3xx responses:");
    if (non2xx != std::string::npos) {
        r.errors = atol(r.raw.c_str() + non2xx + 26);
    }
    return r;
}

} // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 5;
    const int connections = argc > 2 ? atoi(argv[2]) : 16;
    const int threads = argc > 3 ? atoi(argv[3]) : 2;
    if (system("wrk --version >/dev/null 2>&1") == -1 || system("command -v wrk >/dev/null 2>&1") != 0) {
        fprintf(stderr, "wrk is not installed (scripts/setup installs it)\n");
        return 1;
    }

    char tmpl[] = "/tmp/qxzlmk-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    mkdir((dir + "/www").c_str(), 0700);
    const std::string secret = "bench-secret-0123456789abcdef";
    const uint16_t httpPort = freePort();
    auto writeConfig = [&](bool debug) {
        std::ofstream(dir + "/qxZlmkConfig.ini", std::ios::trunc)
            << "[api]\nsecret=" << secret << "\napiDebug=" << (debug ? 1 : 0) << "\n[http]\nport=" << httpPort
            << "\nsslport=" << freePort() << "\nrootPath=" << dir << "/www\n[rtmp]\nport=" << freePort()
            << "\nsslport=" << freePort() << "\n";
    };
    writeConfig(false);
    setenv("QXZLMK_CONFIG", (dir + "/qxZlmkConfig.ini").c_str(), 1);

    // The device log would otherwise go to the terminal with every request; its writer thread
    // still drains at exit, so stderr stays closed to the end. Messages of this program go to
    // stdout.
    fflush(stderr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);

    const std::string api = "/index/api/getServerConfig?secret=" + secret;
    auto start = [&](qx::zlmk::qxZlmk &module) {
        module.OnInit();
        for (int i = 0; i < 1000 && fetch(httpPort, api).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };

    std::unique_ptr<qx::zlmk::qxZlmk> module(new qx::zlmk::qxZlmk());
    start(*module);
    std::string body = fetch(httpPort, api);
    if (body.empty()) {
        printf("the module did not answer on port %u\n", httpPort);
        return 1;
    }
    std::ofstream(dir + "/www/static.xml", std::ios::binary | std::ios::trunc) << body;

    const std::string base = "http://127.0.0.1:" + std::to_string(httpPort);
    printf("loopback, %d s per run, %d keep-alive connections, %d wrk threads, answer size %zu bytes\n", seconds,
           connections, threads, body.size());
    printf("%-44s %12s %10s %10s %10s %10s %8s\n", "target", "requests/s", "avg", "p50", "p90", "p99", "non-2xx");
    auto report = [&](const char *name, const WrkResult &r) {
        printf("%-44s %12.0f %10s %10s %10s %10s %8ld\n", name, r.rps, r.avg.c_str(), r.p50.c_str(), r.p90.c_str(),
               r.p99.c_str(), r.errors);
        fflush(stdout);
        if (r.rps == 0) {
            printf("%s\n", r.raw.c_str());
        }
    };

    report("/index/api/getServerConfig (debug log off)", runWrk(base + api, seconds, connections, threads));
    report("/static.xml (same size)", runWrk(base + "/static.xml", seconds, connections, threads));

    module->OnExit();
    writeConfig(true);
    start(*module);
    report("/index/api/getServerConfig (debug log on)", runWrk(base + api, seconds, connections, threads));
    module->OnExit();
    module.reset();

    std::string cleanup = "rm -rf '" + dir + "'";
    if (system(cleanup.c_str()) != 0) {
        printf("could not remove %s\n", dir.c_str());
    }
    return 0;
}
