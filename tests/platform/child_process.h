#pragma once
// Runs one test of this binary again in a child process with extra environment settings,
// for behaviour that is fixed once per process (settings read at first use).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../support/emulator.h"

namespace qxtest {

// True inside a child started by runChild().
inline bool inChild() {
    const char *v = getenv("QX_TEST_CHILD");
    return v && *v == '1';
}

struct ChildResult {
    int exitCode = -1;
    std::string stderrText;
    std::string stdoutText; // the child's test report, for failure messages
};

inline std::string readAndRemove(const char *path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    return text;
}

inline ChildResult runChild(const std::string &testFilter, const std::map<std::string, std::string> &env) {
    ChildResult res;
    char tmpl[] = "/tmp/qx_child_XXXXXX";
    char outTmpl[] = "/tmp/qx_child_XXXXXX";
    int errFd = mkstemp(tmpl);
    int outFd = mkstemp(outTmpl);
    if (errFd < 0 || outFd < 0) {
        return res;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(errFd, STDERR_FILENO);
        dup2(outFd, STDOUT_FILENO);
        setenv("QX_TEST_CHILD", "1", 1);
        for (auto &kv : env) {
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        }
        std::string filter = "--gtest_filter=" + testFilter;
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) {
            _exit(127);
        }
        self[n] = '\0';
        std::vector<std::string> argv = testsupport::underEmulator({self, filter, "--gtest_brief=1"});
        std::vector<char *> cargs;
        for (auto &a : argv) {
            cargs.push_back(&a[0]);
        }
        cargs.push_back(nullptr);
        execvp(cargs[0], cargs.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        res.exitCode = WEXITSTATUS(status);
    }
    close(errFd);
    close(outFd);
    res.stderrText = readAndRemove(tmpl);
    res.stdoutText = readAndRemove(outTmpl);
    return res;
}

} // namespace qxtest
