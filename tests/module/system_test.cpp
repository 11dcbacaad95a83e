// Shell output capture, the crash report of a crashing process, and the watchdog parent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/emulator.h"
#include "qx/zlmk/qx_zlmk_system.h"
#include "tests/support/media_clips.h"
#include "toolkit/Util/util.h"

namespace {

// Checks every 20 ms, with a final try once the time is up, and returns false only if that fails
// too.
bool pollUntil(const std::function<bool()> &pred, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A zombie counts as gone: it has stopped running, and when its parent is another process this
// test cannot reap it. A stat text that cannot be parsed counts as still alive.
bool gone(int pid) {
    std::string stat = mediaclips::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

} // namespace

TEST(System, ExecuteReturnsStandardOutput) {
    EXPECT_EQ(System::execute("printf 'one\\ntwo\\nthree\\n'"), "one\ntwo\nthree\n");
    // Only standard output is captured; the text sent to standard error must not be mixed in.
    EXPECT_EQ(System::execute("printf x; echo err >&2"), "x");
    // Longer than one read piece.
    EXPECT_EQ(System::execute("head -c 5000 /dev/zero | tr '\\0' a").size(), 5000u);
    // The exit status is not passed on, so a failing command without output looks the same as a
    // successful silent one.
    EXPECT_EQ(System::execute("exit 3"), "");
}

// The parameter is the signal that must end the child.
class CrashReport : public ::testing::TestWithParam<int> {};

TEST_P(CrashReport, WritesTheReportBesideTheExecutable) {
    const int sig = GetParam();
    // The crash happens in a forked child, so the test process survives to read the report.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDERR_FILENO);
        // Called in the child only, which keeps the crash handlers out of the test process.
        System::systemSetup();
        if (sig == SIGABRT) {
            abort();
        }
        // volatile stops the compiler from dropping the write through the null pointer.
        volatile int *null_ptr = nullptr;
        *null_ptr = 1;
        // Reached only if the write did not fault. The child then exits normally and fails the
        // signal check, instead of carrying on with the remaining tests.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the crash must still end the process";
    EXPECT_EQ(WTERMSIG(status), sig);

    std::string dir = toolkit::exeDir();
    // The id in the name is the child's, as returned by fork(). No separator is added because
    // exeDir() already ends with one.
    std::string path = dir + "crash." + std::to_string(pid);
    std::string report = mediaclips::readFile(path);
    ::unlink(path.c_str());
    ASSERT_FALSE(report.empty()) << path;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(report.rfind("## crash date:", 0), 0u) << report;
    EXPECT_NE(report.find("\n## exe:       " + toolkit::exeName() + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n## signal:    " + std::to_string(sig) + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n## version:   "), std::string::npos);
    EXPECT_NE(report.find("\n## stack:     \n[0]: "), std::string::npos) << report;
    EXPECT_NE(report.find("\n[1]: "), std::string::npos) << report;
    // The date line is a local time in "%Y-%m-%d %H:%M:%S".
    std::string date = report.substr(14, 19);
    // The prefix "## crash date:" is 14 characters long, so the date follows the colon directly.
    // Within it the first dash is at index 4 and the first colon, after the hour, at 13.
    EXPECT_EQ(date.size(), 19u);
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[13], ':');
    EXPECT_EQ(date.substr(0, 4), toolkit::getTimeStr("%Y"));
    // Each frame's symbol line carries its address in brackets and is followed by what the
    // resolver said about it.
    auto frame = report.find("[0]: ");
    auto nl = report.find('\n', frame);
    EXPECT_NE(report.substr(frame, nl - frame).find('['), std::string::npos);
    // nl ends the symbol line of frame 0, so another line end beyond it shows that a complete line
    // follows.
    EXPECT_NE(report.find('\n', nl + 1), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashReport, ::testing::Values(SIGSEGV, SIGABRT));

// The watchdog runs in a fresh copy of this program (a fork of the test process would carry its
// threads' state into exit()): this test does the worker's part when the variable names a file.
TEST(System, DaemonWorkerHelper) {
    // In an ordinary run the variable is unset and the test passes without doing anything.
    const char *marks = getenv("QX_DAEMON_MARKS");
    if (!marks) {
        return;
    }
    bool first = false;
    // The watchdog stays inside this call, while each worker returns from it and runs the lines
    // below. The flag tells the first worker from its replacement.
    System::startDaemon(first);
    std::string line = std::string(first ? "1" : "0") + " " + std::to_string(::getpid()) + "\n";
    // Append mode lets the second worker add its line after the first one's, giving one line per
    // start in the order they ran.
    int fd = ::open(marks, O_WRONLY | O_CREAT | O_APPEND, 0644);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
    if (first) {
        _exit(1); // the first worker "crashes"
    }
    // The replacement stays alive until a signal ends it, so the test has a running worker to
    // interrupt.
    while (true) {
        ::pause();
    }
}

TEST(System, DaemonRestartsTheWorkerAndPassesInterrupts) {
    mediaclips::ProcessTempDir dir("qx_daemon_test");
    std::string marks = dir.path() + "/workers";
    std::string self = toolkit::exePath();
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::setenv("QX_DAEMON_MARKS", marks.c_str(), 1);
        std::vector<std::string> words = testsupport::underEmulator({self, "--gtest_filter=System.DaemonWorkerHelper"});
        std::vector<char *> args;
        for (auto &w : words) {
            // execvp() wants writable, null-terminated strings. These pointers lead into words,
            // which must therefore stay unchanged until the call.
            args.push_back(&w[0]);
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    // Two lines mean that the first worker has exited and a second one has been started.
    ASSERT_TRUE(pollUntil([&] { return toolkit::split(mediaclips::readFile(marks), "\n").size() >= 2; }, 20000));
    auto lines = toolkit::split(mediaclips::readFile(marks), "\n");
    EXPECT_EQ(lines[0].substr(0, 1), "1");
    EXPECT_EQ(lines[1].substr(0, 1), "0");
    // Skips the flag and the space: "0 4321" gives 4321.
    int worker = std::atoi(lines[1].substr(2).c_str());
    ASSERT_GT(worker, 0);

    ::kill(parent, SIGINT);
    int status = 0;
    // execvp() keeps the process id, so the watchdog is still this test's direct child and can be
    // waited for.
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The worker is the watchdog's child, not this test's, so waitpid() cannot be used and its
    // state is polled instead.
    EXPECT_TRUE(pollUntil([&] { return gone(worker); }, 10000)) << "the worker got the interrupt as well";
}
