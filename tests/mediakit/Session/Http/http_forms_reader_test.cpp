// HTTP fMP4/TS players against in-process sources written by the test, for what needs exact
// control: where a reader starts, headers in force, slow readers, and the live-instance counters.
#include "tests/mediakit/Session/Http/http_forms_fixture.h"

#include "mediakit/Session/Http/HttpLivePlayer.h"
#include "toolkit/Poller/EventPollerPool.h"

#include <atomic>
#include <functional>

using namespace formstest;
using namespace mediakit;

namespace {

// Packets "PKT" seq(4) len(4) padding, headers "HDR" generation(4) len(4) padding.
std::shared_ptr<const std::string> makeBytes(const char *tag, uint32_t n, size_t size) {
    std::string out(tag, 3);
    out.append(reinterpret_cast<const char *>(&n), 4);
    // The length covers the whole record, its 11 leading bytes included, and is never below 11,
    // because parse() steps by this value. A size of 300 gives 11 bytes of lead and 289 of
    // padding, a size of 5 gives the lead alone.
    uint32_t len = static_cast<uint32_t>(std::max<size_t>(size, 11));
    out.append(reinterpret_cast<const char *>(&len), 4);
    out.resize(len, 'x');
    return std::make_shared<const std::string>(std::move(out));
}

// One record of a received body; n is the sequence number of a packet, or the generation when
// header is true.
struct Piece {
    bool header;
    uint32_t n;
};

// Splits a received body into packets and headers; false when it is not a clean sequence.
bool parse(const std::string &body, std::vector<Piece> &out) {
    size_t off = 0;
    while (off + 11 <= body.size()) {
        const std::string tag = body.substr(off, 3);
        uint32_t n, len;
        memcpy(&n, body.data() + off + 3, 4);
        memcpy(&len, body.data() + off + 7, 4);
        // A length below 11 cannot cover its own lead, and a length of 0 would keep the loop at
        // the same offset for good.
        if ((tag != "PKT" && tag != "HDR") || len < 11) {
            return false;
        }
        // A record whose end has not arrived yet is no error: the tests parse the body while it
        // still grows, so the tail is left out and the result stays true.
        if (off + len > body.size()) {
            break;
        }
        out.push_back({tag == "HDR", n});
        off += len;
    }
    return true;
}

// The result of parse() is ignored, so a damaged body gives the packets ahead of the damage. Each
// call reads the body from its beginning, which lets pump() conditions call it again as bytes
// arrive.
std::vector<uint32_t> packetSeqs(const std::string &body) {
    std::vector<Piece> pieces;
    parse(body, pieces);
    std::vector<uint32_t> out;
    for (auto &p : pieces) {
        if (!p.header) {
            out.push_back(p.n);
        }
    }
    return out;
}

// An "fmp4" or "ts" source written from the test: a key packet every `gop`, fMP4 packets carrying
// the header of the current generation.
class TestFormSource {
public:
    // Any schema other than "fmp4" makes a TS source. It is created and registered inside sync(),
    // so regist() has run on the poller by the time the constructor returns.
    TestFormSource(const std::string &schema, const std::string &stream, size_t gop = 25)
        : _gop(gop), _fmp4(schema == "fmp4") {
        _poller = toolkit::EventPollerPool::Instance().getPoller(false);
        _poller->sync([&]() {
            MediaTuple tuple;
            tuple.vhost = DEFAULT_VHOST;
            tuple.app = "live";
            tuple.stream = stream;
            if (_fmp4) {
                _src = std::make_shared<FMP4MediaSource>(tuple);
            } else {
                _src = std::make_shared<TSMediaSource>(tuple);
            }
            _src->regist();
        });
        newHeader();
    }
    ~TestFormSource() { close(); }

    // Runs from a test and again from the destructor; the second call finds _src empty and
    // returns. The source is flushed before it is unregistered, on the poller, where the queued
    // writes use _src too.
    void close() {
        if (!_src) {
            return;
        }
        _poller->sync([&]() {
            _src->flush();
            _src->unregist();
            _src.reset();
        });
    }

    void newHeader() {
        // TS packets carry a null _header and the generation stays 0. For fMP4 the constructor
        // makes generation 1, and a later call changes only packets written after it, as those
        // already made hold their own pointer to the older header.
        if (_fmp4) {
            _header = std::make_shared<FormPacket>(makeBytes("HDR", ++_generation, 64), 0, true);
        }
    }

