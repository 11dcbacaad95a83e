/*
 * Free helpers for the toolkit: text splitting, trimming and replacing, random strings, hex dumps,
 * executable paths, clocks, thread names and CPU pinning, plus a scope guard that runs one task on
 * construction and another on destruction. Most functions depend only on their arguments and the
 * system. Two pieces of state outlive a call: a per-thread name, written by setThreadName and read
 * by getThreadName, and the CPU set captured at load time, which processCpus lists and
 * setThreadAffinity restores.
 */
#include "toolkit/Util/util.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace toolkit {

// Empty pieces are skipped, so "a,,b" split at "," gives "a" and "b". A null or empty delimiter
// returns the whole text as one piece, and an empty text gives an empty list.
std::vector<std::string> split(const std::string &s, const char *delim) {
    std::vector<std::string> ret;
    size_t dlen = delim ? strlen(delim) : 0;
    if (dlen == 0) {
        if (!s.empty()) {
            ret.push_back(s);
        }
        return ret;
    }
    size_t last = 0;
    // When no delimiter is left, idx becomes the text size, so last moves past it and ends the
    // loop. For "a,b", last goes 0, 2, 4 while the size is 3.
    while (last <= s.size()) {
        size_t idx = s.find(delim, last, dlen);
        if (idx == std::string::npos) {
            idx = s.size();
        }
        if (idx > last) {
            ret.emplace_back(s, last, idx - last);
        }
        last = idx + dlen;
    }
    return ret;
}

std::string &trim(std::string &s, const std::string &chars) {
    size_t end = s.find_last_not_of(chars);
    if (end == std::string::npos) {
        s.clear();
        return s;
    }
    s.erase(end + 1);
    // The early return above guarantees a character outside chars, so this search cannot give npos
    // and erase the whole text.
    s.erase(0, s.find_first_not_of(chars));
    return s;
}

std::string trim(std::string &&s, const std::string &chars) {
    std::string ret(std::move(s));
    trim(ret, chars);
    return ret;
}

bool start_with(const std::string &str, const std::string &prefix) {
    return str.size() >= prefix.size() && str.compare(0, prefix.size(), prefix) == 0;
}

bool end_with(const std::string &str, const std::string &suffix) {
    return str.size() >= suffix.size() && str.compare(str.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string strToLower(std::string str) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // from 0x80 up would be where char is signed.
    std::transform(str.begin(), str.end(), str.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return str;
}

std::string strToUpper(std::string str) {
    std::transform(str.begin(), str.end(), str.begin(), [](unsigned char c) { return (char)std::toupper(c); });
    return str;
}

// The search resumes after the inserted text, so a replacement containing old is not expanded
// again: "a" to "aa" turns "aba" into "aabaa". An empty old would match at every position and
// never finish, hence the early return.
void replace(std::string &str, const std::string &old, const std::string &new_, size_t pos) {
    if (old.empty()) {
        return;
    }
    while ((pos = str.find(old, pos)) != std::string::npos) {
        str.replace(pos, old.size(), new_);
        pos += new_.size();
    }
}

// RAND_bytes takes an int length, so larger buffers are filled in chunks. Failure throws, so
// makeRandStr never returns a partly filled string.
static void randBytes(unsigned char *buf, size_t len) {
    while (len > 0) {
        int chunk = (int)std::min<size_t>(len, INT_MAX);
        if (RAND_bytes(buf, chunk) != 1) {
            unsigned long err = ERR_get_error();
            char msg[256] = {0};
            ERR_error_string_n(err, msg, sizeof(msg));
            throw std::runtime_error(std::string("RAND_bytes failed: ") + msg);
        }
        buf += chunk;
        len -= (size_t)chunk;
    }
}

std::string makeRandStr(int sz, bool printable) {
    if (sz <= 0) {
        return std::string();
    }
    std::string ret((size_t)sz, '\0');
    if (!printable) {
        randBytes(reinterpret_cast<unsigned char *>(&ret[0]), ret.size());
        return ret;
    }
    static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr unsigned kCount = sizeof(kChars) - 1; // 62
    // Reject bytes >= 248 (= 4 * 62) so every character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kCount;
    unsigned char pool[64];
    // Starting with used at the pool's end makes the first pass fetch random bytes.
    size_t used = sizeof(pool), filled = 0;
    while (filled < ret.size()) {
        if (used == sizeof(pool)) {
            randBytes(pool, sizeof(pool));
            used = 0;
        }
        unsigned char b = pool[used++];
        // Byte 247 maps to index 61, the last character. Accepting 248 to 255 would give the first
        // eight characters an extra chance.
        if (b < kLimit) {
            ret[filled++] = kChars[b % kCount];
        }
    }
    return ret;
}

std::string hexdump(const void *buf, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    std::string out;
    if (!p) {
        return out;
    }
    out.reserve((len / 16 + 1) * 78);
    for (size_t off = 0; off < len; off += 16) {
        char head[32];
        snprintf(head, sizeof(head), "%08zx  ", off);
        out += head;
        for (size_t i = 0; i < 16; ++i) {
            if (off + i < len) {
                out += kHex[p[off + i] >> 4];
                out += kHex[p[off + i] & 0x0f];
                out += ' ';
            } else {
                // Blanks stand in for the missing bytes of a short last row, keeping its text
                // column aligned with the rows above.
                out += "   ";
            }
            if (i == 7) {
                out += ' ';
            }
        }
        out += " |";
        for (size_t i = 0; i < 16 && off + i < len; ++i) {
            unsigned char c = p[off + i];
            out += (c >= 0x20 && c < 0x7f) ? (char)c : '.';
        }
        out += "|\n";
    }
    return out;
}

// With isExe false, dladdr looks up this function's own address and so finds the module containing
// it, which may be a shared library. A name that is not absolute is ignored in favour of the
// executable's path.
std::string exePath(bool isExe) {
    if (!isExe) {
        Dl_info info;
        if (dladdr(reinterpret_cast<void *>(&exePath), &info) && info.dli_fname && info.dli_fname[0] == '/') {
            return info.dli_fname;
        }
    }
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) {
        return std::string();
    }
    // readlink adds no terminator; buf has one byte beyond the requested length for it.
    buf[n] = '\0';
    return buf;
}

// The trailing slash is kept, so a file name can be appended directly: "/opt/app/bin" gives
// "/opt/app/".
std::string exeDir(bool isExe) {
    std::string path = exePath(isExe);
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? std::string("./") : path.substr(0, pos + 1);
}

std::string exeName(bool isExe) {
    std::string path = exePath(isExe);
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string getTimeStr(const char *fmt, time_t time) {
    if (!fmt || !*fmt) {
        return std::string();
    }
    // Zero stands for the current time, so the epoch itself cannot be formatted.
    if (time == 0) {
        time = ::time(nullptr);
    }
    struct tm tm;
    localtime_r(&time, &tm);
    std::string buf(64, '\0');
    // strftime also returns 0 when the output does not fit, so the buffer grows fourfold per try,
    // from 64 bytes to 1 MiB on the eighth. The bound ends the loop for output that is really
    // empty.
    for (int i = 0; i < 8; ++i) {
        size_t n = strftime(&buf[0], buf.size(), fmt, &tm);
        if (n > 0) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 4);
    }
    // strftime gives 0 for an output that is legitimately empty (e.g. "%p" in some locales).
    return std::string();
}

uint64_t getCurrentMillisecond(bool system_time) {
    return getCurrentMicrosecond(system_time) / 1000;
}

// Without system_time the value comes from the steady clock: it suits measuring intervals, since
// wall clock changes do not affect it, but it is not a date.
uint64_t getCurrentMicrosecond(bool system_time) {
    using namespace std::chrono;
    if (system_time) {
        return (uint64_t)duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    }
    return (uint64_t)duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

static thread_local std::string t_threadName;

void setThreadName(const char *name) {
    t_threadName = name ? name : "";
    // The kernel limit is 16 bytes including the terminator.
    std::string shortName = t_threadName.substr(0, 15);
    // A longer name would be rejected outright, not shortened. "worker-connection-7" appears to
    // the system as "worker-connecti", while getThreadName on this thread still returns it whole.
    pthread_setname_np(pthread_self(), shortName.c_str());
}

// Falls back from the name stored by setThreadName to the kernel's name, then to the thread id.
std::string getThreadName() {
    if (!t_threadName.empty()) {
        return t_threadName;
    }
    char buf[32] = {0};
    if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) == 0 && buf[0]) {
        return buf;
    }
    std::ostringstream os;
    os << std::this_thread::get_id();
    return os.str();
}

