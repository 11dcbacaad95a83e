#pragma once
// Shared pieces of the fMP4, TS and HLS tests: the HTTP and RTMP servers, an ffmpeg publisher, a
// raw live client (answer head, then the body through the chunked coding when it is used) and an
// HLS client with a cookie jar.
#include "tests/mediakit/Session/Http/http_session_fixture.h"

// Listeners are written with the broadcasts' full parameter lists and use only some of them.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "tests/mediakit/Session/Rtmp/rtmp_fixture.h"

#include <any>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <sys/socket.h>

#include "mediakit/Forms/Fmp4/FMP4MediaSource.h"
#include "mediakit/Forms/Hls/HlsMediaSource.h"
#include "mediakit/Forms/Ts/TSMediaSource.h"
#include "mediakit/Wire/Http/HttpChunkedDecoder.h"
#include "mediakit/Session/Http/HttpHlsServer.h"

namespace formstest {

using httptest::waitFor;

// Reads one live answer: its head, then body bytes as they come.
class LiveClient {
public:
    LiveClient(uint16_t port, const std::string &path, int rcvbuf = 0, const std::string &extra_headers = "") {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf) {
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            ::close(_fd);
            _fd = -1;
            return;
        }
        nettest::sendAll(_fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                  extra_headers + "\r\n");
    }
    ~LiveClient() { close(); }
    LiveClient(const LiveClient &) = delete;
    LiveClient &operator=(const LiveClient &) = delete;

    void close() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    bool connected() const { return _fd >= 0; }
    bool eof() const { return _eof; }

    // Reads for up to `ms` (or until `until` holds, or `quiet_ms` without data once something came).
    // False when the connection ended.
    bool pump(int ms, const std::function<bool()> &until = nullptr, int quiet_ms = 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        auto last = std::chrono::steady_clock::now();
        while (_fd >= 0 && !_eof) {
            if (until && until()) {
                return true;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (quiet_ms && now - last >= std::chrono::milliseconds(quiet_ms))) {
                return true;
            }
            pollfd pfd{_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            char buf[65536];
            auto n = ::recv(_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                _eof = true;
                break;
            }
            last = std::chrono::steady_clock::now();
            feed(buf, static_cast<size_t>(n));
        }
        return !_eof;
    }

    int status = 0;
    mediakit::StrCaseMap headers;
    bool headDone = false;
    bool bad = false;
    std::string body;

private:
    void feed(const char *data, size_t len) {
        if (!headDone) {
            _head.append(data, len);
            auto end = _head.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            mediakit::Parser p;
            p.parseResponse(std::string_view(_head.data(), end + 4));
            status = p.status();
            headers = p.getHeader();
            headDone = true;
            _chunked = mediakit::strCaseEqual(headers.getValue("Transfer-Encoding"), "chunked");
            std::string rest = _head.substr(end + 4);
            _head.clear();
            if (!rest.empty()) {
                feed(rest.data(), rest.size());
            }
            return;
        }
        if (!_chunked) {
            body.append(data, len);
            return;
        }
        size_t off = 0;
        while (off < len && !bad) {
            size_t used = 0;
            auto st = _chunks.decode(data + off, len - off, used, [this](const char *d, size_t n) {
                body.append(d, n);
                return true;
            });
            off += used;
            if (st == mediakit::HttpChunkedDecoder::Status::Error) {
                bad = true;
            }
            if (st != mediakit::HttpChunkedDecoder::Status::NeedMore) {
                break;
            }
        }
    }

    int _fd = -1;
    bool _eof = false;
    bool _chunked = false;
    std::string _head;
    mediakit::HttpChunkedDecoder _chunks;
};

// An HLS client on one keep-alive connection that keeps the cookie the server sets (unless told
// not to), like a browser.
class HlsClient {
public:
    HlsClient(uint16_t port, std::string user_agent, bool keep_cookies = true)
        : _port(port), _ua(std::move(user_agent)), _keep(keep_cookies) {}

    httptest::Response get(const std::string &path) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!_conn || !_conn->connected()) {
                _conn = std::make_unique<httptest::HttpClient>(_port);
            }
            std::string extra = "User-Agent: " + _ua + "\r\n";
            if (!_cookie.empty()) {
                extra += "Cookie: other=1; " + _cookie + "\r\n";
            }
            auto r = _conn->request(httptest::get(path, extra));
            if (!r.ok) {
                // The server may have closed an idle connection: once more on a new one.
                _conn.reset();
                continue;
            }
            const std::string &set = r["Set-Cookie"];
            if (_keep && !set.empty()) {
                _cookie = set.substr(0, set.find(';'));
            }
            if (r["Connection"] == "close") {
                _conn.reset();
            }
            return r;
        }
        return httptest::Response();
    }

    // Fetches the playlist and every segment it lists that was not fetched yet; returns the
    // segment bytes received.
    size_t poll(const std::string &dir, const std::string &playlist = "hls.m3u8") {
        auto pl = get(dir + playlist);
        size_t bytes = 0;
        if (pl.status != 200) {
            return 0;
        }
        for (auto &line : toolkit::split(pl.body, "\n")) {
            std::string name = toolkit::trim(std::string(line));
            if (name.empty() || name[0] == '#' || _seen.count(name)) {
                continue;
            }
            auto seg = get(dir + name);
            if (seg.status == 200) {
                _seen.insert(name);
                bytes += seg.body.size();
            }
        }
        _bytes += bytes;
        return bytes;
    }

    const std::string &cookie() const { return _cookie; }
    size_t bytes() const { return _bytes; }

