// qxzlmk-host recording a live channel to MP4 is killed (SIGKILL, as a power cut would end it) 25 s
// into a 60-second file. The next start repairs what lay on the disk into a finished file under
// its normal name; at most 2 s of media are missing, and the repaired file, like a file finished
// normally (with the index in front), is reported through the MP4 hook and plays end to end in
// ffprobe/ffmpeg, VLC (as a user without privileges) and Chromium.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>

#include "host_process.h"

using namespace hosttest;

namespace {

// Gives the full path of the first PATH directory holding an executable `name`. An empty result
// means none was found or PATH is unset; the test checks for that before it runs VLC, Chromium or
// node.
std::string findOnPath(const std::string &name) {
    const char *path = getenv("PATH");
    std::stringstream ss(path ? path : "");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Seconds of media by ffprobe, and whether ffmpeg decodes the whole file without a complaint.
double probedSeconds(const std::string &path) {
    // The two writer options strip the section wrapper and the key, so the output is a bare number
    // that atof can read.
    RunResult r = runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                              "default=noprint_wrappers=1:nokey=1", path});
    // A failed probe gives -1, which is below the lower bounds used in the test, so an unreadable
    // file fails there instead of passing as a short one.
    return r.exitCode == 0 ? atof(r.out.c_str()) : -1;
}

// An empty result needs both an exit code of 0 and silence at error level. The null muxer throws
// the decoded frames away, so this is a full decode without an output file.
std::string decodeErrors(const std::string &path) {
    RunResult r = runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, "", 120);
    return r.exitCode == 0 ? r.err : "exit " + std::to_string(r.exitCode) + ": " + r.err;
}

// Pictures and audio frames a demuxer reads from the file.
size_t packets(const std::string &path, const char *stream) {
    // ffprobe prints one line for a packet and no section name, so counting newlines counts
    // packets. An absent stream prints nothing and counts as 0.
    RunResult r = runProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time",
                              "-of", "csv=p=0", path});
    return (size_t)std::count(r.out.begin(), r.out.end(), '\n');
}

