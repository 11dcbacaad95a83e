// Child process runner.
#include "src/Process/Process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "src/zlmkLog.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace {

constexpr const char *kSource = "src/Process";
constexpr size_t kStackSize = 8 * 1024 * 1024;

// The processors the library was loaded with: a child must not inherit the pinning of the poller
// thread that started it. Taken once here, because the child cannot use the thread library (it is
// a copy of one thread of a threaded process).
cpu_set_t startupCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            CPU_SET(i, &set);
        }
    }
    return set;
}
const cpu_set_t g_startupCpus = startupCpus();

// Everything the child needs, prepared by the parent: after clone() the child runs in a copy of
// a threaded process where another thread may have held the allocator's lock, so it allocates
// nothing and only makes system calls.
struct ChildArgs {
    std::string cmd;
    std::string log_base;
    std::vector<std::string> pieces;
    std::vector<char *> argv;
    pid_t parent = 0;
    // Write end of a close-on-exec pipe: it closes once the child is set up (or gone).
    int ready_fd = -1;
};

void writeAll(int fd, const char *text, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        len -= (size_t)n;
    }
}

void closeInheritedFds() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
#endif
    struct rlimit rl;
    long max = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ? (long)rl.rlim_cur : 65536;
    for (long fd = 3; fd < max; ++fd) {
        ::close((int)fd);
    }
}

int childEntry(void *arg) {
    auto *args = static_cast<ChildArgs *>(arg);
    char line[1024];

    ::sched_setaffinity(0, sizeof(g_startupCpus), &g_startupCpus);

    struct rlimit rlim = {0, 0};
    ::setrlimit(RLIMIT_CORE, &rlim);

    for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGABRT, SIGPIPE, SIGHUP, SIGCHLD}) {
        ::signal(sig, SIG_DFL);
    }
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);

    // Own process group (a signal to the server's group does not reach it), and killed with the
    // thread that started it; if the parent is already gone, there is nobody to serve.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != args->parent) {
        ::_exit(255);
    }

    const int pid = (int)::getpid();
    char log_file[4096];
    if (args->log_base.empty()) {
        snprintf(log_file, sizeof(log_file), "/dev/null");
    } else {
        snprintf(log_file, sizeof(log_file), "%s.%d", args->log_base.c_str(), pid);
    }

    if (::isatty(STDIN_FILENO)) {
        ::close(STDIN_FILENO);
        ::open("/dev/null", O_RDONLY);
    }

    int fd = ::open(log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        int n = snprintf(line, sizeof(line), "open log file %s failed:%d(%s)\r\n", log_file, err, strerror(err));
        writeAll(STDERR_FILENO, line, (size_t)n);
    } else {
        if (::dup2(fd, STDOUT_FILENO) < 0) {
            int err = errno;
            int n = snprintf(line, sizeof(line), "dup2 stdout file %s failed:%d(%s)\r\n", log_file, err, strerror(err));
            writeAll(STDERR_FILENO, line, (size_t)n);
        }
        if (::dup2(fd, STDERR_FILENO) < 0) {
            int err = errno;
            int n =
                snprintf(line, sizeof(line), "dup2 stderr file  %s failed:%d(%s)\r\n", log_file, err, strerror(err));
            writeAll(STDERR_FILENO, line, (size_t)n);
        }
        ::close(fd);
    }

    // Nothing of the server (listening sockets, client connections, files) reaches the program.
    closeInheritedFds();

    writeAll(STDERR_FILENO, "\r\n\r\n#### pid=", 13);
    int n = snprintf(line, sizeof(line), "%d,cmd=", pid);
    writeAll(STDERR_FILENO, line, (size_t)n);
    writeAll(STDERR_FILENO, args->cmd.data(), args->cmd.size());
    writeAll(STDERR_FILENO, " #####\r\n\r\n", 10);

    if (args->argv.size() > 1) {
        ::execv(args->argv[0], args->argv.data());
    } else {
        errno = ENOENT;
    }
    int err = errno;
    n = snprintf(line, sizeof(line), "execv process failed:%d(%s)\r\n", err, strerror(err));
    writeAll(STDERR_FILENO, line, (size_t)n);
    return -1;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 0;
}

