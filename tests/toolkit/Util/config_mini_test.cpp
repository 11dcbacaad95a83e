/*
 * Checks a settings store that keeps its values as text. A variant turns what is assigned to it
 * into a string and converts it back when read, and mINI maps names of the form section.key to
 * such variants. Text comes in through parse or parseFile, which merge into the entries already
 * present, and goes out through dump or dumpFile; several tests feed the output back in and
 * compare. Most tests use a store of their own, while the last one uses the process-wide instance
 * and removes its entry again. The file tests need a Unix-like system with /tmp and /dev/zero.
 */
#include "toolkit/Util/File.h"
#include "toolkit/Util/mINI.h"
#include "toolkit/Util/util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

using namespace toolkit;

TEST(Variant, StoresNumbersAsPrintfDoes) {
    EXPECT_EQ(variant(1935), "1935");
    EXPECT_EQ(variant(-300), "-300");
    EXPECT_EQ(variant((uint16_t)19350), "19350");
    EXPECT_EQ(variant(4294967295u), "4294967295");
    EXPECT_EQ(variant((int64_t)-9000000000LL), "-9000000000");
    // Floating-point values get six decimals, as with printf's %f, and bools become 1 or 0.
    EXPECT_EQ(variant(1.5), "1.500000");
    EXPECT_EQ(variant(0.1f), "0.100000");
    EXPECT_EQ(variant(true), "1");
    EXPECT_EQ(variant(false), "0");
    EXPECT_EQ(variant("text"), "text");
    EXPECT_EQ(variant(std::string("s")), "s");
    // A null pointer gives an empty string instead of being read.
    EXPECT_EQ(variant((const char *)nullptr), "");
    variant v;
    v = 80; // assignment goes through the same conversions
    EXPECT_EQ(v, "80");
    v = 2.25;
    EXPECT_EQ(v, "2.250000");
    v = "abc";
    EXPECT_EQ(v, "abc");
}

TEST(Variant, ConversionsTable) {
    struct Case {
        const char *text;
        int asInt;
        unsigned asUnsigned;
        uint16_t asU16;
        double asDouble;
        bool asBool;
    };
    // Numbers are read from the start of the text, past leading blanks, and what follows is
    // ignored: "12ms" gives 12. A value that does not fit gives 0 instead of wrapping, so "70000"
    // as uint16_t is not 4464. As a bool, a number other than zero is true, and so are words such
    // as "YES" and "on"; "99999999999" is true although it reads as int 0.
    const Case cases[] = {
        {"1935", 1935, 1935, 1935, 1935.0, true},
        {"  42 ", 42, 42, 42, 42.0, true},
        {"0", 0, 0, 0, 0.0, false},
        {"-1", -1, 0, 0, -1.0, true},
        {"70000", 70000, 70000, 0, 70000.0, true}, // out of uint16 range: 0
        {"1.500000", 1, 1, 1, 1.5, true},
        {"12ms", 12, 12, 12, 12.0, true},
        {"abc", 0, 0, 0, 0.0, false},
        {"", 0, 0, 0, 0.0, false},
        {"true", 0, 0, 0, 0.0, true},
        {"YES", 0, 0, 0, 0.0, true},
        {"on", 0, 0, 0, 0.0, true},
        {"false", 0, 0, 0, 0.0, false},
        {"99999999999", 0, 0, 0, 99999999999.0, true}, // beyond int and unsigned: 0
        {"4294967295", 0, 4294967295u, 0, 4294967295.0, true},
        {"nan", 0, 0, 0, 0.0, false},
    };
    for (const auto &c : cases) {
        variant v(c.text);
        EXPECT_EQ(v.as<int>(), c.asInt) << c.text;
        EXPECT_EQ(v.as<unsigned>(), c.asUnsigned) << c.text;
        EXPECT_EQ(v.as<uint16_t>(), c.asU16) << c.text;
        EXPECT_DOUBLE_EQ(v.as<double>(), c.asDouble) << c.text;
        EXPECT_EQ(v.as<bool>(), c.asBool) << c.text;
        // Reading as a string gives the stored text unchanged, including the blanks in "  42 ".
        EXPECT_EQ(v.as<std::string>(), c.text);
    }
    EXPECT_EQ(variant("-5").as<int8_t>(), -5);
    // The largest int8_t is 127, so 200 gives 0 and not the wrapped value -56.
    EXPECT_EQ(variant("200").as<int8_t>(), 0);
    // The extremes of 64 bits must come back exactly; a detour through double, with its 53 bits of
    // precision, would round them.
    EXPECT_EQ(variant("9223372036854775807").as<int64_t>(), INT64_MAX);
    EXPECT_EQ(variant("18446744073709551615").as<uint64_t>(), UINT64_MAX);
    EXPECT_FLOAT_EQ(variant("0.25").as<float>(), 0.25f);
}