    // `ready(seq)`, when given, holds each packet until it says so (checked every millisecond, for at
    // most 10 s a packet): a test keeps the writer within reach of a reader that must keep up.
    void write(size_t count, size_t size, int gap_us = 0, const std::function<bool(uint32_t)> &ready = nullptr) {
        for (size_t i = 0; i < count; ++i) {
            if (ready) {
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // The limit starts anew for each packet, and when it passes the packet is written
                // all the same, so a stuck reader shows up as a failed check and not as a hang.
                while (!ready(_next) && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            const uint32_t seq = _next++;
            auto pkt = std::make_shared<FormPacket>(makeBytes("PKT", seq, size), seq * 40ull, isKey(seq), _header);
            _poller->async([this, pkt]() {
                // Tested inside the task, since close() resets _src on this same poller.
                if (_src) {
                    _src->onWrite(pkt);
                }
            });
            if (gap_us) {
                std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
            }
        }
        _poller->sync([&]() {
            if (_src) {
                _src->flush();
            }
        });
    }
    uint32_t written() const { return _next; }
    uint32_t generation() const { return _generation; }
    bool isKey(uint32_t seq) const { return seq % _gop == 0; }

private:
    size_t _gop;
    bool _fmp4;
    toolkit::EventPoller::Ptr _poller;
    FormMediaSource::Ptr _src;
    FormPacket::Ptr _header;
    uint32_t _generation = 0;
    uint32_t _next = 0;
};

class HttpFormReaderTest : public FormsTest {};

TEST_F(HttpFormReaderTest, ReaderStartsAtTheCachedKeyWithTheHeaderInForce) {
    TestFormSource src("fmp4", "gop", 10);
    // Keys fall on 0, 10 and 20, so a player that joins after packet 24 starts at 20 and has five
    // packets, 20 to 24, to read at once.
    src.write(25, 300);
    LiveClient player(_port, "/live/gop.live.mp4");
    player.pump(5000, [&]() { return packetSeqs(player.body).size() >= 5; });
    // Packet 25 is the first with generation 2 and is no key (25 % 10 is 5), so the new header has
    // to go out in the middle of a GOP.
    src.newHeader();
    src.write(15, 300);
    player.pump(5000, [&]() { return packetSeqs(player.body).size() >= 20; });
    EXPECT_EQ(player.headers.getValue("Content-Type"), "video/mp4");

    std::vector<Piece> pieces;
    ASSERT_TRUE(parse(player.body, pieces));
    ASSERT_FALSE(pieces.empty());
    // Header 1, the GOP from packet 20 on, then header 2 right before the first packet made with it.
    EXPECT_TRUE(pieces[0].header);
    EXPECT_EQ(pieces[0].n, 1u);
    uint32_t expect = 20;
    size_t headers = 0;
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].header) {
            ++headers;
            EXPECT_EQ(pieces[i].n, 2u);
            ASSERT_LT(i + 1, pieces.size());
            EXPECT_EQ(pieces[i + 1].n, 25u);
            continue;
        }
        EXPECT_EQ(pieces[i].n, expect++);
    }
    EXPECT_EQ(headers, 1u);
    EXPECT_EQ(expect, 40u);
}

TEST_F(HttpFormReaderTest, SlowReaderIsBoundedWhileAnotherKeepsUp) {
    struct Case {
        const char *name;
        const char *policy;
    } cases[] = {{"skip to the next key packet", "0"}, {"detach", "1"}};
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        httptest::ConfigOverride cfg{{General::kMaxSendQueueBytes, "1048576"}, {General::kSlowReaderPolicy, tc.policy}};
        const std::string name = std::string("slow") + tc.policy;
        TestFormSource src("ts", name, 25);
        LiveClient fast(_port, "/live/" + name + ".live.ts");
        LiveClient slow(_port, "/live/" + name + ".live.ts", 4096);
        ASSERT_TRUE(fast.connected() && slow.connected());
        // Both heads are read before the first write, so that both readers are attached when
        // packet 0 goes out; the fast one is checked from 0 on.
        slow.pump(5000, [&]() { return slow.headDone; });
        fast.pump(5000, [&]() { return fast.headDone; });
        // No count can reach the initial SIZE_MAX, so the reader goes on until the real total is
        // stored after the last write.
        std::atomic<size_t> target{SIZE_MAX};
        std::atomic<size_t> fast_got{0};
        // Needs a thread of its own: write() below blocks on fast_got, which only this reader
        // advances.
        std::thread reader([&]() {
            fast.pump(180000, [&]() {
                fast_got = packetSeqs(fast.body).size();
                return fast_got.load() >= target.load();
            });
        });
        // ~16 MB, far beyond the kernel buffers of the slow connection and its queue bound. The fast
        // reader is to get every packet however the machine schedules its thread: the writer stays
        // within 40 packets (480 kB, below the bound) of it.
        src.write(1300, 12 * 1024, 800, [&](uint32_t seq) { return seq < fast_got.load() + 40; });
        target = src.written();
        reader.join();

        auto fast_seqs = packetSeqs(fast.body);
        ASSERT_EQ(fast_seqs.size(), src.written());
        for (uint32_t i = 0; i < fast_seqs.size(); ++i) {
            ASSERT_EQ(fast_seqs[i], i) << "the fast reader lost packet " << i;
        }
        // The slow connection has not been read since its head came, so what it gives now is what
        // was sent or queued for it and survived the bound.
        slow.pump(20000, nullptr, 1500);
        std::vector<Piece> pieces;
        EXPECT_TRUE(parse(slow.body, pieces)) << "packets are never cut";
        auto slow_seqs = packetSeqs(slow.body);
        EXPECT_LT(slow_seqs.size(), src.written());
        if (std::string(tc.policy) == "1") {
            EXPECT_TRUE(slow.eof()) << "a detached reader is disconnected";
        } else {
            EXPECT_FALSE(slow.eof());
            ASSERT_FALSE(slow_seqs.empty());
            for (size_t i = 1; i < slow_seqs.size(); ++i) {
                ASSERT_GT(slow_seqs[i], slow_seqs[i - 1]);
                // A gap may only end at a key: with a GOP of 25, packet 60 may be followed by 61,
                // 75 or 100, but not by 70.
                if (slow_seqs[i] != slow_seqs[i - 1] + 1) {
                    EXPECT_TRUE(src.isKey(slow_seqs[i])) << slow_seqs[i];
                }
            }
        }
    }
}