void stopChild(int pid, int max_delay, bool force) {
    if (!force) {
        if (::kill(pid, SIGTERM) == -1) {
            int err = errno;
            ZLMK_SOURCE_LOG(LWarn, kSource, "kill") << "kill process " << pid << " failed:" << strerror(err);
            return;
        }
        EventPollerPool::Instance().getPoller(true)->doDelayTask(max_delay < 0 ? 0 : (uint64_t)max_delay, [pid]() {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ZLMK_SOURCE_LOG(LWarn, kSource, "kill") << "process still working,force kill it:" << pid;
                stopChild(pid, 0, true);
            }
            return (uint64_t)0;
        });
        return;
    }
    if (::kill(pid, SIGKILL) == -1) {
        int err = errno;
        ZLMK_SOURCE_LOG(LWarn, kSource, "kill") << "kill process " << pid << " failed:" << strerror(err);
        return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ZLMK_SOURCE_LOG(LDebug, kSource, "kill") << "force kill " << pid << " success!";
}

} // namespace

Process::Process() = default;

Process::~Process() {
    kill(2000, false);
}

void Process::run(const std::string &cmd, std::string &log_file) {
    kill(2000, false);

    ChildArgs args;
    args.cmd = cmd;
    args.log_base = log_file;
    args.pieces = split(cmd, " ");
    for (auto &piece : args.pieces) {
        args.argv.push_back(&piece[0]);
    }
    args.argv.push_back(nullptr);
    args.parent = ::getpid();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ready[0] = ready[1] = -1;
    }
    args.ready_fd = ready[1];
    if (!log_file.empty()) {
        // The child only opens the file; its folders are made here.
        File::create_path(log_file, 0755);
    }

    _stack = ::malloc(kStackSize);
    if (!_stack) {
        throw std::runtime_error("fork child process failed,err:out of memory");
    }
    _reaped = false;
    _exit_code = 0;
    int pid = ::clone(childEntry, static_cast<char *>(_stack) + kStackSize, CLONE_FS | SIGCHLD, &args);
    int clone_err = errno;
    if (ready[1] >= 0) {
        ::close(ready[1]);
    }
    if (ready[0] >= 0) {
        // Until the child has asked for its death signal, the end of this thread would leave it
        // running; its set-up takes a few system calls.
        char byte;
        while (pid != -1 && ::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
    }
    if (pid == -1) {
        int err = clone_err;
        ZLMK_SOURCE_LOG(LWarn, kSource, "run") << "clone process failed:" << strerror(err);
        ::free(_stack);
        _stack = nullptr;
        throw std::runtime_error(std::string("fork child process failed,err:") + strerror(err));
    }
    _pid = pid;
    log_file = log_file.empty() ? std::string("/dev/null") : log_file + "." + std::to_string(pid);
    ZLMK_SOURCE_LOG(LInfo, kSource, "run") << "start child process " << pid << ", log file:" << log_file;
}

void Process::kill(int max_delay, bool force) {
    if (_pid <= 0) {
        return;
    }
    if (!_reaped) {
        stopChild(_pid, max_delay, force);
    }
    _pid = -1;
    ::free(_stack);
    _stack = nullptr;
    (void)_handle;
}

bool Process::wait(bool block) {
    if (_pid <= 0 || _reaped) {
        return false;
    }
    int status = 0;
    int ret;
    do {
        ret = ::waitpid(_pid, &status, block ? 0 : WNOHANG);
    } while (ret < 0 && errno == EINTR);
    _exit_code = ret > 0 ? decodeStatus(status) : 0;
    if (ret < 0) {
        int err = errno;
        ZLMK_SOURCE_LOG(LWarn, kSource, "wait") << "waitpid failed, pid=" << _pid << ", err=" << strerror(err);
        return false;
    }
    if (ret == 0) {
        return true;
    }
    _reaped = true;
    ZLMK_SOURCE_LOG(LInfo, kSource, "wait") << "process terminated, pid=" << _pid << ", exit code=" << _exit_code;
    return false;
}

int Process::exit_code() {
    return _exit_code;
}
