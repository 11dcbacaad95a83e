#pragma once
// Time functions of the device platform (libqx_osal).
#include <cstdint>
#include <string>

namespace qx {
namespace osal {

// Wrapping 32-bit monotonic tick. The argument is the tick length in milliseconds:
// get_tickcount32(1) counts milliseconds, get_tickcount32(10) counts 10 ms units
// (so 30000 ticks of argument 10 are 300 s). 0 is taken as 1. Only differences of two
// readings taken with the same argument mean anything; they stay right across a wrap.
//
// QX_OSAL_CLOCK_SPEED=N (environment, read once, N > 0, fractions allowed) makes this
// clock run N times faster than real time, so that long idle limits can be tested in
// seconds. sleep_ms and the executor's timers are not affected.
// QX_OSAL_TICK_START_MS=N (environment, read once) starts the clock at N milliseconds instead
// of the time since boot, e.g. just before a wrap of the 32-bit tick.
uint32_t get_tickcount32(unsigned int unit_ms);

// The speed factor in force (1 unless QX_OSAL_CLOCK_SPEED says otherwise).
double get_tick_speed();

// Sleeps at least `ms` real milliseconds (resumes after signals).
void sleep_ms(unsigned int ms);

// Broken-down calendar time, byte layout shared with the host.
struct x_tm_t {
    uint8_t second;   // 0..59 (60 for a leap second is accepted)
    uint8_t minute;   // 0..59
    uint8_t hour;     // 0..23
    uint8_t reserved; // always 0
    uint8_t day;      // day of month, 1..31
    uint8_t month;    // month - 1, 0..11
    uint16_t year;    // full year, e.g. 2024
};
static_assert(sizeof(x_tm_t) == 8, "x_tm_t is shared with the host");

// Seconds since 1970-01-01 00:00:00 of the record read as UTC calendar time (no time
// zone applied). Out-of-range fields are normalised the way timegm does (day 32 of
// January is 1 February). Null, or a year before 1970 or after 2105, gives 0.
uint32_t x_mktime(const x_tm_t *tm);

// Text "YYYY-MM-DD HH:MM:SS" (19 characters) of a second count on the x_mktime scale.
//   min_year: counts before 1 January of this year are taken as "no time" and give ""
//             (the module passes 2000, so an unset 0 shows as empty, not as 1970);
//   utc:      true shows the count as x_mktime reads it (x_time_2string(x_mktime(t), y, true)
//             gives back t's fields); false converts to the local time zone.
std::string x_time_2string(unsigned int seconds, unsigned short min_year, bool utc);

} // namespace osal
} // namespace qx
