// HTTP-FLV live play through HttpSession: real ffmpeg publishing over RTMP and ffprobe reading
// HTTP-FLV, plus in-process sources for the cases that need exact control (slow readers, many
// players, refusals).
#include "tests/mediakit/Session/Http/http_session_fixture.h"

// Listeners are written with the broadcasts' full parameter lists and use only some of them.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "tests/mediakit/Session/Rtmp/rtmp_fixture.h"

#include <atomic>
#include <functional>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "mediakit/Wire/Http/HttpChunkedDecoder.h"
#include "mediakit/Wire/Flv/FlvContainer.h"
#include "mediakit/Forms/Rtmp/RtmpMediaSource.h"
#include "toolkit/Poller/EventPollerPool.h"

using namespace httptest;
using namespace mediakit;

namespace {

// A stream written from the test: video packets whose body carries a sequence number, a key
// frame every `gop` packets.
class TestSource {
public:
    // The lambda captures by reference, which works because sync() returns after it has run on the
    // poller thread. When the constructor returns, the source is registered and can be played.
    // `gop` is used as a divisor in write() and isKey(), so it must not be 0.
    explicit TestSource(const std::string &stream, size_t gop = 25) : _gop(gop) {
        _poller = toolkit::EventPollerPool::Instance().getPoller(false);
        _poller->sync([&]() {
            MediaTuple tuple;
            tuple.vhost = DEFAULT_VHOST;
            tuple.app = "live";
            tuple.stream = stream;
            _src = std::make_shared<RtmpMediaSource>(tuple);
            // A sequence header, so that players get a configuration before media.
            _src->onWrite(
                RtmpPacket::create(7, MSG_VIDEO, 0, 1, std::string("\x17\x00\x00\x00\x00\x01\x42\x00\x1e", 9)));
            // Registered after the sequence header is written, so a player that was waiting for
            // this stream finds the configuration already in place.
            _src->regist();
        });
    }
    // Unregisters the source if the test has not done so already, so the stream does not stay
    // behind for the next test.
    ~TestSource() { close(); }

    // May be called more than once: after the first call `_src` is null, so a later call,
    // including the one from the destructor, returns at once.
    void close() {
        if (!_src) {
            return;
        }
        // The source is flushed, unregistered and released on the same poller thread that writes
        // to it, so no packet write can run in the middle of these steps.
        _poller->sync([&]() {
            _src->flush();
            _src->unregist();
            _src.reset();
        });
    }

