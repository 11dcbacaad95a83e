#pragma once
// Shell commands for tests that drive real programs (ffmpeg pushes, players, probes): a child run
// in its own process group (destroying the object kills the whole group), and a bounded command
// whose output is captured.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace testsupport {

// `s` as one word of a /bin/sh command line.
inline std::string shellQuote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

class Child {
public:
    explicit Child(const std::string &cmd) {
        long open_max = ::sysconf(_SC_OPEN_MAX);
        const long fd_limit = open_max > 0 && open_max < 65536 ? open_max : 65536;
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            // The test process holds the module's sockets; a child that kept copies would keep
            // connections open that the module has closed.
            for (long fd = 3; fd < fd_limit; ++fd) {
                ::close(static_cast<int>(fd));
            }
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            ::_exit(127);
        }
        if (_pid > 0) {
            ::setpgid(_pid, _pid);
        }
    }
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Exit status, waiting up to timeout_ms; -1 when still running (then it is left running).
    int wait(int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (_pid > 0) {
            int status = 0;
            pid_t r = ::waitpid(_pid, &status, WNOHANG);
            if (r == _pid) {
                _pid = -1;
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return _status;
    }
    bool running() { return wait(0) == -1; }
    pid_t pid() const { return _pid; }
    void stop() {
        if (_pid > 0) {
            ::kill(-_pid, SIGKILL);
            int status;
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
    }

private:
    pid_t _pid = -1;
    int _status = -1;
};

// Runs a shell command bounded by `timeout_sec`; exit status and standard output.
inline int runCapture(const std::string &cmd, std::string *out = nullptr, int timeout_sec = 30) {
    std::string full = "timeout -k 2 " + std::to_string(timeout_sec) + " " + cmd;
    FILE *fp = ::popen(full.c_str(), "r");
    if (!fp) {
        return -1;
    }
    char buf[4096];
    std::string text;
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
        text.append(buf, n);
    }
    int status = ::pclose(fp);
    if (out) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testsupport