TEST(MiniParse, SectionsKeysAndComments) {
    mINI ini;
    // A section name is put before its keys with a dot, so apiDebug under [api] becomes
    // api.apiDebug. Blanks around names and values are dropped, as is the carriage return of a
    // \r\n line end. The empty header [] leads back to keys without a section.
    ini.parse("; comment\n"
              "# another comment\n"
              "top=level\n"
              "[api]\n"
              "apiDebug=1\n"
              "secret = 7e1a9d02 \n"
              "\n"
              "[ hook ]\r\n"
              "on_play=http://127.0.0.1/hook#frag;x\r\n"
              "enable=0\n"
              "[]\n"
              "bare=again\n");
    EXPECT_EQ(ini["top"], "level");
    EXPECT_EQ(ini["api.apiDebug"], "1");
    EXPECT_EQ(ini["api.secret"], "7e1a9d02");
    EXPECT_EQ(ini["hook.on_play"], "http://127.0.0.1/hook#frag;x"); // ';' and '#' inside values stay
    EXPECT_EQ(ini["hook.enable"].as<int>(), 0);
    EXPECT_EQ(ini["bare"], "again");
    // One entry for each key line; comments, headers and the blank line leave nothing behind.
    EXPECT_EQ(ini.size(), 6u);
}

TEST(MiniParse, BadInputTable) {
    struct Case {
        const char *name;
        std::string text;
        std::map<std::string, std::string> want;
    };
    // These two make lines far longer than a usual fixed line buffer, so a parser that cut or
    // split them would fail the comparison.
    const std::string longValue(200000, 'v');
    const std::string longKey(5000, 'k');
    // A line that is no valid header leaves the current section in force: after "[broken", b=2
    // still lands in s. A section may be opened again, and its later values replace the earlier
    // ones, so k ends as 3. The binary text is given with its length, because a string built from
    // the bare literal would end at the leading zero byte.
    const Case cases[] = {
        {"junk lines are ignored", "[a]\nthis is junk\n===\n=novalue\nx=1\n", {{"a.x", "1"}}},
        {"keys before any section stay bare", "k=v\n[s]\nk=w\n", {{"k", "v"}, {"s.k", "w"}}},
        {"duplicate keys: the last wins", "[s]\nk=1\nk=2\n[t]\nz=0\n[s]\nk=3\n", {{"s.k", "3"}, {"t.z", "0"}}},
        {"very long lines are kept whole",
         "[s]\nlong=" + longValue + "\n" + longKey + "=1\n",
         {{"s.long", longValue}, {"s." + longKey, "1"}}},
        {"unclosed section header is junk", "[s]\na=1\n[broken\nb=2\n", {{"s.a", "1"}, {"s.b", "2"}}},
        {"comment after a section header", "[s] ; the s part\nk=1\n[t] junk\nj=2\n", {{"s.k", "1"}, {"s.j", "2"}}},
        {"value with '='", "[s]\nurl=a=b=c\n", {{"s.url", "a=b=c"}}},
        {"empty value", "[s]\nempty=\n", {{"s.empty", ""}}},
        {"no newline at the end", "[s]\nlast=1", {{"s.last", "1"}}},
        {"byte order mark", "\xEF\xBB\xBF[s]\nk=1\n", {{"s.k", "1"}}},
        {"binary junk", std::string("\0\x01\x02\n[s]\nk=1\n\xff\xfe\n", 16), {{"s.k", "1"}}},
        {"empty text", "", {}},
    };
    for (const auto &c : cases) {
        mINI ini;
        ini.parse(c.text);
        // Copied into a plain map so that the whole content is compared; an unexpected extra entry
        // fails as well as a missing one.
        std::map<std::string, std::string> got(ini.begin(), ini.end());
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(MiniParse, MergesIntoRegisteredDefaults) {
    mINI ini;
    // Set before parsing, as defaults are. The text replaces http.port, leaves rtmp.port alone
    // because it does not mention it, and may add a key that had no default.
    ini["rtmp.port"] = 1935;
    ini["http.port"] = 80;
    ini.parse("[http]\nport=8080\nnewkey=1\n");
    EXPECT_EQ(ini["rtmp.port"], "1935");
    EXPECT_EQ(ini["http.port"], "8080");
    EXPECT_EQ(ini["http.newkey"], "1");
}

TEST(MiniDump, HeaderFooterSectionsAndRoundTrip) {
    mINI ini;
    ini["api.apiDebug"] = 1;
    ini["api.secret"] = "abc";
    ini["hook.timeoutSec"] = 10.0f;
    ini["bare"] = "value";
    ini["a-b.c"] = "dash"; // sorts before "api."
    ini["zzz"] = "late bare";
    ini["cluster.origin.url"] = "rtmp://x"; // more dots: section "cluster"
    std::string text = ini.dump();
    // Keys without a dot come first, even zzz, since after a header they would be read as part of
    // that section. The others are grouped by the text before their first dot, so
    // cluster.origin.url becomes origin.url under [cluster].
    const std::string expected = "; auto-generated by mINI class {\n"
                                 "bare=value\n"
                                 "zzz=late bare\n"
                                 "\n[a-b]\n"
                                 "c=dash\n"
                                 "\n[api]\n"
                                 "apiDebug=1\n"
                                 "secret=abc\n"
                                 "\n[cluster]\n"
                                 "origin.url=rtmp://x\n"
                                 "\n[hook]\n"
                                 "timeoutSec=10.000000\n"
                                 "\n; } ---\n";
    EXPECT_EQ(text, expected);
    mINI back;
    // Header and footer start with a semicolon, so parse skips them as comments and the stores
    // match.
    back.parse(text);
    EXPECT_EQ(back, ini);
    // Cuts off the first line and the footer, leaving what dump must give when both are passed as
    // empty strings.
    std::string bodyOnly = expected.substr(expected.find('\n') + 1);
    bodyOnly.resize(bodyOnly.size() - std::string("\n; } ---\n").size());
    EXPECT_EQ(ini.dump("", ""), bodyOnly);
}

TEST(MiniDump, ValuesCannotInjectLines) {
    mINI ini;
    // The line breaks come back as blanks, so [ffmpeg] and bin= remain part of this value and the
    // real ffmpeg.bin keeps its own.
    ini["hook.on_play"] = "http://x\n[ffmpeg]\nbin=/bin/evil";
    ini["ffmpeg.bin"] = "ffmpeg";
    // This key and the next three could not be read back under the same name: one breaks the line,
    // one starts with the separator, one has an empty section and one has a blank that parsing
    // would trim. None of them comes back, which leaves two entries.
    ini["bad\nkey"] = "x";
    ini["=odd"] = "x";
    ini[".nosection"] = "x";
    ini["s. spaced"] = "x";
    mINI back;
    back.parse(ini.dump());
    EXPECT_EQ(back["ffmpeg.bin"], "ffmpeg");
    EXPECT_EQ(back["hook.on_play"], "http://x [ffmpeg] bin=/bin/evil");
    EXPECT_EQ(back.size(), 2u);
}

TEST(MiniFile, DumpFileAndParseFile) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qx_ini_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string path = dir + "/conf/qxZlmkConfig.ini"; // parent created on demand

    mINI ini;
    ini["api.secret"] = "s3cret";
    ini["rtmp.port"] = 1935;
    ASSERT_TRUE(ini.dumpFile(path));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also holds the file type; the mask keeps the permission bits. 0600 means read and
    // write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u); // holds the API secret

    mINI back;
    ASSERT_TRUE(back.parseFile(path));
    EXPECT_EQ(back, ini);

    // An existing, world-readable file is rewritten complete and made private.
    chmod(path.c_str(), 0644);
    ini["rtmp.port"] = 1936;
    ASSERT_TRUE(ini.dumpFile(path));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    mINI again;
    ASSERT_TRUE(again.parseFile(path));
    EXPECT_EQ(again["rtmp.port"], "1936");

    // A failed parseFile must report false and leave the existing entries as they were.
    mINI untouched;
    untouched["k"] = "v";
    EXPECT_FALSE(untouched.parseFile(dir + "/missing.ini"));
    EXPECT_FALSE(untouched.parseFile(dir)); // a directory
    EXPECT_EQ(untouched.size(), 1u);
    EXPECT_FALSE(ini.dumpFile(""));
    // The path leads through a regular file, so the parent directories cannot be created.
    EXPECT_FALSE(ini.dumpFile(path + "/under/a/file.ini"));
    File::delete_file(dir);
}

TEST(MiniFile, OversizeInputIsRefused) {
    // A device that never ends must not be read forever.
    mINI ini;
    ini["k"] = "v";
    // /dev/zero delivers zero bytes without end, so parseFile has to stop by itself. It then
    // reports failure and keeps the entry set before.
    EXPECT_FALSE(ini.parseFile("/dev/zero"));
    EXPECT_EQ(ini.size(), 1u);
}

TEST(MiniInstance, IsOneProcessWideStore) {
    mINI::Instance()["test.instance"] = 5;
    // Compares addresses: both calls must return the same object, not equal copies.
    EXPECT_EQ(&mINI::Instance(), &mINI::Instance());
    EXPECT_EQ(mINI::Instance()["test.instance"].as<int>(), 5);
    // The instance outlives this test, so the entry is removed for the tests that run after it in
    // the same process.
    mINI::Instance().erase("test.instance");
}
