// Numeric settings have ranges: a value outside its key's range, or no number of the key's kind,
// goes back to the registered default with one warning naming key, value and default.
#include "mediakit/Core/ConfigCheck.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <vector>
#include <sstream>
#include <string>

#include "mediakit/Core/config.h"
#include "tests/mediakit/Core/test_util.h"
#include "toolkit/Util/util.h"

using namespace mediakit;
using namespace toolkit;

namespace {

// Keys of another module, registered at static initialisation as every module does.
onceToken s_otherModuleKeys([]() {
    auto &ini = mINI::Instance();
    ini["othermod.count"] = 10;
    ini["othermod.offset"] = -3;
    ini["othermod.ratio"] = 0.5;
    ini["othermod.port"] = 9000;
});

void rememberDefaults() {
    std::shared_lock<std::shared_mutex> lck(configMutex());
    rememberSettingDefaults(mINI::Instance());
}

} // namespace

TEST(ConfigCheck, ValuesAgainstTheirKeysRanges) {
    rememberDefaults();
    struct Case {
        const char *key;
        std::string value;
        bool ok;
    };
    const Case cases[] = {
        // the faults seen in the field
        {"general.maxSendQueueBytes", "-1", false},
        {"general.gopCacheMaxBytes", "1e400", false},
        {"http.port", "99999999999", false},
        {"http.port", "-1", false},
        {"rtmp.chunkSize", "0", false},
        {"rtmp.chunkSize", "4294967296", false},
        {"http.keepAliveSecond", "-5", false},
        // ports: 0 is off, 65535 the last
        {"http.port", "0", true},
        {"rtmp.port", "65535", true},
        {"rtmp.sslport", "65536", false},
        {"rtsp.port", "554", true},
        // integers: blanks around allowed, "%f" of an integer too; anything else is no integer
        {"rtmp.chunkSize", " 4096 ", true},
        {"rtmp.chunkSize", "4096.000000", true},
        {"rtmp.chunkSize", "4096.5", false},
        {"rtmp.chunkSize", "4k", false},
        {"rtmp.chunkSize", "", false},
        {"rtmp.chunkSize", "0x1000", false},
        // switches take 0/1 and the usual words
        {"api.apiDebug", "1", true},
        {"api.apiDebug", "off", true},
        {"api.apiDebug", "TRUE", true},
        {"api.apiDebug", "2", false},
        {"api.apiDebug", "maybe", false},
        // one per family of the table
        {"general.mergeWriteMS", "1001", false},
        {"protocol.mp4_max_second", "0", false},
        {"protocol.modify_stamp", "3", false},
        {"hls.segNum", "0", false},
        {"hls.segDur", "2", true},
        {"record.sampleMS", "500", true},
        {"rtp_proxy.timeoutSec", "0", false},
        {"http.headSecond", "0", false},
        {"rtmp.commandSecond", "30", true},
        {"general.pollerCount", "300", false},
        {"general.logLevel", "5", false},
        // texts are not checked
        {"http.rootPath", "\x01weird", true},
        {"api.secret", "-1", true},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(checkSetting(c.key, c.value, why), c.ok) << c.key << "=" << c.value << " " << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.key;
        }
    }
}

// A key another module registers, not in the table: the kind and sign of its default decide.
TEST(ConfigCheck, KeysOutsideTheTableGetAGenericRange) {
    rememberDefaults();
    std::string def;
    ASSERT_TRUE(settingDefault("othermod.ratio", def));
    EXPECT_EQ(def, "0.500000");
    std::string why;
    EXPECT_TRUE(checkSetting("othermod.count", "2147483647", why));
    EXPECT_FALSE(checkSetting("othermod.count", "-1", why));
    EXPECT_FALSE(checkSetting("othermod.count", "2147483648", why));
    EXPECT_TRUE(checkSetting("othermod.offset", "-2147483648", why));
    EXPECT_TRUE(checkSetting("othermod.ratio", "1.25", why));
    EXPECT_FALSE(checkSetting("othermod.ratio", "nan", why));
    EXPECT_FALSE(checkSetting("othermod.ratio", "-0.5", why));
    EXPECT_FALSE(checkSetting("othermod.port", "70000", why));
}

// A file with bad values and garbage lines: the store ends with the defaults of the bad keys and
// none of the garbage, one warning per bad key names key, value and default, and one line counts
// the dropped lines.
TEST(ConfigCheck, LoadingAFileCorrectsBadValuesAndDropsGarbage) {
    rememberDefaults();
    const std::vector<std::string> keys = {"general.maxSendQueueBytes",
                                           "rtmp.chunkSize",
                                           "http.keepAliveSecond",
                                           "hls.segNum",
                                           "rtmp.port",
                                           "http.charSet"};
    std::map<std::string, std::string> saved;
    for (auto &k : keys) {
        saved[k] = mINI::Instance()[k];
    }
    char tmpl[] = "/tmp/qx_cfgcheck_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/bad.ini";
    {
        std::ofstream out(path, std::ios::binary);
        out << "[general]\nmaxSendQueueBytes=-1\n"
            << "[rtmp]\nchunkSize=4294967296\nport=1936\n"
            << std::string("\x00\x01\x02garbage\xff\n", 12) << "no equals sign here\n"
            << "[http]\nkeepAliveSecond=-5\ncharSet=utf-8\n"
            << "[hls]\nsegNum=\xff\xfe\n";
    }
    mctest::LogCapture capture;
    ASSERT_TRUE(loadIniConfig(path.c_str()));
    auto &ini = mINI::Instance();
    EXPECT_EQ(ini["general.maxSendQueueBytes"], "2097152");
    EXPECT_EQ(ini["rtmp.chunkSize"], "4096");
    EXPECT_EQ(ini["http.keepAliveSecond"], "15");
    EXPECT_EQ(ini["rtmp.port"], "1936");
    EXPECT_EQ(ini["http.charSet"], "utf-8");
    for (const char *line :
         {"setting general.maxSendQueueBytes=\"-1\" is invalid (outside 65536 to 268435456); "
          "using the default 2097152",
          "setting rtmp.chunkSize=\"4294967296\" is invalid", "setting http.keepAliveSecond=\"-5\" is invalid"}) {
        EXPECT_TRUE(capture->contains(line)) << line;
    }
    EXPECT_TRUE(capture->contains(": 3 lines dropped")) << "the garbage lines and the invalid segNum";
    EXPECT_FALSE(capture->contains("setting rtmp.port"));
    // Nothing of the garbage can be written back.
    const std::string dumped = ini.dump();
    EXPECT_EQ(dumped.find("garbage"), std::string::npos);
    EXPECT_EQ(dumped.find('\xff'), std::string::npos);

    for (auto &kv : saved) {
        ini[kv.first] = kv.second;
    }
    toolkit::NoticeCenter::Instance().emitEvent(Broadcast::kBroadcastReloadConfig);
    unlink(path.c_str());
    rmdir(tmpl);
}
