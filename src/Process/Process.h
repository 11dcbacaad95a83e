#pragma once
// Runs one external program (in practice ffmpeg) as a child process whose standard output and error
// go to a log file, tells whether it still runs and how it ended, and stops it politely first and
// forcibly after a grace period.
//
// The child is created with clone() on a stack of its own, sharing only the file-system context.
// Before exec it closes every descriptor it inherited above standard error (it would otherwise keep
// the server's listening ports busy after a restart), leaves the server's process group, and asks
// the kernel to SIGKILL it when the thread that started it ends, so that no child outlives the
// server. The kernel ties that death signal to the creating thread: start children from threads
// that live as long as the server (pollers, the work pool).
//
// The object has no lock: its owner serialises run(), kill() and wait(). The delayed forced kill
// runs later on a poller and holds only the pid.
#include <cstdint>
#include <string>

class Process {
public:
    Process();
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Starts `cmd` (split at blanks; no quoting) with its output appended to `log_file` + "." + pid,
    // or to "/dev/null" when `log_file` is empty; `log_file` receives the name used. An earlier
    // child of this object is stopped first. Throws std::runtime_error when no child can be made.
    void run(const std::string &cmd, std::string &log_file);

    // Stops the child: SIGTERM and, if it still runs `max_delay` ms later, SIGKILL; with `force`
    // SIGKILL at once and reaped before returning. No-op without a child.
    void kill(int max_delay, bool force = false);

    // True while the child runs (only without `block`). False when it ended (exit_code() tells how),
    // when waiting failed, or without a child.
    bool wait(bool block = true);

    // Exit status of the last wait; 128 + signal number for a child ended by a signal.
    int exit_code();

    int pid() const { return _pid; }

private:
    int _exit_code = 0;
    int _pid = -1;
    void *_handle = nullptr;
    void *_stack = nullptr;
    // The child was reaped by wait(): its pid may belong to another process by now, so it is
    // never signalled or waited for again.
    bool _reaped = false;
};