// The CPUs the process was started with (taskset, cgroups): "all CPUs" means these, not every
// CPU of the machine. Read at load time, before any thread pins itself.
static cpu_set_t readProcessCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) == 0) {
        long n = sysconf(_SC_NPROCESSORS_CONF);
        for (long c = 0; c < n && c < CPU_SETSIZE; ++c) {
            CPU_SET(c, &set);
        }
    }
    return set;
}
static const cpu_set_t g_process_cpus = readProcessCpus();

std::vector<int> processCpus() {
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &g_process_cpus)) {
            cpus.push_back(c);
        }
    }
    // Callers get at least one CPU number, even from an empty set.
    if (cpus.empty()) {
        cpus.push_back(0);
    }
    return cpus;
}

// A negative i undoes earlier pinning by restoring the CPUs the process started with. False means
// the number exceeds the mask or the system refused it.
bool setThreadAffinity(int i) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (i < 0) {
        mask = g_process_cpus;
    } else {
        if (i >= CPU_SETSIZE) {
            return false;
        }
        CPU_SET(i, &mask);
    }
    return pthread_setaffinity_np(pthread_self(), sizeof(mask), &mask) == 0;
}

// If onConstructed throws, the object never comes to exist, so its destructor and the cleanup task
// do not run.
onceToken::onceToken(const task &onConstructed, task onDestructed) : _on_destructed(std::move(onDestructed)) {
    if (onConstructed) {
        onConstructed();
    }
}

onceToken::~onceToken() {
    if (_on_destructed) {
        try {
            _on_destructed();
        } catch (...) {
            // A destructor must not throw; the guard's cleanup failure is not recoverable here.
        }
    }
}

} // namespace toolkit

#if defined(__SANITIZE_THREAD__)
#define QX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_TSAN 1
#endif
#endif
#ifdef QX_TSAN
// moodycamel::ConcurrentQueue (the bridge's answer queue) recycles its blocks through
// fences that ThreadSanitizer cannot follow; its reports there are false. ThreadSanitizer
// reads this hook from the executable, which links this file with every toolkit user.
extern "C" const char *__tsan_default_suppressions() {
    return "race:moodycamel::ConcurrentQueue\n";
}
#endif
