// "/api/" input over real HTTP: the common arguments in their order, the application key (the
// setting "api.appKeys", compared exactly), command names, each command's arguments and numbers.
#include "device_fixture.h"

using namespace devtest;

namespace {

using CmdArgs = DeviceTest;

// This body has neither a "Cmd" nor a "Result" element, so a refused key can't be confused with
// errorXml(), which carries a "Result" of 0 and a "msg".
const std::string kInvalidKey = "<response>\n  <error>Invalid appkey</error>\n</response>\n";

// Builds the short reply that holds a command name and a code. result("nothing", 6) is what an
// unknown command gets once its key has passed, so the tests below use code 6 as proof that a key
// was accepted.
std::string result(const std::string &cmd, int code) {
    return "<response>\n  <Cmd>" + cmd + "</Cmd>\n  <Result>" + std::to_string(code) + "</Result>\n</response>\n";
}

} // namespace

// Walks the checks in the order a request meets them. A bare "/api/" lacks all the arguments and
// is told about "ver" first, an argument with an empty value counts as missing, and an unknown
// command is reported only after the key has matched.
TEST_F(CmdArgs, CommonArgumentsAndCommandNames) {
    struct Case {
        std::string target;
        std::string body;
    } cases[] = {
        {"/api/", errorXml("miss param:\"ver\"")},
        {"/api/?appkey=RT83096&cmd=heart", errorXml("miss param:\"ver\"")},
        {"/api/?ver=&appkey=RT83096&cmd=heart", errorXml("miss param:\"ver\"")},
        {"/api/?ver=1&cmd=heart", errorXml("miss param:\"appkey\"")},
        {"/api/?ver=1&appkey=RT83096", errorXml("miss param:\"cmd\"")},
        {"/api/?ver=1&appkey=RT83096&cmd=", errorXml("miss param:\"cmd\"")},
        // The key is compared only once all three are present.
        {"/api/?ver=1&appkey=wrong", errorXml("miss param:\"cmd\"")},
        {"/api/?ver=1&appkey=wrong&cmd=heart", kInvalidKey},
        {"/api/?ver=1&appkey=rt83096&cmd=heart", kInvalidKey},
        {"/api/?ver=1&appkey=RT830960&cmd=heart", kInvalidKey},
        {"/api/?ver=1&appkey=RT8309&cmd=heart", kInvalidKey},
        {"/api/?ver=1&appkey=%20RT83096&cmd=heart", kInvalidKey},
        // Names are compared exactly and echoed as sent.
        {"/api/?ver=1&appkey=RT83096&cmd=REAL_PLAY", result("REAL_PLAY", 6)},
        {"/api/?ver=1&appkey=RT83096&cmd=nothing", result("nothing", 6)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = dev.get(c.target);
        // Refusals travel in the body: the HTTP status is 200 and the type is XML for a missing
        // argument, a wrong key and an unknown command alike.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "application/xml; charset=UTF-8");
        EXPECT_EQ(reply.body, c.body);
    }

    // "heart" is the one command here whose reply changes from run to run, so it is checked by its
    // frame and by the shape of its time instead of by a fixed body.
    auto heart = dev.get(dev.cmd("heart")).body;
    std::string time;
    // framed() has to come first: it fills `time` with the text between prefix and suffix, and &&
    // keeps shaped() from judging a string that was not filled. Each 9 in the pattern matches one
    // digit.
    EXPECT_TRUE(framed(heart, "<response>\n  <Cmd>heart</Cmd>\n  <Result>0</Result>\n  <time>",
                       "</time>\n</response>\n", &time) &&
                shaped(time, "9999-99-99 99:99:99"))
        << heart;
}

// Each row leaves out or spoils a single argument of an otherwise complete command, so the message
// can only be about that one. A new required argument has to be added to the other rows of its
// command too, or they may fail on it first.
TEST_F(CmdArgs, CommandArgumentsAndNumbers) {
    const std::string span = "starttime=20240102000000&endtime=20240102235959";
    struct Case {
        std::string cmd;
        std::string query;
        // "stoi" is the text libstdc++ puts into the exceptions of std::stoi. It covers both a
        // value that is no number, such as "x", and one that doesn't fit: 99999999999 is above the
        // int limit of 2147483647.
        std::string msg;
    } cases[] = {
        {"real_play", "mediatype=0&ch=1", "miss param:\"streamtype\""},
        {"real_play", "streamtype=0&ch=1", "miss param:\"mediatype\""},
        {"real_play", "streamtype=0&mediatype=0", "miss param:\"ch\""},
        {"real_play", "streamtype=0&mediatype=0&ch=", "miss param:\"ch\""},
        {"real_play", "streamtype=0&mediatype=0&ch=x", "stoi"},
        {"real_play", "streamtype=0&mediatype=m&ch=1", "stoi"},
        {"real_play", "streamtype=0&mediatype=0&ch=1&urltype=u", "stoi"},
        {"real_play", "streamtype=0&mediatype=0&ch=99999999999", "stoi"},
        {"real_play_ctrl", "ch=1", "miss param:\"ctrl_type\""},
        {"real_play_ctrl", "ctrl_type=1", "miss param:\"ch\""},
        {"record_search", "endtime=2&alarm_type=0&record_type=0&chmask=1", "miss param:\"starttime\""},
        {"record_search", "starttime=1&alarm_type=0&record_type=0&chmask=1", "miss param:\"endtime\""},
        {"record_search", span + "&record_type=0&chmask=1", "miss param:\"alarm_type\""},
        {"record_search", span + "&alarm_type=0&chmask=1", "miss param:\"record_type\""},
        {"record_search", span + "&alarm_type=0&record_type=0", "miss param:\"chmask\""},
        {"playback", "endtime=2&streamtype=0&mediatype=0&ch=1", "miss param:\"starttime\""},
        {"playback", "starttime=1&streamtype=0&mediatype=0&ch=1", "miss param:\"endtime\""},
        {"playback", span + "&mediatype=0&ch=1", "miss param:\"streamtype\""},
        {"playback", span + "&streamtype=0&ch=1", "miss param:\"mediatype\""},
        {"playback", span + "&streamtype=0&mediatype=0", "miss param:\"ch\""},
        {"playback", span + "&streamtype=0&mediatype=0&ch=1&urltype=u", "stoi"},
        {"playback_ctrl", "ch=1", "miss param:\"ctrl_type\""},
        {"playback_ctrl", "ctrl_type=1", "miss param:\"ch\""},
        {"capture", "width=1&height=1&quality=1", "miss param:\"channel\""},
        {"capture", "channel=1&height=1&quality=1", "miss param:\"width\""},
        {"capture", "channel=1&width=1&quality=1", "miss param:\"height\""},
        {"capture", "channel=1&width=1&height=1", "miss param:\"quality\""},
        {"capture", "channel=c&width=1&height=1&quality=1", "stoi"},
        {"capture", "channel=1&width=1&height=h&quality=1", "stoi"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.query);
        // dev.cmd() supplies a valid "ver", "appkey" and "cmd", so these requests get past the
        // common checks and fail on their own arguments.
        EXPECT_EQ(dev.get(dev.cmd(c.cmd, c.query)).body, errorXml(c.msg));
    }
    // No spoiled request may reach the device host. The channel count query is exempt because the
    // module sends it while dev.start() runs, whatever the test asks for.
    for (const auto &m : dev.host.received()) {
        EXPECT_EQ(m->GetMsgId(), qx::zlmk::E_ZLMK_MSG_GET_VIDEO_NUM);
    }
}

// The accepted keys are a setting: several, ";"-separated; the shipped one is then refused.
TEST(CmdAppKeys, KeysFromTheSetting) {
    // Built here rather than taken from the DeviceTest fixture, because the keys must be in the
    // configuration before start() writes it. The next line replaces the key that the DeviceModule
    // constructor sets.
    DeviceModule dev;
    dev.config.extra["api.appKeys"] = "KEY-A;KEY-B";
    ASSERT_TRUE(dev.start()) << dev.log.text();
    for (const std::string key : {"KEY-A", "KEY-B"}) {
        SCOPED_TRACE(key);
        // An unknown command is enough to test a key: code 6 shows that the key was accepted, and
        // no device work is started.
        auto body = dev.get("/api/?ver=1&appkey=" + key + "&cmd=nothing").body;
        EXPECT_EQ(body, result("nothing", 6));
    }
    // The shipped key, the whole unsplit setting, a mere prefix and another letter case are all
    // refused, so a match needs one complete entry.
    for (const std::string key : {"RT83096", "KEY-A;KEY-B", "KEY-", "key-a"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(dev.get("/api/?ver=1&appkey=" + key + "&cmd=nothing").body, kInvalidKey);
    }
    // Written by the asynchronous log writer.
    EXPECT_TRUE(dev.log.waitFor("invalid appkey"));
    // Keys are kept out of the device log, the debug record of each request included.
    EXPECT_TRUE(qxtest::waitFor([&]() { return countOf(dev.log.text(), "appkey=******") >= 6; }));
    // The wait above has to come first. Six requests were sent, two accepted and four refused, and
    // searching before their masked records are written would find nothing whatever the log later
    // held.
    EXPECT_EQ(dev.log.text().find("KEY-A"), std::string::npos);
    dev.stop();
}

// A fresh process whose file names no keys accepts the one shipped key, and writes it into the
// file where it can be changed.
TEST(CmdAppKeys, ShippedDefault) {
    // The real check needs a process of its own, since a key missing from the file keeps what an
    // earlier start in the same process set. This half only launches it and expects exit status 0.
    if (childArg()) {
        GTEST_SKIP() << "runs in its own process";
    }
    EXPECT_EQ(runSelf("CmdAppKeysInChild.ShippedDefault", {{kChildVar, "1"}}), 0);
}

TEST(CmdAppKeysInChild, ShippedDefault) {
    if (!childArg()) {
        GTEST_SKIP() << "runs only when started by CmdAppKeys.ShippedDefault";
    }
    DeviceModule dev;
    // Replaces the RT83096 that the DeviceModule constructor puts in, so the value read back below
    // comes from the module and not from the test's own setup.
    dev.config.extra["api.appKeys"] = "\x01";
    ASSERT_TRUE(dev.start()) << dev.log.text();
    EXPECT_EQ(dev.config.file()["api.appKeys"], "RT83096");
    EXPECT_EQ(dev.get("/api/?ver=1&appkey=RT83096&cmd=nothing").body, result("nothing", 6));
    // One digit away from the shipped key: the default is a real comparison, not a mode that lets
    // every key in.
    EXPECT_EQ(dev.get("/api/?ver=1&appkey=RT83097&cmd=nothing").body, kInvalidKey);
    dev.stop();
}
