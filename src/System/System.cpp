// Watchdog parent, resource limits, crash report, shell command output.
#include "qx/zlmk/qx_zlmk_system.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "mediakit/Core/config.h"
#include "src/zlmkLog.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace {

constexpr const char *kSource = "src/System";

// ---- watchdog parent ----

std::atomic<pid_t> s_child{-1};
volatile sig_atomic_t s_quit = 0;

// Only notes the request: the waiting loop logs, passes it on and exits outside the handler.
void onDaemonInterrupt(int) {
    s_quit = 1;
}

[[noreturn]] void quitDaemon() {
    ZLMK_SOURCE_LOG(LWarn, kSource, "startDaemon") << "收到主动退出信号,关闭父进程与子进程";
    pid_t child = s_child.load();
    if (child > 0) {
        ::kill(child, SIGINT);
    }
    exit(0);
}

// ---- crash report ----
//
// Everything the handler needs is prepared by systemSetup(): the handler itself allocates
// nothing and uses only system calls that are safe in a signal handler, apart from
// backtrace_symbols_fd() (the loader's lock) and the fork of the symbol resolver.

constexpr int kMaxFrames = 128;
constexpr size_t kReportCap = 512 * 1024;
constexpr size_t kResolvedCap = 256 * 1024;
constexpr int kResolveLimitMs = 10000;

char s_reportPrefix[4096]; // "<exe dir>/crash."
char s_exePath[4096];
char s_exeName[1024];
char s_version[256];
char s_addr2line[4096]; // empty: no resolver on this system
long s_gmtOffset = 0;   // local time offset when systemSetup() ran

char s_report[kReportCap];
size_t s_reportLen = 0;
char s_resolved[kResolvedCap];
char s_symbols[kMaxFrames][1024];
char s_addresses[kMaxFrames][64];
char *s_argv[kMaxFrames + 8];

void copyText(char *dst, size_t cap, const std::string &text) {
    snprintf(dst, cap, "%s", text.c_str());
}

void reportAppend(const char *text, size_t len) {
    if (len > kReportCap - s_reportLen) {
        len = kReportCap - s_reportLen;
    }
    memcpy(s_report + s_reportLen, text, len);
    s_reportLen += len;
}
void reportAppend(const char *text) {
    reportAppend(text, strlen(text));
}
void reportAppendNumber(long long value) {
    char digits[32];
    int n = 0;
    bool neg = value < 0;
    unsigned long long v = neg ? (unsigned long long)(-value) : (unsigned long long)value;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    if (neg) {
        digits[n++] = '-';
    }
    char out[32];
    for (int i = 0; i < n; ++i) {
        out[i] = digits[n - 1 - i];
    }
    reportAppend(out, (size_t)n);
}
void reportAppendTwo(int value) {
    char out[2] = {(char)('0' + value / 10 % 10), (char)('0' + value % 10)};
    reportAppend(out, 2);
}

// "%Y-%m-%d %H:%M:%S" of local time, from the offset taken at set-up (no time zone lookups).
void reportAppendTime() {
    long long t = (long long)::time(nullptr) + s_gmtOffset;
    long long days = t / 86400;
    long long secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) {
        ++y;
    }
    reportAppendNumber(y);
    reportAppend("-");
    reportAppendTwo((int)m);
    reportAppend("-");
    reportAppendTwo((int)d);
    reportAppend(" ");
    reportAppendTwo((int)(secs / 3600));
    reportAppend(":");
    reportAppendTwo((int)(secs / 60 % 60));
    reportAppend(":");
    reportAppendTwo((int)(secs % 60));
}

void writeAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        len -= (size_t)n;
    }
}

