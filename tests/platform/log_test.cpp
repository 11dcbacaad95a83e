/*
 * Checks the text that x_log_entry writes to stderr by pointing the descriptor at a temporary file
 * and reading it back. Tests in this process set the threshold in code, under a guard that puts
 * the old one back, and match the captured lines against one shared pattern. The environment
 * setting takes another path: a child process is started for each value, and the parent searches
 * the child's stderr for tags.
 */
#include "qx/log/x_log.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sends stderr to a temporary file for the life of the object.
class StderrCapture {
public:
    // Works on the descriptor, so output that bypasses the stdio buffer is caught too. The flush
    // comes before the switch, so that text buffered earlier still goes to the old target.
    StderrCapture() {
        char tmpl[] = "/tmp/qx_log_XXXXXX";
        _fd = mkstemp(tmpl);
        // Copied after mkstemp, which writes the real name over the X characters.
        _path = tmpl;
        fflush(stderr);
        _saved = dup(STDERR_FILENO);
        dup2(_fd, STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        close(_fd);
        unlink(_path.c_str());
    }
    // Ends the capture as well: records logged after this call go to the real stderr again.
    std::string text() {
        restore();
        std::ifstream in(_path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    void restore() {
        // The value -1 marks stderr as already restored, so the destructor can call this after
        // text() did.
        if (_saved >= 0) {
            // Must come while the descriptor still points at the file, or buffered text would miss
            // it.
            fflush(stderr);
            dup2(_saved, STDERR_FILENO);
            close(_saved);
            _saved = -1;
        }
    }
    int _fd = -1;
    int _saved = -1;
    std::string _path;
};

// A closing newline adds no empty entry, so the size equals the number of records.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        out.push_back(l);
    }
    return out;
}

// Restores the threshold a test changes.
class LogLevelGuard {
public:
    LogLevelGuard() : _old(x_log_get_level()) {}
    ~LogLevelGuard() { x_log_set_level(_old); }

private:
    int _old;
};

// The groups are severity, bracket content, function, line and text. For "StartService:42 ZLMK:
// ..." group 3 is StartService and group 4 is 42. Group 2 is accepted but not compared by the
// tests.
const std::regex kLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\w+) +\[([^\]]*)\] (\S+):(\d+) (.*)$)");

} // namespace

TEST(XLog, OneLineWithTimeSeverityFunctionLineAndText) {
    LogLevelGuard guard;
    x_log_set_level(QX_LOG_SEVERITY_INFO);
    StderrCapture cap;
    x_log_entry(300, "StartService", 42, "ZLMK: Start server failed: %s", "port in use");
    x_log_entry(400, "PostMsgAck", 7, "ZLMK: warn <%d>", -3);
    x_log_entry(600, "OnThreadInit", 1234, "ZLMK: Start ZLMK Service");
    auto ls = lines(cap.text());
    ASSERT_EQ(ls.size(), 3u);
    struct Expect {
        const char *sev, *func, *line, *text;
    };
    const Expect want[] = {{"ERROR", "StartService", "42", "ZLMK: Start server failed: port in use"},
                           {"WARN", "PostMsgAck", "7", "ZLMK: warn <-3>"},
                           {"INFO", "OnThreadInit", "1234", "ZLMK: Start ZLMK Service"}};
    for (size_t i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ls[i], m, kLine)) << ls[i];
        EXPECT_EQ(m[1], want[i].sev);
        EXPECT_EQ(m[3], want[i].func);
        EXPECT_EQ(m[4], want[i].line);
        EXPECT_EQ(m[5], want[i].text);
    }
}

TEST(XLog, RecordsStayOnOneLineAndLongTextIsWhole) {
    LogLevelGuard guard;
    x_log_set_level(QX_LOG_SEVERITY_INFO);
    StderrCapture cap;
    // The inner newline has to come out as a backslash and an n, while the trailing line end is
    // dropped.
    x_log_entry(600, "f", 1, "first\nsecond\r\n");
    std::string big(5000, 'x');
    x_log_entry(600, "f", 2, "%s|end", big.c_str());
    x_log_entry(600, nullptr, 3, "%s", "no function");
    auto ls = lines(cap.text());
    ASSERT_EQ(ls.size(), 3u);
    EXPECT_NE(ls[0].find("first\\nsecond"), std::string::npos) << ls[0];
    // The escaped text has 5 + 2 + 6 = 13 characters; finding it at the very end shows that
    // nothing of the trailing \r\n is left.
    EXPECT_EQ(ls[0].substr(ls[0].size() - 13), "first\\nsecond");
    EXPECT_NE(ls[1].find(big + "|end"), std::string::npos);
    EXPECT_NE(ls[2].find("] ?:3 no function"), std::string::npos) << ls[2];
}