    // Writes `count` packets of `size` bytes, pausing `gap_us` between them.
    // `ready(seq)`, when given, holds each packet until it says so (checked every millisecond, for at
    // most 10 s a packet): a test keeps the writer within reach of a reader that must keep up.
    void write(size_t count, size_t size, int gap_us = 0, const std::function<bool(uint32_t)> &ready = nullptr) {
        for (size_t i = 0; i < count; ++i) {
            if (ready) {
                // The limit starts anew for each packet. When it passes, the packet is written
                // anyway, so a stuck reader shows up as a failed check in the test and not as a
                // writer that hangs.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!ready(_next) && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            // Numbers go on across calls: after write(25, ...) the next call starts at 25, and the
            // key frame rhythm continues with them.
            const uint32_t seq = _next++;
            const bool key = seq % _gop == 0;
            // FLV video header: 0x17 is an H.264 key frame, 0x27 an inter frame, the following 1
            // marks coded pictures, and three bytes hold the composition time. The explicit length
            // 5 is needed because the literals contain zero bytes.
            std::string body(key ? "\x17\x01\x00\x00\x00" : "\x27\x01\x00\x00\x00", 5);
            // The number is stored at offset 5 in the machine's own byte order, where
            // FlvClient::seqs() reads it back the same way.
            body.append(reinterpret_cast<const char *>(&seq), 4);
            // A `size` below 9 still gives 9 bytes, so the header and the sequence number are
            // never cut off.
            body.resize(std::max<size_t>(size, body.size()), 'v');
            // Timestamps advance 40 ms a packet, that is 25 packets a second: packet 25 is stamped
            // 1000 ms, so the default gop gives one key frame a second.
            auto pkt = RtmpPacket::create(7, MSG_VIDEO, seq * 40, 1, std::move(body));
            // The task uses `this`, so the object must outlive it. The sync() at the end of
            // write() is posted after these tasks.
            _poller->async([this, pkt]() {
                // `_src` is checked on the poller thread. After close() the packet is dropped, yet
                // its number has been used up.
                if (_src) {
                    _src->onWrite(pkt);
                }
            });
            if (gap_us) {
                std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
            }
        }
        // Pushes out packets the source may still be holding back to send together, so a reader
        // can wait for the last number written.
        _poller->sync([&]() {
            if (_src) {
                _src->flush();
            }
        });
    }
    // This is the next number to be used, so the last packet written is written() - 1.
    uint32_t written() const { return _next; }
    // With a gop of 10 the key frames are 0, 10, 20 and so on. This must stay the same rule as the
    // one in write().
    bool isKey(uint32_t seq) const { return seq % _gop == 0; }

private:
    size_t _gop;
    toolkit::EventPoller::Ptr _poller;
    RtmpMediaSource::Ptr _src;
    // Changed by write() on the calling thread and not on the poller, so one thread at a time may
    // call write().
    uint32_t _next = 0;
};

// Reads an HTTP-FLV answer: head, then FLV tags (through the chunked coding when it is used).
// With web_socket, asks for the upgrade and reads the FLV bytes out of the binary messages.
class FlvClient {
public:
    // Connects and sends the request but reads nothing: the answer stays in the socket until
    // pump() is called. A test can therefore decide when, and how much, a player reads.
    FlvClient(uint16_t port, const std::string &path, int rcvbuf = 0, bool http10 = false, bool web_socket = false)
        : _ws(web_socket) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect(), because TCP settles its window scaling during the handshake. A
        // small buffer makes the server feel a player that stops reading much sooner.
        if (rcvbuf) {
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            ::close(_fd);
            // Without a socket pump() has nothing to read and returns at once, so connected() is
            // the way to tell this case apart.
            _fd = -1;
            return;
        }
        // The HTTP/1.0 form sends neither Host nor Connection, so the server has to fall back on
        // that version's default of closing after the answer.
        std::string req = http10 ? "GET " + path + " HTTP/1.0\r\n\r\n"
                                 : "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        // Replaces the request built above, so `web_socket` takes precedence over `http10`.
        if (_ws) {
            req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n";
        }
        nettest::sendAll(_fd, req);
    }
    ~FlvClient() { close(); }
    // Ends the connection from the player's side. What was collected so far (tags, headers,
    // status) stays readable, and a second call does nothing.
    void close() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    bool connected() const { return _fd >= 0; }

