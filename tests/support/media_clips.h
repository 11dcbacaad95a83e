#pragma once
// Test-support pieces shared by the codec, muxer and recorder fixtures: shell commands, whole-file reads and
// writes, a scratch folder per process, and clips made once with the ffmpeg program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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

// Makes `path` with `ffmpeg -nostdin -v error -y <args> '<path>'` the first time a path is asked for and returns
// the path, or "" with a test failure naming `label` when ffmpeg fails; later calls for the path return the first
// answer. Every test runs in a process of its own, so a clip is encoded once per build tree (in "clip_cache",
// named by the arguments and the file type) and copied into place: a test may change its copy freely.
inline std::string makeClip(const std::string &path, const std::string &args, const std::string &label) {
    static std::mutex mtx;
    static std::map<std::string, std::string> done;
    std::lock_guard<std::mutex> lock(mtx);
    auto it = done.find(path);
    if (it != done.end()) return it->second;
    const size_t dot = path.rfind('.');
    const std::string ext =
        dot == std::string::npos || path.find('/', dot) != std::string::npos ? "" : path.substr(dot);
    std::string made = path;
#ifdef QX_BINARY_DIR
    const std::string cache_dir = std::string(QX_BINARY_DIR) + "/clip_cache";
    char key[32];
    snprintf(key, sizeof(key), "%016zx", std::hash<std::string>{}(args + "\n" + ext));
    const std::string cached = cache_dir + "/" + key + ext;
    std::ifstream probe(cached, std::ios::binary | std::ios::ate);
    const bool have = probe && probe.tellg() > 0;
    probe.close();
    if (have) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::ifstream(cached, std::ios::binary).rdbuf();
        done[path] = path;
        return path;
    }
    // Made under a name of this process (ending in the type, which ffmpeg reads) and renamed into the cache at
    // once, so that test processes making it at the same time never see half a file.
    runCommand("mkdir -p '" + cache_dir + "'");
    made = cache_dir + "/" + key + ".tmp" + std::to_string(::getpid()) + ext;
#endif
    int rc = 0;
    std::string out = runCommand("ffmpeg -nostdin -v error -y " + args + " '" + made + "' 2>&1", &rc);
    std::string result = path;
    if (rc != 0) {
        ADD_FAILURE() << "ffmpeg failed for " << label << ": " << out;
        result.clear();
        if (made != path) ::unlink(made.c_str());
    } else if (made != path) {
#ifdef QX_BINARY_DIR
        ::rename(made.c_str(), cached.c_str());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::ifstream(cached, std::ios::binary).rdbuf();
#endif
    }
    done[path] = result;
    return result;
}

} // namespace mediaclips
