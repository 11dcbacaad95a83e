/*
 * Tests the toolkit's text, random, digest, path, clock, thread and scope helpers, mostly by
 * comparing results with literal expectations. Table-driven cases name the failing input in their
 * message. Helpers already tested on their own, such as splitting and hex dumping, are reused to
 * inspect the output of others. Tests that change the time zone or a thread's name and affinity
 * undo the change or confine it to a short-lived thread, because later tests run in the same
 * process.
 */
#include "toolkit/Util/MD5.h"
#include "toolkit/Util/TimeTicker.h"
#include "toolkit/Util/util.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

using namespace toolkit;

// Empty pieces are dropped wherever they occur, so ",,," gives nothing. The delimiter matches as a
// whole string, scanning from the left: "xxx" by "xx" consumes the first two characters and leaves
// "x". A null or empty delimiter returns the text as one piece, unless the text is empty too.
TEST(UtilSplit, TableOfCases) {
    struct Case {
        std::string text;
        const char *delim;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {"a;;b;", ";", {"a", "b"}},
        {";a", ";", {"a"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"abc", ",", {"abc"}},
        {"k1=v1&&k2=v2", "&&", {"k1=v1", "k2=v2"}},
        {"a&b&&c", "&&", {"a&b", "c"}},
        {"wlan0;wlan1", ";", {"wlan0", "wlan1"}},
        {"abc", "", {"abc"}},
        {"abc", nullptr, {"abc"}},
        {"", nullptr, {}},
        {"a b", " ", {"a", "b"}},
        {"xxx", "xx", {"x"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(split(c.text, c.delim), c.want)
            << "\"" << c.text << "\" by \"" << (c.delim ? c.delim : "null") << "\"";
    }
}

// The second argument is a set of characters, not a substring, so "[sec]" loses both brackets with
// "[]". Inner characters stay, and an empty set trims nothing.
TEST(UtilTrim, InPlaceAndCopy) {
    struct Case {
        std::string in, chars, want;
    };
    const Case cases[] = {
        {"  abc  ", " \r\n\t", "abc"},
        {"\r\n\tabc\n", " \r\n\t", "abc"},
        {"abc", " \r\n\t", "abc"},
        {"    ", " \r\n\t", ""},
        {"", " \r\n\t", ""},
        {"a b", " \r\n\t", "a b"},
        {"xxaxx", "x", "a"},
        {"[sec]", "[]", "sec"},
        {" a ", "", " a "},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        std::string &ref = trim(s, c.chars);
        // The in-place form must return its own argument, so that calls can be chained without a
        // copy.
        EXPECT_EQ(&ref, &s);
        EXPECT_EQ(s, c.want) << "\"" << c.in << "\"";
        // A temporary can't bind to the non-const reference used above, so this line exercises the
        // other form.
        EXPECT_EQ(trim(std::string(c.in), c.chars), c.want);
    }
    std::string s = "  x ";
    EXPECT_EQ(trim(s), "x");
}

TEST(UtilStrings, PrefixSuffixCaseAndReplace) {
    EXPECT_TRUE(start_with("/index/api/getApiList", "/index/api/"));
    EXPECT_FALSE(start_with("/index", "/index/api/"));
    EXPECT_TRUE(start_with("abc", ""));
    EXPECT_TRUE(end_with("live.flv", ".flv"));
    EXPECT_FALSE(end_with("flv", "live.flv"));
    EXPECT_EQ(strToLower("AbC-1"), "abc-1");
    EXPECT_EQ(strToUpper("AbC-1"), "ABC-1");

    struct Case {
        std::string in, old, neu;
        // Index where the search starts. With 2, the dot at index 1 of "a.b.c" is skipped and the
        // one at 3 is replaced; a start beyond the end changes nothing.
        size_t pos;
        std::string want;
    };
    const Case cases[] = {
        {"a.b.c", ".", "/", 0, "a/b/c"}, {"aaa", "a", "aa", 0, "aaaaaa"}, // the replacement is not scanned again
        {"aaa", "", "x", 0, "aaa"},      {"a.b.c", ".", "", 0, "abc"},    {"a.b.c", ".", "/", 2, "a.b/c"},
        {"abc", "x", "y", 0, "abc"},     {"abc", "b", "y", 10, "abc"},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        replace(s, c.old, c.neu, c.pos);
        EXPECT_EQ(s, c.want) << c.in << " " << c.old << "->" << c.neu;
    }
}

TEST(UtilRandom, LengthCharsetAndVariety) {
    for (int len : {0, 1, 12, 32, 1000}) {
        std::string s = makeRandStr(len);
        ASSERT_EQ(s.size(), (size_t)len);
        for (char c : s) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char can hold.
            ASSERT_TRUE(isalnum((unsigned char)c)) << (int)c;
        }
    }
    EXPECT_EQ(makeRandStr(-5), "");
    // With false the result is arbitrary bytes instead of letters and digits, but the length rule
    // is the same.
    EXPECT_EQ(makeRandStr(16, false).size(), 16u);

    // Two secrets are never the same, and a long text uses the whole alphabet.
    std::set<std::string> secrets;
    for (int i = 0; i < 200; ++i) {
        secrets.insert(makeRandStr(32, true));
    }
    EXPECT_EQ(secrets.size(), 200u);
    std::string big = makeRandStr(20000);
    std::set<char> used(big.begin(), big.end());
    // 26 lower-case letters, 26 upper-case letters and 10 digits make 62. With 20000 characters
    // each symbol is expected over 300 times, so a missing one points to a biased generator and
    // not to bad luck.
    EXPECT_EQ(used.size(), 62u);
    std::string raw = makeRandStr(4096, false);
    std::set<unsigned char> bytes(raw.begin(), raw.end());
    // 4096 bytes give about 16 hits for each of the 256 values; the limit of 200 leaves a wide
    // margin for chance.
    EXPECT_GT(bytes.size(), 200u);
}

TEST(UtilHexdump, OffsetsHexAndPrintableColumn) {
    // The literal is split because a hex escape takes as many hex digits as follow, so "\xff0123"
    // would be read as one oversized escape. The first part is 13 + 3 = 16 bytes and fills one
    // row; the ten digits go to the second.
    std::string data = "Hello, world!\x01\x02\xff"
                       "0123456789";
    std::string dump = hexdump(data.data(), data.size());
    std::vector<std::string> lines = split(dump, "\n");
    ASSERT_EQ(lines.size(), 2u);
    // Eight hex digits of offset and two spaces. The second row starts at 00000010, which is 16.
    EXPECT_EQ(lines[0].substr(0, 10), "00000000  ");
    EXPECT_NE(lines[0].find("48 65 6c 6c 6f"), std::string::npos);
    EXPECT_NE(lines[0].find("|Hello, world!...|"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].substr(0, 10), "00000010  ");
    EXPECT_NE(lines[1].find("|0123456789|"), std::string::npos);
    EXPECT_EQ(hexdump(nullptr, 10), "");
    EXPECT_EQ(hexdump(data.data(), 0), "");
}

TEST(UtilMD5, KnownVectors) {
    // RFC 1321, appendix A.5.
    const std::map<std::string, std::string> vectors = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &v : vectors) {
        MD5 md5(v.first);
        EXPECT_EQ(md5.hexdigest(), v.second) << "\"" << v.first << "\"";
        std::string raw = md5.rawdigest();
        ASSERT_EQ(raw.size(), 16u);
        // Links the raw bytes to the hex text: the dump's byte column starts at index 10, so for
        // "abc" both sides read "90 01".
        EXPECT_EQ(hexdump(raw.data(), 2).substr(10, 5), v.second.substr(0, 2) + " " + v.second.substr(2, 2));
    }
    // Hashing must use the string's length. If it stopped at the NUL, both digests would be equal.
    std::string binary("a\0b", 3);
    EXPECT_NE(MD5(binary).hexdigest(), MD5("a").hexdigest());
}

TEST(UtilPaths, ExecutablePathDirAndName) {
    std::string path = exePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    // Ties the test to the name of its executable; renaming the build target breaks this line.
    EXPECT_EQ(exeName(), "test_toolkit");
    EXPECT_EQ(exeDir() + exeName(), path);
    EXPECT_EQ(exeDir().back(), '/');
    EXPECT_EQ(access(path.c_str(), X_OK), 0);
    // The toolkit is linked statically into this test, so its object is the program.
    EXPECT_EQ(exePath(false), path);
}

TEST(UtilTime, TimeTextsAndClocks) {
    // 2024-01-02 03:04:05 UTC shown in local time.
    time_t t = 1704164645;
    struct tm tm;
    localtime_r(&t, &tm);
    char want[64];
    // The expectation is built with the C library in the machine's own zone, so the test holds
    // wherever it runs.
    strftime(want, sizeof(want), "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(getTimeStr("%Y-%m-%d %H:%M:%S", t), want);
    {
        // The edges of 32-bit second counts and of the calendar, in UTC (on 32-bit targets too).
        std::string oldTz = getenv("TZ") ? getenv("TZ") : "";
        // Remembered separately because a variable that is set but empty and one that is unset
        // both leave oldTz empty.
        bool hadTz = getenv("TZ") != nullptr;
        setenv("TZ", "UTC0", 1);
        // Makes the C library read the changed variable; localtime_r isn't required to do so
        // itself.
        tzset();
        // The first pair straddles the largest signed 32-bit value. The second straddles the end
        // of February 2100, which has no 29th because century years not divisible by 400 are not
        // leap years.
        const std::pair<time_t, const char *> edges[] = {
            {time_t(2147483647), "2038-01-19 03:14:07"}, {time_t(2147483648), "2038-01-19 03:14:08"},
            {time_t(4107542399), "2100-02-28 23:59:59"}, {time_t(4107542400), "2100-03-01 00:00:00"},
            {time_t(4291747199), "2105-12-31 23:59:59"},
        };
        for (const auto &e : edges) {
            EXPECT_EQ(getTimeStr("%Y-%m-%d %H:%M:%S", e.first), e.second);
        }
        if (hadTz) {
            setenv("TZ", oldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The zone is process-wide, so the restored setting must be loaded before other code
        // formats local time.
        tzset();
    }
    std::string now = getTimeStr("%Y");
    EXPECT_EQ(now.size(), 4u);
    EXPECT_GE(std::stoi(now), 2024);
    EXPECT_EQ(getTimeStr(""), "");
    EXPECT_EQ(getTimeStr(nullptr), "");
    // A long format without conversions must come back whole, so the output can't be limited to a
    // short fixed buffer.
    std::string longFmt(300, 'x');
    EXPECT_EQ(getTimeStr(longFmt.c_str(), t), longFmt);

    uint64_t sysMs = getCurrentMillisecond(true);
    EXPECT_GT(sysMs, 1704067200000ull); // after 2024-01-01
    uint64_t us0 = getCurrentMicrosecond();
    uint64_t ms0 = getCurrentMillisecond();
    // Created after both start readings and before the sleep, so all three measurements cover the
    // full 20 ms. The checks are lower bounds because a sleep may overrun.
    Ticker ticker;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(getCurrentMicrosecond() - us0, 20000u);
    EXPECT_GE(getCurrentMillisecond() - ms0, 20u);
    EXPECT_GE(ticker.elapsedTime(), 20u);
    ticker.resetTime();
    // After the reset, elapsed time counts from the reset while created time still counts from
    // construction, so the first can't exceed the second.
    EXPECT_LT(ticker.elapsedTime(), ticker.createdTime() + 1);
    EXPECT_GE(ticker.createdTime(), 20u);
}

TEST(UtilThread, NamesAndAffinity) {
    // Runs in its own thread so that the name and the CPU binding vanish with it and don't stick
    // to the test runner.
    std::thread th([]() {
        setThreadName("a rather long worker name");
        EXPECT_EQ(getThreadName(), "a rather long worker name");
        char kernel[32] = {0};
        pthread_getname_np(pthread_self(), kernel, sizeof(kernel));
        EXPECT_STREQ(kernel, "a rather long w"); // 15 characters kept by the kernel

        cpu_set_t original, set;
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(original), &original), 0);
        int first = 0;
        // CPU 0 may be outside the process's allowed set, so the first permitted one is looked up:
        // with CPUs 2 and 3 allowed, first becomes 2.
        while (!CPU_ISSET(first, &original)) {
            ++first;
        }
        ASSERT_TRUE(setThreadAffinity(first));
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(set), &set), 0);
        EXPECT_EQ(CPU_COUNT(&set), 1);
        EXPECT_TRUE(CPU_ISSET(first, &set));
        // "All CPUs" gives back every CPU this process may use.
        ASSERT_TRUE(setThreadAffinity(-1));
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(set), &set), 0);
        EXPECT_TRUE(CPU_EQUAL(&set, &original));
        EXPECT_FALSE(setThreadAffinity(100000));
    });
    th.join();
    std::thread unnamed([]() { EXPECT_FALSE(getThreadName().empty()); });
    unnamed.join();
}

