#include "qx/osal/qx_time.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace qx::osal;

TEST(Tick, CountsMillisecondsAndTenMillisecondUnits) {
    uint32_t ms0 = get_tickcount32(1);
    uint32_t cs0 = get_tickcount32(10);
    sleep_ms(120);
    uint32_t ms1 = get_tickcount32(1);
    uint32_t cs1 = get_tickcount32(10);
    // Lower bounds only: the sleep lasts at least this long, maybe much longer.
    EXPECT_GE(ms1 - ms0, 120u);
    EXPECT_GE(cs1 - cs0, 11u);
    // Both readings come from one clock: ten 1-ms ticks per 10-ms tick.
    uint32_t a = get_tickcount32(1) / 10;
    uint32_t b = get_tickcount32(10);
    uint32_t c = get_tickcount32(1) / 10;
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
    // Argument 0 is taken as 1 rather than dividing by zero.
    uint32_t z = get_tickcount32(0);
    EXPECT_GE(z, ms1);
    EXPECT_EQ(get_tick_speed(), 1.0);
}

TEST(Tick, DifferencesStayRightAcrossTheWrap) {
    uint32_t before = 0xFFFFFF00u;
    uint32_t after = 0x00000100u;
    EXPECT_EQ(after - before, 0x200u);
}

// Runs in a child whose tick starts 300 ms before the 1-ms tick wraps.
TEST(TickInChild, NearTheWrap) {
    if (!qxtest::inChild()) {
        GTEST_SKIP() << "runs inside Tick.ReadingsAcrossARealWrap";
    }
    uint32_t ms0 = get_tickcount32(1);
    uint32_t cs0 = get_tickcount32(10);
    EXPECT_GE(ms0, 0xFFFFFFFFu - 300u);
    sleep_ms(600);
    uint32_t ms1 = get_tickcount32(1);
    uint32_t cs1 = get_tickcount32(10);
    EXPECT_LT(ms1, ms0); // wrapped
    EXPECT_GE(ms1 - ms0, 600u);
    EXPECT_LT(ms1 - ms0, 60000u);
    EXPECT_GE(cs1 - cs0, 59u);
}

TEST(Tick, ReadingsAcrossARealWrap) {
    auto res = qxtest::runChild("TickInChild.NearTheWrap", {{"QX_OSAL_TICK_START_MS", "4294966996"}});
    EXPECT_EQ(res.exitCode, 0) << res.stdoutText << res.stderrText;
    EXPECT_EQ(res.stdoutText.find("SKIPPED ]"), std::string::npos) << res.stdoutText;
}

// Runs in a child with QX_OSAL_CLOCK_SPEED set (the setting is read once per process).
TEST(TickInChild, FastClock) {
    if (!qxtest::inChild()) {
        GTEST_SKIP() << "runs inside Tick.SpeedSettingMakesTheClockRunFaster";
    }
    ASSERT_EQ(get_tick_speed(), 100.0);
    uint32_t t0 = get_tickcount32(1);
    uint32_t s0 = get_tickcount32(10);
    sleep_ms(100);
    // 100 real ms are at least 10000 ticks of 1 ms and 1000 ticks of 10 ms.
    EXPECT_GE(get_tickcount32(1) - t0, 10000u);
    EXPECT_GE(get_tickcount32(10) - s0, 1000u);
}

TEST(Tick, SpeedSettingMakesTheClockRunFaster) {
    auto res = qxtest::runChild("TickInChild.FastClock", {{"QX_OSAL_CLOCK_SPEED", "100"}});
    EXPECT_EQ(res.exitCode, 0) << res.stdoutText << res.stderrText;
    EXPECT_EQ(res.stdoutText.find("SKIPPED ]"), std::string::npos) << res.stdoutText;
}

TEST(TickInChild, BadSpeedIsIgnored) {
    if (!qxtest::inChild()) {
        GTEST_SKIP() << "runs inside Tick.BadSpeedSettingIsReportedAndIgnored";
    }
    EXPECT_EQ(get_tick_speed(), 1.0);
}

TEST(Tick, BadSpeedSettingIsReportedAndIgnored) {
    for (const char *bad : {"fast", "-3", "0", "2x"}) {
        auto res = qxtest::runChild("TickInChild.BadSpeedIsIgnored", {{"QX_OSAL_CLOCK_SPEED", bad}});
        EXPECT_EQ(res.exitCode, 0) << bad << "\n" << res.stdoutText;
        EXPECT_NE(res.stderrText.find("QX_OSAL_CLOCK_SPEED"), std::string::npos) << bad;
    }
}