// The symbol line of one frame, through a pipe (backtrace_symbols() would allocate).
void symbolLine(void *frame, char *out, size_t cap) {
    out[0] = 0;
    int fds[2];
    if (::pipe(fds) != 0) {
        return;
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    backtrace_symbols_fd(&frame, 1, fds[1]);
    ssize_t n = ::read(fds[0], out, cap - 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (n <= 0) {
        return;
    }
    out[n] = 0;
    char *nl = strchr(out, '\n');
    if (nl) {
        *nl = 0;
    }
}

// Runs the resolver on every address at once; its output (two lines per address: function, then
// file and line) lands in s_resolved. Bounded in time: a resolver that hangs is killed.
size_t resolveAddresses(int count) {
    if (!s_addr2line[0] || count <= 0) {
        return 0;
    }
    int argc = 0;
    static char a0[] = "addr2line", a1[] = "-C", a2[] = "-f", a3[] = "-e";
    s_argv[argc++] = a0;
    s_argv[argc++] = a1;
    s_argv[argc++] = a2;
    s_argv[argc++] = a3;
    s_argv[argc++] = s_exePath;
    for (int i = 0; i < count; ++i) {
        s_argv[argc++] = s_addresses[i];
    }
    s_argv[argc] = nullptr;

    int fds[2];
    if (::pipe(fds) != 0) {
        return 0;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            ::dup2(devnull, STDERR_FILENO);
        }
        ::execv(s_addr2line, s_argv);
        ::_exit(127);
    }
    ::close(fds[1]);
    size_t len = 0;
    int waited = 0;
    while (len < kResolvedCap && waited < kResolveLimitMs) {
        struct pollfd pfd = {fds[0], POLLIN, 0};
        int r = ::poll(&pfd, 1, 100);
        if (r == 0) {
            waited += 100;
            continue;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        ssize_t n = ::read(fds[0], s_resolved + len, kResolvedCap - len);
        if (n <= 0) {
            break;
        }
        len += (size_t)n;
    }
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return len;
}

void composeHeader(int sig) {
    s_reportLen = 0;
    reportAppend("## crash date:");
    reportAppendTime();
    reportAppend("\n## exe:       ");
    reportAppend(s_exeName);
    reportAppend("\n## signal:    ");
    reportAppendNumber(sig);
    reportAppend("\n## version:   ");
    reportAppend(s_version);
    reportAppend("\n## stack:     \n");
}

void onCrash(int sig) {
    ::signal(sig, SIG_DFL);
    void *frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        symbolLine(frames[i], s_symbols[i], sizeof(s_symbols[i]));
        // The address between the first "[" and the last "]" of the symbol line.
        const char *open = strchr(s_symbols[i], '[');
        const char *close = strrchr(s_symbols[i], ']');
        size_t n = 0;
        if (open && close && close > open) {
            n = (size_t)(close - open - 1);
            if (n >= sizeof(s_addresses[i])) {
                n = sizeof(s_addresses[i]) - 1;
            }
            memcpy(s_addresses[i], open + 1, n);
        }
        s_addresses[i][n] = 0;
    }

    char path[4200];
    size_t plen = strlen(s_reportPrefix);
    memcpy(path, s_reportPrefix, plen);
    path[plen] = 0;
    s_reportLen = 0;
    reportAppendNumber((long long)::getpid());
    memcpy(path + plen, s_report, s_reportLen);
    path[plen + s_reportLen] = 0;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    // The raw frames first: whatever happens to the resolver, the report exists.
    composeHeader(sig);
    for (int i = 0; i < count; ++i) {
        reportAppend("[");
        reportAppendNumber(i);
        reportAppend("]: ");
        reportAppend(s_symbols[i]);
        reportAppend("\n");
    }
    if (fd >= 0) {
        writeAll(fd, s_report, s_reportLen);
        ::fsync(fd);
    }

    size_t resolved = resolveAddresses(count);
    composeHeader(sig);
    size_t pos = 0;
    for (int i = 0; i < count; ++i) {
        reportAppend("[");
        reportAppendNumber(i);
        reportAppend("]: ");
        reportAppend(s_symbols[i]);
        reportAppend("\n");
        if (resolved) {
            // This frame's two lines of resolver output, then the line end that ends each text.
            size_t start = pos;
            for (int line = 0; line < 2 && pos < resolved; ++line) {
                const char *nl = static_cast<const char *>(memchr(s_resolved + pos, '\n', resolved - pos));
                pos = nl ? (size_t)(nl - s_resolved) + 1 : resolved;
            }
            reportAppend(s_resolved + start, pos - start);
            reportAppend("\n");
        }
    }
    if (fd >= 0) {
        ::lseek(fd, 0, SEEK_SET);
        ::ftruncate(fd, 0);
        writeAll(fd, s_report, s_reportLen);
        ::fsync(fd);
        ::close(fd);
    }
    writeAll(STDERR_FILENO, s_report, s_reportLen);
    writeAll(STDERR_FILENO, "\n", 1);
    // Delivered with the default action once the handler returns, also for a raise()d signal that
    // would otherwise let the program run on.
    ::raise(sig);
}

std::string findProgram(const char *name) {
    const char *env = getenv("PATH");
    std::string paths = env ? env : "/usr/bin:/bin";
    for (auto &dir : split(paths, ":")) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

void prepareCrashReport() {
    std::string dir = exeDir();
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    copyText(s_reportPrefix, sizeof(s_reportPrefix), dir + "/crash.");
    copyText(s_exePath, sizeof(s_exePath), exePath());
    copyText(s_exeName, sizeof(s_exeName), exeName());
    copyText(s_version, sizeof(s_version), mediakit::kServerName);
    copyText(s_addr2line, sizeof(s_addr2line), findProgram("addr2line"));
    time_t now = ::time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) {
        s_gmtOffset = local.tm_gmtoff;
    }
    // The first backtrace() loads the unwinder; not in the handler.
    void *frames[2];
    backtrace(frames, 2);
}

template <typename Log> void raiseLimit(int resource, Log log) {
    struct rlimit rlim;
    if (getrlimit(resource, &rlim) != 0) {
        return;
    }
    rlim_t hard = rlim.rlim_max;
    rlim.rlim_cur = rlim.rlim_max = RLIM_INFINITY;
    if (setrlimit(resource, &rlim) != 0) {
        rlim.rlim_cur = rlim.rlim_max = hard;
        setrlimit(resource, &rlim);
    }
    log((unsigned long long)rlim.rlim_cur);
}

} // namespace

