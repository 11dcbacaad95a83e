/*
 * Writes log records to standard error, one line each, dropping those whose severity number is
 * above the current level. x_log_entry gets that limit from currentLevel, formats the message,
 * puts time, thread, function and line in front and writes the record under a mutex. The level
 * lives in an atomic, filled from the environment on first use unless x_log_set_level has stored
 * one before.
 */
#include "qx/log/x_log.h"

#include <pthread.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr int kDefaultLevel = QX_LOG_SEVERITY_INFO;
constexpr int kUnset = -1000000;

std::atomic<int> g_level{kUnset};
std::mutex g_writeMtx;

// Takes a name in any letter case or a whole decimal number; null, empty, half-numeric or
// out-of-range text gives the default. "250" is used as it is: it lets 200 through and stops 300.
int parseLevel(const char *text) {
    if (!text || !*text) {
        return kDefaultLevel;
    }
    struct Named {
        const char *name;
        int level;
    };
    static const Named kNames[] = {
        {"none", 0},   {"off", 0},      {"fatal", 100}, {"critical", 200}, {"error", 300}, {"warning", 400},
        {"warn", 400}, {"notice", 500}, {"info", 600},  {"debug", 700},    {"trace", 800}, {"all", 1000000},
    };
    for (const auto &n : kNames) {
        if (strcasecmp(text, n.name) == 0) {
            return n.level;
        }
    }
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) {
        return kDefaultLevel;
    }
    return (int)v;
}

int currentLevel() {
    int lv = g_level.load(std::memory_order_relaxed);
    if (lv == kUnset) {
        int parsed = parseLevel(getenv("QX_LOG_LEVEL"));
        int expected = kUnset;
        // Succeeds only while the level is still unset, so a level stored by x_log_set_level in
        // the meantime wins over the environment. The reload returns whichever value stands.
        g_level.compare_exchange_strong(expected, parsed);
        lv = g_level.load(std::memory_order_relaxed);
    }
    return lv;
}

// Each bound is the top of its band, so a number in between takes the next name up: 250 prints as
// ERROR.
const char *severityName(int severity) {
    if (severity <= 100) return "FATAL";
    if (severity <= 200) return "CRIT ";
    if (severity <= 300) return "ERROR";
    if (severity <= 400) return "WARN ";
    if (severity <= 500) return "NOTE ";
    if (severity <= 600) return "INFO ";
    if (severity <= 700) return "DEBUG";
    return "TRACE";
}

// Keeps a record on one line whatever the caller formatted into it.
void appendEscaped(std::string &out, const char *text, size_t len) {
    // Trailing line breaks are dropped, while inner ones are spelled out as a backslash and a
    // letter.
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) {
        --len;
    }
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
}

} // namespace

extern "C" int x_log_get_level(void) {
    return currentLevel();
}

extern "C" void x_log_set_level(int level) {
    g_level.store(level);
}

extern "C" void x_log_entry(QX_LOG_SEVERITY_LEVEL severity, const char *function, int line, const char *fmt, ...) {
    if (severity > currentLevel()) {
        return;
    }
    int savedErrno = errno;

    char stackBuf[1024];
    std::string heapBuf;
    const char *text = "";
    size_t textLen = 0;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        // The first vsnprintf uses up ap, and a long message needs a second pass over the same
        // arguments.
        va_list ap2;
        va_copy(ap2, ap);
        int n = vsnprintf(stackBuf, sizeof(stackBuf), fmt, ap);
        va_end(ap);
        if (n < 0) {
            text = "(bad log format)";
            textLen = strlen(text);
        } else if ((size_t)n < sizeof(stackBuf)) {
            text = stackBuf;
            textLen = (size_t)n;
        } else {
            // A result of 1024 or more did not fit. For n = 2000 the buffer becomes 2001 bytes to
            // hold the terminator, then shrinks to 2000 so the record carries no zero byte.
            heapBuf.resize((size_t)n + 1);
            vsnprintf(&heapBuf[0], heapBuf.size(), fmt, ap2);
            heapBuf.resize((size_t)n);
            text = heapBuf.data();
            textLen = heapBuf.size();
        }
        va_end(ap2);
    }

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    char thread[32] = {0};
    if (pthread_getname_np(pthread_self(), thread, sizeof(thread)) != 0) {
        thread[0] = '\0';
    }
    char head[96];
    snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d.%03d %s [%s] ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(tv.tv_usec / 1000), severityName(severity), thread);

    std::string out;
    out.reserve(sizeof(head) + 64 + textLen);
    out += head;
    out += (function && *function) ? function : "?";
    out += ':';
    out += std::to_string(line);
    out += ' ';
    appendEscaped(out, text, textLen);
    out += '\n';

    {
        std::lock_guard<std::mutex> lck(g_writeMtx);
        const char *p = out.data();
        size_t left = out.size();
        // write may take only part of the record or be interrupted, so the rest follows under the
        // same lock; otherwise records of other threads could land in the middle. On other errors
        // the record is given up.
        while (left > 0) {
            ssize_t w = ::write(STDERR_FILENO, p, left);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            p += w;
            left -= (size_t)w;
        }
    }
    errno = savedErrno;
}
