#pragma once
// Test-support pieces shared by the codec, muxer and recorder fixtures: shell commands, whole-file reads and
// writes, a scratch folder per process, and clips made once with the ffmpeg program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

namespace mediaclips {

// What a shell command printed on stdout; `status` receives its pclose() status (-1 when it could not start).
inline std::string runCommand(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
    int rc = pclose(fp);
    if (status) *status = rc;
    return out;
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A folder /tmp/<prefix>_XXXXXX made at construction and removed with everything in it at destruction. Each
// fixture keeps one of its own for the life of the test process.
class ProcessTempDir {
public:
    explicit ProcessTempDir(const std::string &prefix) {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        if (mkdtemp(&tmpl[0])) _path = tmpl;
    }
    ~ProcessTempDir() {
        if (!_path.empty()) runCommand("rm -rf '" + _path + "'");
    }
    ProcessTempDir(const ProcessTempDir &) = delete;
    ProcessTempDir &operator=(const ProcessTempDir &) = delete;

    const std::string &path() const { return _path; }
    // A fresh (emptied) sub folder.
    std::string sub(const std::string &name) {
        std::string p = _path + "/" + name;
        runCommand("rm -rf '" + p + "' && mkdir -p '" + p + "'");
        return p;
    }

private:
    std::string _path;
};

// Runs `ffmpeg -nostdin -v error -y <args> '<path>'` the first time a path is asked for and returns the path, or ""
// with a test failure naming `label` when ffmpeg fails; later calls for the path return the first answer.
inline std::string makeClip(const std::string &path, const std::string &args, const std::string &label) {
    static std::mutex mtx;
    static std::map<std::string, std::string> done;
    std::lock_guard<std::mutex> lock(mtx);
    auto it = done.find(path);
    if (it != done.end()) return it->second;
    int rc = 0;
    std::string out = runCommand("ffmpeg -nostdin -v error -y " + args + " '" + path + "' 2>&1", &rc);
    std::string result = path;
    if (rc != 0) {
        ADD_FAILURE() << "ffmpeg failed for " << label << ": " << out;
        result.clear();
    }
    done[path] = result;
    return result;
}

} // namespace mediaclips