TEST(UtilStrPrinter, ExpressionsConversionsAndEndl) {
    std::string a = StrPrinter << "port " << 1935 << ' ' << 1.5 << std::string("!");
    EXPECT_EQ(a, "port 1935 1.5!");
    // std::endl is accepted but adds no newline, so log-style expressions can be used as plain
    // strings.
    std::string b = StrPrinter() << "x" << 2 << std::endl;
    EXPECT_EQ(b, "x2");
    // A manipulator stays in force for the rest of the expression, so 16 is also printed in hex.
    std::string c = StrPrinter << std::hex << 255 << " " << 16;
    EXPECT_EQ(c, "ff 10");
    // Streaming a null char pointer into a standard stream is undefined, so the printer has to
    // handle this case itself.
    const char *nul = nullptr;
    std::string d = StrPrinter << nul;
    EXPECT_EQ(d, "(null)");
    StringPrinter p;
    p << "a" << 1;
    std::string e = p;
    EXPECT_EQ(e, "a1");
    // A copy takes over the text so far but then grows independently; the original must still read
    // "a1".
    StringPrinter copy = p;
    copy << 2;
    EXPECT_EQ((std::string)copy, "a12");
    EXPECT_EQ((std::string)p, "a1");
    try {
        throw std::runtime_error(StrPrinter << "bad port " << 70000 << std::endl);
    } catch (const std::runtime_error &ex) {
        EXPECT_STREQ(ex.what(), "bad port 70000");
    }
    // The printed expression must work directly as an operand of string "+", where template
    // deduction doesn't consider implicit conversions.
    EXPECT_EQ("[" + (StrPrinter << 7) + "]", "[7]");
}

// The first callable runs at construction and the second at destruction, so the recorded order
// shows the scope. Either may be left out.
TEST(UtilOnceToken, RunsBothEndsAndSwallowsCleanupErrors) {
    std::vector<std::string> ev;
    {
        onceToken token([&]() { ev.push_back("ctor"); }, [&]() { ev.push_back("dtor"); });
        ev.push_back("body");
    }
    EXPECT_EQ(ev, (std::vector<std::string>{"ctor", "body", "dtor"}));
    {
        onceToken onlyStart([&]() { ev.push_back("start"); });
    }
    {
        onceToken onlyEnd(nullptr, [&]() { ev.push_back("end"); });
    }
    EXPECT_EQ(ev.back(), "end");
    EXPECT_EQ(ev[ev.size() - 2], "start");
    // Destructors are noexcept by default, so an exception leaving one would end the program; the
    // token has to catch it inside.
    EXPECT_NO_THROW({ onceToken bad(nullptr, []() { throw std::runtime_error("cleanup"); }); });
}
