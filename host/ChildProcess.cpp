/*
 * Starts a program with fork and exec, follows it with waitpid and ends it with signals. A
 * positive _pid means a child that hasn't been reaped yet; poll() and stop() reap it, store the
 * wait status in _status and set _pid back to -1, after which the exit can be described. start()
 * returns only when exec has succeeded or failed, which it learns through a close-on-exec pipe.
 * The members have no lock, so calls on one object must not overlap.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qx {
namespace host {

namespace {

// Between fork and exec only async-signal-safe calls are allowed (the host has many threads).
[[noreturn]] void childExec(pid_t parent, int devNull, int errPipe, char *const *argv) {
    // Gone with the host, whatever way the host ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the host died between fork and prctl, the death signal was set too late to fire. A
    // changed parent pid reveals that.
    if (getppid() != parent) {
        _exit(127);
    }
    setpgid(0, 0);

    // The host blocks its control signals and ignores SIGPIPE; both would be inherited by exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGUSR1, SIGHUP}) {
        sigaction(sig, &dfl, nullptr);
    }

    // Done before descriptor 3 is overwritten, because devNull may itself be 3. The copies made by
    // dup2 lack the close-on-exec flag, so they survive exec.
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    // The module's listening sockets must not stay open in a child that might outlive the host.
    // The error pipe moves to descriptor 3 (still close-on-exec); everything above goes.
    if (errPipe != 3) {
        dup2(errPipe, 3);
        // dup2 clears close-on-exec on the copy. Without setting it again the pipe would stay open
        // in the running program, and the host's read in start() would block until that program
        // ended.
        fcntl(3, F_SETFD, FD_CLOEXEC);
        errPipe = 3;
    }
    // Where the kernel lacks close_range, the loop closes descriptors 4 to 65535 one by one.
    if (syscall(SYS_close_range, 4U, ~0U, 0) != 0) {
        for (int fd = 4; fd < 65536; ++fd) {
            close(fd);
        }
    }

    // Returns only on failure. errno is saved before write() can change it, and start() turns it
    // into text.
    execv(argv[0], argv);
    int err = errno;
    ssize_t ignored = write(errPipe, &err, sizeof(err));
    (void)ignored;
    // _exit, not exit: the host's exit handlers and its copied stdio buffers must not run or be
    // flushed in the child.
    _exit(127);
}

} // namespace

ChildProcess::~ChildProcess() {
    if (running()) {
        stop(2000);
    }
}

bool ChildProcess::start(const std::vector<std::string> &argv, std::string &error) {
    if (running()) {
        error = "a child is still running";
        return false;
    }
    if (argv.empty()) {
        error = "no program";
        return false;
    }
    // Built before the fork, since allocating memory in the child isn't allowed. The pointers
    // refer to the caller's strings, and execv needs the closing null.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);

    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        error = std::string("cannot open /dev/null: ") + strerror(errno);
        return false;
    }
    // Reports a failed exec: the close-on-exec pipe reads as empty once exec succeeded.
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        close(devNull);
        return false;
    }

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(errPipe[0]);
        childExec(parent, devNull, errPipe[1], args.data());
    }
    // The host's write end must be closed before the read below, or the pipe would never report
    // its end after a successful exec.
    close(errPipe[1]);
    close(devNull);
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        close(errPipe[0]);
        return false;
    }

    int childErr = 0;
    ssize_t n;
    do {
        n = read(errPipe[0], &childErr, sizeof(childErr));
    } while (n < 0 && errno == EINTR);
    close(errPipe[0]);
    _pid = pid;
    _status = -1;
    // A whole int means exec failed and carries its errno; a successful exec gives 0 bytes. The
    // child is exiting by then, so it is reaped here and the object can start again.
    if (n == (ssize_t)sizeof(childErr)) {
        waitFor(5000);
        _pid = -1;
        error = "cannot run " + argv[0] + ": " + strerror(childErr);
        return false;
    }
    return true;
}

// With no child it returns true at once, so waitFor() and stop() need no check of their own.
bool ChildProcess::poll() {
    if (_pid <= 0) {
        return true;
    }
    int status = 0;
    pid_t r = waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
        _status = status;
        _pid = -1;
        return true;
    }
    if (r < 0 && errno == ECHILD) {
        // Reaped by somebody else: it is gone all the same.
        _status = -1;
        _pid = -1;
        return true;
    }
    return false;
}

bool ChildProcess::waitFor(unsigned ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The child is checked before the clock, so even 0 ms gives one check. The end is noticed up
    // to about 10 ms late.
    while (!poll()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void ChildProcess::stop(unsigned graceMs) {
    if (poll()) {
        return;
    }
    kill(_pid, SIGTERM);
    if (waitFor(graceMs)) {
        return;
    }
    // SIGKILL can't be caught or ignored, so the wait that follows has no time limit. Only an
    // interrupted call is repeated.
    kill(_pid, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    _status = r == _pid ? status : -1;
    _pid = -1;
}

std::string ChildProcess::describeExit() const {
    // -1 stands for no known result: nothing has ended yet, or the child was reaped elsewhere.
    if (_status < 0) {
        return "unknown status";
    }
    if (WIFEXITED(_status)) {
        return "exit code " + std::to_string(WEXITSTATUS(_status));
    }
    if (WIFSIGNALED(_status)) {
        return "signal " + std::to_string(WTERMSIG(_status));
    }
    return "status " + std::to_string(_status);
}

int ChildProcess::exitCode() const {
    if (_status >= 0 && WIFEXITED(_status)) {
        return WEXITSTATUS(_status);
    }
    return -1;
}

std::string findProgram(const std::string &name) {
    if (name.empty()) {
        return {};
    }
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    }
    const char *path = getenv("PATH");
    // An unset and an empty PATH both fall back to the usual system directories.
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    // <= and not <, so that a trailing colon still yields a last, empty entry. For "/bin:" the
    // second round starts at 5, the length, and gives the current directory.
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(pos, end - pos);
        if (dir.empty()) {
            dir = ".";
        }
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            // A relative PATH entry gives a relative candidate. It is made absolute so that it
            // holds after a change of directory.
            if (candidate[0] != '/') {
                char *abs = realpath(candidate.c_str(), nullptr);
                if (abs) {
                    candidate = abs;
                    free(abs);
                }
            }
            return candidate;
        }
        pos = end + 1;
    }
    return {};
}

} // namespace host
} // namespace qx
