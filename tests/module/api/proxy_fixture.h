// Shared pieces of the proxy, FFmpeg-source and snapshot tests: a clip, ffmpeg publishers, ffprobe,
// an HTTP-FLV reader that records tag times, and a look at the ffmpeg processes of this test.
#pragma once

#include <dirent.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "../../support/child_process.h"
#include "../../support/nginx_rtmp.h"
#include "facade_host.h"

namespace proxytest {

using namespace qxtest;
using testsupport::Child;
using testsupport::runCapture;

// 4 s of 320x240 H.264 at 25 fps (key frame every second) and AAC, made once per build.
inline const std::string &clip() {
    // The lambda runs once per process, on first use, and later calls return the same path. The
    // file itself outlives the process, so another test binary finds it and skips the encoding.
    static std::string path = []() {
        std::string out = std::string(QX_BINARY_DIR) + "/proxytest_clip.flv";
        struct stat st;
        if (::stat(out.c_str(), &st) == 0 && st.st_size > 0) {
            return out;
        }
        // Encoding goes to a name that carries the process id and is renamed when finished. The
        // check above accepts any non-empty file, so writing straight to the final name would let
        // a test running in parallel pick up half a clip.
        std::string tmp = out + ".tmp" + std::to_string(::getpid()) + ".flv";
        runCapture("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                   "sine=frequency=440:sample_rate=44100 -t 4 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p "
                   "-c:a aac -b:a 64k -f flv '" +
                       tmp + "' 2>&1",
                   nullptr, 120);
        ::rename(tmp.c_str(), out.c_str());
        return out;
    }();
    return path;
}

// 40 s of the same picture and tone, for sources that cannot loop a file.
inline const std::string &longClip() {
    // Made and reused in the same way as clip(), under its own name. Encoding ten times the length
    // is the reason for the faster preset and the longer limit of 180 s; -bf 0 leaves out
    // B-frames.
    static std::string path = []() {
        std::string out = std::string(QX_BINARY_DIR) + "/proxytest_long.flv";
        struct stat st;
        if (::stat(out.c_str(), &st) == 0 && st.st_size > 0) {
            return out;
        }
        std::string tmp = out + ".tmp" + std::to_string(::getpid()) + ".flv";
        runCapture("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                   "sine=frequency=440:sample_rate=44100 -t 40 -c:v libx264 -preset ultrafast -g 25 -bf 0 "
                   "-pix_fmt yuv420p -c:a aac -b:a 64k -f flv '" +
                       tmp + "' 2>&1",
                   nullptr, 180);
        ::rename(tmp.c_str(), out.c_str());
        return out;
    }();
    return path;
}

// GStreamer's RTSP server on a free port, serving the long clip at /test.
class RtspServer {
public:
    RtspServer() : port(freePort()) { start(); }
    // Can be called again after stop() and uses the same port, so url() stays valid over a
    // restart. Call stop() first: the new child is started before the assignment drops the old
    // one, which would still hold the port.
    void start() {
        _child = std::make_unique<Child>("exec /usr/bin/python3 '" + std::string(QX_SOURCE_DIR) +
                                         "/tests/support/rtsp_server.py' " + std::to_string(port) + " '" + longClip() +
                                         "' >/dev/null 2>&1");
        // The process exists before it listens; waiting until the port accepts connections keeps
        // the first client from being refused.
        waitFor([&] { return canConnect(port); }, 15s);
    }
    void stop() { _child.reset(); }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/test"; }
    const uint16_t port;

private:
    std::unique_ptr<Child> _child;
};

// ffmpeg publishing the clip in a loop, in real time.
inline std::string loopPublishCmd(const std::string &url) {
    // With exec the shell is replaced by ffmpeg, so the child's pid is that of ffmpeg itself and a
    // signal sent to it, such as SIGSTOP, reaches the publisher and not a shell around it.
    return "exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i '" + clip() + "' -c copy -f flv '" + url +
           "' >/dev/null 2>&1";
}

inline std::string probe(const std::string &url, int timeout_sec = 25) {
    std::string out;
    // rw_timeout is in microseconds: a single read may stall for 15 s, while timeout_sec limits
    // the whole run. The output is plain lines such as "codec_name=h264" and "width=320", without
    // section headings, so callers can search it as text.
    runCapture("ffprobe -v error -rw_timeout 15000000 -show_entries stream=codec_name,width,height -of "
               "default=noprint_wrappers=1 '" +
                   url + "' 2>/dev/null",
               &out, timeout_sec);
    return out;
}

inline bool probeHasVideo(const std::string &url, int timeout_sec = 25) {
    auto out = probe(url, timeout_sec);
    // The codec name alone is not enough: the width shows that ffprobe also learned the picture's
    // size.
    return out.find("codec_name=h264") != std::string::npos && out.find("width=320") != std::string::npos;
}

// Process ids whose command line holds every piece of `needles`.
inline std::vector<int> processesWith(const std::vector<std::string> &needles) {
    std::vector<int> out;
    DIR *d = opendir("/proc");
    if (!d) {
        return out;
    }
    while (dirent *e = readdir(d)) {
        int pid = atoi(e->d_name);
        // Entries that are not processes, such as "self" or "meminfo", turn into 0 here and are
        // skipped.
        if (pid <= 0) {
            continue;
        }
        std::string cmd = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
        // The kernel separates arguments with NUL bytes. As spaces, they let a needle run over
        // several arguments, for example "-f flv".
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
        // The state letter follows the command name, as in "123 (ffmpeg) Z 1". The name may itself
        // contain parentheses, so the last one is searched for. Zombies have ended and only wait
        // to be reaped, so they do not count as running.
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
            continue;
        }
        // An empty command line, as kernel threads have, must not match even when no needles are
        // given.
        bool all = !cmd.empty();
        for (const auto &n : needles) {
            all = all && cmd.find(n) != std::string::npos;
        }
        if (all) {
            out.push_back(pid);
        }
    }
    closedir(d);
    return out;
}

