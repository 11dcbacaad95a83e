#pragma once
// The command line of qxzlmk-host and the development configuration it writes on a first run.
#include <string>

namespace qx {
namespace host {

struct HostOptions {
    std::string configPath; // empty: the run folder's default file
    unsigned channels = 4;
    bool help = false;
};

// False with `error` set for a command line that cannot be used.
bool parseHostOptions(int argc, char **argv, HostOptions &opts, std::string &error);

std::string hostUsage(const char *program);

// Writes the development configuration to `path` unless a file is there already: HTTP 8080,
// RTMP 1935, RTMPS 19350, HTTP root `httpRoot`, the loopback interface as the device's
// address. Readable by its owner only: the module stores the API secret in it. False with
// `error` set when the file could not be written.
bool writeDevelopmentConfig(const std::string &path, const std::string &httpRoot, bool &created, std::string &error);

// The value of "section.key" in an INI file, empty when absent.
std::string readIniValue(const std::string &path, const std::string &sectionKey);

} // namespace host
} // namespace qx
