// The libavformat plugin through the loader, as the media library uses it: nothing mapped before
// the first use, tracks and frames of real ffmpeg-made files, seeking, a stop and a time limit that
// end blocked calls, and the output side writing a file ffprobe reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "mediakit/Av/AvFrames.h"
#include "mediakit/Av/AvLoader.h"
#include "tests/support/media_clips.h"

using namespace mediakit;
using namespace mediakit::av;

namespace {

// Shared setup for the plugin tests. The expected frame, key frame and time values in the tests
// follow from the encoder arguments in clip(), so a change there has to be carried into those
// numbers.
class AvPluginTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the variable is in the environment before
    // any loader call made here. The final 1 replaces a value inherited from the shell.
    static void SetUpTestSuite() { setenv("QXZLMK_AV_PLUGIN", QX_AV_PLUGIN_PATH, 1); }

    // A function-local static is built on first use and lives until the process exits, so the
    // tests share one directory and a clip path stays valid from one test to the next.
    static mediaclips::ProcessTempDir &dir() {
        static mediaclips::ProcessTempDir d("av_plugin");
        return d;
    }
    // 4 s of 320x240 H.264 at 25 fps, a key frame every second, and stereo AAC at 44.1 kHz.
    static std::string clip(const std::string &ext) {
        // At 25 fps, -g 25 puts key frames at 0, 1000, 2000 and 3000 ms, and 4 s give 100 video
        // frames. -bf 0 leaves out B-frames, so decoding order equals display order and the dts
        // checks can use plain frame times.
        return mediaclips::makeClip(dir().path() + "/clip." + ext,
                                    "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                    "sine=frequency=440:sample_rate=44100 -t 4 -c:v libx264 -preset ultrafast -g 25 "
                                    "-bf 0 -pix_fmt yuv420p -c:a aac -ac 2",
                                    ext + " clip");
    }
    // Returns null only when the input object cannot be created; a failed open is recorded as a
    // test failure but the object is still returned. EXPECT is used because gtest's ASSERT macros
    // return without a value and so cannot stand in a function that returns one. Callers still
    // need their own check for null.
    static std::unique_ptr<AvInput> openOk(const std::string &url, AvOptions options = {}) {
        std::string err;
        auto input = AvLoader::createInput(&err);
        EXPECT_TRUE(input) << err;
        if (!input) {
            return nullptr;
        }
        EXPECT_EQ(kAvOk, input->open(url, options, 10000, err)) << err;
        return input;
    }
};

