#pragma once
// A tiny device host for the module's integration tests: a configuration file in a temporary
// directory (QXZLMK_CONFIG), the facade started and stopped as a host does it, the device log
// (stderr of this process) captured, and a plain HTTP client on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <mutex>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "../../support/emulator.h"
#include "../../support/free_port.h"
#include "qx/log/x_log.h"
#include "qx/zlmk/qxZlmk.h"

namespace qxtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds limit = 15s) {
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
        ++n;
    }
    return n;
}

// "section.key" -> value of INI text (comments and blank lines skipped).
inline std::map<std::string, std::string> parseIni(const std::string &text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        out[(section.empty() ? "" : section + ".") + line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qxzlmk-test-XXXXXX";
        _path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        nftw(
            _path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    const std::string &path() const { return _path; }

private:
    std::string _path;
};

using testsupport::freePort;

// Holds a port by listening on it (all IPv4 addresses).
class PortBlocker {
public:
    explicit PortBlocker(uint16_t port) {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        _ok = bind(_fd, (sockaddr *)&addr, sizeof(addr)) == 0 && listen(_fd, 4) == 0;
    }
    ~PortBlocker() { close(_fd); }
    bool ok() const { return _ok; }

private:
    int _fd = -1;
    bool _ok = false;
};

inline int connectLoopback(uint16_t port) {
    // Close-on-exec: a child the test starts later (an ffmpeg push) must not keep the connection
    // open after the test closed it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&addr, sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool canConnect(uint16_t port) {
    int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

struct HttpReply {
    int status = 0;                             // 0: no answer
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;

    std::string header(const std::string &lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    Json::Value json() const {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        r->parse(body.data(), body.data() + body.size(), &v, nullptr);
        return v;
    }
};

// One request on a connection of its own ("Connection: close"), answer read to the end.
inline HttpReply httpRequest(uint16_t port, const std::string &method, const std::string &target,
                             const std::vector<std::pair<std::string, std::string>> &headers = {},
                             const std::string &body = std::string(), std::chrono::milliseconds limit = 10s) {
    HttpReply reply;
    int fd = connectLoopback(port);
    if (fd < 0) {
        return reply;
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto &h : headers) {
        req += h.first + ": " + h.second + "\r\n";
    }
    if (!body.empty() || method == "POST") {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
        ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return reply;
        }
        sent += (size_t)n;
    }
    std::string raw;
    auto end = Clock::now() + limit;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) {
            break;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        raw.append(buf, (size_t)n);
    }
    close(fd);

    size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) {
        return reply;
    }
    reply.status = atoi(raw.c_str() + raw.find(' ') + 1);
    std::istringstream head(raw.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        for (auto &c : name) {
            c = (char)tolower((unsigned char)c);
        }
        size_t v = line.find_first_not_of(' ', colon + 1);
        reply.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    std::string rest = raw.substr(headEnd + 4);
    if (reply.header("transfer-encoding").find("chunked") != std::string::npos) {
        size_t pos = 0;
        while (pos < rest.size()) {
            size_t lineEnd = rest.find("\r\n", pos);
            if (lineEnd == std::string::npos) {
                break;
            }
            size_t size = strtoul(rest.c_str() + pos, nullptr, 16);
            if (size == 0) {
                break;
            }
            reply.body += rest.substr(lineEnd + 2, size);
            pos = lineEnd + 2 + size + 2;
        }
    } else {
        reply.body = rest;
    }
    return reply;
}

inline HttpReply httpGet(uint16_t port, const std::string &target,
                         const std::vector<std::pair<std::string, std::string>> &headers = {}) {
    return httpRequest(port, "GET", target, headers);
}

// The simple elements "  <name>text</name>" of an XML reply, in order.
inline std::vector<std::pair<std::string, std::string>> xmlElements(const std::string &xml) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(xml);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 5 || line[0] != ' ' || line[1] != ' ' || line[2] != '<') {
            continue;
        }
        size_t close = line.find('>');
        std::string name = line.substr(3, close - 3);
        std::string tail = "</" + name + ">";
        if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
            continue;
        }
        out.emplace_back(name, line.substr(close + 1, line.size() - tail.size() - close - 1));
    }
    return out;
}

