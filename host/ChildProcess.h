#pragma once
// A child program (ffmpeg) started without a shell: every argument reaches it exactly as given.
#include <sys/types.h>

#include <string>
#include <vector>

namespace qx {
namespace host {

class ChildProcess {
public:
    ChildProcess() = default;
    // A child still running is stopped (and reaped) here, so none outlives its owner.
    ~ChildProcess();

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts argv[0] (a path) with stdin and stdout on /dev/null; stderr stays the host's.
    // The child gets its own process group (a Ctrl-C in the terminal reaches the host, which
    // stops its children in order), no inherited descriptors, default signal handling, and is
    // killed by the kernel should the host die first. False, with `error` set, when the
    // program could not be started.
    bool start(const std::vector<std::string> &argv, std::string &error);

    bool running() const { return _pid > 0; }
    pid_t pid() const { return _pid; }

    // True once the child has ended (and has been reaped); does not block.
    bool poll();
    // Waits up to `ms` milliseconds for the end; true when it ended.
    bool waitFor(unsigned ms);
    // SIGTERM, then SIGKILL after `graceMs`; returns once the child is reaped.
    void stop(unsigned graceMs);

    // How the last child ended, e.g. "exit code 1" or "signal 9".
    std::string describeExit() const;
    // Exit code of the last child; -1 when a signal ended it or nothing ended yet.
    int exitCode() const;

private:
    pid_t _pid = -1;
    int _status = -1;
};

// Absolute path of `name` found in PATH (or `name` itself when it holds a "/"); empty when
// there is no such executable.
std::string findProgram(const std::string &name);

} // namespace host
} // namespace qx