TEST(Tick, SleepWaitsAtLeastTheGivenTime) {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    sleep_ms(30);
    clock_gettime(CLOCK_MONOTONIC, &b);
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 29);
    sleep_ms(0);
}

namespace {
x_tm_t makeTm(int year, int month1, int day, int hour, int minute, int second) {
    x_tm_t t{};
    t.second = (uint8_t)second;
    t.minute = (uint8_t)minute;
    t.hour = (uint8_t)hour;
    t.reserved = 0;
    t.day = (uint8_t)day;
    t.month = (uint8_t)(month1 - 1);
    t.year = (uint16_t)year;
    return t;
}
} // namespace

TEST(CalendarTime, LayoutIsSecondMinuteHourZeroDayMonthYear) {
    x_tm_t t = makeTm(2024, 1, 2, 3, 4, 5);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&t);
    EXPECT_EQ(b[0], 5);
    EXPECT_EQ(b[1], 4);
    EXPECT_EQ(b[2], 3);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(b[4], 2);
    EXPECT_EQ(b[5], 0);
    uint16_t year;
    memcpy(&year, b + 6, 2);
    EXPECT_EQ(year, 2024);
}

TEST(CalendarTime, MktimeAndTextAgree) {
    struct Case {
        x_tm_t tm;
        uint32_t seconds;
        const char *text;
    };
    const Case cases[] = {
        {makeTm(1970, 1, 1, 0, 0, 0), 0u, "1970-01-01 00:00:00"},
        {makeTm(2000, 1, 1, 0, 0, 0), 946684800u, "2000-01-01 00:00:00"},
        {makeTm(2024, 1, 2, 3, 4, 5), 1704164645u, "2024-01-02 03:04:05"},
        {makeTm(2024, 2, 29, 23, 59, 59), 1709251199u, "2024-02-29 23:59:59"},
        {makeTm(2038, 1, 19, 3, 14, 7), 2147483647u, "2038-01-19 03:14:07"}, // the signed 32-bit limit
        {makeTm(2038, 1, 19, 3, 14, 8), 2147483648u, "2038-01-19 03:14:08"}, // past it
        {makeTm(2100, 2, 28, 23, 59, 59), 4107542399u, "2100-02-28 23:59:59"},
        {makeTm(2100, 3, 1, 0, 0, 0), 4107542400u, "2100-03-01 00:00:00"}, // 2100 is no leap year
        {makeTm(2104, 2, 29, 12, 0, 0), 4233729600u, "2104-02-29 12:00:00"},
        {makeTm(2105, 12, 31, 23, 59, 59), 4291747199u, "2105-12-31 23:59:59"},
    };
    for (const auto &c : cases) {
        x_tm_t tm = c.tm;
        EXPECT_EQ(x_mktime(&tm), c.seconds) << c.text;
        if (c.seconds >= 946684800u) {
            EXPECT_EQ(x_time_2string(c.seconds, 2000, true), c.text);
        }
        EXPECT_EQ(x_time_2string(c.seconds, 1970, true), c.text);
        EXPECT_LE(x_time_2string(c.seconds, 1970, true).size(), 23u);
    }
    // The bridge's 8-hour shift: the device reads its wall clock as UTC+8.
    x_tm_t t = makeTm(2024, 1, 2, 3, 4, 5);
    EXPECT_EQ(x_mktime(&t) - 28800u, 1704135845u);
}

TEST(CalendarTime, OutOfRangeInput) {
    EXPECT_EQ(x_mktime(nullptr), 0u);
    x_tm_t early = makeTm(1969, 12, 31, 23, 59, 59);
    EXPECT_EQ(x_mktime(&early), 0u);
    x_tm_t late = makeTm(2106, 3, 1, 0, 0, 0);
    EXPECT_EQ(x_mktime(&late), 0u);
    // Fields past their range roll over as timegm does.
    x_tm_t rolled = makeTm(2024, 1, 32, 0, 0, 0);
    x_tm_t feb1 = makeTm(2024, 2, 1, 0, 0, 0);
    EXPECT_EQ(x_mktime(&rolled), x_mktime(&feb1));
    // An unset time before the minimum year shows as empty text.
    EXPECT_EQ(x_time_2string(0, 2000, true), "");
    EXPECT_EQ(x_time_2string(946684799u, 2000, true), "");
}

TEST(CalendarTime, LocalTextUsesTheTimeZone) {
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC-8", 1); // POSIX sign: eight hours east of UTC
    tzset();
    std::string local = x_time_2string(1704164645u, 2000, false);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(local, "2024-01-02 11:04:05");
}
