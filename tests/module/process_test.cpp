// The child process runner: log files, exit codes, polite and forced stops, and what a child does
// not inherit from the server (descriptors, process group, life beyond its starter).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "src/Process/Process.h"
#include "tests/support/media_clips.h"

namespace {

// Polls every 10 ms and returns as soon as the condition holds. The condition runs at least once
// and may run many times, so one with side effects, such as a wait that reaps the child, must
// tolerate repetition. The steady clock keeps the limit independent of changes to the system time.
bool waitFor(const std::function<bool()> &pred, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // One last try after the deadline, since the condition may have come true during the
            // final sleep.
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Writes an executable script and returns its full path. The body must begin with an interpreter
// line, because the file is started as a program in its own right.
std::string script(mediaclips::ProcessTempDir &dir, const std::string &name, const std::string &body) {
    std::string path = dir.path() + "/" + name;
    mediaclips::writeFile(path, body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Alive and not a zombie.
bool running(int pid) {
    std::string stat = mediaclips::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) {
        return false;
    }
    // The program name stands in parentheses and may itself contain spaces or brackets, so the
    // search is for the last closing one. The state letter is two characters on: in "123 (sleep) S
    // 1" the bracket is at 10 and the S at 12.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Built on first use and shared by the tests here, so file names must differ from one test to the
// next.
mediaclips::ProcessTempDir &tmp() {
    static mediaclips::ProcessTempDir dir("qx_process_test");
    return dir;
}

} // namespace

TEST(Process, LogFileNamesAndBanner) {
    {
        Process proc;
        std::string log;
        proc.run("/bin/true", log);
        // run() takes the log name by reference and writes back the one it really used.
        EXPECT_EQ(log, "/dev/null");
        EXPECT_FALSE(proc.wait(true));
        EXPECT_EQ(proc.exit_code(), 0);
    }
    Process proc;
    std::string base = tmp().path() + "/logs/child.log";
    std::string log = base;
    auto sh = script(tmp(), "hello.sh", "#!/bin/sh\necho hello-from-child\n");
    proc.run(sh + " a b", log);
    // The process id is appended to the requested name, so later reads must use the updated
    // variable and not base.
    EXPECT_EQ(log, base + "." + std::to_string(proc.pid()));
    EXPECT_FALSE(proc.wait(true));
    std::string text = mediaclips::readFile(log);
    EXPECT_NE(text.find("#### pid=" + std::to_string(proc.pid()) + ",cmd=" + sh + " a b #####"), std::string::npos)
        << text;
    EXPECT_NE(text.find("hello-from-child"), std::string::npos) << text;
}

TEST(Process, ExitCodesAndWaiting) {
    Process idle;
    // With no child started, waiting reports nothing running, and kill() must return without
    // effect.
    EXPECT_FALSE(idle.wait(false));
    idle.kill(0, true);
    EXPECT_EQ(idle.exit_code(), 0);

    Process proc;
    std::string log;
    auto sh = script(tmp(), "exit3.sh", "#!/bin/sh\nsleep 0.3\nexit 3\n");
    proc.run(sh, log);
    // The script sleeps 0.3 seconds so that this non-blocking call finds it alive. Until wait()
    // returns false, an exit code of 0 means only that no result is known yet.
    EXPECT_TRUE(proc.wait(false));
    EXPECT_EQ(proc.exit_code(), 0);
    ASSERT_TRUE(waitFor([&] { return !proc.wait(false); }));
    EXPECT_EQ(proc.exit_code(), 3);
    // Once reaped, its pid is no longer ours: asking again changes nothing.
    EXPECT_FALSE(proc.wait(false));
    EXPECT_EQ(proc.exit_code(), 3);

    // A program that cannot be run ends with 255, its reason in the log.
    Process missing;
    std::string mlog = tmp().path() + "/missing.log";
    missing.run("/nonexistent/program -x", mlog);
    EXPECT_FALSE(missing.wait(true));
    EXPECT_EQ(missing.exit_code(), 255);
    EXPECT_NE(mediaclips::readFile(mlog).find("execv process failed:"), std::string::npos);

    // A child ended by a signal is not reported as a success.
    Process killed;
    std::string klog;
    killed.run("/bin/sleep 30", klog);
    ::kill(killed.pid(), SIGKILL);
    EXPECT_FALSE(killed.wait(true));
    // Follows the shell convention of 128 plus the signal number: SIGKILL is 9, giving 137.
    EXPECT_EQ(killed.exit_code(), 128 + SIGKILL);
}

TEST(Process, ForcedAndPoliteStops) {
    Process proc;
    std::string log;
    proc.run("/bin/sleep 30", log);
    int pid = proc.pid();
    ASSERT_GT(pid, 0);
    proc.kill(0, true);
    EXPECT_EQ(proc.pid(), -1);
    // Reaped before kill() returned.
    EXPECT_FALSE(running(pid));
    // Cleared first so that an ECHILD left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // One that ignores SIGTERM is killed after the grace period.
    auto stubborn = script(tmp(), "stubborn.pl",
                           "#!/usr/bin/perl\n$SIG{TERM}='IGNORE';\nprint \"ready\\n\";\n"
                           "$|=1; sleep 30;\n");
    // Declared outside the block because the object is destroyed at its end. That destruction is
    // what asks the child to stop, while the process itself is watched afterwards by its id.
    int spid;
    {
        Process p;
        std::string slog = tmp().path() + "/stubborn.log";
        p.run(stubborn, slog);
        spid = p.pid();
        // The script prints "ready" after it starts ignoring SIGTERM, and setting $| then flushes
        // the text. Without this wait the signal could arrive first and end the child at once.
        ASSERT_TRUE(waitFor([&] { return mediaclips::readFile(slog).find("ready") != std::string::npos; }));
    }
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(running(spid)) << "SIGTERM was ignored, the child must live until the grace period ends";
    // The limit is well under the script's own 30-second sleep, so a child that merely finished by
    // itself would be too late to pass.
    EXPECT_TRUE(waitFor([&] { return !running(spid); }, 15000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(Process, ChildKeepsNothingOfTheServer) {
    // A listening socket and an open file of the "server".
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    std::string marker = tmp().path() + "/server-private-file";
    // Opened without the close-on-exec flag, as is the socket, so both would survive into the
    // child unless the runner closes them.
    int ffd = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(ffd, 0);

    auto sh = script(tmp(), "fds.sh",
                     "#!/bin/sh\nfor f in /proc/$$/fd/*; do echo \"fd $(basename $f) $(readlink $f)\"; done\n"
                     "echo \"pgid $(ps -o pgid= -p $$ | tr -d ' ') pid $$\"\n");
    Process proc;
    std::string log = tmp().path() + "/fds.log";
    proc.run(sh, log);
    EXPECT_FALSE(proc.wait(true));
    std::string text = mediaclips::readFile(log);
    EXPECT_EQ(text.find(marker), std::string::npos) << text;
    // A socket descriptor's link reads "socket:" followed by its inode, so the prefix alone
    // detects one.
    EXPECT_EQ(text.find("socket:"), std::string::npos) << text;
    // The number is still available after wait() has reaped the child; kill(), by contrast, resets
    // it to -1.
    std::string pid = std::to_string(proc.pid());
    // A group id equal to the process id means the child leads its own group, so signals sent to
    // the server's group do not reach it.
    EXPECT_NE(text.find("pgid " + pid + " pid " + pid), std::string::npos) << text;
    ::close(lfd);
    ::close(ffd);
}

TEST(Process, ChildDiesWithTheThreadThatStartedIt) {
    int pid = -1;
    // On the heap so that it outlives the starter thread: its destructor must not be what stops
    // the child.
    Process *leaked = new Process;
    std::thread starter([&] {
        std::string log;
        leaked->run("/bin/sleep 60", log);
        pid = leaked->pid();
    });
    // Joining both ends the thread, which is the event under test, and makes its write to pid
    // visible here.
    starter.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    // Reaps the child directly, without going through the object, to see the raw status.
    ASSERT_TRUE(waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // The object still thinks it has a child; destroying it must not signal a reused pid.
    delete leaked;
}
