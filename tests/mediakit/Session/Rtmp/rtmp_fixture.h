/*
 * Runs RTMP and RTMPS servers inside the test process and drives them over loopback, with ffmpeg
 * children or with a blocking client. Clips are made on first use and can be read back as messages
 * for pushClip to send. Received bytes go from recvSome through feed, which cuts them into a
 * queue, to next, which hands out one message at a time; waitCommand, media and mediaUntilQuiet
 * loop over next. No thread reads in the background, so pings and acknowledgements go out only
 * while a test is in such a loop. A test calls connect first, then publish or play.
 */
#pragma once
// Shared pieces of the RTMP server tests: short ffmpeg-made clips (made once, kept in the build
// tree), the servers under test, child processes (ffmpeg, ffprobe), and a blocking RTMP client
// built on the wire layer for what ffmpeg cannot do (H.265, malformed input, slow readers).
#include <gtest/gtest.h>

#include "tests/support/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Core/config.h"
#include "mediakit/Wire/Flv/FlvContainer.h"
#include "mediakit/Wire/Rtmp/RtmpChunk.h"
#include "mediakit/Wire/Rtmp/RtmpHandshake.h"
#include "mediakit/Forms/Rtmp/RtmpMediaSource.h"
#include "mediakit/Wire/Rtmp/RtmpPacket.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"
#include "mediakit/Session/Rtmp/RtmpSession.h"
#include "tests/support/scoped_config.h"
#include "toolkit/Network/SessionWithSSL.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mINI.h"

