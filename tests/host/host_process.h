#pragma once
// Runs qxzlmk-host as a separate process, as a user does, and talks to it with curl and
// ffprobe over loopback. This test process makes itself a child subreaper, so an ffmpeg the
// host leaves behind becomes its child and can be found after the host has exited.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/emulator.h"
#include "../support/free_port.h"

#ifndef QXZLMK_HOST_PATH
#error "QXZLMK_HOST_PATH names the program under test"
#endif

namespace hosttest {

// The API secret of the hosts these tests start.
constexpr const char *kSecret = "host-test-secret-0123456789";

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

using testsupport::freePort;

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end (no shell) with a generous limit, capturing both outputs.
inline RunResult runProgram(std::vector<std::string> argv, const std::string &cwd = "", unsigned limitSeconds = 60) {
    if (!argv.empty() && argv[0] == QXZLMK_HOST_PATH) {
        argv = testsupport::underEmulator(argv);
    }
    RunResult r;
    char outName[] = "/tmp/hosttest-out-XXXXXX";
    char errName[] = "/tmp/hosttest-err-XXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        dup2(outFd, 1);
        dup2(errFd, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(limitSeconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(outFd);
    close(errFd);
    r.out = readFile(outName);
    r.err = readFile(errName);
    unlink(outName);
    unlink(errName);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct HttpReply {
    int status = 0; // 0: no answer
    std::string body;
};

inline HttpReply httpGet(const std::string &url, unsigned limitSeconds = 30) {
    RunResult r =
        runProgram({"curl", "-s", "-g", "-m", std::to_string(limitSeconds), "-o", "-", "-w", "\n%{http_code}", url});
    HttpReply reply;
    size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) {
        return reply;
    }
    reply.status = atoi(r.out.c_str() + nl + 1);
    reply.body = r.out.substr(0, nl);
    return reply;
}

// Text of the first element `name` in an XML reply, or empty.
inline std::string xmlElement(const std::string &xml, const std::string &name) {
    std::smatch m;
    if (std::regex_search(xml, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) {
        return m[1];
    }
    return {};
}

inline std::vector<std::string> xmlElements(const std::string &xml, const std::string &name) {
    std::vector<std::string> all;
    std::regex re("<" + name + ">([^<]*)</" + name + ">");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator(); ++it) {
        all.push_back((*it)[1]);
    }
    return all;
}

inline std::string procComm(pid_t pid) {
    std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    return comm;
}

// Parent and state of a process, from /proc/<pid>/stat; false when it does not exist.
inline bool procStat(pid_t pid, pid_t &ppid, char &state) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) {
        return false;
    }
    std::istringstream rest(stat.substr(close + 2));
    rest >> state >> ppid;
    return true;
}

// Command line of a process, its arguments joined by blanks.
inline std::string procCmdline(pid_t pid) {
    std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char &c : cmd) {
        if (c == '\0') {
            c = ' ';
        }
    }
    return cmd;
}

// Living (not zombie) ffmpeg processes whose parent is `parent`.
inline std::vector<pid_t> ffmpegChildrenOf(pid_t parent) {
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    if (!d) {
        return found;
    }
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0) {
            continue;
        }
        pid_t ppid = 0;
        char state = 0;
        if (procStat((pid_t)pid, ppid, state) && ppid == parent && state != 'Z' && procComm((pid_t)pid) == "ffmpeg") {
            found.push_back((pid_t)pid);
        }
    }
    closedir(d);
    return found;
}

// The pushes among them (an ffmpeg encoding a test clip writes a file, not to an RTMP URL).
inline std::vector<pid_t> pushesOf(pid_t parent) {
    std::vector<pid_t> pushes;
    for (pid_t p : ffmpegChildrenOf(parent)) {
        if (procCmdline(p).find(" rtmp://") != std::string::npos) {
            pushes.push_back(p);
        }
    }
    return pushes;
}

// True once `pred` holds, checked every 50 ms until the generous deadline.
template <typename Pred> bool waitFor(Pred pred, unsigned seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class HostProcess {
public:
    ~HostProcess() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        killStrayFfmpeg();
    }

    // Starts the program in `cwd` with `args`; its standard error goes to `logPath`. `prefix` is a
    // command that runs it ("taskset", "-c", "2,3"), which execs it in the same process.
    bool start(const std::vector<std::string> &args, const std::string &cwd, const std::string &logPath,
               const std::vector<std::string> &prefix = {}) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        _log_path = logPath;
        // The prefix runs the emulator (if any), which runs the host.
        std::vector<std::string> host = {QXZLMK_HOST_PATH};
        host.insert(host.end(), args.begin(), args.end());
        host = testsupport::underEmulator(host);
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), host.begin(), host.end());
        std::vector<char *> cargs;
        for (auto &a : argv) {
            cargs.push_back(const_cast<char *>(a.c_str()));
        }
        cargs.push_back(nullptr);
        // Emptied here, before the start returns: a log of an earlier run under the same name
        // must never be read as this run's.
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log < 0) {
            return false;
        }
        _pid = fork();
        if (_pid == 0) {
            if (chdir(cwd.c_str()) != 0) {
                _exit(126);
            }
            dup2(log, 2);
            execvp(cargs[0], cargs.data());
            _exit(127);
        }
        ::close(log);
        return _pid > 0;
    }

    pid_t pid() const { return _pid; }
    std::string log() const { return readFile(_log_path); }

    // Up: the module has started its service and the host has handed it its callback.
    bool waitUntilServing(unsigned seconds = 30) {
        bool up = waitFor(
            [&] {
                std::string l = log();
                return exited() || (l.find("ZLMK: Start ZLMK Service") != std::string::npos &&
                                    l.find("HOST: running") != std::string::npos);
            },
            seconds);
        // The callback is stored on the module's service thread right after its start-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return up && !exited();
    }

    bool exited() {
        if (_pid <= 0) {
            return true;
        }
        int status = 0;
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            _status = status;
            _pid = -1;
            return true;
        }
        return false;
    }

    // Sends `sig` and waits for the end; the exit code, or -1 after a signal or the deadline.
    int stop(int sig, unsigned seconds = 30) {
        if (_pid > 0) {
            kill(_pid, sig);
        }
        if (!waitFor([&] { return exited(); }, seconds)) {
            return -1;
        }
        return WIFEXITED(_status) ? WEXITSTATUS(_status) : -1;
    }

    // ffmpeg processes that outlived the host were handed to this process (the subreaper).
    std::vector<pid_t> strayFfmpeg() {
        // Reap those that already ended, so only living ones count.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return ffmpegChildrenOf(getpid());
    }

    void killStrayFfmpeg() {
        for (pid_t p : ffmpegChildrenOf(getpid())) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }

private:
    pid_t _pid = -1;
    int _status = 0;
    std::string _log_path;
};

} // namespace hosttest
