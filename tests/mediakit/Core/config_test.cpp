/*
 * Checks the process-wide configuration store and the caches that GET_CONFIG keeps over it. The
 * tests share the one mINI instance, so those that change it first create a StoreGuard, which puts
 * the old values back and broadcasts a reload when the test ends. A changed value reaches a cached
 * reader in two steps: it is written to the store, by hand or through loadIniConfig, and then the
 * reload broadcast makes the caches take it up. Log capture shows which keys were reloaded, and
 * the last test runs the same path against concurrent readers.
 */
#include "mediakit/Core/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <shared_mutex>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "tests/mediakit/Core/test_util.h"

using namespace mediakit;
using namespace toolkit;

namespace {

// Looks up with find, so asking for a missing key does not add it to the store. The marker keeps a
// missing key distinct from one stored with empty text.
std::string stored(const std::string &key) {
    auto &ini = mINI::Instance();
    auto it = ini.find(key);
    return it == ini.end() ? std::string("<absent>") : std::string(it->second);
}

// Restores the listed keys after a test that changes the store.
class StoreGuard {
public:
    explicit StoreGuard(std::vector<std::string> keys) : _keys(std::move(keys)) {
        // Walks the member, since the parameter has been moved from. _saved[i] belongs to
        // _keys[i], and its flag tells an absent key from an empty value.
        for (auto &k : _keys) {
            auto &ini = mINI::Instance();
            auto it = ini.find(k);
            _saved.emplace_back(it != ini.end(), it != ini.end() ? std::string(it->second) : std::string());
        }
    }
    ~StoreGuard() {
        auto &ini = mINI::Instance();
        for (size_t i = 0; i < _keys.size(); ++i) {
            if (_saved[i].first) {
                ini[_keys[i]] = _saved[i].second;
            } else {
                ini.erase(_keys[i]);
            }
        }
        // Restoring the store alone would leave caches on the test's values, so later tests could
        // read a stale port.
        NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
    }

private:
    std::vector<std::string> _keys;
    std::vector<std::pair<bool, std::string>> _saved;
};

// mkstemp fills in the X characters of path and creates the file. The caller has to unlink it.
std::string tempIni(const std::string &text) {
    char path[] = "/tmp/mediacommon_cfg_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    return path;
}

} // namespace

TEST(MediaConfig, KeysAreRegisteredWithTheirDefaults) {
    // The names a configuration file uses, and their defaults.
    struct Case {
        const char *name;
        const char *value;
    };
    const Case cases[] = {
        {"http.port", "80"},
        {"http.sslport", "443"},
        {"shell.port", "9000"},
        {"rtsp.port", "554"},
        {"rtsp.sslport", "332"},
        {"rtmp.port", "1935"},
        {"rtmp.sslport", "19350"},
        {"rtp_proxy.port", "10000"},
        {"http.rootPath", "/tmp/www"},
        {"http.charSet", "utf-8"},
        {"general.maxStreamWaitMS", "15000"},
        {"general.streamNoneReaderDelayMS", "20000"},
        {"general.mergeWriteMS", "0"},
        {"protocol.enable_hls", "1"},
        {"protocol.enable_mp4", "0"},
        {"protocol.mp4_max_second", "3600"},
        {"protocol.continue_push_ms", "15000"},
    };
    for (auto &c : cases) EXPECT_EQ(stored(c.name), c.value) << c.name;
    // These two are checked for presence only, not for a particular default.
    EXPECT_NE(stored(General::kMediaServerId), "<absent>");
    EXPECT_NE(stored(General::kFlowThreshold), "<absent>");
    EXPECT_FALSE(kServerName.empty());
    // Every one of the 22 stream options has a "protocol." key.
    size_t protocol_keys = 0;
    for (auto &pr : mINI::Instance()) {
        // rfind with position 0 matches only at the start of the key, and the comparison adds 0 or
        // 1.
        protocol_keys += pr.first.rfind("protocol.", 0) == 0;
    }
    EXPECT_GE(protocol_keys, 22u);
}

TEST(MediaConfig, LoadIniMergesOverDefaultsAndRefreshesCaches) {
    StoreGuard guard({Rtmp::kPort, Http::kCharSet, Http::kRootPath, "ffmpeg.custom_cmd"});
    auto read_port = []() {
        GET_CONFIG(uint16_t, port, Rtmp::kPort);
        return port;
    };
    // This first read fills the cache with 1935. Without it, the read after loading could be the
    // first one and would prove nothing about the refresh.
    ASSERT_EQ(read_port(), 1935);

    mctest::LogCapture log;
    auto path = tempIni("; test file\n[rtmp]\nport=1936\n[http]\ncharSet = gbk\n[ffmpeg]\ncustom_cmd=%s -i %s %s\n");
    ASSERT_TRUE(loadIniConfig(path.c_str()));
    unlink(path.c_str());

    EXPECT_EQ(stored(Rtmp::kPort), "1936");
    EXPECT_EQ(stored(Http::kCharSet), "gbk");
    EXPECT_EQ(stored(Http::kRootPath), "/tmp/www") << "absent keys keep their defaults";
    EXPECT_EQ(stored("ffmpeg.custom_cmd"), "%s -i %s %s") << "unknown keys are kept";
    EXPECT_EQ(read_port(), 1936) << "the cache followed the reload broadcast";
    EXPECT_TRUE(log->contains("reload config:rtmp.port=1936"));
}