// A smaller number is more severe: with the threshold at ERROR, 300 and 100 pass while 400 and 600
// are dropped.
TEST(XLog, SeverityAboveTheThresholdIsDropped) {
    LogLevelGuard guard;
    x_log_set_level(QX_LOG_SEVERITY_ERROR);
    StderrCapture cap;
    x_log_entry(600, "f", 1, "info dropped");
    x_log_entry(400, "f", 2, "warning dropped");
    x_log_entry(300, "f", 3, "error kept");
    x_log_entry(100, "f", 4, "fatal kept");
    auto ls = lines(cap.text());
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_NE(ls[0].find("error kept"), std::string::npos);
    EXPECT_NE(ls[1].find("fatal kept"), std::string::npos);
}

TEST(XLog, ConcurrentRecordsNeverInterleave) {
    LogLevelGuard guard;
    x_log_set_level(QX_LOG_SEVERITY_INFO);
    StderrCapture cap;
    constexpr int kThreads = 8, kPer = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t]() {
            // A letter per thread, from a for thread 0 to h for thread 7, so a piece of another
            // thread's record inside the padding is noticed.
            std::string pad(200, (char)('a' + t));
            for (int i = 0; i < kPer; ++i) {
                x_log_entry(600, "worker", t, "t%d n%d %s", t, i, pad.c_str());
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    auto ls = lines(cap.text());
    ASSERT_EQ(ls.size(), (size_t)(kThreads * kPer));
    std::vector<int> next(kThreads, 0);
    const std::regex body(R"(t(\d+) n(\d+) ([a-z]{200}))");
    for (auto &l : ls) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
        std::string text = m[5];
        std::smatch b;
        ASSERT_TRUE(std::regex_match(text, b, body)) << l;
        int t = std::stoi(b[1]);
        // Each thread numbers its records from 0, so a lost, doubled or swapped one breaks the
        // count for that thread. The order between threads is free.
        ASSERT_EQ(std::stoi(b[2]), next[t]++) << "records of one thread keep their order";
        ASSERT_EQ(b[3].str(), std::string(200, (char)('a' + t)));
    }
}

// Runs in a child: the environment setting is read at the first record.
TEST(XLogInChild, EnvironmentFilter) {
    // In a normal run of the whole binary this test is skipped, as its records only mean something
    // under the parent's setting.
    if (!qxtest::inChild()) {
        GTEST_SKIP() << "runs inside XLog.EnvironmentSettingFilters";
    }
    x_log_entry(300, "child", 1, "sev300");
    x_log_entry(400, "child", 2, "sev400");
    x_log_entry(600, "child", 3, "sev600");
    x_log_entry(700, "child", 4, "sev700");
}

TEST(XLog, EnvironmentSettingFilters) {
    struct Case {
        const char *setting;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"warning", {"sev300", "sev400"}},
        {"ERROR", {"sev300"}},
        {"600", {"sev300", "sev400", "sev600"}},
        {"debug", {"sev300", "sev400", "sev600", "sev700"}},
        {"none", {}},
        {"garbage", {"sev300", "sev400", "sev600"}}, // unreadable: the default (600)
        {"", {"sev300", "sev400", "sev600"}},
    };
    for (const auto &c : cases) {
        auto res = qxtest::runChild("XLogInChild.EnvironmentFilter", {{"QX_LOG_LEVEL", c.setting}});
        ASSERT_EQ(res.exitCode, 0) << res.stdoutText;
        std::vector<std::string> shown;
        // The tags are tried in the same order as the lists above name them, so the vectors can be
        // compared directly.
        for (const char *tag : {"sev300", "sev400", "sev600", "sev700"}) {
            if (res.stderrText.find(tag) != std::string::npos) {
                shown.push_back(tag);
            }
        }
        EXPECT_EQ(shown, c.shown) << "QX_LOG_LEVEL=" << c.setting;
    }
}
