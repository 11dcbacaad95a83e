#pragma once
// A cross build runs its test programs in an emulator (qemu-arm): ctest starts them through it and
// hands its command line in QX_TEST_EMULATOR. A test that starts a program of this build (itself
// again, the device host) must start it through the same emulator, since the build machine cannot
// execute it directly.
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> emulatorPrefix() {
    std::vector<std::string> words;
    const char *emu = std::getenv("QX_TEST_EMULATOR");
    if (emu && *emu) {
        std::istringstream in(emu);
        std::string w;
        while (in >> w) {
            words.push_back(w);
        }
    }
    return words;
}

// The argument vector that runs `argv` (whose first word is a program of this build).
inline std::vector<std::string> underEmulator(std::vector<std::string> argv) {
    std::vector<std::string> full = emulatorPrefix();
    if (!full.empty() && !argv.empty() && argv[0] == "/proc/self/exe") {
        // Inside the emulator this names the emulated program; in the emulator's own child it
        // would name the emulator.
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n > 0) {
            argv[0].assign(self, (size_t)n);
        }
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// The same for a shell command line: the emulator's words, each quoted, and a space.
inline std::string emulatorShellPrefix() {
    std::string out;
    for (const auto &w : emulatorPrefix()) {
        out += "'";
        for (char c : w) {
            if (c == '\'') {
                out += "'\\''";
            } else {
                out += c;
            }
        }
        out += "' ";
    }
    return out;
}

} // namespace testsupport

namespace testsupport {

// gtest's "threadsafe" death tests execute the test program again, which the build machine cannot
// do for an emulated program; ctest runs every test in a fresh process, so forking without the
// re-execution ("fast") sees the same fresh state there.
inline const char *deathTestStyle() {
    return emulatorPrefix().empty() ? "threadsafe" : "fast";
}

} // namespace testsupport
