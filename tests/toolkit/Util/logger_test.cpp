/*
 * Drives the process-wide logger from macro to output: a macro builds a record, the logger hands
 * it to its channels either directly or through an asynchronous writer, and an in-memory channel
 * keeps what arrives for comparison. The fixture registers that channel before each test and
 * removes it afterwards, so the tests share one Logger but no records. Tests that log through an
 * async writer either release it with setWriter(nullptr), which drains its queue, or poll until
 * the expected number of records is there. Level filters, the console channel and writer swaps
 * under load are exercised the same way.
 */
#include "toolkit/Util/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using namespace toolkit;

namespace {

// Filled by position in MemoryChannel::write, so the order of the fields here has to match the
// braces there: level, file, function, thread, text, then line.
struct Record {
    LogLevel level;
    std::string file, function, thread, text;
    int line;
};

// Keeps every record it is given.
class MemoryChannel : public LogChannel {
public:
    explicit MemoryChannel(const std::string &name, LogLevel level = LTrace) : LogChannel(name, level) {}
    // Runs on the writer's thread when an async writer is set and possibly on several logging
    // threads when none is, hence the lock. The text is rendered here, so a stored record needs
    // nothing from the context later.
    void write(const Logger &, const LogContextPtr &ctx) override {
        std::lock_guard<std::mutex> lk(mtx);
        records.push_back({ctx->_level, ctx->_file, ctx->_function, ctx->_thread_name, ctx->str(), ctx->_line});
    }
    // Returns a copy and clears nothing, so a second call in the same test still counts the
    // earlier records.
    std::vector<Record> take() {
        std::lock_guard<std::mutex> lk(mtx);
        return records;
    }
    std::mutex mtx;
    std::vector<Record> records;
};

// Each test gets the process logger to itself: its own channels, no writer, level trace.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        _mem = std::make_shared<MemoryChannel>("memory");
        Logger::Instance().add(_mem);
        Logger::Instance().setLevel(LTrace);
    }
    // The writer goes first, while the channels are still registered, so that what it has queued
    // can still be delivered. Deleting a name that was never added is harmless, which lets tests
    // without a console share this.
    void TearDown() override {
        Logger::Instance().setWriter(nullptr);
        Logger::Instance().del("memory");
        Logger::Instance().del("ConsoleChannel");
        Logger::Instance().setLevel(LTrace);
    }
    // The test's own reference keeps the records readable after the logger has dropped or replaced
    // the channel.
    std::shared_ptr<MemoryChannel> _mem;
};

struct HookRecord {
    int level;
    std::string function, text;
    int line;
};
// Guards g_hooked, which the writer's thread fills while the test's thread clears and reads it.
std::mutex g_hookMtx;
std::vector<HookRecord> g_hooked;

void testHook(int level, const char *function, int line, const char *text) {
    std::lock_guard<std::mutex> lk(g_hookMtx);
    g_hooked.push_back({level, function, text, line});
}

// sideEffect() returns the new count, so the logged number also tells how many operands were
// evaluated before it.
int g_evaluated = 0;
int sideEffect() {
    return ++g_evaluated;
}

} // namespace

TEST_F(LoggerTest, MacrosRecordLevelFileFunctionLineThreadAndText) {
    setThreadName("logger-test");
    // Line number of the TraceL below. Record i is expected at line + i, so the six logging
    // statements must stay on consecutive lines.
    int line = __LINE__ + 1;
    TraceL << "trace " << 0;
    DebugL << "debug " << 1;
    InfoL << "info " << 2.5;
    WarnL << "warn " << std::string("three");
    ErrorL << "error " << 'x';
    WriteL(LInfo) << "explicit";
    auto recs = _mem->take();
    ASSERT_EQ(recs.size(), 6u);
    const char *texts[] = {"trace 0", "debug 1", "info 2.5", "warn three", "error x", "explicit"};
    const LogLevel levels[] = {LTrace, LDebug, LInfo, LWarn, LError, LInfo};
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].level, levels[i]);
        EXPECT_EQ(recs[i].text, texts[i]);
        EXPECT_EQ(recs[i].line, line + (int)i);
        EXPECT_EQ(recs[i].function, "TestBody");
        // Only the end of the path is compared, because the part before it depends on how the
        // build names the source file.
        EXPECT_TRUE(end_with(recs[i].file, "tests/toolkit/Util/logger_test.cpp")) << recs[i].file;
        EXPECT_EQ(recs[i].thread, "logger-test");
    }
}

