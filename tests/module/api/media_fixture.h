#pragma once
// The module through its facade with a live stream published by ffmpeg, and clients that know
// their own ports: an HTTP-FLV reader that parses the tags it gets (type, timestamp, key frame,
// arrival time) and sees the connection end, and the management API with JSON/XML helpers.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <set>

#include "device_fixture.h"

namespace mediatest {

using namespace qxtest;
using devtest::shellQuote;
using testsupport::Child;

inline uint16_t localPortOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Reads an HTTP-FLV stream (HTTP/1.0: the body is the FLV file itself) and keeps every tag's
// header until destroyed.
class FlvTagReader {
public:
    struct Tag {
        int type = 0; // 8 audio, 9 video, 18 script
        uint32_t stamp = 0;
        bool key = false;
        Clock::time_point arrived;
    };

    FlvTagReader(uint16_t port, const std::string &path) {
        _fd = connectLoopback(port);
        if (_fd < 0) {
            return;
        }
        _local_port = localPortOf(_fd);
        const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        send(_fd, req.data(), req.size(), MSG_NOSIGNAL);
        _thread = std::thread([this]() { run(); });
    }
    ~FlvTagReader() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
        if (_fd >= 0) {
            close(_fd);
        }
    }
    uint16_t localPort() const { return _local_port; }
    int status() const { return _status.load(); }
    bool ended() const { return _ended.load(); }
    std::vector<Tag> tags() const {
        std::lock_guard<std::mutex> lck(_mtx);
        return _tags;
    }
    size_t tagCount() const {
        std::lock_guard<std::mutex> lck(_mtx);
        return _tags.size();
    }
    // The last video tag's stamp, or -1.
    int64_t lastVideoStamp() const {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto it = _tags.rbegin(); it != _tags.rend(); ++it) {
            if (it->type == 9) {
                return it->stamp;
            }
        }
        return -1;
    }

private:
    void run() {
        std::string buf;
        bool head_done = false;
        size_t pos = 0;
        char chunk[65536];
        while (!_stop.load()) {
            pollfd p{_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            ssize_t n = recv(_fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                _ended = true;
                return;
            }
            buf.append(chunk, (size_t)n);
            if (!head_done) {
                size_t end = buf.find("\r\n\r\n");
                if (end == std::string::npos) {
                    continue;
                }
                _status = atoi(buf.c_str() + buf.find(' ') + 1);
                head_done = true;
                // FLV header (9 bytes) and the first previous-tag size.
                pos = end + 4 + 9 + 4;
            }
            for (;;) {
                if (buf.size() < pos + 11) {
                    break;
                }
                const auto *h = reinterpret_cast<const uint8_t *>(buf.data() + pos);
                const size_t size = (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3];
                if (buf.size() < pos + 11 + size + 4) {
                    break;
                }
                Tag tag;
                tag.type = h[0] & 0x1f;
                tag.stamp = (uint32_t(h[7]) << 24) | (uint32_t(h[4]) << 16) | (uint32_t(h[5]) << 8) | h[6];
                tag.key = tag.type == 9 && size > 0 && (h[11] >> 4) == 1;
                tag.arrived = Clock::now();
                {
                    std::lock_guard<std::mutex> lck(_mtx);
                    _tags.push_back(tag);
                }
                pos += 11 + size + 4;
            }
            if (pos > (1u << 20)) {
                buf.erase(0, pos);
                pos = 0;
            }
        }
    }

    int _fd = -1;
    uint16_t _local_port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _ended{false};
    std::atomic<int> _status{0};
    mutable std::mutex _mtx;
    std::vector<Tag> _tags;
    std::thread _thread;
};

// The module on fresh ports, MP4 recordings below its own folder, and a client of its API.
class MediaModule {
public:
    MediaModule() {
        config.extra["device.interfaces"] = "lo";
        config.extra["protocol.continue_push_ms"] = "0";
        config.extra["protocol.mp4_save_path"] = recordRoot();
        config.extra["protocol.hls_save_path"] = config.dir.path() + "/www";
        config.extra["general.streamNoneReaderDelayMS"] = "3000";
        config.extra["general.maxStreamWaitMS"] = "5000";
    }
    ~MediaModule() { host.stop(); }