// Threads of this process, and those whose kernel name is `name`.
inline int threadCount() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d)) {
        n += e->d_name[0] != '.';
    }
    closedir(d);
    return n;
}

inline int threadsNamed(const std::string &name) {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string comm = readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        n += comm == name;
    }
    closedir(d);
    return n;
}

// The thread count once the module's own threads have gone and the count holds still (a joined
// thread may stay visible in /proc for a moment).
inline int settledThreadCount() {
    waitFor([]() { return threadsNamed("qx_zlmk") + threadsNamed("qx_zlmk_psdk") == 0; }, 5s);
    int count = threadCount();
    for (int stable = 0; stable < 20;) {
        std::this_thread::sleep_for(10ms);
        int now = threadCount();
        stable = now == count ? stable + 1 : 0;
        count = now;
    }
    return count;
}

// Everything written to this process's stderr (the device log) while it lives.
class StderrCapture {
public:
    StderrCapture() {
        fflush(stderr);
        char tmpl[] = "/tmp/qxzlmk-log-XXXXXX";
        _fd = mkstemp(tmpl);
        _path = tmpl;
        _saved = dup(STDERR_FILENO);
        dup2(_fd, STDERR_FILENO);
    }
    ~StderrCapture() {
        fflush(stderr);
        dup2(_saved, STDERR_FILENO);
        close(_saved);
        close(_fd);
        unlink(_path.c_str());
    }
    std::string text() const { return readFile(_path); }
    size_t size() const { return text().size(); }
    // Waits until `what` appears after byte `from` of the log.
    bool waitFor(const std::string &what, size_t from = 0, std::chrono::milliseconds limit = 15s) const {
        return qxtest::waitFor([&]() { return text().find(what, from) != std::string::npos; }, limit);
    }

private:
    int _fd = -1;
    int _saved = -1;
    std::string _path;
};

constexpr const char *kStarted = "ZLMK: Start ZLMK Service";
constexpr const char *kStartFailed = "ZLMK: Start server failed";

// The configuration a test starts the module with, written to a file of its own directory.
struct HostConfig {
    TempDir dir;
    std::string path = dir.path() + "/conf/qxZlmkConfig.ini";
    std::string secret = "test-secret-0123456789";
    uint16_t httpPort = freePort();
    uint16_t rtmpPort = freePort();
    uint16_t rtmpsPort = freePort();
    uint16_t rtspPort = freePort();
    uint16_t rtspsPort = freePort();
    uint16_t httpsPort = freePort();
    // Written after the keys above; "section.key" -> value, or a value of "\x01" to leave it out.
    std::map<std::string, std::string> extra;

    // Writes the file and points QXZLMK_CONFIG at it.
    void write() const {
        std::map<std::string, std::map<std::string, std::string>> sections;
        auto put = [&](const std::string &key, const std::string &value) {
            size_t dot = key.find('.');
            sections[key.substr(0, dot)][key.substr(dot + 1)] = value;
        };
        put("api.secret", secret);
        put("api.apiDebug", "1");
        put("http.port", std::to_string(httpPort));
        put("http.rootPath", dir.path() + "/www");
        put("rtmp.port", std::to_string(rtmpPort));
        put("rtmp.sslport", std::to_string(rtmpsPort));
        put("rtsp.port", std::to_string(rtspPort));
        put("rtsp.sslport", std::to_string(rtspsPort));
        put("http.sslport", std::to_string(httpsPort));
        for (const auto &kv : extra) {
            put(kv.first, kv.second);
        }
        std::string text;
        for (auto &section : sections) {
            text += "[" + section.first + "]\n";
            for (auto &kv : section.second) {
                if (kv.second != "\x01") {
                    text += kv.first + "=" + kv.second + "\n";
                }
            }
        }
        mkdir((dir.path() + "/conf").c_str(), 0700);
        mkdir((dir.path() + "/www").c_str(), 0700);
        writeFile(path, text);
        setenv("QXZLMK_CONFIG", path.c_str(), 1);
    }
    std::map<std::string, std::string> file() const { return parseIni(readFile(path)); }
    std::string api(const std::string &route, const std::string &query = std::string()) const {
        return "/index/api/" + route + "?secret=" + secret + (query.empty() ? "" : "&" + query);
    }
};