// Linux lists the path of each mapped file in /proc/self/maps, so a substring match on a line is
// enough. If the file cannot be opened, the first getline fails and the answer is false.
bool mapped(const std::string &name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The explicit length 4 is needed because the literal starts with a zero byte and would otherwise
// give an empty string. Asking for more than 4 bytes also rejects a start code with nothing behind
// it.
bool startsWithStartCode(const std::string &data) {
    return data.size() > 4 && data.compare(0, 4, std::string("\x00\x00\x00\x01", 4)) == 0;
}

// Accepts connections on loopback and answers each with `reply`, then stalls without closing.
class StallingServer {
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. The thread starts last, once the socket is listening and the port is stored,
    // so port() needs no locking.
    explicit StallingServer(std::string reply) : _reply(std::move(reply)) {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        _port = ntohs(addr.sin_port);
        listen(_fd, 8);
        _thread = std::thread([this]() {
            for (;;) {
                int c = accept(_fd, nullptr, nullptr);
                // A connection accepted after the stop flag is set is closed unanswered; a
                // negative result means the listening socket was shut down. Both end the thread.
                if (c < 0 || _stop) {
                    if (c >= 0) {
                        close(c);
                    }
                    return;
                }
                char buf[4096];
                // The request; its content does not matter.
                (void)!recv(c, buf, sizeof(buf), 0);
                size_t off = 0;
                // send may take only part of the data, so the loop goes on from the offset
                // reached. MSG_NOSIGNAL turns a client that has gone away into an error return
                // instead of a SIGPIPE that would end the test process. With an empty reply the
                // loop is skipped and the client gets no answer.
                while (off < _reply.size()) {
                    ssize_t n = send(c, _reply.data() + off, _reply.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    off += size_t(n);
                }
                // The socket is kept open on purpose: closing it would show the client an end of
                // stream, and its read would finish instead of blocking.
                _conns.push_back(c);
            }
        });
    }
    // The flag is set before the shutdown that wakes a blocked accept, so the thread sees it on
    // waking. The join comes before the walk over _conns because the thread appends to that vector
    // without a lock.
    ~StallingServer() {
        _stop = true;
        shutdown(_fd, SHUT_RDWR);
        close(_fd);
        _thread.join();
        for (int c : _conns) {
            close(c);
        }
    }
    uint16_t port() const { return _port; }

private:
    std::string _reply;
    int _fd = -1;
    uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    std::vector<int> _conns;
    std::thread _thread;
};

} // namespace

// Holds only while nothing earlier in the process has used the loader, which is why it is the
// first test of the suite. It also shows that asking loaded() does not itself load the plugin.
TEST_F(AvPluginTest, NothingOfFFmpegIsMappedBeforeTheFirstUse) {
    EXPECT_FALSE(AvLoader::loaded());
    EXPECT_FALSE(mapped("libavformat")) << "FFmpeg is mapped at idle";
    ASSERT_TRUE(AvLoader::plugin());
    EXPECT_TRUE(AvLoader::loaded());
    EXPECT_TRUE(mapped("libavformat"));
}

TEST_F(AvPluginTest, RecordedMp4GivesTracksAndAnnexBFramesFromAKeyFrame) {
    auto path = clip("mp4");
    ASSERT_FALSE(path.empty());
    auto input = openOk(path);
    ASSERT_TRUE(input);
    auto tracks = input->tracks();
    ASSERT_EQ(2u, tracks.size());
    // The order of the two tracks in the file is not assumed. The packets refer to tracks by
    // index, so the loop below looks the codec up through pkt.track.
    const AvTrack &video = tracks[0].codec == CodecH264 ? tracks[0] : tracks[1];
    const AvTrack &audio = tracks[0].codec == CodecH264 ? tracks[1] : tracks[0];
    EXPECT_EQ(CodecH264, video.codec);
    EXPECT_EQ(320, video.width);
    EXPECT_EQ(240, video.height);
    EXPECT_NEAR(25.0, video.fps, 0.01);
    EXPECT_EQ(CodecAAC, audio.codec);
    EXPECT_EQ(44100, audio.sample_rate);
    EXPECT_EQ(2, audio.channels);
    EXPECT_NEAR(4000, input->durationMs(), 100);
    EXPECT_NE(std::string::npos, input->formatName().find("mp4"));

    auto vtrack = makeTrack(video);
    auto atrack = makeTrack(audio);
    ASSERT_TRUE(vtrack && atrack);
    // Ready from the configuration records alone, before any frame.
    EXPECT_TRUE(vtrack->ready());
    EXPECT_TRUE(atrack->ready());

    int video_frames = 0, audio_frames = 0, keys = 0;
    // Starting at -1 lets the first frame, whose dts is 0, pass the strictly increasing check.
    int64_t last_video_dts = -1;
    bool first_video = true;
    AvPacket pkt;
    std::string err;
    int ret;
    while ((ret = input->read(pkt, 5000, err)) == kAvOk) {
        const AvTrack &t = tracks[pkt.track];
        if (t.codec == CodecH264) {
            EXPECT_TRUE(startsWithStartCode(pkt.data)) << "video not converted to Annex-B";
            if (first_video) {
                EXPECT_TRUE(pkt.key);
                EXPECT_EQ(0, pkt.dts_ms);
                first_video = false;
            }
            EXPECT_GT(pkt.dts_ms, last_video_dts);
            last_video_dts = pkt.dts_ms;
            keys += pkt.key;
            ++video_frames;
            // The packet is given away here, so the checks and counters that read it have to come
            // first.
            vtrack->inputFrame(makeFrame(t, std::move(pkt)));
        } else {
            // AAC from MP4 comes as bare frames because the configuration is stored in the
            // container; the transport stream test expects a 7-byte prefix instead.
            EXPECT_EQ(0, pkt.prefix);
            ++audio_frames;
            atrack->inputFrame(makeFrame(t, std::move(pkt)));
        }
        pkt = AvPacket();
    }
    // The loop ends on any result other than kAvOk, so this line tells a proper end of file from
    // an error or a timeout.
    EXPECT_EQ(kAvEof, ret) << err;
    EXPECT_EQ(100, video_frames);
    EXPECT_EQ(4, keys);
    // An AAC frame holds 1024 samples, so 4 * 44100 / 1024 gives 172 in integer arithmetic. The
    // tolerance of 3 leaves room for frames the encoder adds at the start and end.
    EXPECT_NEAR(4 * 44100 / 1024, audio_frames, 3);
    // These figures come from the track's own counting of the frames fed to it: key frames 25
    // frames apart at 25 fps make a GOP of 1000 ms.
    EXPECT_EQ(100u, vtrack->getFrames());
    EXPECT_EQ(4u, vtrack->getVideoKeyFrames());
    EXPECT_EQ(25u, vtrack->getVideoGopSize());
    EXPECT_EQ(1000u, vtrack->getVideoGopInterval());
}

TEST_F(AvPluginTest, TransportStreamKeepsAdtsAsPrefixAndLearnsParametersInBand) {
    auto path = clip("ts");
    ASSERT_FALSE(path.empty());
    auto input = openOk(path);
    ASSERT_TRUE(input);
    auto tracks = input->tracks();
    ASSERT_EQ(2u, tracks.size());
    // Filled in the order of tracks, so pkt.track is a valid index into both vectors.
    std::vector<Track::Ptr> made;
    for (auto &t : tracks) {
        made.push_back(makeTrack(t));
        ASSERT_TRUE(made.back());
    }
    AvPacket pkt;
    std::string err;
    int audio = 0;
    for (int i = 0; i < 60 && input->read(pkt, 5000, err) == kAvOk; ++i) {
        const AvTrack &t = tracks[pkt.track];
        if (t.codec == CodecAAC) {
            // Seven bytes is the length of an ADTS header without a CRC. It stays in the data and
            // is reported as prefix.
            EXPECT_EQ(7, pkt.prefix);
            ++audio;
        } else {
            EXPECT_TRUE(startsWithStartCode(pkt.data));
        }
        made[pkt.track]->inputFrame(makeFrame(t, std::move(pkt)));
        pkt = AvPacket();
    }
    EXPECT_GT(audio, 0);
    // Readiness is checked only after frames have been fed, since here the parameters arrive
    // inside the stream.
    for (auto &t : made) {
        EXPECT_TRUE(t->ready()) << t->getCodecName();
    }
}

TEST_F(AvPluginTest, SeekLandsOnTheKeyFrameAtOrBefore) {
    auto path = clip("mp4");
    ASSERT_FALSE(path.empty());
    // With key frames at 0, 1000, 2000 and 3000 ms, a target of 2500 must land on 2000 and 3990 on
    // 3000, while exact hits stay put. The order of the cases makes the same input seek both
    // forwards and backwards.
    struct Case {
        int64_t to;
        int64_t key_at;
    } cases[] = {{2000, 2000}, {2500, 2000}, {0, 0}, {3990, 3000}, {1000, 1000}};
    auto input = openOk(path);
    ASSERT_TRUE(input);
    auto tracks = input->tracks();
    for (auto &c : cases) {
        std::string err;
        ASSERT_EQ(kAvOk, input->seek(c.to, err)) << err;
        AvPacket pkt;
        // Audio packets may come first after a seek, so they are skipped and only the first video
        // packet is judged. The ASSERT also ends the loop if the input runs out.
        do {
            ASSERT_EQ(kAvOk, input->read(pkt, 5000, err)) << err;
        } while (tracks[pkt.track].codec != CodecH264);
        EXPECT_TRUE(pkt.key) << "seek to " << c.to;
        EXPECT_EQ(c.key_at, pkt.dts_ms) << "seek to " << c.to;
    }
}

TEST_F(AvPluginTest, StopAndTimeLimitEndABlockedOpen) {
    // Accepts, reads the request, never answers.
    StallingServer server("");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/never";
    {
        std::string err;
        auto input = AvLoader::createInput(&err);
        ASSERT_TRUE(input) << err;
        // launch::async forces a separate thread, as a deferred task would run only when asked for
        // its result. The future is declared after input, so its destructor, which waits for the
        // task, runs while input still exists.
        auto result = std::async(std::launch::async, [&]() {
            std::string e;
            return input->open(url, {}, 0, e);
        });
        // The open blocks (no limit given) until the stop.
        EXPECT_EQ(std::future_status::timeout, result.wait_for(std::chrono::milliseconds(300)));
        input->interrupt();
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(kAvInterrupted, result.get());
    }
    {
        std::string err;
        auto input = AvLoader::createInput(&err);
        ASSERT_TRUE(input) << err;
        // The same stall with a 300 ms limit and no interrupt must give a different code, so
        // callers can tell a time limit from a stop.
        EXPECT_EQ(kAvTimeout, input->open(url, {}, 300, err));
        EXPECT_NE(std::string::npos, err.find("timed out")) << err;
    }
}

TEST_F(AvPluginTest, StopAndTimeLimitEndABlockedRead) {
    auto path = clip("ts");
    ASSERT_FALSE(path.empty());
    std::string body = mediaclips::readFile(path);
    ASSERT_GT(body.size(), 188u * 100);
    // Most of the clip, then nothing more: reads block once the buffered packets are used up.
    body.resize(body.size() * 3 / 4 / 188 * 188);
    // Without a Content-Length the client cannot know that the body is complete, so it goes on
    // waiting once the data stops.
    StallingServer server("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + body);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/live.ts";
    // These bound how much of the stream is examined on open: one second, given in microseconds,
    // and 64 KiB. Otherwise the open itself could wait for data the server never sends.
    AvOptions probe = {{"analyzeduration", "1000000"}, {"probesize", "65536"}};

    for (bool by_stop : {true, false}) {
        auto input = openOk(url, probe);
        ASSERT_TRUE(input);
        AvPacket pkt;
        std::string err;
        int ret;
        int packets = 0;
        if (by_stop) {
            // Proves that packets were delivered before the stall, so the interrupt hits a read
            // blocked in mid-stream and not one that never got going.
            std::atomic<bool> started{false};
            auto result = std::async(std::launch::async, [&]() {
                std::string e;
                AvPacket p;
                int r;
                while ((r = input->read(p, 0, e)) == kAvOk) {
                    started = true;
                }
                return r;
            });
            EXPECT_EQ(std::future_status::timeout, result.wait_for(std::chrono::milliseconds(500)));
            EXPECT_TRUE(started);
            input->interrupt();
            ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(30)));
            EXPECT_EQ(kAvInterrupted, result.get());
            // Every later call gives up at once too.
            EXPECT_EQ(kAvInterrupted, input->read(pkt, 0, err));
        } else {
            // The 500 ms limit is passed to each read anew, so the loop ends when a single read
            // waits that long, however long the whole run takes.
            while ((ret = input->read(pkt, 500, err)) == kAvOk) {
                ++packets;
            }
            EXPECT_GT(packets, 10);
            EXPECT_EQ(kAvTimeout, ret) << err;
        }
    }
}