// Takes hook posts on loopback and answers {"code":0}; keeps the bodies.
class HookReceiver {
public:
    HookReceiver() {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        port = freePort();
        addr.sin_port = htons(port);
        if (bind(_fd, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(_fd, 16) != 0) {
            // Port 0 marks a failed bind or listen, which SetUp turns into a test failure. The
            // thread starts in that case too, so the destructor can join it unconditionally.
            port = 0;
        }
        _thread = std::thread([this] { run(); });
    }
    // The order matters: the flag ends the loop, the join waits for it, and then the socket is
    // closed. Closing first would leave the thread polling a descriptor number that may already
    // belong to something else.
    ~HookReceiver() {
        _stop = true;
        _thread.join();
        close(_fd);
    }
    // Returns a copy made under the lock, so a caller can walk it while the receiver thread
    // appends.
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> lock(_mtx);
        return _bodies;
    }
    unsigned short port = 0;

private:
    void run() {
        while (!_stop) {
            // The 100 ms limit lets the loop look at `_stop` regularly even when no one connects.
            pollfd p{_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(_fd, nullptr, nullptr);
            if (c < 0) continue;
            // A client that connects and then stays silent holds up a recv for at most 5 s, so the
            // thread gets back to the loop and the destructor's join can finish.
            timeval tv{5, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            std::string req;
            char buf[4096];
            // npos means the end of the headers has not been seen yet. Afterwards this is the
            // total size of the request, headers and body together.
            size_t need = std::string::npos;
            while (need == std::string::npos || req.size() < need) {
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                req.append(buf, (size_t)n);
                size_t end = req.find("\r\n\r\n");
                if (need == std::string::npos && end != std::string::npos) {
                    std::smatch m;
                    std::string head = req.substr(0, end);
                    std::regex len("[Cc]ontent-[Ll]ength: *([0-9]+)");
                    // With the blank line found at offset 120 and a Content-Length of 50, need is
                    // 120 + 4 + 50 = 174 bytes. Without that header the body counts as empty and
                    // reading ends here.
                    need = end + 4 + (std::regex_search(head, m, len) ? std::stoul(m[1]) : 0);
                }
            }
            // The Content-Length of 10 is the exact size of {"code":0}; change both together.
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
                                      "Connection: close\r\n\r\n{\"code\":0}";
            (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
            size_t end = req.find("\r\n\r\n");
            // The body is stored after the reply has gone out, so the host may carry on before
            // bodies() shows the post. Callers therefore poll for it.
            std::lock_guard<std::mutex> lock(_mtx);
            // A request cut off before its headers ended is kept whole, so it can still be seen.
            _bodies.push_back(end == std::string::npos ? req : req.substr(end + 4));
        }
    }
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::mutex _mtx;
    std::vector<std::string> _bodies;
};

class HostRecordCrash : public ::testing::Test {
protected:
    void SetUp() override {
        // `_work` is the hosts' working directory and stays after the test, including the clips
        // under run/clips. `_case` carries the process id, holds the configuration, logs and
        // recordings, and is the one that gets removed.
        _work = std::string(QX_BINARY_DIR) + "/host_test";
        _case = _work + "/cases/RecordCrash-" + std::to_string(getpid());
        fs::remove_all(_case);
        fs::create_directories(_case + "/www");
        // Readable by the unprivileged player below.
        chmod(_case.c_str(), 0755);
        // Set explicitly because the umask may have taken permission bits away when the
        // directories were created.
        chmod((_case + "/www").c_str(), 0755);
        _http_port = freePort();
        _rtmp_port = freePort();
        _rtmps_port = freePort();
        ASSERT_TRUE(_http_port && _rtmp_port && _rtmps_port && _hooks.port);
        // The 60 s file length puts the kill at 25 s inside the first file. Recordings are saved
        // below the HTTP root, so the same files can be fetched by URL later. With fastStart=0 the
        // first recording is written without the index in front; the test switches that on for the
        // second one.
        writeFile(_case + "/qxZlmkConfig.ini",
                  "[device]\ninterfaces=lo\n[http]\nport=" + std::to_string(_http_port) + "\nrootPath=" + _case +
                      "/www\n[rtmp]\nport=" + std::to_string(_rtmp_port) + "\nsslport=" + std::to_string(_rtmps_port) +
                      "\n[api]\nsecret=" + kSecret +
                      "\n[hook]\nenable=1\nretry=0\non_record_mp4=http://127.0.0.1:" + std::to_string(_hooks.port) +
                      "/on_record_mp4\n[protocol]\nenable_mp4=1\nmp4_max_second=60\n"
                      "mp4_save_path=" +
                      _case + "/www\n[record]\nfastStart=0\n");
        _folder = _case + "/www/record/live/1/";
    }
    void TearDown() override {
        if (_host) {
            _host->stop(SIGINT);
        }
        // After a failure the logs and recordings stay on disk for inspection.
        if (!HasFailure()) {
            fs::remove_all(_case);
        }
    }

    // Both starts share one configuration and one recording folder, which is how the second host
    // finds what the first left behind. They differ in the log name, so a wait on the second log
    // can't match text of the first.
    void startHost(const std::string &log) {
        _host.reset(new HostProcess());
        ASSERT_TRUE(_host->start({"--config", _case + "/qxZlmkConfig.ini", "--channels", "1"}, _work, _case + log));
        ASSERT_TRUE(_host->waitUntilServing()) << _host->log();
        // The channel's source clip must exist before a stream is requested. One left in `_work`
        // by an earlier run satisfies this at once.
        ASSERT_TRUE(waitFor([&] { return fs::exists(_work + "/run/clips/channel01.flv"); }, 120)) << _host->log();
    }

    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(_http_port) + path; }

    // Files below the stream's folder whose name passes `keep`.
    std::vector<std::string> files(const std::function<bool(const std::string &)> &keep) const {
        std::vector<std::string> out;
        // The folder may not exist before the first recording starts, and that counts as no files.
        if (!fs::exists(_folder)) {
            return out;
        }
        for (auto &e : fs::recursive_directory_iterator(_folder)) {
            if (e.is_regular_file() && keep(e.path().filename().string())) {
                out.push_back(e.path().string());
            }
        }
        // Directory iteration has no defined order. Sorting makes index 0 and the list comparisons
        // repeatable.
        std::sort(out.begin(), out.end());
        return out;
    }
    // A leading dot marks a recording still being written or left unfinished. finished() excludes
    // such names, so a file is in one group at most.
    static bool hidden(const std::string &n) { return !n.empty() && n[0] == '.'; }
    static bool finished(const std::string &n) {
        return !n.empty() && n[0] != '.' && n.size() > 4 && n.compare(n.size() - 4, 4, ".mp4") == 0;
    }

    std::string _work, _case, _folder;
    unsigned short _http_port = 0, _rtmp_port = 0, _rtmps_port = 0;
    // Built before SetUp runs, so its port can go into the configuration, and declared before
    // `_host`, so it is destroyed after it.
    HookReceiver _hooks;
    std::unique_ptr<HostProcess> _host;
};

} // namespace

TEST_F(HostRecordCrash, KilledWhileRecordingLosesAtMostTwoSeconds) {
    startHost("/host1.log");
    HttpReply r = httpGet(url("/index/start_stream?channel=1&streamtype=0"));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(waitFor([&] { return !files(hidden).empty(); }, 60)) << _host->log();
    // Taken when the poll first sees the file, up to about 50 ms after it appeared, so the media
    // can be slightly longer than the time measured from here.
    const auto began = Clock::now();
    const std::string unfinished = files(hidden)[0];
    // 25 s into the file (the file starts with the first picture, when it appears).
    std::this_thread::sleep_until(began + std::chrono::seconds(25));
    // SIGKILL can't be handled, so the host gets no chance to finish the file. The pid is read
    // before exited() reaps the process and resets it to -1.
    kill(_host->pid(), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return _host->exited(); }, 30));
    const double recorded = std::chrono::duration<double>(Clock::now() - began).count();
    // The destructor also kills any ffmpeg that outlived the host, so an old push can't run on
    // into the second start.
    _host.reset();
    EXPECT_TRUE(files(finished).empty()) << "nothing was finished before the kill";
    ASSERT_EQ(files(hidden), std::vector<std::string>{unfinished});
    // What lay on the disk was readable as it was.
    EXPECT_GE(probedSeconds(unfinished), 25.0 - 2.0);

    // The next start repairs it, under the name it would have had, and reports it.
    startHost("/host2.log");
    // No stream has been requested from this host yet, so the single finished file must come from
    // the repair. Both conditions are tested together because the repair replaces the hidden name
    // with the normal one.
    ASSERT_TRUE(waitFor([&] { return files(hidden).empty() && files(finished).size() == 1; }, 60)) << _host->log();
    const std::string repaired = files(finished)[0];
    const std::string hiddenName = fs::path(unfinished).filename().string();
    // Skips the dot and keeps the next eight characters: ".ABCDEFGH-x" would give
    // "ABCDEFGH-0.mp4".
    EXPECT_EQ(fs::path(repaired).filename().string(), hiddenName.substr(1, 8) + "-0.mp4");
    EXPECT_EQ(fs::path(repaired).parent_path(), fs::path(unfinished).parent_path());
    EXPECT_TRUE(waitFor([&] { return _host->log().find("repaired an unfinished recording") != std::string::npos; }, 10))
        << _host->log();
    // Reported like any finished recording: the MP4 hook names the repaired file.
    auto reported = [&](const std::string &name) {
        for (auto &b : _hooks.bodies()) {
            if (b.find(name) != std::string::npos && b.find("live") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(waitFor([&] { return reported(fs::path(repaired).filename().string()); }, 30)) << _host->log();
    const double seconds = probedSeconds(repaired);
    EXPECT_GE(seconds, 25.0 - 2.0) << "more than 2 s of media lost";
    // The upper bound catches a repair that invents time. `recorded` runs until the process was
    // reaped, and 0.5 s covers the late start of the measurement.
    EXPECT_LE(seconds, recorded + 0.5);
    EXPECT_EQ(decodeErrors(repaired), "");
    // Some 25 frames a second, audio beside it, to the end.
    EXPECT_GE(packets(repaired, "v:0"), size_t(23 * 25));
    // At least 23 s must be there, so 23 * 25 = 575 pictures and 23 * 40 = 920 audio packets. AAC
    // with 1024 samples a frame gives about 43 packets a second at 44.1 kHz, for example, so 40
    // leaves some room.
    EXPECT_GE(packets(repaired, "a:0"), size_t(23 * 40));

    // It plays back through the module as a recorded-file stream, as any recording does.
    {
        // The path below www plus ".live.flv" asks for the recording as a stream; the bare path,
        // used for Chromium below, asks for the file itself.
        const std::string vod = url("/" + fs::relative(repaired, _case + "/www").string() + ".live.flv");
        // rw_timeout is in microseconds, so a stalled stream ends the probe after 15 s.
        RunResult probe = runProgram({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries",
                                      "stream=codec_name", "-of", "csv=p=0", vod});
        EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out << probe.err << _host->log();
        EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out << probe.err;
    }

    // A file finished the usual way, here with the index in front.
    r = httpGet(url(std::string("/index/api/setServerConfig?secret=") + kSecret + "&record.fastStart=1"));
    ASSERT_EQ(r.status, 200) << r.body;
    r = httpGet(url("/index/start_stream?channel=1&streamtype=0"));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(waitFor([&] { return !files(hidden).empty(); }, 60)) << _host->log();
    const auto second = Clock::now();
    std::this_thread::sleep_until(second + std::chrono::seconds(6));
    r = httpGet(url("/index/stop_stream?channel=1"));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(waitFor([&] { return files(hidden).empty() && files(finished).size() == 2; }, 60)) << _host->log();
    std::string normal;
    for (auto &f : files(finished)) {
        if (f != repaired) normal = f;
    }
    // The stream is stopped about 6 s after its file appeared; 4 s leaves room for the start and
    // the last pictures.
    EXPECT_GE(probedSeconds(normal), 4.0);
    EXPECT_TRUE(waitFor([&] { return reported(fs::path(normal).filename().string()); }, 30)) << _host->log();
    EXPECT_EQ(decodeErrors(normal), "");

    for (const std::string &file : {repaired, normal}) {
        SCOPED_TRACE(file);
        const double length = probedSeconds(file);
        // VLC, as a user without privileges, reads every picture: its remux holds as many.
        char tmpl[] = "/tmp/qx_vlc.XXXXXX";
        std::string dir = mkdtemp(tmpl);
        // mkdtemp creates the directory for its owner alone, but the unprivileged player has to
        // write out.ts into it.
        chmod(dir.c_str(), 0777);
        std::vector<std::string> vlc = {"cvlc",      "-I", "dummy",  "--no-interact",
                                        "-q",        file, "--sout", "#std{access=file,mux=ts,dst=" + dir + "/out.ts}",
                                        "vlc://quit"};
        // VLC refuses to run as root, so a root test run switches to nobody. Any other user runs
        // it directly, since runuser needs root.
        if (geteuid() == 0) {
            ASSERT_NE(getpwnam("nobody"), nullptr);
            vlc.insert(vlc.begin(), {"runuser", "-u", "nobody", "--"});
        }
        ASSERT_FALSE(findOnPath("cvlc").empty()) << "VLC is not installed (scripts/setup installs it)";
        RunResult played = runProgram(vlc, dir, 120);
        EXPECT_EQ(played.exitCode, 0) << played.err;
        EXPECT_NEAR(probedSeconds(dir + "/out.ts"), length, 1.0) << played.err;
        // Up to two pictures may be missing from the remux. The 2 is added on the left because
        // subtracting it from an unsigned count could wrap.
        EXPECT_GE(packets(dir + "/out.ts", "v:0") + 2, packets(file, "v:0"));
        fs::remove_all(dir);
    }

    // Chromium plays both from the HTTP server, from the start and up to the end.
    const std::string chromium = findOnPath("chromium");
    ASSERT_FALSE(chromium.empty()) << "Chromium is not installed (scripts/setup installs it)";
    ASSERT_FALSE(findOnPath("node").empty() || findOnPath("npm").empty()) << "node/npm missing";
    const std::string src = std::string(QX_SOURCE_DIR) + "/tests/browser/";
    const std::string work = std::string(QX_BINARY_DIR) + "/browser/";
    RunResult prepared = runProgram({src + "prepare.sh", work}, "", 240);
    ASSERT_EQ(prepared.exitCode, 0) << "preparing the browser folder (npm ci of tests/browser) failed: " << prepared.out
                                    << prepared.err;
    auto web = [&](const std::string &file) { return url("/" + fs::relative(file, _case + "/www").string()); };
    // Set in this process, because programs started by runProgram inherit its environment.
    setenv("CHROMIUM_PATH", chromium.c_str(), 1);
    RunResult browser = runProgram({"node", work + "file_test.js", web(repaired), web(normal)}, work, 120);
    std::cout << "browser: " << browser.out;
    EXPECT_EQ(browser.exitCode, 0) << browser.out << browser.err;
    // One output line is expected for each of the two files. Without this count, empty output
    // would pass the search for a failed result below.
    EXPECT_EQ(std::count(browser.out.begin(), browser.out.end(), '\n'), 2) << browser.out;
    EXPECT_EQ(browser.out.find("\"ok\":false"), std::string::npos) << browser.out;
}