// The host side of the bridge: every request handed to the host is recorded; channel discovery
// is answered (channels 1 and 2) through the facade, as a device host does.
struct TinyHost {
    static inline std::atomic<qx::zlmk::qxZlmk *> facade{nullptr};
    static inline std::mutex mtx;
    static inline std::vector<uint32_t> requests;

    static void callback(std::shared_ptr<qx::zlmk::t_zlmk_msg_base> msg) {
        {
            std::lock_guard<std::mutex> lck(mtx);
            requests.push_back(msg->GetMsgId());
        }
        auto discovery = std::dynamic_pointer_cast<qx::zlmk::t_zlmk_msg_get_video_num>(msg);
        qx::zlmk::qxZlmk *module = facade.load();
        if (discovery && module) {
            discovery->channelMask = 0x3;
            discovery->result = 0;
            module->PostOnMsgAck(discovery);
        }
    }
};

// Lets TinyHost answer through `module` while this object lives (declare it after the module, so
// that it ends first; stop the module before).
struct TinyHostBinding {
    explicit TinyHostBinding(qx::zlmk::qxZlmk &module) { TinyHost::facade = &module; }
    ~TinyHostBinding() { TinyHost::facade = nullptr; }
};

// Runs this test program again with only `filter`, the variables of `env` added to its
// environment, and waits (at most `limit`) for it to end. Its exit status, or -1.
inline int runSelf(const std::string &filter, const std::map<std::string, std::string> &env,
                   std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> vars;
    for (char **e = environ; *e; ++e) {
        vars.push_back(*e);
    }
    for (const auto &kv : env) {
        vars.push_back(kv.first + "=" + kv.second);
    }
    std::vector<char *> envp;
    for (auto &v : vars) {
        envp.push_back(&v[0]);
    }
    envp.push_back(nullptr);
    std::vector<std::string> words = testsupport::underEmulator({"/proc/self/exe", "--gtest_filter=" + filter});
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    bool ended = waitFor([&]() { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Set in the environment of a test program started by runSelf.
constexpr const char *kChildVar = "QXZLMK_TEST_CHILD";
inline const char *childArg() {
    return getenv(kChildVar);
}

// The module driven through its facade, with the device log captured.
class Host {
public:
    explicit Host(HostConfig &config) : _config(config) { x_log_set_level(QX_LOG_SEVERITY_INFO); }
    ~Host() { stop(); }

    // Starts the service and waits until start-up has finished either way; true when it started.
    bool start() {
        _config.write();
        size_t from = log.size();
        _module.reset(new qx::zlmk::qxZlmk());
        TinyHost::facade = _module.get();
        _module->OnInit();
        _module->SetCallback(&TinyHost::callback);
        bool done = waitFor([&]() {
            std::string t = log.text();
            return t.find(kStarted, from) != std::string::npos || t.find(kStartFailed, from) != std::string::npos;
        });
        return done && log.text().find(kStarted, from) != std::string::npos;
    }
    void stop() {
        if (_module) {
            _module->OnExit();
            TinyHost::facade = nullptr;
            _module.reset();
        }
    }
    qx::zlmk::qxZlmk &module() { return *_module; }

    HttpReply get(const std::string &target) { return httpGet(_config.httpPort, target); }
    HttpReply api(const std::string &route, const std::string &query = std::string()) {
        return httpGet(_config.httpPort, _config.api(route, query));
    }

    StderrCapture log;

private:
    HostConfig &_config;
    std::unique_ptr<qx::zlmk::qxZlmk> _module;
};

} // namespace qxtest