TEST_F(HttpFormReaderTest, HeadRequestAndTheEndOfTheStream) {
    TestFormSource src("ts", "ends");
    // Ten packets with the default GOP of 25 hold one key, packet 0, so a later player gets all
    // ten.
    src.write(10, 200);
    {
        httptest::HttpClient c(_port);
        auto r = c.request("HEAD /live/ends.live.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HEAD");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r["Content-Type"], "video/mp2t");
        EXPECT_TRUE(r.body.empty());
    }
    LiveClient player(_port, "/live/ends.live.ts");
    player.pump(5000, [&]() { return packetSeqs(player.body).size() >= 10; });
    EXPECT_EQ(packetSeqs(player.body).size(), 10u);
    src.close();
    player.pump(10000);
    EXPECT_TRUE(player.eof());
    EXPECT_FALSE(player.bad) << "the chunked body ends cleanly";
}

TEST_F(HttpFormReaderTest, CountersReturnAfterStreamsAndPlayers) {
    using toolkit::ObjectStatistic;
    // The order is fixed, since failures below print only the index: counter 0 is Session, 3 is
    // MediaSource.
    auto counts = []() {
        return std::vector<size_t>{
            ObjectStatistic<toolkit::Session>::count(),
            ObjectStatistic<toolkit::Socket>::count(),
            ObjectStatistic<toolkit::Buffer>::count(),
            ObjectStatistic<MediaSource>::count(),
            ObjectStatistic<FormPacket>::count(),
            ObjectStatistic<HttpLivePlayer>::count(),
            ObjectStatistic<FMP4MediaSourceMuxer>::count(),
            ObjectStatistic<TSMediaSourceMuxer>::count(),
            ObjectStatistic<HlsMediaSourceMuxer>::count(),
            ObjectStatistic<Fmp4Muxer>::count(),
            ObjectStatistic<TsMuxer>::count(),
            ObjectStatistic<HlsMaker>::count(),
            ObjectStatistic<MultiMediaSourceMuxer>::count(),
        };
    };
    auto round = [&](int players) {
        auto ffmpeg = publish("counted");
        ASSERT_TRUE(waitRegistered("hls", "counted"));
        ASSERT_TRUE(waitRegistered("fmp4", "counted"));
        ASSERT_TRUE(waitRegistered("ts", "counted"));
        std::vector<std::unique_ptr<LiveClient>> clients;
        for (int i = 0; i < players; ++i) {
            // Even players take fMP4 and odd ones TS: a round of 2 has one of each, a round of 20
            // has ten of each.
            clients.emplace_back(new LiveClient(_port, i % 2 ? "/live/counted.live.ts" : "/live/counted.live.mp4"));
        }
        HlsClient hls(_port, "test-player");
        hls.poll("/live/counted/");
        for (auto &c : clients) {
            c->pump(10000, [&]() { return c->body.size() > 16 * 1024; });
            EXPECT_EQ(c->status, 200);
        }
        // Half the players leave while the stream still runs and the others are still connected
        // when the publisher goes, so both orders of teardown are counted.
        for (int i = 0; i < players; i += 2) {
            clients[i]->close();
        }
        ffmpeg.reset();
        for (auto &c : clients) {
            c->pump(10000);
        }
        ASSERT_TRUE(waitFor([&]() { return !find("hls", "counted") && !find("rtmp", "counted"); }, 15000));
    };
    round(2); // statics and caches that live for the process
    ASSERT_TRUE(waitFor([&]() { return ObjectStatistic<toolkit::Session>::count() == 0; }, 15000));
    auto before = counts();
    // Objects of the first round may still be going away. The baseline is taken once ten samples
    // in a row, 20 ms apart, are equal to the one before; one change starts the count again.
    for (int stable = 0; stable < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto now = counts();
        stable = now == before ? stable + 1 : 0;
        before = now;
    }
    round(20);
    EXPECT_TRUE(waitFor([&]() { return _server->getSessionCount() == 0 && counts() == before; }, 15000));
    auto after = counts();
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i], before[i]) << "counter " << i;
    }
}

} // namespace