    // Reads what arrives within `ms` (stops early after `quiet_ms` without data once something came,
    // or when `until` holds). False when the connection ended.
    bool pump(int ms, int quiet_ms = 0, const std::function<bool()> &until = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Starts at the time of the call, so the quiet period also runs out when no data comes:
        // pump(20000, 1500) on a silent connection returns after about 1.5 s.
        auto last = std::chrono::steady_clock::now();
        while (_fd >= 0 && !_eof) {
            // Tested before each read, so a condition that already holds returns without touching
            // the socket. Data beyond the read that fulfilled it stays in the kernel, which is how
            // a test leaves a player slow.
            if (until && until()) {
                return true;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return true;
            }
            if (quiet_ms && now - last >= std::chrono::milliseconds(quiet_ms)) {
                return true;
            }
            // Waits in slices of 20 ms, so `until`, the deadline and the quiet period are looked
            // at again even when nothing arrives. A failed poll is treated like an empty slice.
            pollfd pfd{_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            char buf[65536];
            auto n = ::recv(_fd, buf, sizeof(buf), 0);
            // An orderly close (0) and a reset (negative) count the same: the stream has ended,
            // and later calls return false without reading.
            if (n <= 0) {
                _eof = true;
                break;
            }
            last = std::chrono::steady_clock::now();
            // Counts raw bytes from the socket, including the answer head and the chunk or frame
            // overhead.
            bytes += (size_t)n;
            feed(buf, (size_t)n);
        }
        // True means that time ran out, the line went quiet or `until` held; the caller has to
        // check its condition itself to know which.
        return !_eof;
    }
    bool eof() const { return _eof; }

    // Stays 0 until the whole head has arrived. feedFlv() uses it to tell the stream from the body
    // of a refusal.
    int status = 0;
    StrCaseMap headers;
    bool headDone = false;
    bool flvHeader = false;
    // Set on a chunk, frame or FLV error and not cleared again, so one check at the end of a test
    // covers the whole connection.
    bool bad = false;
    // WebSocket: the server's close frame came, with this code.
    bool wsClosed = false;
    // Also 0 when the close frame carries no code, so it has to be read together with `wsClosed`.
    uint16_t wsCloseCode = 0;
    size_t bytes = 0;
    std::vector<RtmpPacket::Ptr> tags;

    // Sequence numbers of the test source's media packets, in arrival order.
    std::vector<uint32_t> seqs() const {
        // Builds a new list from `tags` on each call, so the result does not change when more
        // packets arrive later.
        std::vector<uint32_t> out;
        for (auto &t : tags) {
            // Byte 1 is 0 in the sequence header and 1 in media packets, so the header is left
            // out. Nine bytes are the 5-byte video header and the 4-byte number.
            if (t->isVideo() && t->size() >= 9 && t->_body[1] == 1) {
                uint32_t seq;
                // Copied with memcpy because the number starts at offset 5, which need not be
                // aligned for a uint32_t.
                memcpy(&seq, t->data() + 5, 4);
                out.push_back(seq);
            }
        }
        return out;
    }

private:
    void feed(const char *data, size_t len) {
        // The head may arrive in several reads, so it is gathered in `_head` until the blank line
        // shows up.
        if (!headDone) {
            _head.append(data, len);
            auto end = _head.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            Parser p;
            p.parseResponse(std::string_view(_head.data(), end + 4));
            status = p.status();
            headers = p.getHeader();
            headDone = true;
            // Taken from the answer and not from the request, so the client follows whichever
            // framing the server chose.
            _chunked = strCaseEqual(headers.getValue("Transfer-Encoding"), "chunked");
            std::string rest = _head.substr(end + 4);
            _head.clear();
            // The read that completed the head may already hold stream bytes. `headDone` is set by
            // now, so this call goes straight to the body branches and does not recurse further.
            if (!rest.empty()) {
                feed(rest.data(), rest.size());
            }
            return;
        }
        if (_ws) {
            feedFrames(data, len);
            return;
        }
        if (_chunked) {
            // One read can hold several chunks or a part of one. `used` tells how far the decoder
            // came, and the loop goes on with the remainder while it asks for more. An error or
            // the end of the body leaves the loop.
            size_t off = 0;
            while (off < len && !bad) {
                size_t used = 0;
                // The payload is passed on without the chunk sizes, so the demuxer sees one
                // continuous FLV stream wherever the chunk borders fall.
                auto st = _chunks.decode(data + off, len - off, used, [this](const char *d, size_t n) {
                    feedFlv(d, n);
                    return true;
                });
                off += used;
                if (st == HttpChunkedDecoder::Status::Error) {
                    bad = true;
                }
                if (st != HttpChunkedDecoder::Status::NeedMore) {
                    break;
                }
            }
            return;
        }
        feedFlv(data, len);
    }
    // Server frames: unmasked, each a whole message; binary ones carry the FLV stream.
    void feedFrames(const char *data, size_t len) {
        // Frames do not line up with reads, so an unfinished frame stays in `_frames` until the
        // next call completes it.
        _frames.append(data, len);
        size_t pos = 0;
        while (!bad && _frames.size() - pos >= 2) {
            const auto *p = reinterpret_cast<const uint8_t *>(_frames.data() + pos);
            const size_t avail = _frames.size() - pos;
            if ((p[0] & 0x80) == 0 || (p[1] & 0x80) != 0) {
                bad = true; // fragmented, or masked: neither is what the server sends
                break;
            }
            // Lengths up to 125 fit in the second byte. 126 means two more length bytes (header of
            // 4), 127 means eight more (header of 10). A 300-byte message has 126, 0x01, 0x2C: the
            // loop gives 1, then 1 * 256 + 44 = 300.
            uint64_t size = p[1] & 0x7F;
            size_t head = 2;
            if (size >= 126) {
                head = size == 126 ? 4 : 10;
                if (avail < head) {
                    break;
                }
                size = 0;
                for (size_t i = 2; i < head; ++i) {
                    size = (size << 8) | p[i];
                }
            }
            // The payload is not complete yet. `pos` still points at this frame's first byte, so
            // the frame is parsed again from its start next time.
            if (avail < head + size) {
                break;
            }
            // Opcode 2 is a binary message and 8 a close. Text, ping, pong and continuation frames
            // all end up in the last branch and mark the connection bad.
            const uint8_t opcode = p[0] & 0x0F;
            if (wsClosed) {
                bad = true; // nothing may follow a close
            } else if (opcode == 0x2) {
                feedFlv(_frames.data() + pos + head, static_cast<size_t>(size));
            } else if (opcode == 0x8) {
                wsClosed = true;
                // The close code is the first two payload bytes, high byte first: 0x03 0xE8 is 3 *
                // 256 + 232 = 1000.
                wsCloseCode = size >= 2 ? static_cast<uint16_t>((p[head] << 8) | p[head + 1]) : 0;
            } else {
                bad = true;
            }
            pos += head + static_cast<size_t>(size);
        }
        // Finished frames are removed in one go after the loop, which avoids moving the remaining
        // bytes once per frame.
        _frames.erase(0, pos);
    }
    void feedFlv(const char *data, size_t len) {
        // An upgraded connection answers 101, plain HTTP 200. With another status the bytes are an
        // error page, which the demuxer would report as broken FLV, so they are kept apart.
        if (status != (_ws ? 101 : 200)) {
            _other.append(data, len);
            return;
        }
        auto r = _flv.inputAll(data, len, [this](RtmpPacket::Ptr pkt) { tags.push_back(pkt); });
        // Once seen, the FLV header stays noted, whatever the demuxer meets afterwards.
        flvHeader = flvHeader || _flv.headerParsed();
        if (r.failed()) {
            bad = true;
        }
    }

    int _fd = -1;
    bool _eof = false;
    bool _chunked = false;
    const bool _ws;
    std::string _frames;
    std::string _head;
    std::string _other;
    HttpChunkedDecoder _chunks;
    FlvDemuxer _flv;
};

class HttpFlvTest : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        // A threshold of 0 lets a play of about 20 kB, like the one in FlowReportWhenAPlayerEnds,
        // still produce a flow report.
        _config.set(General::kFlowThreshold, "0");
    }
    // The ".live.flv" ending selects the HTTP-FLV form and is not part of the stream name:
    // "/live/test.live.flv" plays stream "test" of app "live".
    std::string flvUrl(const std::string &stream) const {
        return "http://127.0.0.1:" + std::to_string(_port) + "/live/" + stream + ".live.flv";
    }
};