namespace rtmptest {

// The condition is tested at least once, even with a time-out of 0, and on the calling thread, so
// it must not block.
inline bool waitFor(const std::function<bool()> &pred, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // One last look, for a condition that came true during the final sleep.
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string tempPath(const std::string &name) {
    return std::string(QX_BINARY_DIR) + "/rtmpsession_" + name;
}

// An empty file counts as missing, so makeClip makes it again.
inline bool fileReady(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

using testsupport::runCapture;

// Makes `path` with the ffmpeg arguments unless it exists; concurrent test processes each write
// their own temporary file and rename it into place.
inline std::string makeClip(const std::string &name, const std::string &ffmpeg_args) {
    auto path = tempPath(name);
    if (fileReady(path)) {
        return path;
    }
    // The process id keeps parallel runs apart and the extension is repeated at the end:
    // "h264_aac.flv" becomes "rtmpsession_h264_aac.flv.tmp1234.flv" for process 1234. The name
    // must contain a dot, or substr throws.
    auto tmp = path + ".tmp" + std::to_string(::getpid()) + name.substr(name.rfind('.'));
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + ffmpeg_args + " " + tmp + " 2>&1";
    std::string out;
    if (runCapture(cmd, &out, 120) != 0 || !fileReady(tmp)) {
        // Marks the test as failed but does not stop it; the caller still gets the path, with no
        // usable file behind it.
        ADD_FAILURE() << "could not make " << name << ": " << out;
        return path;
    }
    ::rename(tmp.c_str(), path.c_str());
    // If two processes made the same clip, the later rename replaces the earlier file in one step,
    // so a reader sees a whole clip either way.
    return path;
}

// 4 s of 320x240 video at 25 fps (a key frame every second) and a 44.1 kHz AAC tone.
inline const std::string &h264FlvClip() {
    // The static runs makeClip once per process, so a failure is not tried again by later tests.
    static std::string path = makeClip(
        "h264_aac.flv", "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                        "-t 4 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv");
    return path;
}

inline const std::string &h264Mp4Clip() {
    static std::string path = makeClip(
        "h264_aac.mp4", "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                        "-t 4 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f mp4");
    return path;
}

// H.265 elementary stream (Annex B, no B-frames, a key frame every second) of the same picture.
inline const std::string &h265AnnexbClip() {
    static std::string path =
        makeClip("h265.hevc", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 3 -c:v libx265 -preset ultrafast "
                              "-x265-params log-level=none:bframes=0:keyint=25:min-keyint=25 -pix_fmt yuv420p -f hevc");
    return path;
}

// Gives an empty string for a file that cannot be opened, the same as for an empty one.
inline std::string loadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The audio and video tags of an FLV file as RTMP messages, and its metadata.
struct FlvContent {
    mediakit::AMFValue meta;
    std::vector<mediakit::RtmpPacket::Ptr> packets;
};

inline FlvContent readFlv(const std::string &path) {
    FlvContent out;
    auto data = loadFile(path);
    mediakit::FlvDemuxer demux;
    // The demuxer calls back for each tag in file order, so packets keeps the order in which the
    // clip has to be sent. A data tag only updates the metadata, and tags of other types are
    // dropped.
    demux.inputAll(data.data(), data.size(), [&](mediakit::RtmpPacket::Ptr pkt) {
        if (pkt->_type_id == mediakit::MSG_DATA) {
            std::vector<mediakit::AMFValue> values;
            if (mediakit::parseDataMessage(*pkt, values)) {
                mediakit::getMetaData(values, out.meta);
            }
        } else if (pkt->isAudio() || pkt->isVideo()) {
            out.packets.push_back(pkt);
        }
    });
    return out;
}

inline const FlvContent &h264Content() {
    // Read once and shared by the tests of the process, which is why callers get it const.
    static FlvContent content = readFlv(h264FlvClip());
    return content;
}

// ffprobe's stream lines ("codec_name=h264", "width=320", ...) of a URL or file.
inline std::string probe(const std::string &url, int timeout_sec = 20) {
    // The exit status is ignored: a failed probe shows as missing lines in the result. ffprobe's
    // own I/O limit is given in microseconds, 15 s, so that it gives up before the default process
    // limit of 20 s.
    std::string out;
    runCapture("ffprobe -v error -rw_timeout 15000000 -show_entries stream=codec_name,codec_type,width,height,"
               "sample_rate -of default=noprint_wrappers=1 '" +
                   url + "' 2>/dev/null",
               &out, timeout_sec);
    return out;
}

using testsupport::Child;

// ffmpeg publishing a clip in real time.
inline std::string publishCmd(const std::string &clip, const std::string &url, const std::string &extra = "") {
    // Nothing is encoded again, so the server receives the clip's own frames. `extra` stands after
    // the input and so acts as output options. The quotes keep the shell from reading a "&" or "?"
    // in the URL.
    return "exec ffmpeg -hide_banner -loglevel error -re -i '" + clip + "' -c copy " + extra + " -f flv '" + url +
           "' >/dev/null 2>&1";
}

// The RTMP and RTMPS servers of one test, on ephemeral loopback ports.
struct Servers {
    toolkit::TcpServer::Ptr rtmp;
    toolkit::TcpServer::Ptr rtmps;
    uint16_t port = 0;
    uint16_t ssl_port = 0;

    // Port 0 lets the system choose, so tests running side by side do not collide. The real ports
    // are known only after start, and url and sslUrl are built from them.
    Servers() {
        rtmp = std::make_shared<toolkit::TcpServer>();
        rtmp->start<mediakit::RtmpSession>(0, "127.0.0.1");
        port = rtmp->getPort();
        rtmps = std::make_shared<toolkit::TcpServer>();
        rtmps->start<toolkit::SessionWithSSL<mediakit::RtmpSession>>(0, "127.0.0.1");
        ssl_port = rtmps->getPort();
    }
    // Releasing a server posts its clean-up to the pollers; let them run it before the test (and
    // perhaps the process) ends, so nothing is left queued at exit.
    ~Servers() {
        rtmp.reset();
        rtmps.reset();
        // The first round runs the clean-up already posted, the second what that clean-up posted
        // in turn. sync waits for each poller, so this must not run while a poller is itself
        // waiting for the test thread.
        for (int round = 0; round < 2; ++round) {
            toolkit::EventPollerPool::Instance().for_each(
                [](const toolkit::EventPoller::Ptr &poller) { poller->sync([] {}); });
        }
    }
    Servers(const Servers &) = delete;
    Servers &operator=(const Servers &) = delete;

    std::string url(const std::string &stream, const std::string &app = "live") const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app + "/" + stream;
    }
    std::string sslUrl(const std::string &stream, const std::string &app = "live") const {
        return "rtmps://127.0.0.1:" + std::to_string(ssl_port) + "/" + app + "/" + stream;
    }
};

// Sets configuration keys for one test and restores them (with the reload broadcast) after it.
class ConfigGuard : public testsupport::ConfigOverride {
public:
    // The values are applied here in key order; undoing them is left to the base class, so the
    // guard has to live as long as the setting is needed.
    explicit ConfigGuard(const std::map<std::string, std::string> &values) {
        for (auto &kv : values) {
            set(kv.first, kv.second);
        }
    }
};

// The registered "rtmp" source of live/<stream>.
inline mediakit::RtmpMediaSource::Ptr findRtmp(const std::string &stream, const std::string &app = "live") {
    // Null while no such stream is registered, which is what tests poll for, and also if the
    // source found is of another class.
    return std::dynamic_pointer_cast<mediakit::RtmpMediaSource>(
        mediakit::MediaSource::find("rtmp", DEFAULT_VHOST, app, stream));
}

// A blocking RTMP client on loopback for the tests.
class TestClient {
public:
    TestClient() : _demux() {}
    ~TestClient() { close(); }
    // A copy would own the same descriptor and close it a second time.
    TestClient(const TestClient &) = delete;
    TestClient &operator=(const TestClient &) = delete;

    // Use an object for one connection only: the closed and failed flags and the chunk state are
    // never reset. When connect fails, the socket stays with the object until close.
    bool open(uint16_t port, int rcvbuf = 0) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (_fd < 0) {
            return false;
        }
        // Has to come before connect, because TCP settles the window scale while the connection is
        // set up. A small buffer makes the client a slow reader that soon holds the server back.
        if (rcvbuf) {
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        // Small commands go out at once and do not wait for earlier data to be acknowledged.
        int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }

    bool handshake(bool complex = true) {
        mediakit::RtmpHandshakeClient hs(complex);
        if (!sendRaw(hs.start())) {
            return false;
        }
        // The limit is looked at only when a read brings nothing, so a server that keeps sending
        // is judged by the handshake object alone.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!hs.finished()) {
            std::string in;
            if (!recvSome(in, 200)) {
                // recvSome returns false both for 200 ms of silence and for a closed connection;
                // only the second ends the attempt at once.
                if (_closed || std::chrono::steady_clock::now() > deadline) {
                    return false;
                }
                continue;
            }
            std::string out;
            auto r = hs.input(in.data(), in.size(), out);
            if (!out.empty()) {
                sendRaw(out);
            }
            if (r.failed()) {
                return false;
            }
            if (r.done()) {
                // The read may run past the handshake into the server's first chunks. Those bytes
                // must reach the demuxer before anything read later, or it would lose the chunk
                // boundaries: of a 3100-byte read with 3073 used, 27 are kept for next.
                _pending.append(in.substr(r.used));
            }
        }
        return true;
    }

    // TCP, handshake, our chunk size, connect; true when connect succeeded.
    bool connect(uint16_t port, const std::string &app = "live", bool complex = true) {
        if (!open(port) || !handshake(complex)) {
            return false;
        }
        // The server is told first, then the muxer changes, so both sides switch at the same
        // message. With the order turned round, the announcement itself would be sent under a size
        // the server does not know yet.
        sendMessage(*mediakit::makeSetChunkSizePacket(60000));
        _mux.setChunkSize(60000);
        sendCommand(mediakit::makeConnectBody(1, app, "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app));
        auto reply = waitCommand({"_result", "_error"}, 5000);
        // A time-out gives a command with an empty name, which fails here just like "_error".
        return reply.name == "_result";
    }

    // createStream, then publish; returns the onStatus code.
    std::string publish(const std::string &stream) {
        // The transaction numbers go on from connect's 1, but replies are matched by name only, so
        // commands have to be sent one at a time.
        sendCommand(mediakit::makeCreateStreamBody(2));
        if (waitCommand({"_result"}, 5000).name != "_result") {
            return "";
        }
        // Stream 1 is fixed here, in play and in sendMedia; the id in the createStream reply is
        // not read.
        sendCommand(mediakit::makePublishBody(3, stream), 1);
        return waitStatus(5000);
    }

    // createStream, then play; returns the first onStatus code.
    std::string play(const std::string &stream, int timeout_ms = 10000) {
        sendCommand(mediakit::makeCreateStreamBody(2));
        if (waitCommand({"_result"}, 5000).name != "_result") {
            return "";
        }
        sendCommand(mediakit::makePlayBody(3, stream), 1);
        // Media that arrives before the status is not lost: waitCommand sets it aside for media or
        // mediaUntilQuiet.
        return waitStatus(timeout_ms);
    }

    void sendCommand(const std::string &body, uint32_t stream_id = 0) {
        sendMessage(*mediakit::makeCommandPacket(body, stream_id, stream_id ? 8 : 3));
    }

    bool sendMessage(const mediakit::RtmpPacket &pkt) {
        // All messages must go through the one _mux, since a chunk header may depend on what was
        // sent before it.
        std::string out;
        _mux.append(out, pkt);
        return sendRaw(out);
    }

    // A media message on stream 1 (chunk stream 4 audio, 6 video).
    bool sendMedia(const mediakit::RtmpPacket &pkt, uint32_t stamp) {
        // The caller's stamp is sent in place of the packet's own, so a test can shift or repeat
        // time without changing a shared packet.
        std::string out;
        _mux.append(out, pkt.isAudio() ? 4 : 6, pkt._type_id, stamp, 1, pkt.data(), pkt.size());
        return sendRaw(out);
    }

    bool sendRaw(const std::string &data) {
        size_t off = 0;
        while (off < data.size()) {
            // send may take only part of the data, hence the loop; it blocks while the server does
            // not read. MSG_NOSIGNAL turns a connection closed by the peer into an error return,
            // where a SIGPIPE would end the whole test process.
            ssize_t n = ::send(_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += size_t(n);
        }
        return true;
    }

    // The next message from the server (acknowledged and ping-answered on the way); null on time-out
    // or when the connection closed.
    mediakit::RtmpPacket::Ptr next(int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // What was already cut into messages comes out first, even if the time is up or the
            // connection has closed or failed since.
            if (!_queue.empty()) {
                auto pkt = _queue.front();
                _queue.pop_front();
                // Pings are answered when the message is handed out, not when it is received, so a
                // ping behind unread messages waits for them.
                onControl(*pkt);
                return pkt;
            }
            // Only the handshake fills _pending. It is older than anything still in the socket and
            // so is fed first.
            if (!_pending.empty()) {
                std::string data;
                data.swap(_pending);
                feed(data);
                continue;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            // After a chunk error the boundaries are lost, so no more is read from the socket.
            if (left <= 0 || _closed || _failed) {
                return nullptr;
            }
            std::string in;
            // Waits in slices of at most 200 ms; a longer wait goes round the loop again with the
            // time that is left.
            if (recvSome(in, int(std::min<int64_t>(left, 200)))) {
                feed(in);
            }
        }
    }

    // Waits for one of the named commands; skips everything else.
    mediakit::RtmpCommand waitCommand(const std::vector<std::string> &names, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            // Short slices let the loop see its own deadline, which it can overrun by about 50 ms.
            auto pkt = next(50);
            if (!pkt) {
                if (_closed) {
                    break;
                }
                continue;
            }
            mediakit::RtmpCommand cmd;
            if ((pkt->_type_id == mediakit::MSG_CMD || pkt->_type_id == mediakit::MSG_CMD3) &&
                mediakit::parseCommand(*pkt, cmd)) {
                for (auto &n : names) {
                    if (cmd.name == n) {
                        return cmd;
                    }
                }
            } else if (pkt->isAudio() || pkt->isVideo()) {
                // Kept for media and mediaUntilQuiet, so frames that come ahead of a reply still
                // count. Other commands and data messages are dropped here.
                _media.push_back(pkt);
            }
        }
        // An empty name is the sign that nothing matched in time.
        return {};
    }

    // The code of the next onStatus.
    std::string waitStatus(int timeout_ms) {
        auto cmd = waitCommand({"onStatus", "_error"}, timeout_ms);
        if (cmd.name.empty()) {
            return "";
        }
        auto &info = cmd.name == "onStatus" ? cmd.arg(0) : cmd.arg(0);
        // Kept for lastDescription; a wait that ends with no command leaves the earlier text in
        // place.
        _last_description = info["description"].asString();
        return info["code"].asString();
    }

    // Skips statuses until `code` (true) or the time is up.
    bool waitForStatus(const std::string &code, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The count is cut to whole milliseconds, so with 0.4 ms left it would be 0; adding 1
            // still gives the last wait some time.
            auto got = waitStatus(int(left.count()) + 1);
            if (got == code) {
                return true;
            }
            if (got.empty()) {
                return false;
            }
        }
        return false;
    }

    // Collects audio/video messages until `count` arrived or the time is up.
    std::vector<mediakit::RtmpPacket::Ptr> media(size_t count, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::vector<mediakit::RtmpPacket::Ptr> out;
        // Starts with the frames waitCommand set aside, which are older than any still to come.
        // They are all taken, so the result can exceed count: five set aside and a count of 3
        // return five.
        out.swap(_media);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            auto pkt = next(50);
            if (!pkt) {
                if (_closed) {
                    break;
                }
                continue;
            }
            if (pkt->isAudio() || pkt->isVideo()) {
                out.push_back(pkt);
            } else if (pkt->_type_id == mediakit::MSG_DATA) {
                // Metadata and other data messages do not count towards the total but stay
                // readable through dataMessages.
                _data.push_back(pkt);
            }
        }
        // Fewer than count means that the time ran out or the connection closed, so callers have
        // to check the size.
        return out;
    }

    // Collects audio/video messages until none came for quiet_ms (or the time is up).
    std::vector<mediakit::RtmpPacket::Ptr> mediaUntilQuiet(int quiet_ms, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::vector<mediakit::RtmpPacket::Ptr> out;
        out.swap(_media);
        // The quiet time runs from the call on, so a server that sends nothing at all ends the
        // wait after quiet_ms.
        auto last = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline &&
               std::chrono::steady_clock::now() - last < std::chrono::milliseconds(quiet_ms)) {
            // The slice limits how late the quiet is noticed: a quiet_ms of 100 ends after about
            // 100 to 120 ms.
            auto pkt = next(20);
            if (!pkt) {
                if (_closed) {
                    break;
                }
                continue;
            }
            // Every message restarts the quiet time, also one that is neither audio nor video.
            last = std::chrono::steady_clock::now();
            if (pkt->isAudio() || pkt->isVideo()) {
                out.push_back(pkt);
            } else if (pkt->_type_id == mediakit::MSG_DATA) {
                _data.push_back(pkt);
            }
        }
        return out;
    }

    // True once the server closed the connection (reading and dropping whatever comes first).
    bool waitClosed(int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!_closed && std::chrono::steady_clock::now() < deadline) {
            std::string in;
            // The end of the connection shows only after all data before it has been read, so the
            // data is taken and counted. It skips the demuxer, and no ping is answered meanwhile:
            // call this last, as messages can no longer be cut correctly afterwards.
            if (recvSome(in, 100)) {
                _received_after += in.size();
            }
        }
        return _closed;
    }

    // May be called twice, so a test can close early and the destructor still runs. It does not
    // set _closed, which speaks only of an end seen while reading.
    void close() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

    int fd() const { return _fd; }
    bool closed() const { return _closed; }
    const std::string &lastDescription() const { return _last_description; }
    const std::vector<mediakit::RtmpPacket::Ptr> &dataMessages() const { return _data; }
    size_t bytesAfter() const { return _received_after; }
    uint64_t bytesReceived() const { return _bytes; }

private:
    // False means no data, for any reason; callers look at _closed to tell a time-out from the
    // end. On success the old content of `out` is replaced, not extended.
    bool recvSome(std::string &out, int timeout_ms) {
        if (_fd < 0 || _closed) {
            return false;
        }
        pollfd pfd{_fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, timeout_ms);
        if (r <= 0) {
            return false;
        }
        char buf[65536];
        ssize_t n = ::recv(_fd, buf, sizeof(buf), 0);
        // 0 is an orderly close by the server and a negative value an error such as a reset; both
        // count as closed.
        if (n <= 0) {
            _closed = true;
            return false;
        }
        _bytes += uint64_t(n);
        out.assign(buf, size_t(n));
        return true;
    }

    void feed(const std::string &data) {
        // Bytes of an unfinished message stay in the demuxer for the next call. One read can yield
        // several messages, or none.
        auto r = _demux.inputAll(data.data(), data.size(),
                                 [&](mediakit::RtmpPacket::Ptr pkt) { _queue.push_back(std::move(pkt)); });
        // Messages completed before the error are in the queue already and can still be fetched.
        if (r.failed()) {
            _failed = true;
        }
        _since_ack += data.size();
        // Full reads of 65536 bytes trigger this at the 16th: 15 make 983040, 16 make 1048576. The
        // message carries the total since the connection opened, handshake included, cut to 32
        // bits, so it wraps after 4 GiB.
        if (_since_ack > 1000000) {
            _since_ack = 0;
            std::string out;
            _mux.append(out, *mediakit::makeAckPacket(uint32_t(_bytes)));
            sendRaw(out);
        }
    }

    void onControl(const mediakit::RtmpPacket &pkt) {
        mediakit::RtmpUserControl ctl;
        // The reply returns the value of the request unchanged; other control events are ignored.
        if (pkt._type_id == mediakit::MSG_USER_CONTROL && mediakit::parseUserControl(pkt, ctl) &&
            ctl.event == mediakit::CONTROL_PING_REQUEST) {
            sendMessage(*mediakit::makePingResponsePacket(ctl.value));
        }
    }

    int _fd = -1;
    bool _closed = false;
    // Set by a chunk error and, like _closed, never cleared.
    bool _failed = false;
    uint64_t _bytes = 0;
    size_t _since_ack = 0;
    size_t _received_after = 0;
    std::string _pending;
    std::string _last_description;
    mediakit::RtmpChunkDemuxer _demux;
    mediakit::RtmpChunkMuxer _mux;
    std::deque<mediakit::RtmpPacket::Ptr> _queue;
    // Frames met while waiting for a command; the next media or mediaUntilQuiet call takes them
    // all.
    std::vector<mediakit::RtmpPacket::Ptr> _media;
    std::vector<mediakit::RtmpPacket::Ptr> _data;
};

// Publishes the H.264/AAC clip's messages with `client` (already publishing), `speed` times real
// time (0: as fast as the socket takes them). Returns the number of messages sent.
inline size_t pushClip(TestClient &client, const FlvContent &content, double speed = 0, size_t limit = 0) {
    auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (auto &pkt : content.packets) {
        // A limit of 0 means the whole clip.
        if (limit && sent >= limit) {
            break;
        }
        if (speed > 0) {
            // Each due time is counted from the start, not from the message before, so late sleeps
            // do not add up. A stamp of 2000 ms at speed 2 is due 1000 ms after the start.
            auto due = start + std::chrono::milliseconds(int64_t(pkt->_time_stamp / speed));
            std::this_thread::sleep_until(due);
        }
        // A failed send ends the push, so a result below the packet count (or the limit) shows
        // that the connection broke. Nothing is read during the push.
        if (!client.sendMedia(*pkt, pkt->_time_stamp)) {
            break;
        }
        ++sent;
    }
    return sent;
}

// Event-bus listeners of one test, removed with it.
class Listeners {
public:
    // Each listener is registered under this object's address, so one call removes them all.
    // Declare the object after the variables its callbacks capture, so that the listeners go
    // first.
    ~Listeners() { toolkit::NoticeCenter::Instance().delListener(this); }
    template <typename FUNC> void add(const std::string &event, FUNC &&func) {
        toolkit::NoticeCenter::Instance().addListener(this, event, std::forward<FUNC>(func));
    }
};

} // namespace rtmptest