TEST_F(AvPluginTest, OutputWritesWhatTheInputRead) {
    auto path = clip("mp4");
    ASSERT_FALSE(path.empty());
    auto input = openOk(path);
    ASSERT_TRUE(input);
    std::string err;
    auto output = AvLoader::createOutput(&err);
    ASSERT_TRUE(output) << err;
    const std::string out_path = dir().path() + "/copy.ts";
    // The output is opened with the input's own track list, so the track index in a packet means
    // the same on both sides and packets can be passed on unchanged.
    ASSERT_EQ(kAvOk, output->open(out_path, "mpegts", {}, input->tracks(), 5000, err)) << err;
    AvPacket pkt;
    int written = 0;
    while (input->read(pkt, 5000, err) == kAvOk) {
        ASSERT_EQ(kAvOk, output->write(pkt, 5000, err)) << err;
        ++written;
    }
    ASSERT_EQ(kAvOk, output->close(err)) << err;
    // About 100 video and 172 audio packets are expected, so 200 cannot be reached by one track
    // alone.
    EXPECT_GT(written, 200);
    auto probe =
        mediaclips::runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out_path + "' 2>&1");
    EXPECT_NE(std::string::npos, probe.find("h264")) << probe;
    EXPECT_NE(std::string::npos, probe.find("aac")) << probe;
    auto frames = mediaclips::runCommand("ffprobe -v error -select_streams v -count_packets -show_entries "
                                         "stream=nb_read_packets -of csv=p=0 '" +
                                         out_path + "' 2>&1");
    // atoi stops at the first character that is not a digit, so a line break or further text after
    // the count does no harm.
    EXPECT_EQ(100, atoi(frames.c_str())) << frames;
}

TEST_F(AvPluginTest, AMissingFileIsAClearError) {
    std::string err;
    auto input = AvLoader::createInput(&err);
    ASSERT_TRUE(input) << err;
    // Creating the input succeeds even for a bad path; the missing file shows up only as an error
    // from open.
    EXPECT_EQ(kAvError, input->open(dir().path() + "/missing.mp4", {}, 5000, err));
    EXPECT_NE(std::string::npos, err.find("open failed")) << err;
}
