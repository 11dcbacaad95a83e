/*
 * Supplies a 32-bit tick count, a sleep and conversions between seconds since 1970 and calendar
 * time. The tick comes from one TickClock, built on first use from the monotonic clock and two
 * environment variables, which can change its speed and its starting value. The sleep and the
 * conversions do not use that clock, so a changed speed leaves them alone.
 */
#include "qx/osal/qx_time.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace qx {
namespace osal {

namespace {

struct TickClock {
    double speed = 1.0;
    uint64_t originMs = 0; // monotonic clock at the first reading
    uint64_t baseMs = 0;   // tick value (in ms) at the first reading

    TickClock() {
        const char *env = getenv("QX_OSAL_CLOCK_SPEED");
        if (env && *env) {
            char *end = nullptr;
            double v = strtod(env, &end);
            // v > 0 also turns away NaN, and the upper bound turns away infinity, both of which
            // strtod accepts.
            if (end != env && *end == '\0' && v > 0 && v < 1e9) {
                speed = v;
            } else {
                fprintf(stderr, "qx_osal: ignoring QX_OSAL_CLOCK_SPEED=\"%s\" (want a positive number)\n", env);
            }
        }
        originMs = monotonicMs();
        // Start from the time since boot, as a device tick does; never start at 0.
        baseMs = originMs ? originMs : 1;
        // A device that has run for a long time is near a wrap of its tick; tests start there.
        const char *start = getenv("QX_OSAL_TICK_START_MS");
        if (start && *start) {
            char *end = nullptr;
            unsigned long long v = strtoull(start, &end, 10);
            // strtoull accepts "-5" and returns a huge number, so a leading minus is refused by
            // hand.
            if (end != start && *end == '\0' && start[0] != '-') {
                baseMs = v;
            } else {
                fprintf(stderr, "qx_osal: ignoring QX_OSAL_TICK_START_MS=\"%s\" (want milliseconds)\n", start);
            }
        }
    }

    static uint64_t monotonicMs() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    }

    uint64_t nowMs() const {
        uint64_t elapsed = monotonicMs() - originMs;
        if (speed == 1.0) {
            return baseMs + elapsed;
        }
        // At speed 2.0, 1500 ms of real time count as 3000.
        return baseMs + (uint64_t)((double)elapsed * speed);
    }
};

const TickClock &tickClock() {
    static const TickClock clock;
    return clock;
}

} // namespace

uint32_t get_tickcount32(unsigned int unit_ms) {
    if (unit_ms == 0) {
        unit_ms = 1;
    }
    // The division comes before the cut to 32 bits. At 4294967301 ms, unit 1 gives 5, having
    // wrapped, while unit 10 still gives 429496730.
    return (uint32_t)(tickClock().nowMs() / unit_ms);
}

double get_tick_speed() {
    return tickClock().speed;
}

void sleep_ms(unsigned int ms) {
    struct timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = (long)(ms % 1000) * 1000000L;
    // An interrupted nanosleep leaves the remaining time in req, so the loop sleeps only the rest.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

uint32_t x_mktime(const x_tm_t *t) {
    if (!t || t->year < 1970 || t->year > 2105) {
        return 0;
    }
    struct tm tm = {};
    tm.tm_sec = t->second;
    tm.tm_min = t->minute;
    tm.tm_hour = t->hour;
    tm.tm_mday = t->day;
    tm.tm_mon = t->month;
    tm.tm_year = t->year - 1900;
    time_t v = timegm(&tm);
    // timegm carries overflowing fields over, so even a checked year can end below 0 or above 32
    // bits. The result 0 stands for failure as well as for the first second of 1970.
    if (v < 0 || (unsigned long long)v > 0xffffffffULL) {
        return 0;
    }
    return (uint32_t)v;
}

std::string x_time_2string(unsigned int seconds, unsigned short min_year, bool utc) {
    time_t v = (time_t)seconds;
    struct tm tm;
    if (utc) {
        gmtime_r(&v, &tm);
    } else {
        localtime_r(&v, &tm);
    }
    // Seconds 0 with min_year 2000 give an empty string.
    if (tm.tm_year + 1900 < (int)min_year) {
        return std::string();
    }
    char buf[80];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

} // namespace osal
} // namespace qx