// The unbraced if/else is itself a check: a macro that expanded to more than one statement, or to
// an open if, would not compile or would pair the else wrongly.
TEST_F(LoggerTest, EndlWritesAtOnceAndMacrosWorkInsideIfElse) {
    bool flag = true;
    if (flag)
        InfoL << "then";
    else
        InfoL << "else";
    // std::endl sends the record off, and what is streamed after it neither extends that record
    // nor starts another, so two records are expected in all.
    InfoL << "first" << std::endl << "ignored after endl";
    auto recs = _mem->take();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "then");
    EXPECT_EQ(recs[1].text, "first");
}

TEST_F(LoggerTest, FilteredRecordsAreNotEvenBuilt) {
    // Debug and info lie below LWarn, so their operands are skipped. The kept line therefore reads
    // "kept 1"; had the others been evaluated, it would read "kept 3".
    Logger::Instance().setLevel(LWarn);
    g_evaluated = 0;
    DebugL << "dropped " << sideEffect();
    InfoL << "dropped " << sideEffect();
    WarnL << "kept " << sideEffect();
    EXPECT_EQ(g_evaluated, 1);
    auto recs = _mem->take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "kept 1");

    // A channel's own level filters what reaches it.
    Logger::Instance().setLevel(LTrace);
    // The logger now lets both lines through, so only the channel's level can hold back the
    // warning. The two records are "kept 1" from above and the error.
    _mem->setLevel(LError);
    WarnL << "not for memory";
    ErrorL << "for memory";
    recs = _mem->take();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].text, "for memory");

    // Without any channel nothing is built.
    Logger::Instance().del("memory");
    g_evaluated = 0;
    ErrorL << sideEffect();
    EXPECT_EQ(g_evaluated, 0);
}

TEST_F(LoggerTest, ChannelsAreReplacedByNameAndRemoved) {
    auto second = std::make_shared<MemoryChannel>("memory");
    Logger::Instance().add(second);
    // The same name replaces the earlier channel instead of adding a second one, so the fixture's
    // channel gets nothing from here on.
    EXPECT_EQ(Logger::Instance().get("memory"), second);
    InfoL << "to the second";
    EXPECT_TRUE(_mem->take().empty());
    EXPECT_EQ(second->take().size(), 1u);
    Logger::Instance().del("memory");
    EXPECT_EQ(Logger::Instance().get("memory"), nullptr);
    // An unknown name and a null channel have no result to compare; the calls only have to return
    // normally.
    Logger::Instance().del("no such channel");
    Logger::Instance().add(nullptr);
}

TEST_F(LoggerTest, ConsoleHookGetsLevelFunctionLineAndText) {
    {
        // This lock ends with its block, before anything is logged, since testHook takes the same
        // mutex.
        std::lock_guard<std::mutex> lk(g_hookMtx);
        g_hooked.clear();
    }
    auto console = std::make_shared<ConsoleChannel>("ConsoleChannel", LTrace);
    EXPECT_EQ(console->name(), "ConsoleChannel");
    // Set before the channel is added, so no record can reach the console without the hook.
    console->logHook = testHook;
    Logger::Instance().add(console);
    Logger::Instance().setWriter(std::make_shared<AsyncLogWriter>());
    int line = __LINE__ + 1;
    WarnL << "ZLMK hook " << 400;
    DebugL << "debug line";
    ErrorL << "error line";
    Logger::Instance().setWriter(nullptr); // drains the async writer
    // Taken only after the drain: holding it during setWriter(nullptr) would block the hook on the
    // writer's thread while this thread waits for that writer.
    std::lock_guard<std::mutex> lk(g_hookMtx);
    ASSERT_EQ(g_hooked.size(), 3u);
    EXPECT_EQ(g_hooked[0].level, 3);
    EXPECT_EQ(g_hooked[0].function, "TestBody");
    EXPECT_EQ(g_hooked[0].line, line);
    EXPECT_EQ(g_hooked[0].text, "ZLMK hook 400");
    EXPECT_EQ(g_hooked[1].level, 1);
    EXPECT_EQ(g_hooked[2].level, 4);
    EXPECT_EQ(g_hooked[2].line, line + 2);
}