TEST(MediaConfig, MissingFileKeepsTheStore) {
    StoreGuard guard({Rtmp::kPort});
    auto before = mINI::Instance().size();
    EXPECT_FALSE(loadIniConfig("/nonexistent/dir/qx.ini"));
    EXPECT_EQ(mINI::Instance().size(), before);
    EXPECT_EQ(stored(Rtmp::kPort), "1935");
}

TEST(MediaConfig, CacheReloadsOnlyOnChangeAndMasksSecrets) {
    const std::string key = "mediacommon_test.secret";
    const std::string plain = "mediacommon_test.name";
    StoreGuard guard({key, plain});
    mINI::Instance()[key] = "first-secret-value";
    mINI::Instance()[plain] = "alpha";
    auto read = [&]() {
        GET_CONFIG(std::string, secret, key);
        // A list type, built by the converter.
        GET_CONFIG_FUNC(std::vector<std::string>, names, plain, [](const std::string &text) {
            std::vector<std::string> out;
            std::stringstream in(text);
            // Splits at each dash: "alpha" gives one item, "beta-gamma" gives two, and empty text
            // gives an empty list.
            for (std::string item; std::getline(in, item, '-');) {
                out.push_back(item);
            }
            return out;
        });
        return std::make_pair(secret, names);
    };
    EXPECT_EQ(read(), std::make_pair(std::string("first-secret-value"), std::vector<std::string>{"alpha"}));

    // Capture starts after the first read, so the log holds only what the broadcasts below cause.
    mctest::LogCapture log;
    NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
    EXPECT_FALSE(log->contains("reload config:" + key)) << "unchanged keys are not reloaded";

    mINI::Instance()[key] = "second-secret-value";
    mINI::Instance()[plain] = "beta-gamma";
    NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
    EXPECT_EQ(read(), std::make_pair(std::string("second-secret-value"), std::vector<std::string>{"beta", "gamma"}));
    EXPECT_TRUE(log->contains("reload config:" + key + "=******"));
    EXPECT_TRUE(log->contains("reload config:" + plain + "=beta-gamma"));
    // Searches every captured line, so the secret may not show up under another message either.
    for (auto &line : log->lines()) {
        EXPECT_EQ(line.find("second-secret-value"), std::string::npos) << line;
    }
}

// Readers on other threads while reloads replace a text value: every read is one whole value that
// was stored at some point (never a torn or freed one), and a value a reader holds stays unchanged
// after a reload replaced it.
TEST(MediaConfig, CacheReadsStayWholeWhileReloadsReplaceTheValue) {
    const std::string key = "mediacommon_test.concurrent";
    StoreGuard guard({key});
    auto value = [](int i) { return "value-number-" + std::to_string(i) + std::string(40, 'x'); };
    {
        // Writers hold the lock exclusively, and the inner scope releases it before any broadcast
        // goes out.
        std::unique_lock<std::shared_mutex> lck(configMutex());
        mINI::Instance()[key] = value(0);
    }
    // The explicit reference return type matters: a plain lambda would return a copy, and held
    // would then say nothing about the cached object.
    auto read = [&]() -> const std::string & {
        GET_CONFIG(std::string, text, key);
        return text;
    };
    const std::string &held = read();
    ASSERT_EQ(held, value(0));

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&]() {
            while (!stop) {
                const std::string &v = read();
                // The prefix is 13 characters, and with at least one digit and 40 x's the shortest
                // value is 13 + 1 + 40 = 54. A shorter text or another prefix counts as a bad
                // read.
                if (v.compare(0, 13, "value-number-") != 0 || v.size() < 54) {
                    ++bad;
                }
            }
        });
    }
    for (int i = 1; i <= 200; ++i) {
        {
            std::unique_lock<std::shared_mutex> lck(configMutex());
            mINI::Instance()[key] = value(i);
        }
        NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
    }
    // The readers loop until this is set, so it must come before the joins. Joining also ends
    // their use of the locals captured by reference.
    stop = true;
    for (auto &th : readers) {
        th.join();
    }
    EXPECT_EQ(bad.load(), 0);
    // After 200 replacements the first reference must still read value(0), while a fresh read
    // gives the last value stored.
    EXPECT_EQ(held, value(0)) << "a value in use was changed under its reader";
    EXPECT_EQ(read(), value(200));
}