void System::startDaemon(bool &first) {
    first = true;
    while (true) {
        pid_t pid = ::fork();
        if (pid == -1) {
            ZLMK_SOURCE_LOG(LWarn, kSource, "startDaemon") << "fork失败:" << strerror(errno);
            ::sleep(1);
            continue;
        }
        if (pid == 0) {
            ::signal(SIGINT, SIG_DFL);
            return;
        }
        s_child = pid;
        ZLMK_SOURCE_LOG(LDebug, kSource, "startDaemon") << "启动子进程:" << pid;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = onDaemonInterrupt;
        sigemptyset(&sa.sa_mask);
        // No SA_RESTART: the interrupt ends the wait so that the loop can act on it.
        sigaction(SIGINT, &sa, nullptr);
        while (true) {
            if (s_quit) {
                quitDaemon();
            }
            int status = 0;
            if (::waitpid(pid, &status, 0) == -1) {
                ZLMK_SOURCE_LOG(LDebug, kSource, "startDaemon") << "waitpid被中断:" << strerror(errno);
                if (errno == ECHILD) {
                    break;
                }
                continue;
            }
            break;
        }
        ZLMK_SOURCE_LOG(LWarn, kSource, "startDaemon") << "子进程退出";
        // The interrupt may arrive while we sleep: sleep() returns early, and the loop acts.
        unsigned left = 3;
        while (left && !s_quit) {
            left = ::sleep(left);
        }
        if (s_quit) {
            quitDaemon();
        }
        first = false;
    }
}

void System::systemSetup() {
    raiseLimit(RLIMIT_CORE, [](unsigned long long v) {
        ZLMK_SOURCE_LOG(LInfo, kSource, "systemSetup") << "core文件大小设置为:" << v;
    });
    raiseLimit(RLIMIT_NOFILE, [](unsigned long long v) {
        ZLMK_SOURCE_LOG(LInfo, kSource, "systemSetup") << "文件最大描述符个数设置为:" << v;
    });
    prepareCrashReport();
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onCrash;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
    ::signal(SIGHUP, SIG_IGN);
}

std::string System::execute(const std::string &cmd) {
    FILE *fp = ::popen(cmd.c_str(), "r");
    if (!fp) {
        return "";
    }
    std::string out;
    char buf[1024];
    while (true) {
        memset(buf, 0, sizeof(buf));
        if (!fgets(buf, sizeof(buf) - 1, fp)) {
            break;
        }
        out.append(buf);
    }
    ::pclose(fp);
    return out;
}