    std::string recordRoot() const { return config.dir.path() + "/rec"; }
    std::string rtmpUrl(const std::string &app_stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/" + app_stream;
    }
    std::string httpUrl(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(config.httpPort) + path;
    }

    // The JSON answer of a deferred route.
    Json::Value json(const std::string &route, const std::string &query = std::string()) {
        return host.api(route, query).json();
    }
    // The XML answer of a map route.
    std::string xml(const std::string &route, const std::string &query = std::string()) {
        return host.api(route, query).body;
    }
    // Whether the map route answered the error reply (Result 0 and a msg).
    static bool isError(const std::string &xml) { return xml.find("<Result>0</Result>") != std::string::npos; }

    bool online(const std::string &app, const std::string &stream, const std::string &schema = "rtmp") {
        auto reply =
            xml("isMediaOnline", "schema=" + schema + "&vhost=__defaultVhost__&app=" + app + "&stream=" + stream);
        return reply.find("<online>1</online>") != std::string::npos ||
               reply.find("<online>true</online>") != std::string::npos;
    }
    Json::Value mediaInfo(const std::string &app, const std::string &stream, const std::string &schema = "rtmp") {
        return json("getMediaInfo", "schema=" + schema + "&vhost=__defaultVhost__&app=" + app + "&stream=" + stream);
    }
    // Waits until the stream's video track has counted `frames` frames (ffmpeg pushes in real time).
    bool waitFrames(const std::string &app, const std::string &stream, uint64_t frames,
                    std::chrono::milliseconds limit = 60s) {
        return waitFor(
            [&]() {
                auto info = mediaInfo(app, stream);
                for (auto &t : info["tracks"]) {
                    if (t["codec_type"].asInt() == 0 && t["frames"].asUInt64() >= frames) {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

    HostConfig config;
    Host host{config};
};

// Every session of getAllSession (JSON made from its XML would lose types: the test reads the
// elements it needs by name from each "<data>" block).
struct SessionRow {
    std::string id;
    std::string type;
    int local_port = 0;
    int peer_port = 0;
};

// The "<data>" blocks of an XML reply as lists of their simple elements.
inline std::vector<std::map<std::string, std::string>> xmlBlocks(const std::string &xml, const std::string &name) {
    std::vector<std::map<std::string, std::string>> out;
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    size_t pos = 0;
    while ((pos = xml.find(open, pos)) != std::string::npos) {
        size_t end = xml.find(close, pos);
        if (end == std::string::npos) {
            break;
        }
        std::string inner = xml.substr(pos + open.size(), end - pos - open.size());
        // A nested object is written as its element twice: skip the outer one.
        if (inner.find_first_not_of(" \r\n") != std::string::npos && inner.find(open) != std::string::npos) {
            pos += open.size();
            continue;
        }
        std::map<std::string, std::string> fields;
        std::istringstream in(inner);
        std::string line;
        while (std::getline(in, line)) {
            size_t a = line.find('<');
            size_t b = line.find('>', a);
            if (a == std::string::npos || b == std::string::npos || line[a + 1] == '/') {
                continue;
            }
            std::string key = line.substr(a + 1, b - a - 1);
            size_t c = line.find("</" + key + ">", b);
            if (c == std::string::npos) {
                continue;
            }
            fields[key] = line.substr(b + 1, c - b - 1);
        }
        out.push_back(fields);
        pos = end + close.size();
    }
    return out;
}

inline std::vector<SessionRow> sessions(MediaModule &m, const std::string &query = std::string()) {
    std::vector<SessionRow> out;
    for (auto &f : xmlBlocks(m.xml("getAllSession", query), "data")) {
        SessionRow row;
        row.id = f["id"];
        row.type = f["typeid"];
        row.local_port = atoi(f["local_port"].c_str());
        row.peer_port = atoi(f["peer_port"].c_str());
        out.push_back(row);
    }
    return out;
}

// Today's day folder name, as the recorder names it (local time).
inline std::string today() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[16];
    strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return buf;
}

// Every path below `root` with its kind, for comparing a tree before and after.
inline std::string treeOf(const std::string &root) {
    std::string out;
    devtest::runCommand("find " + shellQuote(root) + " -printf '%y %p %s\\n' | sort", &out);
    return out;
}

} // namespace mediatest
