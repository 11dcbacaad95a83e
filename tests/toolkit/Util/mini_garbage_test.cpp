// A damaged configuration file: lines that are garbage are dropped and counted, never stored (so
// never written back), and the good lines around them are read as usual.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "toolkit/Util/mINI.h"

using namespace toolkit;
using namespace std::string_literals;

TEST(MiniGarbage, GarbageLinesAreDroppedAndCounted) {
    struct Case {
        const char *name;
        std::string text;
        size_t dropped;
        std::map<std::string, std::string> want;
    };
    const Case cases[] = {
        {"clean file", "; c\n# c\n[s]\nk=1\n\n", 0, {{"s.k", "1"}}},
        {"lines without '='", "[s]\nthis is junk\nk=1\n===\n=novalue\n", 3, {{"s.k", "1"}}},
        {"NUL bytes", "[s]\nk=1\x00zz\nj=2\n\x00\x00\x00\n"s, 2, {{"s.j", "2"}}},
        {"control characters in a value",
         "[s]\nk=a\x01"
         "b\nj=a\tb\n",
         1,
         {{"s.j", "a\tb"}}},
        {"invalid UTF-8",
         "[s]\nk=\xff\xfe\nj=\xc3\xa9t\xc3\xa9\nl=\xc0\xaf\nm=\xed\xa0\x80\n",
         3,
         {{"s.j", "\xc3\xa9t\xc3\xa9"}}},
        {"truncated UTF-8 at the end", "[s]\nk=\xe6\x97", 1, {}},
        {"broken section headers keep the section",
         "[s]\na=1\n[broken\nb=2\n[t] junk\nc=3\n",
         2,
         {{"s.a", "1"}, {"s.b", "2"}, {"s.c", "3"}}},
        {"binary blob",
         "\x7f"
         "ELF\x02\x01\x01\x00\x00\n\x90\x90=\x01\n[s]\nk=1\n"s,
         2,
         {{"s.k", "1"}}},
        {"carriage return inside a line", "[s]\nk=a\rb\nj=1\r\n", 1, {{"s.j", "1"}}},
    };
    for (const auto &c : cases) {
        mINI ini;
        EXPECT_EQ(ini.parse(c.text), c.dropped) << c.name;
        std::map<std::string, std::string> got(ini.begin(), ini.end());
        EXPECT_EQ(got, c.want) << c.name;
        // What is written back reads back the same and holds nothing of the garbage.
        mINI back;
        EXPECT_EQ(back.parse(ini.dump()), 0u) << c.name;
        EXPECT_EQ(back, ini) << c.name;
    }
}