TEST_F(LoggerTest, ConsoleWithoutHookPrintsOneLinePerRecordToStdout) {
    // mkstemp writes the generated name over the X's in place, so tmpl is the real path when the
    // file is read and unlinked.
    char tmpl[] = "/tmp/qx_console_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Empties the stdio buffer before the switch; otherwise earlier test output could land in the
    // file and break the match.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    Logger::Instance().add(std::make_shared<ConsoleChannel>());
    setThreadName("console-test");
    int line = __LINE__ + 1;
    InfoL << "printed " << 42;
    // The printed line may still sit in the buffer, so it is flushed while descriptor 1 still
    // points to the file, and only then is the saved stdout put back.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(tmpl);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(tmpl);
    // The whole output must match, from the date to the single newline, so an extra line or prefix
    // fails. The path is cut to its last directory and file name, and the group captures the line
    // number.
    std::regex re(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} I \[console-test\] Util/logger_test\.cpp:(\d+) TestBody \| printed 42\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, re)) << out;
    EXPECT_EQ(std::stoi(m[1]), line);
}

TEST_F(LoggerTest, AsyncWriterFromManyThreadsLosesNothing) {
    // A queue bound above this burst (16,000 records): within its bound the writer loses nothing.
    Logger::Instance().setWriter(std::make_shared<AsyncLogWriter>(64 * 1024 * 1024));
    constexpr int kThreads = 8, kPer = 2000;
    std::set<std::thread::id> writerThreads;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([t]() {
            setThreadName(("w" + std::to_string(t)).c_str());
            for (int i = 0; i < kPer; ++i) {
                InfoL << t << ":" << i;
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    // Releasing the writer flushes everything it queued.
    Logger::Instance().setWriter(nullptr);
    auto recs = _mem->take();
    ASSERT_EQ(recs.size(), (size_t)(kThreads * kPer));
    // next[t] is the number expected next from thread t. Threads may interleave freely, but "3:17"
    // must come after "3:16" and carry the thread name "w3", although it was delivered on the
    // writer's thread.
    std::vector<int> next(kThreads, 0);
    for (auto &r : recs) {
        auto parts = split(r.text, ":");
        ASSERT_EQ(parts.size(), 2u) << r.text;
        int t = std::stoi(parts[0]);
        EXPECT_EQ(std::stoi(parts[1]), next[t]++) << "one thread's records keep their order";
        EXPECT_EQ(r.thread, "w" + parts[0]);
    }
}

TEST_F(LoggerTest, WriterSwapsWhileThreadsLog) {
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&]() {
            while (!stop) {
                InfoL << "swap";
                // Counted after the log statement has returned, so once the threads are joined the
                // count equals the lines handed to the logger.
                ++written;
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // A bound above what the threads write here: every record is kept across the swaps.
        Logger::Instance().setWriter(i % 2 ? nullptr : std::make_shared<AsyncLogWriter>(256 * 1024 * 1024));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto &th : threads) {
        th.join();
    }
    // Comes after the joins, so no thread can log any more when the last records are flushed and
    // counted.
    Logger::Instance().setWriter(nullptr);
    EXPECT_EQ(_mem->take().size(), (size_t)written.load());
}

TEST_F(LoggerTest, WriterReleasedOnItsOwnThreadStillDeliversEverything) {
    // A channel that drops the async writer while the writer's thread is calling it.
    class Releasing : public LogChannel {
    public:
        Releasing() : LogChannel("releasing") {}
        void write(const Logger &, const LogContextPtr &ctx) override {
            if (ctx->str() == "release") {
                // Runs on the thread of the writer being released. A thread cannot join itself, so
                // the release cannot finish here by waiting for that thread.
                Logger::Instance().setWriter(nullptr);
            }
        }
    };
    Logger::Instance().add(std::make_shared<Releasing>());
    Logger::Instance().setWriter(std::make_shared<AsyncLogWriter>());
    for (int i = 0; i < 100; ++i) {
        InfoL << "before " << i;
    }
    InfoL << "release";
    for (int i = 0; i < 100; ++i) {
        InfoL << "after " << i;
    }
    // The release happens at an unknown moment on another thread, so the test polls for 100 + 1 +
    // 100 = 201 records. The deadline turns a lost record into a failure instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (_mem->take().size() < 201 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(_mem->take().size(), 201u);
    Logger::Instance().del("releasing");
}

TEST_F(LoggerTest, ContextShortFileAndTime) {
    // The last directory and the file name are kept; a path without a slash comes back unchanged.
    LogContext ctx(LInfo, "/work/main/src/WebApi.cpp", "f", 1);
    EXPECT_EQ(ctx.shortFile(), "src/WebApi.cpp");
    LogContext plain(LInfo, "WebApi.cpp", "f", 1);
    EXPECT_EQ(plain.shortFile(), "WebApi.cpp");
    std::regex re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
    EXPECT_TRUE(std::regex_match(ctx.timeStr(), re)) << ctx.timeStr();
}