TEST_F(HttpFlvTest, FfprobeReadsWhatFfmpegPublishes) {
    rtmptest::Servers rtmp;
    const auto &clip = rtmptest::h264FlvClip();
    // `exec` replaces the shell, so the child process is ffmpeg itself. `-re` sends in real time
    // and `-stream_loop -1` repeats the clip without end, so the stream is still there while
    // ffprobe reads it.
    rtmptest::Child ffmpeg("exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i '" + clip +
                           "' -c copy -f flv '" + rtmp.url("test") + "' >/dev/null 2>&1");
    // ffmpeg needs time to start and publish. Waiting here keeps this test to the case where the
    // stream exists before the player comes.
    ASSERT_TRUE(waitFor([]() { return rtmptest::findRtmp("test") != nullptr; }, 15000));
    auto out = rtmptest::probe(flvUrl("test"));
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    EXPECT_NE(out.find("width=320"), std::string::npos) << out;
    EXPECT_NE(out.find("height=240"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
    EXPECT_NE(out.find("sample_rate=44100"), std::string::npos) << out;
}

TEST_F(HttpFlvTest, PlayerArrivingBeforeThePublisherIsServed) {
    std::atomic<int> not_found{0};
    listen(Broadcast::kBroadcastNotFoundStream, [&](BroadcastNotFoundStreamArgs) {
        // The listener runs on a server thread, hence the atomic counter. Once it is 1, the
        // request has been parsed and is waiting for the stream.
        if (args.stream == "early") {
            ++not_found;
        }
    });
    FlvClient player(_port, "/live/early.live.flv?token=abc");
    ASSERT_TRUE(player.connected());
    ASSERT_TRUE(waitFor([&]() { return not_found.load() == 1; }));
    player.pump(300);
    EXPECT_FALSE(player.headDone) << "answered before the stream existed";

    TestSource src("early");
    // The player must be attached before the packets are written. With a gop of 25, one that
    // joined after packet 29 would start at key frame 25 and miss the first 25.
    player.pump(10000, 0, [&]() { return player.headDone; });
    src.write(30, 1000);
    player.pump(10000, 0, [&]() { return player.seqs().size() >= 30; });
    EXPECT_EQ(player.status, 200);
    EXPECT_EQ(player.headers.getValue("Content-Type"), "video/x-flv");
    EXPECT_TRUE(player.headers.getValue("Content-Length").empty());
    EXPECT_TRUE(player.flvHeader);
    EXPECT_FALSE(player.bad);
    auto seqs = player.seqs();
    ASSERT_EQ(seqs.size(), 30u);
    for (uint32_t i = 0; i < seqs.size(); ++i) {
        EXPECT_EQ(seqs[i], i);
    }
    // The sequence header came before the first media tag.
    ASSERT_FALSE(player.tags.empty());
    // A 0 in byte 1 marks the sequence header. Players cannot decode the following pictures
    // without it.
    EXPECT_EQ(player.tags.front()->_body[1], 0);
}

TEST_F(HttpFlvTest, FfprobeWaitingBeforeFfmpegPublishes) {
    rtmptest::Servers rtmp;
    const auto &clip = rtmptest::h264FlvClip();
    std::string out;
    // probe() blocks until ffprobe is done, so it runs on its own thread. `out` is read after
    // join(), when that thread no longer writes it.
    std::thread prober([&]() { out = rtmptest::probe(flvUrl("late"), 30); });
    // Gives ffprobe time to send its request, so that it is already waiting when ffmpeg starts to
    // publish.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rtmptest::Child ffmpeg("exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i '" + clip +
                           "' -c copy -f flv '" + rtmp.url("late") + "' >/dev/null 2>&1");
    prober.join();
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
}

TEST_F(HttpFlvTest, NewPlayerStartsAtTheCachedKeyFrame) {
    TestSource src("gop", 10);
    // Packets 0 to 24 with key frames at 0, 10 and 20: the newest group is 20 to 24, five packets.
    src.write(25, 500);
    FlvClient player(_port, "/live/gop.live.flv");
    // Receiving the five cached packets shows that the player is attached. The next five, 25 to
    // 29, then reach it live, which makes ten in total.
    player.pump(10000, 0, [&]() { return player.seqs().size() >= 5; });
    src.write(5, 500);
    player.pump(10000, 0, [&]() { return player.seqs().size() >= 10; });
    auto seqs = player.seqs();
    ASSERT_EQ(seqs.size(), 10u);
    // The GOP that began at packet 20, then the live ones.
    for (uint32_t i = 0; i < seqs.size(); ++i) {
        EXPECT_EQ(seqs[i], 20 + i);
    }
}

TEST_F(HttpFlvTest, StreamFramingFollowsTheClient) {
    TestSource src("framing");
    // Ten packets are less than one gop of 25, so both players get the whole group from packet 0,
    // whenever they attach.
    src.write(10, 100);
    FlvClient v11(_port, "/live/framing.live.flv");
    FlvClient v10(_port, "/live/framing.live.flv", 0, true);
    v11.pump(5000, 0, [&]() { return v11.seqs().size() >= 10; });
    v10.pump(5000, 0, [&]() { return v10.seqs().size() >= 10; });
    EXPECT_EQ(v11.headers.getValue("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(v10.headers.getValue("Transfer-Encoding").empty());
    EXPECT_EQ(v10.headers.getValue("Connection"), "close");
    EXPECT_EQ(v11.seqs().size(), 10u);
    EXPECT_EQ(v10.seqs().size(), 10u);
    EXPECT_FALSE(v11.bad);
    // The source ends: both streams end and the connections close.
    src.close();
    // No stop condition is given, so this reads until the server closes or ten seconds have
    // passed; eof() below tells the two apart.
    v11.pump(10000);
    v10.pump(10000);
    EXPECT_TRUE(v11.eof());
    EXPECT_TRUE(v10.eof());
    EXPECT_FALSE(v11.bad);
}

TEST_F(HttpFlvTest, RefusedPlayGetsNothing) {
    TestSource src("guarded");
    // There is media ready to be sent, so an empty `tags` below shows that the refusal held it
    // back and not that there was none.
    src.write(30, 200);
    struct Case {
        const char *stream_query;
        bool async;
        const char *answer;
        int status;
    } cases[] = {
        {"?token=bad", false, "token refused", 403},
        {"?token=late", true, "refused later", 403},
        {"?token=good", true, "", 200},
    };
    // An empty answer lets the player in, any other text is the reason for the refusal. The three
    // tokens cover a refusal given at once, one given later, and a late permission.
    listen(Broadcast::kBroadcastMediaPlayed, [](BroadcastMediaPlayedArgs) {
        auto token = Parser::parseArgs(args.params).getValue("token");
        std::string answer = token == "good" ? "" : (token == "bad" ? "token refused" : "refused later");
        if (token == "bad") {
            invoker(answer);
            return;
        }
        // The detached thread owns copies of the invoker and the answer, so it does not depend on
        // the listener's arguments, which are gone by the time it answers.
        std::thread([invoker, answer]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            invoker(answer);
        }).detach();
    });
    for (auto &tc : cases) {
        FlvClient player(_port, std::string("/live/guarded.live.flv") + tc.stream_query);
        // A refused player is finished once the head is there. An accepted one also has to receive
        // a media packet before the checks.
        player.pump(5000, 0, [&]() { return player.headDone && (tc.status != 200 || !player.seqs().empty()); });
        EXPECT_EQ(player.status, tc.status) << tc.stream_query;
        if (tc.status == 200) {
            EXPECT_FALSE(player.seqs().empty());
            continue;
        }
        player.pump(5000);
        EXPECT_TRUE(player.eof()) << tc.stream_query;
        EXPECT_FALSE(player.flvHeader) << tc.stream_query;
        EXPECT_TRUE(player.tags.empty()) << tc.stream_query;
    }
}

TEST_F(HttpFlvTest, MissingStreamIsAnsweredAfterTheWait) {
    // Shortens the time a request waits for its stream to 300 ms, so the 404 comes soon.
    ConfigOverride cfg{{General::kMaxStreamWaitTimeMS, "300"}};
    {
        HttpClient c(_port);
        auto r = c.request(get("/live/absent.live.flv"));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(c.waitClosed());
    }
    // A not-found listener may end the wait at once.
    ConfigOverride longer{{General::kMaxStreamWaitTimeMS, "60000"}};
    // With the wait now at 60 s, a prompt 404 comes from closePlayer() and not from the time
    // limit.
    listen(Broadcast::kBroadcastNotFoundStream, [](BroadcastNotFoundStreamArgs) { closePlayer(); });
    HttpClient c(_port);
    auto r = c.request(get("/live/absent2.live.flv"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 404);
}

TEST_F(HttpFlvTest, AddressAndParametersReachThePlayCheck) {
    std::string schema, vhost, app, stream, params;
    // The strings are filled on a server thread before the invoker is called. The test reads them
    // after the answer has arrived, so they are complete by then.
    listen(Broadcast::kBroadcastMediaPlayed, [&](BroadcastMediaPlayedArgs) {
        schema = args.schema;
        vhost = args.vhost;
        app = args.app;
        stream = args.stream;
        params = args.params;
        // Refusing makes the request end with an answer, although no such stream exists. The text
        // comes back as the body of the 403.
        invoker("stop here");
    });
    HttpClient c(_port);
    auto r = c.request(get("/live/cam%201.live.flv?vhost=v.example&token=t"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "stop here");
    // HTTP-FLV plays from the RTMP source, so the play check sees that schema and not an HTTP one.
    EXPECT_EQ(schema, "rtmp");
    EXPECT_EQ(vhost, "v.example");
    EXPECT_EQ(app, "live");
    EXPECT_EQ(stream, "cam 1");
    // The query is handed on whole, with `vhost` still in it, although that parameter has already
    // replaced the default virtual host.
    EXPECT_EQ(params, "vhost=v.example&token=t");

    // The path is decoded once: an escaped "%" stays a literal "%".
    HttpClient again(_port);
    r = again.request(get("/live/cam%25201.live.flv"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 403);
    // "%25" becomes "%", which gives "cam%201". A second round of decoding would turn this into
    // "cam 1", another stream.
    EXPECT_EQ(stream, "cam%201");
}

TEST_F(HttpFlvTest, FlowReportWhenAPlayerEnds) {
    std::mutex mtx;
    std::vector<std::tuple<std::string, uint64_t, bool>> reports;
    listen(Broadcast::kBroadcastFlowReport, [&](BroadcastFlowReportArgs) {
        std::lock_guard<std::mutex> lck(mtx);
        reports.emplace_back(args.stream, totalBytes, isPlayer);
    });
    TestSource src("flow");
    src.write(20, 1000);
    {
        // The inner block ends the play: the player's destructor closes the connection, which
        // triggers the report waited for below.
        FlvClient player(_port, "/live/flow.live.flv");
        player.pump(5000, 0, [&]() { return player.seqs().size() >= 20; });
        ASSERT_EQ(player.seqs().size(), 20u);
    }
    ASSERT_TRUE(waitFor([&]() {
        std::lock_guard<std::mutex> lck(mtx);
        return reports.size() == 1;
    }));
    std::lock_guard<std::mutex> lck(mtx);
    EXPECT_EQ(std::get<0>(reports[0]), "flow");
    // 20 packets of 1000 bytes are 20000 bytes of bodies alone, and the sequence header and the
    // framing come on top.
    EXPECT_GT(std::get<1>(reports[0]), 20000u);
    EXPECT_TRUE(std::get<2>(reports[0]));
}

// A player that stops reading is bounded by the same setting over HTTP and over WebSocket, and
// another player of the same form on the stream gets every packet meanwhile.
TEST_F(HttpFlvTest, SlowReaderIsBoundedWhileAnotherKeepsUp) {
    struct Case {
        const char *name;
        bool web_socket;
        const char *policy;
    } cases[] = {
        {"HTTP-FLV, skip to the next key frame", false, "0"},
        {"HTTP-FLV, detach", false, "1"},
        {"WebSocket-FLV, skip to the next key frame", true, "0"},
        {"WebSocket-FLV, detach", true, "1"},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The queue bound is 1 MB. Policy "0" drops packets up to a key frame, "1" disconnects the
        // reader.
        ConfigOverride cfg{{General::kMaxSendQueueBytes, "1048576"}, {General::kSlowReaderPolicy, tc.policy}};
        // Gives slow0, slow1, wsslow0 and wsslow1, so no case can meet the stream of an earlier
        // one.
        const std::string name = std::string(tc.web_socket ? "wsslow" : "slow") + tc.policy;
        TestSource src(name, 25);
        const std::string path = "/live/" + name + ".live.flv";
        FlvClient fast(_port, path, 0, false, tc.web_socket);
        FlvClient slow(_port, path, 4096, false, tc.web_socket);
        ASSERT_TRUE(fast.connected() && slow.connected());
        // Both attached (the slow one reads its answer head only).
        slow.pump(5000, 0, [&]() { return slow.headDone; });
        fast.pump(5000, 0, [&]() { return fast.headDone; });
        ASSERT_EQ(slow.status, tc.web_socket ? 101 : 200);
        ASSERT_EQ(fast.status, slow.status);
        // Starts at the largest value so the reader does not stop early. The real total is stored
        // once the writer is done, and the reader sees it at its next check.
        std::atomic<size_t> target{SIZE_MAX};
        std::atomic<size_t> fast_got{0};
        // Until join() this thread alone uses `fast`; the writer follows its progress through
        // `fast_got`.
        std::thread reader([&]() {
            fast.pump(180000, 0, [&]() {
                fast_got = fast.seqs().size();
                return fast_got.load() >= target.load();
            });
        });
        // ~16 MB, far beyond what the kernel buffers of the slow connection and its queue bound hold.
        // The fast reader is to get every packet however the machine schedules its thread: the
        // writer stays within 40 packets (480 kB, below the bound) of it.
        src.write(1300, 12 * 1024, 800, [&](uint32_t seq) { return seq < fast_got.load() + 40; });
        const uint32_t total = src.written();
        target = total;
        reader.join();

        auto fast_seqs = fast.seqs();
        ASSERT_EQ(fast_seqs.size(), total);
        for (uint32_t i = 0; i < total; ++i) {
            ASSERT_EQ(fast_seqs[i], i) << "the fast reader lost packet " << i;
        }
        EXPECT_FALSE(fast.bad);
        EXPECT_FALSE(fast.eof());
        // Now the slow player reads what was kept for it, until nothing has come for 1.5 s. The
        // connection may already have ended under the detach policy.
        slow.pump(20000, 1500);
        auto slow_seqs = slow.seqs();
        EXPECT_FALSE(slow.bad) << "messages and tags are never cut";
        // Fewer packets than written shows that the bound took effect. Without it the server would
        // have kept the whole 16 MB for this player.
        EXPECT_LT(slow_seqs.size(), total);
        if (std::string(tc.policy) == "1") {
            // Ended the way its form ends a stream: a WebSocket player gets a close frame first.
            slow.pump(20000);
            EXPECT_TRUE(slow.eof()) << "a detached reader is disconnected";
            if (tc.web_socket) {
                EXPECT_TRUE(slow.wsClosed);
                EXPECT_EQ(slow.wsCloseCode, 1000);
            }
        } else {
            EXPECT_FALSE(slow.eof());
            // Skipped ahead: after every gap it resumes at a key frame and gets the newest packets.
            ASSERT_FALSE(slow_seqs.empty());
            for (size_t i = 1; i < slow_seqs.size(); ++i) {
                // Strictly rising numbers rule out repeated and reordered packets; gaps are
                // allowed.
                ASSERT_GT(slow_seqs[i], slow_seqs[i - 1]);
                // With a gop of 25, going from 310 to 325 is a valid skip, while 310 to 312 would
                // leave pictures without their reference.
                if (slow_seqs[i] != slow_seqs[i - 1] + 1) {
                    EXPECT_TRUE(src.isKey(slow_seqs[i])) << slow_seqs[i];
                }
            }
            // 25 packets are one full gop and so contain a key frame, here packet 1300. A player
            // that is still skipping can resume there and must then reach 1324.
            src.write(25, 100);
            slow.pump(10000, 0, [&]() { return !slow.seqs().empty() && slow.seqs().back() == src.written() - 1; });
            EXPECT_EQ(slow.seqs().back(), src.written() - 1);
        }
    }
}

TEST_F(HttpFlvTest, CountersReturnAfterManyPlayers) {
    using toolkit::ObjectStatistic;
    // The order of the entries matters: a failure below names a counter by its index in this list.
    auto counts = []() {
        return std::vector<size_t>{
            ObjectStatistic<toolkit::Session>::count(),     ObjectStatistic<toolkit::Socket>::count(),
            ObjectStatistic<toolkit::Buffer>::count(),      ObjectStatistic<toolkit::BufferList>::count(),
            ObjectStatistic<mediakit::RtmpPacket>::count(), ObjectStatistic<mediakit::MediaSource>::count(),
        };
    };
    auto round = [&](int players) {
        TestSource src("many");
        // Key frames are 0 and 25, so a player joining now starts with the five packets 25 to 29.
        // The 30 written later bring it to the 35 expected below.
        src.write(30, 2000);
        std::vector<std::unique_ptr<FlvClient>> clients;
        for (int i = 0; i < players; ++i) {
            clients.emplace_back(new FlvClient(_port, "/live/many.live.flv"));
        }
        // Waits until each player has its answer before more is written, so that the second batch
        // reaches all of them.
        for (auto &c : clients) {
            c->pump(10000, 0, [&]() { return c->headDone; });
        }
        src.write(30, 2000);
        for (auto &c : clients) {
            c->pump(10000, 0, [&]() { return c->seqs().size() >= 35; });
            EXPECT_GE(c->seqs().size(), 35u);
        }
        // Half leave first, the rest when the source goes.
        for (int i = 0; i < players; i += 2) {
            clients[i]->close();
        }
        src.close();
        // Players closed above have no socket and return at once; the others read until the server
        // ends their stream.
        for (auto &c : clients) {
            c->pump(10000);
        }
    };
    round(2); // statics and caches that live for the process
    // Sessions of earlier tests may still be ending: start from a quiet process.
    ASSERT_TRUE(waitFor([&]() { return ObjectStatistic<toolkit::Session>::count() == 0; }, 15000));
    auto before = counts();
    // The baseline is accepted after ten equal samples in a row, 20 ms apart. A changed count
    // starts the series again with the new values.
    for (int stable = 0; stable < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto now = counts();
        stable = now == before ? stable + 1 : 0;
        before = now;
    }
    // Thirty times the players of the warm-up round, so an object left behind per player stands
    // out clearly from the baseline.
    round(60);
    // Sessions end on the server's own threads after the clients are gone, so the counters are
    // polled and not compared right away.
    EXPECT_TRUE(waitFor([&]() { return _server->getSessionCount() == 0 && counts() == before; }, 15000));
    auto after = counts();
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i], before[i]) << "counter " << i;
    }
}

} // namespace