inline std::string md5(const std::string &text) {
    std::string out;
    // printf '%s' adds no newline, which would change the digest. md5sum prints 32 hex digits and
    // then a file name, so the first 32 characters are kept. The text goes into single quotes and
    // must not contain one.
    runCapture("printf '%s' '" + text + "' | md5sum", &out, 10);
    return out.substr(0, 32);
}

// Reads an HTTP-FLV stream on a thread of its own and records each coded video frame's timestamp with
// the time it arrived.
class FlvReader {
public:
    struct Tag {
        uint32_t stamp;
        Clock::time_point at;
    };

    FlvReader(uint16_t port, const std::string &path) {
        _fd = connectLoopback(port);
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (_fd >= 0) {
            (void)!::send(_fd, req.data(), req.size(), MSG_NOSIGNAL);
        }
        // Started in the constructor's body, when all members are initialised, including those
        // declared after _thread.
        _thread = std::thread([this]() { run(); });
    }
    ~FlvReader() {
        // The order matters: the flag ends the loop, shutdown wakes a waiting poll, and the
        // descriptor is closed only after the join. Closed earlier, its number could be given to
        // another socket while the worker still reads from it.
        _stop = true;
        if (_fd >= 0) {
            ::shutdown(_fd, SHUT_RDWR);
        }
        _thread.join();
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    std::vector<Tag> tags() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _tags;
    }
    bool ended() const { return _ended; }

private:
    void run() {
        std::string buf;
        char chunk[65536];
        bool head_done = false;
        size_t pos = 0;
        while (!_stop) {
            pollfd p{_fd, POLLIN, 0};
            // The 200 ms limit bounds how long a quiet stream can delay noticing _stop.
            if (::poll(&p, 1, 200) <= 0) {
                continue;
            }
            ssize_t n = ::recv(_fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                break;
            }
            buf.append(chunk, (size_t)n);
            if (!head_done) {
                // The reply's head may arrive in pieces, so bytes gather in buf until the blank
                // line is found. What follows it in the same read is already body and is kept.
                auto end = buf.find("\r\n\r\n");
                if (end == std::string::npos) {
                    continue;
                }
                _chunked = buf.substr(0, end).find("chunked") != std::string::npos;
                buf = buf.substr(end + 4);
                head_done = true;
            }
            if (_chunked) {
                dechunk(buf);
            } else {
                _body += buf;
                buf.clear();
            }
            // FLV: 9-byte header and the first PreviousTagSize, then tags.
            if (pos == 0 && _body.size() >= 13) {
                pos = 13;
            }
            // A tag has 11 header bytes, its data and a 4-byte trailing size. Size bytes 00 01 2C
            // mean 300, so the tag needs 315 bytes; until they are all there the loop stops and
            // pos stays at the tag's start for the next read.
            while (pos && _body.size() >= pos + 11) {
                const auto *t = reinterpret_cast<const uint8_t *>(_body.data() + pos);
                uint32_t size = (t[1] << 16) | (t[2] << 8) | t[3];
                if (_body.size() < pos + 11 + size + 4) {
                    break;
                }
                // The low 24 bits come first and the top 8 bits in a byte of their own: 00 03 E8
                // followed by 01 gives 16777216 + 1000 = 16778216 ms.
                uint32_t stamp = (t[4] << 16) | (t[5] << 8) | t[6] | (uint32_t(t[7]) << 24);
                // Video tags other than the sequence headers (AVCPacketType 0).
                if (t[0] == 9 && size >= 2 && t[12] != 0) {
                    std::lock_guard<std::mutex> lck(_mtx);
                    _tags.push_back({stamp, Clock::now()});
                }
                pos += 11 + size + 4;
            }
        }
        _ended = true;
    }
    void dechunk(std::string &buf) {
        while (true) {
            auto line = buf.find("\r\n");
            if (line == std::string::npos) {
                return;
            }
            size_t size = strtoul(buf.c_str(), nullptr, 16);
            // A chunk is taken whole or not at all. For "5\r\nhello\r\n" the line end is at 1, so
            // 1 + 2 + 5 + 2 = 10 bytes are needed; a shorter rest stays in buf until more arrives.
            if (buf.size() < line + 2 + size + 2) {
                return;
            }
            _body.append(buf, line + 2, size);
            buf.erase(0, line + 2 + size + 2);
        }
    }

    int _fd = -1;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _ended{false};
    bool _chunked = false;
    std::string _body;
    std::mutex _mtx;
    std::vector<Tag> _tags;
};

// An API call that may wait for a remote peer: a longer answer limit than plain requests.
inline HttpReply apiSlow(HostConfig &config, const std::string &route, const std::string &query,
                         std::chrono::milliseconds limit = 40s) {
    return httpRequest(config.httpPort, "GET", config.api(route, query), {}, "", limit);
}

} // namespace proxytest
