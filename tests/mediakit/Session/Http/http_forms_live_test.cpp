// The fMP4, TS and HLS forms of a stream published with ffmpeg over RTMP, read with ffprobe and
// ffmpeg over HTTP: registration of every form, what the readers get, plays and flow reports,
// refusals, the stream wait, the enable and on-demand options.
#include "tests/mediakit/Session/Http/http_forms_fixture.h"

#include <cstdlib>
#include <utility>

using namespace formstest;
using namespace mediakit;

namespace {

struct FormCase {
    const char *name;
    const char *schema;
    const char *path; // printf pattern with the stream name
    const char *ext;
    const char *content_type;
};

const FormCase kForms[] = {
    {"fMP4", "fmp4", "/live/%s.live.mp4", "mp4", "video/mp4"},
    {"TS", "ts", "/live/%s.live.ts", "ts", "video/mp2t"},
    {"HLS", "hls", "/live/%s/hls.m3u8", "ts", "application/vnd.apple.mpegurl"},
};

std::string formPath(const FormCase &form, const std::string &stream) {
    char buf[256];
    snprintf(buf, sizeof(buf), form.path, stream.c_str());
    return buf;
}

double probeDuration(const std::string &file) {
    std::string out;
    rtmptest::runCapture(
        "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + file + "' 2>/dev/null", &out, 30);
    return atof(out.c_str());
}

// The first decoded video frame of a file: "key_frame=1" when it is a key frame.
std::string firstVideoFrame(const std::string &file) {
    std::string out;
    rtmptest::runCapture("ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries frame=key_frame "
                         "-of default=nw=1 '" +
                             file + "' 2>/dev/null",
                         &out, 30);
    return out;
}

void writeFile(const std::string &path, const std::string &data) {
    FILE *fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    fwrite(data.data(), 1, data.size(), fp);
    fclose(fp);
}

class HttpFormsTest : public FormsTest {};

TEST_F(HttpFormsTest, EveryFormRegistersAndFfprobeReadsTheTracks) {
    auto ffmpeg = publish("test");
    for (const char *schema : {"rtmp", "fmp4", "ts", "hls"}) {
        ASSERT_TRUE(waitRegistered(schema, "test")) << schema;
    }
    for (auto &form : kForms) {
        SCOPED_TRACE(form.name);
        auto out = rtmptest::probe(httpUrl(formPath(form, "test")));
        EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
        EXPECT_NE(out.find("width=320"), std::string::npos) << out;
        EXPECT_NE(out.find("height=240"), std::string::npos) << out;
        EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
        EXPECT_NE(out.find("sample_rate=44100"), std::string::npos) << out;
    }
    // Each form registered once, as its own source.
    for (const char *schema : {"rtmp", "fmp4", "ts", "hls"}) {
        EXPECT_EQ(_events.countChanges(std::string(schema) + "://" DEFAULT_VHOST "/live/test", true), 1u) << schema;
    }
    auto fmp4 = std::dynamic_pointer_cast<FMP4MediaSource>(find("fmp4", "test"));
    ASSERT_TRUE(fmp4);
    EXPECT_EQ(fmp4->getCodecs().rfind("avc1.", 0), 0u) << fmp4->getCodecs();
    EXPECT_NE(fmp4->getCodecs().find("mp4a.40.2"), std::string::npos) << fmp4->getCodecs();

    // The stream ends: every form is unregistered.
    ffmpeg.reset();
    for (const char *schema : {"rtmp", "fmp4", "ts", "hls"}) {
        const std::string url = std::string(schema) + "://" DEFAULT_VHOST "/live/test";
        // The registry forgets the source before its unregistration is broadcast: wait for both.
        EXPECT_TRUE(waitFor([&]() { return !find(schema, "test") && _events.countChanges(url, false) > 0; }, 15000))
            << schema;
        EXPECT_EQ(_events.countChanges(url, false), 1u) << schema;
    }
}

TEST_F(HttpFormsTest, FfmpegCopiesAboutFiveSecondsOfEachForm) {
    auto ffmpeg = publish("copy");
    ASSERT_TRUE(waitRegistered("hls", "copy"));
    httptest::TempTree out_dir;
    std::vector<std::unique_ptr<rtmptest::Child>> copies;
    std::vector<std::string> files;
    for (auto &form : kForms) {
        std::string file = out_dir.file(std::string(form.schema) + "." + form.ext);
        files.push_back(file);
        copies.push_back(std::make_unique<rtmptest::Child>(
            "exec ffmpeg -hide_banner -loglevel error -rw_timeout 15000000 -i '" + httpUrl(formPath(form, "copy")) +
            "' -t 5 -c copy -y '" + file + "' >/dev/null 2>&1"));
    }
    for (size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE(kForms[i].name);
        EXPECT_EQ(copies[i]->wait(30000), 0);
        const double seconds = probeDuration(files[i]);
        EXPECT_GT(seconds, 4.0);
        EXPECT_LT(seconds, 6.5);
        auto tracks = rtmptest::probe(files[i]);
        EXPECT_NE(tracks.find("codec_name=h264"), std::string::npos) << tracks;
        EXPECT_NE(tracks.find("codec_name=aac"), std::string::npos) << tracks;
    }
}

TEST_F(HttpFormsTest, LateJoinerStartsWithHeadersAndAKeyFrame) {
    auto ffmpeg = publish("late");
    ASSERT_TRUE(waitRegistered("ts", "late"));
    ASSERT_TRUE(waitRegistered("fmp4", "late"));
    // Well into a group of pictures, so the cached GOP is what the reader starts with.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    httptest::TempTree dir;
    for (auto &form : {kForms[0], kForms[1]}) {
        SCOPED_TRACE(form.name);
        LiveClient client(_port, formPath(form, "late"));
        client.pump(10000, [&]() { return client.body.size() > 64 * 1024; });
        ASSERT_EQ(client.status, 200);
        EXPECT_EQ(client.headers.getValue("Content-Type"), form.content_type);
        EXPECT_EQ(client.headers.getValue("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(client.bad);
        ASSERT_GT(client.body.size(), 188u * 4);
        if (std::string(form.schema) == "fmp4") {
            // ISO/IEC 14496-12: the initialisation segment (ftyp, moov) comes first.
            EXPECT_EQ(client.body.substr(4, 4), "ftyp");
            EXPECT_NE(client.body.find("moov"), std::string::npos);
            // The player's own timeline: its first fragment is number 1 (mfhd) at decode time 0,
            // though the stream has been running for a while.
            size_t mfhd = client.body.find("mfhd");
            ASSERT_NE(mfhd, std::string::npos);
            ASSERT_GT(client.body.size(), mfhd + 12);
            const auto *seq = reinterpret_cast<const uint8_t *>(client.body.data() + mfhd + 8);
            EXPECT_EQ((uint32_t(seq[0]) << 24) | (seq[1] << 16) | (seq[2] << 8) | seq[3], 1u);
        } else {
            // A TS packet of the PAT (PID 0) with a payload start opens the stream.
            EXPECT_EQ(static_cast<uint8_t>(client.body[0]), 0x47);
            EXPECT_EQ(static_cast<uint8_t>(client.body[1]) & 0x5F, 0x40);
            EXPECT_EQ(static_cast<uint8_t>(client.body[2]), 0x00);
            EXPECT_EQ(client.body.size() % 188, 0u);
        }
        const std::string file = dir.file(std::string("late.") + form.ext);
        writeFile(file, client.body);
        EXPECT_EQ(firstVideoFrame(file), "key_frame=1\n");
        if (std::string(form.schema) == "fmp4") {
            std::string out;
            rtmptest::runCapture("ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries "
                                 "packet=dts_time -of default=nw=1:nk=1 '" +
                                     file + "' 2>/dev/null",
                                 &out, 30);
            EXPECT_LT(atof(out.c_str()), 0.05) << out;
        }
    }
}

TEST_F(HttpFormsTest, PlaysAreCheckedAndReportedLikeFlv) {
    auto ffmpeg = publish("flow");
    ASSERT_TRUE(waitRegistered("ts", "flow"));
    ASSERT_TRUE(waitRegistered("fmp4", "flow"));
    for (auto &form : {kForms[0], kForms[1]}) {
        SCOPED_TRACE(form.name);
        // Refused: 403 with the reason, no media.
        refusePlays("not for you");
        {
            LiveClient client(_port, formPath(form, "flow"));
            client.pump(5000, [&]() { return client.eof(); });
            EXPECT_EQ(client.status, 403);
            EXPECT_EQ(client.body, "not for you");
            EXPECT_TRUE(client.eof());
        }
        refusePlays("");
        size_t received = 0;
        {
            LiveClient client(_port, formPath(form, "flow"));
            client.pump(10000, [&]() { return client.body.size() > 32 * 1024; });
            EXPECT_EQ(client.status, 200);
            received = client.body.size();
            EXPECT_EQ(find(form.schema, "flow")->readerCount(), 1);
        }
        // Every play event is balanced by one flow report, the refused one included, so books
        // kept from the two (the bridge's player count) stay right.
        EXPECT_TRUE(waitFor([&]() { return _events.flowsOf(form.schema, "flow").size() == 2; }));
        auto flows = _events.flowsOf(form.schema, "flow");
        ASSERT_EQ(flows.size(), 2u);
        // The two sessions end on their own pollers, so their reports may come in either order.
        if (flows[0].bytes > flows[1].bytes) {
            std::swap(flows[0], flows[1]);
        }
        EXPECT_TRUE(flows[0].player && flows[1].player);
        EXPECT_LT(flows[0].bytes, 1024u);
        EXPECT_GE(flows[1].bytes, received);
        EXPECT_EQ(_events.countPlayed(std::string(form.schema) + "/flow"), 2u);
        EXPECT_TRUE(waitFor([&]() { return find(form.schema, "flow")->readerCount() == 0; }));
    }
}

TEST_F(HttpFormsTest, PlayersArrivingBeforeThePublisherWaitForIt) {
    std::atomic<int> not_found{0};
    listen(Broadcast::kBroadcastNotFoundStream, [&](BroadcastNotFoundStreamArgs) {
        if (args.stream == "early") {
            ++not_found;
        }
    });
    std::vector<std::string> outs(3);
    std::vector<std::thread> probers;
    for (size_t i = 0; i < 3; ++i) {
        probers.emplace_back([&, i]() { outs[i] = rtmptest::probe(httpUrl(formPath(kForms[i], "early")), 40); });
    }
    ASSERT_TRUE(waitFor([&]() { return not_found.load() >= 3; }, 15000));
    auto ffmpeg = publish("early");
    for (auto &t : probers) {
        t.join();
    }
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(outs[i].find("codec_name=h264"), std::string::npos) << kForms[i].name << ": " << outs[i];
        EXPECT_NE(outs[i].find("codec_name=aac"), std::string::npos) << kForms[i].name << ": " << outs[i];
    }
}

TEST_F(HttpFormsTest, MissingStreamIsAnsweredAfterTheWait) {
    httptest::ConfigOverride cfg{{General::kMaxStreamWaitTimeMS, "300"}};
    for (auto &form : kForms) {
        SCOPED_TRACE(form.name);
        httptest::HttpClient c(_port);
        auto r = c.request(httptest::get(formPath(form, "absent")));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 404);
    }
    // A segment of a stream that has no HLS form is left to the file server.
    httptest::HttpClient c(_port);
    auto r = c.request(httptest::get("/live/absent/3.ts"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 404);
}

TEST_F(HttpFormsTest, DisabledFormsAreNotMuxed) {
    struct Case {
        const char *key;
        const char *schema;
    } cases[] = {
        {Protocol::kEnableFmp4.c_str(), "fmp4"},
        {Protocol::kEnableTS.c_str(), "ts"},
        {Protocol::kEnableHls.c_str(), "hls"},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.schema);
        httptest::ConfigOverride cfg{{tc.key, "0"}};
        const std::string stream = std::string("off_") + tc.schema;
        auto ffmpeg = publish(stream);
        for (const char *schema : {"rtmp", "fmp4", "ts", "hls"}) {
            if (std::string(schema) != tc.schema) {
                ASSERT_TRUE(waitRegistered(schema, stream)) << schema;
            }
        }
        EXPECT_FALSE(find(tc.schema, stream));
        EXPECT_EQ(_events.countChanges(std::string(tc.schema) + "://" DEFAULT_VHOST "/live/" + stream, true), 0u);
    }
}

TEST_F(HttpFormsTest, OnDemandFormsMuxOnlyWhileRead) {
    httptest::ConfigOverride cfg{{Protocol::kFmp4Demand, "1"}, {Protocol::kTSDemand, "1"}};
    auto ffmpeg = publish("demand");
    ASSERT_TRUE(waitRegistered("fmp4", "demand"));
    ASSERT_TRUE(waitRegistered("ts", "demand"));
    for (auto &form : {kForms[0], kForms[1]}) {
        SCOPED_TRACE(form.name);
        auto src = std::dynamic_pointer_cast<FormMediaSource>(find(form.schema, "demand"));
        ASSERT_TRUE(src);
        // Registered with its first output, then nothing while nobody reads.
        const auto idle = src->packetsWritten();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(src->packetsWritten(), idle);
        httptest::TempTree dir;
        {
            LiveClient client(_port, formPath(form, "demand"));
            client.pump(15000, [&]() { return client.body.size() > 64 * 1024; });
            EXPECT_EQ(client.status, 200);
            EXPECT_GT(src->packetsWritten(), idle);
            const std::string file = dir.file(std::string("demand.") + form.ext);
            writeFile(file, client.body);
            // Muxing resumed at a key frame, with a new header.
            EXPECT_EQ(firstVideoFrame(file), "key_frame=1\n");
            auto tracks = rtmptest::probe(file);
            EXPECT_NE(tracks.find("codec_name=h264"), std::string::npos) << tracks;
        }
        ASSERT_TRUE(waitFor([&]() { return src->readerCount() == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto after = src->packetsWritten();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(src->packetsWritten(), after);
    }
}

} // namespace