private:
    uint16_t _port;
    std::string _ua;
    bool _keep;
    std::string _cookie;
    std::set<std::string> _seen;
    size_t _bytes = 0;
    std::unique_ptr<httptest::HttpClient> _conn;
};

// Broadcasts seen during one test.
struct Events {
    std::mutex mtx;
    std::vector<std::pair<std::string, bool>> changes; // "schema://vhost/app/stream", registered
    std::vector<std::string> played;                   // "schema/stream"
    struct Flow {
        std::string schema;
        std::string stream;
        uint64_t bytes;
        uint64_t seconds;
        bool player;
        std::string peer;
    };
    std::vector<Flow> flows;

    size_t countChanges(const std::string &url, bool regist) {
        std::lock_guard<std::mutex> lck(mtx);
        size_t n = 0;
        for (auto &c : changes) {
            n += c.first == url && c.second == regist;
        }
        return n;
    }
    size_t countPlayed(const std::string &what) {
        std::lock_guard<std::mutex> lck(mtx);
        size_t n = 0;
        for (auto &p : played) {
            n += p == what;
        }
        return n;
    }
    std::vector<Flow> flowsOf(const std::string &schema, const std::string &stream) {
        std::lock_guard<std::mutex> lck(mtx);
        std::vector<Flow> out;
        for (auto &f : flows) {
            if (f.schema == schema && f.stream == stream) {
                out.push_back(f);
            }
        }
        return out;
    }
};

// HTTP and RTMP servers with the forms' settings, and the broadcasts recorded.
class FormsTest : public httptest::HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        _config.set(mediakit::General::kFlowThreshold, "0");
        // These cases end streams with their publishers (nothing waits for a new one).
        _config.set(mediakit::Protocol::kContinuePushMS, "0");
        // Short segments keep the HLS tests quick: the clip has a key frame every second.
        _config.set(mediakit::Hls::kSegmentDuration, "1");
        listen(mediakit::Broadcast::kBroadcastMediaChanged, [this](BroadcastMediaChangedArgs) {
            std::lock_guard<std::mutex> lck(_events.mtx);
            _events.changes.emplace_back(sender.getUrl(), bRegist);
        });
        listen(mediakit::Broadcast::kBroadcastMediaPlayed, [this](BroadcastMediaPlayedArgs) {
            {
                std::lock_guard<std::mutex> lck(_events.mtx);
                _events.played.push_back(args.schema + "/" + args.stream);
            }
            std::string answer;
            {
                std::lock_guard<std::mutex> lck(_refuse_mtx);
                answer = _refuse;
            }
            invoker(answer);
        });
        listen(mediakit::Broadcast::kBroadcastFlowReport, [this](BroadcastFlowReportArgs) {
            std::lock_guard<std::mutex> lck(_events.mtx);
            _events.flows.push_back(
                {args.schema, args.stream, totalBytes, totalDuration, isPlayer, sender.get_peer_ip()});
        });
    }

    void refusePlays(const std::string &why) {
        std::lock_guard<std::mutex> lck(_refuse_mtx);
        _refuse = why;
    }

    std::string httpUrl(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

    // ffmpeg publishing the H.264/AAC clip in a loop, in real time.
    std::unique_ptr<rtmptest::Child> publish(const std::string &stream, const std::string &app = "live") {
        const auto &clip = rtmptest::h264FlvClip();
        return std::make_unique<rtmptest::Child>("exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i '" +
                                                 clip + "' -c copy -f flv '" + _rtmp.url(stream, app) +
                                                 "' >/dev/null 2>&1");
    }

    static mediakit::MediaSource::Ptr find(const std::string &schema, const std::string &stream,
                                           const std::string &app = "live") {
        return mediakit::MediaSource::find(schema, DEFAULT_VHOST, app, stream);
    }

    static bool waitRegistered(const std::string &schema, const std::string &stream, int timeout_ms = 20000) {
        return waitFor([&]() { return find(schema, stream) != nullptr; }, timeout_ms);
    }

    rtmptest::Servers _rtmp;
    Events _events;
    std::mutex _refuse_mtx;
    std::string _refuse;
};

} // namespace formstest
