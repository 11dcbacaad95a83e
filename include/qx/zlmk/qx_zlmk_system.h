#pragma once
// Process-level services a host may use around the module: a watchdog parent that restarts a
// crashed worker, raised resource limits with a crash report, and capturing a command's output.
// The module never calls them itself.
#include <string>

#include "qx/zlmk/qx_zlmk_export.h"

class QX_ZLMK_API System {
public:
    // Turns the calling process into a watchdog parent that forks a worker and forks it again
    // 3 s after each exit. Returns only in a worker; `first` tells whether it is the first one.
    // SIGINT to the parent passes SIGINT to the worker and ends the parent with status 0.
    static void startDaemon(bool &first);
    // Raises the core-file and open-file limits, installs the crash report for SIGSEGV and
    // SIGABRT (a file "crash.<pid>" beside the executable, and standard error), ignores SIGHUP.
    static void systemSetup();
    // Runs `cmd` through the shell; what it printed on standard output.
    static std::string execute(const std::string &cmd);
};
