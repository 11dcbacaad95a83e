/*
 * Turns the host's command line into a HostOptions and gives a first run a configuration file to
 * work with. Parsing stops at the first unusable argument and leaves the reason in `error`. The
 * development configuration is created only where no file exists yet, and single values can be
 * read back from such an INI file. The functions share no state, so they can be called alone and
 * in any order.
 */
#include "HostOptions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace qx {
namespace host {

namespace {

// Takes one or two decimal digits with a value from 1 to 15: "07" gives 7, while "0", "16", "+4"
// and "007" are refused. `channels` is written only on success.
bool parseChannels(const std::string &text, unsigned &channels) {
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    if (v < 1 || v > 15) {
        return false;
    }
    channels = (unsigned)v;
    return true;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return {};
    }
    // Cannot be npos, since a non-blank was found above. For " a b", b is 1 and e is 3, so 3
    // characters are kept.
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

// Options are applied as they are met: a repeated option keeps its last value, and `opts` may
// already be partly changed when a later argument makes this return false. Parsing goes on after
// --help, so a bad argument behind it is still an error.
bool parseHostOptions(int argc, char **argv, HostOptions &opts, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        size_t eq = arg.find('=');
        // Only the first '=' splits, so "--config=a=b" gives the value "a=b". A single-dash
        // argument is not split, which makes "-h=1" an unknown argument.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        if (arg == "--help" || arg == "-h") {
            if (hasValue) {
                error = "--help takes no value";
                return false;
            }
            opts.help = true;
        } else if (arg == "--config" || arg == "--channels") {
            if (!hasValue) {
                if (i + 1 >= argc) {
                    error = arg + " needs a value";
                    return false;
                }
                // The next argument is consumed whatever it looks like, even if it begins with
                // dashes.
                value = argv[++i];
            }
            if (arg == "--config") {
                if (value.empty()) {
                    error = "--config needs a file path";
                    return false;
                }
                opts.configPath = value;
            } else if (!parseChannels(value, opts.channels)) {
                error = "--channels must be a number from 1 to 15, not \"" + value + "\"";
                return false;
            }
        } else {
            error = "unknown argument \"" + std::string(argv[i]) + "\"";
            return false;
        }
    }
    return true;
}

std::string hostUsage(const char *program) {
    std::string p = program && *program ? program : "qxzlmk-host";
    return "Usage: " + p +
           " [--config PATH] [--channels N]\n"
           "\n"
           "Loads the qx_zlmk media-server module as a device's host application does and simulates\n"
           "the device behind it: camera channels pushing test streams, recordings, playback,\n"
           "snapshots and exports. Runs in the foreground and logs to standard error.\n"
           "\n"
           "  --config PATH   the module's configuration file, used as it is (the module completes it).\n"
           "                  Default: ./run/qxZlmkConfig.ini, written on the first run with development\n"
           "                  settings: HTTP 8080, RTMP 1935, RTMPS 19350, HTTP root ./run/www and the\n"
           "                  loopback interface as the device address.\n"
           "  --channels N    number of simulated camera channels, 1 to 15 (default 4).\n"
           "  --help          this text.\n"
           "\n"
           "Signals: SIGINT or SIGTERM stops the module and exits 0; SIGUSR1 starts a simulated\n"
           "recorded-video export.\n"
           "Test clips are encoded once into ./run/clips.\n";
}

bool writeDevelopmentConfig(const std::string &path, const std::string &httpRoot, bool &created, std::string &error) {
    created = false;
    // O_EXCL makes the test for an existing file and its creation one step, so a configuration
    // already there is not truncated. That case returns true with `created` still false.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return true;
        }
        error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    const std::string text = "; Development settings written by qxzlmk-host on its first run.\n"
                             "; The module adds every other key with its default when it starts.\n"
                             "[device]\n"
                             "interfaces=lo\n"
                             "[http]\n"
                             "port=8080\n"
                             "sslport=8443\n"
                             "rootPath=" +
                             httpRoot +
                             "\n"
                             "[rtmp]\n"
                             "port=1935\n"
                             "sslport=19350\n"
                             "[rtsp]\n"
                             "port=8554\n"
                             "sslport=8322\n";
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so each round goes on from `done`.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = "cannot write " + path + ": " + strerror(errno);
            close(fd);
            // A partial file left here would count as an existing configuration on the next run.
            unlink(path.c_str());
            return false;
        }
        done += (size_t)n;
    }
    // close can still report a failed write, so `created` is set only after it succeeds.
    if (close(fd) != 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        unlink(path.c_str());
        return false;
    }
    created = true;
    return true;
}

// Scans from the top and returns the first match, comparing names with their case. A file that
// cannot be opened yields no lines and so the same empty result as a missing key.
std::string readIniValue(const std::string &path, const std::string &sectionKey) {
    size_t dot = sectionKey.find('.');
    if (dot == std::string::npos) {
        return {};
    }
    const std::string wantSection = sectionKey.substr(0, dot);
    const std::string wantKey = sectionKey.substr(dot + 1);
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close != std::string::npos) {
                // For "[http]" the closing bracket is at index 5, so 4 characters from index 1 are
                // taken.
                section = trim(line.substr(1, close - 1));
            }
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        if (section == wantSection && trim(line.substr(0, eq)) == wantKey) {
            return trim(line.substr(eq + 1));
        }
    }
    return {};
}

} // namespace host
} // namespace qx
