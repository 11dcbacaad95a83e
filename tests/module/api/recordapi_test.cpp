// Recording routes and recorded-file playback over real HTTP and RTMP: an MP4 recording started
// and stopped through the API, listed, played back as RTMP and HTTP-FLV, seeked and sped up;
// path arguments that would leave the recording root; the recording of a stream that ends.
#include "media_fixture.h"
#include "qx/zlmk/qx_zlmk_web.h"

using namespace mediatest;

namespace {

const char *kStreamArgs = "vhost=__defaultVhost__&app=live&stream=cam";

class RecordApi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m.host.start()) << m.host.log.text(); }
    void TearDown() override {
        pusher.reset();
        m.host.stop();
    }
    void publish() {
        pusher = devtest::pushClip(m.rtmpUrl("live/cam"));
        ASSERT_TRUE(waitFor([&]() { return m.online("live", "cam"); }, 30s)) << m.host.log.text();
        ASSERT_TRUE(m.waitFrames("live", "cam", 10));
    }
    uint64_t videoFrames() {
        for (auto &t : m.mediaInfo("live", "cam")["tracks"]) {
            if (t["codec_type"].asInt() == 0) {
                return t["frames"].asUInt64();
            }
        }
        return 0;
    }
    // The finished MP4 files of today's folder of live/cam.
    std::vector<std::string> recordedFiles() {
        std::vector<std::string> out;
        for (auto &e : xmlElements(m.xml("getMp4RecordFile", std::string(kStreamArgs) + "&period=" + today()))) {
            if (e.first == "paths") {
                out.push_back(e.second);
            }
        }
        return out;
    }
    // Records `seconds` of live/cam through the API; the file's name in today's folder.
    std::string recordClip(int seconds) {
        auto started = m.json("startRecord", std::string("type=1&") + kStreamArgs);
        EXPECT_EQ(started["result"].asBool(), true) << started.toStyledString();
        EXPECT_EQ(started["code"].asInt(), 0);
        EXPECT_EQ(started["msg"].asString(), "success");
        EXPECT_EQ(m.json("isRecording", std::string("type=1&") + kStreamArgs)["status"].asBool(), true);
        const uint64_t from = videoFrames();
        EXPECT_TRUE(m.waitFrames("live", "cam", from + uint64_t(seconds) * 25 + 12));
        auto stopped = m.json("stopRecord", std::string("type=1&") + kStreamArgs);
        EXPECT_EQ(stopped["result"].asBool(), true) << stopped.toStyledString();
        EXPECT_EQ(stopped["msg"].asString(), "success");
        EXPECT_EQ(m.json("isRecording", std::string("type=1&") + kStreamArgs)["status"].asBool(), false);
        std::vector<std::string> files;
        EXPECT_TRUE(waitFor(
            [&]() {
                files = recordedFiles();
                return !files.empty();
            },
            30s));
        return files.empty() ? std::string() : files.front();
    }
    std::string vodPath(const std::string &file) { return "record/live/cam/" + today() + "/" + file; }

    MediaModule m;
    std::unique_ptr<Child> pusher;
};

double probeDuration(const std::string &path) {
    std::string out;
    devtest::runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shellQuote(path), &out);
    return atof(out.c_str());
}

} // namespace

TEST_F(RecordApi, RecordsListsAndPlaysBackWithSeekAndSpeed) {
    publish();
    const std::string file = recordClip(8);
    ASSERT_FALSE(file.empty());
    const std::string day_folder = m.recordRoot() + "/record/live/cam/" + today() + "/";
    const std::string path = day_folder + file;

    // A finished file with both tracks and the recorded length.
    auto streams = devtest::probe(path);
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    const double duration = probeDuration(path);
    // About 8 s: less the wait for the first key frame, and on a loaded machine the pictures the
    // recorder drops when its writer falls behind (it resumes at a key frame; the log says so).
    EXPECT_GT(duration, 5.0) << m.host.log.text();
    EXPECT_LT(duration, 12.0);
    // Listed: the day folder without a period, the file with the day as period.
    auto days = xmlElements(m.xml("getMp4RecordFile", kStreamArgs));
    bool day_listed = false;
    for (auto &e : days) {
        day_listed |= e.first == "paths" && e.second == today();
        if (e.first == "rootPath") {
            EXPECT_EQ(e.second, m.recordRoot() + "/record/live/cam/");
        }
    }
    EXPECT_TRUE(day_listed);

    // Played back as RTMP and HTTP-FLV with the clip's codecs.
    pusher.reset();
    auto rtmp = devtest::probe(m.rtmpUrl(vodPath(file)));
    EXPECT_NE(rtmp.find("codec_name=h264"), std::string::npos) << rtmp << m.host.log.text();
    EXPECT_NE(rtmp.find("codec_name=aac"), std::string::npos) << rtmp;
    auto flv = devtest::probe(m.httpUrl("/" + vodPath(file) + ".live.flv"));
    EXPECT_NE(flv.find("codec_name=h264"), std::string::npos) << flv;
    EXPECT_NE(flv.find("width=320"), std::string::npos) << flv;
    // The other HTTP forms of the same path.
    for (const std::string &form : {std::string(".live.mp4"), std::string(".live.ts"), std::string("/hls.m3u8")}) {
        auto probed = devtest::probe(m.httpUrl("/" + vodPath(file) + form));
        EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << form << ": " << probed;
    }

    // The playback is a source of origin type mp4_vod while watched, and closed once nobody watches.
    const std::string vod_stream = "live/cam/" + today() + "/" + file;
    ASSERT_TRUE(waitFor([&]() { return !m.online("record", vod_stream); }, 30s));
    FlvTagReader reader(m.config.httpPort, "/" + vodPath(file) + ".live.flv");
    ASSERT_TRUE(waitFor([&]() { return reader.lastVideoStamp() >= 0; }, 20s)) << m.host.log.text();
    const std::string vod_args =
        "schema=rtmp&vhost=__defaultVhost__&app=record&stream=live/cam/" + today() + "/" + file;
    auto info = m.json("getMediaInfo", vod_args);
    EXPECT_EQ(info["originType"].asInt(), 6) << info.toStyledString();
    EXPECT_EQ(info["originTypeStr"].asString(), "mp4_vod");

    // Twice as fast: the stream's time runs about twice the wall time.
    auto sped = m.json("setRecordSpeed", vod_args + "&speed=2");
    EXPECT_EQ(sped["code"].asInt(), 0) << sped.toStyledString();
    EXPECT_EQ(sped["msg"].asString(), "success");
    {
        auto t0 = Clock::now();
        const int64_t s0 = reader.lastVideoStamp();
        std::this_thread::sleep_for(1500ms);
        const int64_t s1 = reader.lastVideoStamp();
        const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const double rate = double(s1 - s0) / wall;
        EXPECT_GT(rate, 1.5) << s0 << " -> " << s1 << " in " << wall << " ms";
        EXPECT_LT(rate, 2.7) << s0 << " -> " << s1 << " in " << wall << " ms";
    }

    // A seek back to the middle: the next pictures start at the key frame there.
    const auto before = reader.tagCount();
    const uint32_t middle = uint32_t(duration * 500);
    auto seeked = m.json("seekRecordStamp", vod_args + "&stamp=" + std::to_string(middle));
    EXPECT_EQ(seeked["code"].asInt(), 0) << seeked.toStyledString();
    EXPECT_EQ(seeked["result"].asInt(), 0);
    bool landed = false;
    ASSERT_TRUE(waitFor(
        [&]() {
            auto tags = reader.tags();
            for (size_t i = before; i < tags.size(); ++i) {
                if (tags[i].type == 9 && tags[i].key && tags[i].stamp + 1100 >= middle && tags[i].stamp <= middle) {
                    landed = true;
                }
            }
            return landed;
        },
        15s))
        << [&]() {
               std::string text;
               auto tags = reader.tags();
               for (size_t i = before; i < tags.size() && i < before + 400; ++i) {
                   if (tags[i].type == 9) {
                       text += std::to_string(tags[i].stamp) + (tags[i].key ? "K " : " ");
                   }
               }
               return text;
           }();

    // Refusals: speed out of range, a seek past the end.
    struct Refusal {
        const char *route;
        std::string query;
        const char *msg;
    } refusals[] = {
        {"setRecordSpeed", vod_args + "&speed=0.05", "set failed"},
        {"setRecordSpeed", vod_args + "&speed=21", "set failed"},
        {"seekRecordStamp", vod_args + "&stamp=" + std::to_string(uint32_t(duration * 1000) + 10000), "seek failed"},
    };
    for (auto &r : refusals) {
        auto reply = m.json(r.route, r.query);
        EXPECT_EQ(reply["code"].asInt(), -1) << r.query;
        EXPECT_EQ(reply["result"].asInt(), -1) << r.query;
        EXPECT_EQ(reply["msg"].asString(), r.msg) << r.query;
    }
}

TEST_F(RecordApi, LiveSourcesRefuseSpeedAndSeekAndMissingStreamsAreErrors) {
    publish();
    const std::string live = "schema=rtmp&vhost=__defaultVhost__&app=live&stream=cam";
    EXPECT_EQ(m.json("setRecordSpeed", live + "&speed=2")["msg"].asString(), "set failed");
    EXPECT_EQ(m.json("seekRecordStamp", live + "&stamp=1000")["msg"].asString(), "seek failed");
    struct Case {
        const char *route;
        const char *query;
        const char *text;
    } cases[] = {
        {"startRecord", "vhost=__defaultVhost__&app=live&stream=cam",
         "miss param:\"type\",\"vhost\",\"app\",\"stream\""},
        {"stopRecord", "type=1", "miss param:\"type\",\"vhost\",\"app\",\"stream\""},
        {"isRecording", "type=1&app=live", "miss param:\"type\",\"vhost\",\"app\",\"stream\""},
        {"setRecordSpeed", "schema=rtmp", "miss param:\"schema\", \"vhost\", \"app\", \"stream\", \"speed\""},
        {"seekRecordStamp", "schema=rtmp", "miss param:\"schema\", \"vhost\", \"app\", \"stream\", \"stamp\""},
        {"getMp4RecordFile", "app=live", "miss param:\"vhost\", \"app\", \"stream\""},
        {"deleteRecordDirectory", "", "miss param:\"vhost\", \"app\", \"stream\""},
        {"startRecord", "type=1&vhost=__defaultVhost__&app=live&stream=none", "can not find the stream"},
        {"setRecordSpeed", "schema=rtmp&vhost=__defaultVhost__&app=live&stream=none&speed=1",
         "can not find the stream"},
    };
    for (auto &c : cases) {
        auto body = m.xml(c.route, c.query);
        EXPECT_NE(body.find(std::string("<msg>") + c.text + "</msg>"), std::string::npos) << c.route << " " << body;
    }
    // An unknown recorder type is refused by the recorder, not an error reply.
    auto odd = m.json("startRecord", "type=7&vhost=__defaultVhost__&app=live&stream=cam");
    EXPECT_EQ(odd["code"].asInt(), -1);
    EXPECT_EQ(odd["msg"].asString(), "start record failed");
}

TEST_F(RecordApi, PathArgumentsNeverLeaveTheRecordingRoot) {
    // A recording root with one real file, a link out of it, and a folder outside with a file.
    const std::string root = m.recordRoot();
    const std::string outside = m.config.dir.path() + "/outside";
    const std::string day = root + "/record/live/cam/2026-01-01";
    devtest::runCommand("mkdir -p " + shellQuote(day) + " " + shellQuote(outside + "/2026-01-01") + " && touch " +
                        shellQuote(day + "/10-00-00-0.mp4") + " " + shellQuote(outside + "/2026-01-01/x.mp4") +
                        " && ln -s " + shellQuote(outside) + " " + shellQuote(root + "/record/live/evil"));
    // Only the recording root and the folder outside it: start-up writes files of its own elsewhere.
    auto trees = [&]() { return treeOf(root) + treeOf(outside); };
    const std::string before = trees();

    const char *bad_values[] = {"..", ".", "a/b", "a\\b", "%2e%2e", "%2F", "..%2F..", "%5c"};
    for (const char *value : bad_values) {
        for (const char *name : {"vhost", "app", "stream", "period"}) {
            std::map<std::string, std::string> args = {
                {"vhost", "__defaultVhost__"}, {"app", "live"}, {"stream", "cam"}, {"period", "2026-01-01"}};
            args[name] = value;
            std::string query;
            for (auto &kv : args) {
                query += (query.empty() ? "" : "&") + kv.first + "=" + kv.second;
            }
            for (const char *route : {"getMp4RecordFile", "deleteRecordDirectory"}) {
                auto body = m.xml(route, query);
                EXPECT_TRUE(MediaModule::isError(body)) << route << "?" << query << "\n" << body;
                EXPECT_EQ(body.find("<paths>"), std::string::npos) << body;
            }
        }
    }
    for (const char *route : {"getMp4RecordFile", "deleteRecordDirectory"}) {
        // Through the link that leads out of the root, and a customized path above it.
        EXPECT_TRUE(MediaModule::isError(m.xml(route, "vhost=__defaultVhost__&app=live&stream=evil"))) << route;
        EXPECT_TRUE(MediaModule::isError(m.xml(route, std::string(kStreamArgs) + "&customized_path=../../outside")))
            << route;
    }
    // Playing a file through the link, or a path that climbs, is refused at once.
    for (const char *path :
         {"/record/live/evil/2026-01-01/x.mp4.live.flv", "/record/live/../../outside/2026-01-01/x.mp4.live.flv",
          "/record/live/cam/%2e%2e/%2e%2e/%2e%2e/outside/2026-01-01/x.mp4.live.flv"}) {
        EXPECT_NE(devtest::statusOf(m.config.httpPort, path, 20s), 200) << path;
    }
    EXPECT_EQ(trees(), before);

    // Within the root the same routes work: the files of the day, then the whole stream deleted.
    auto listed = xmlElements(m.xml("getMp4RecordFile", std::string(kStreamArgs) + "&period=2026-01-01"));
    bool found = false;
    for (auto &e : listed) {
        found |= e.first == "paths" && e.second == "10-00-00-0.mp4";
    }
    EXPECT_TRUE(found);
    auto months = xmlElements(m.xml("getMp4RecordFile", std::string(kStreamArgs) + "&period=2026-01"));
    found = false;
    for (auto &e : months) {
        found |= e.first == "paths" && e.second == "2026-01-01";
    }
    EXPECT_TRUE(found);
    auto deleted = xmlElements(m.xml("deleteRecordDirectory", kStreamArgs));
    std::map<std::string, std::string> d(deleted.begin(), deleted.end());
    EXPECT_EQ(d["code"], "0");
    EXPECT_EQ(d["path"], root + "/record/live/cam/");
    struct stat st;
    EXPECT_NE(stat((root + "/record/live/cam").c_str(), &st), 0);
    EXPECT_EQ(stat((outside + "/2026-01-01/x.mp4").c_str(), &st), 0);
    auto again = xmlElements(m.xml("deleteRecordDirectory", kStreamArgs));
    std::map<std::string, std::string> a(again.begin(), again.end());
    EXPECT_EQ(a["path"], "delete error");
    EXPECT_NE(a["code"], "0");
}

TEST_F(RecordApi, ARecordingOfAStreamThatEndsIsFinished) {
    publish();
    auto started = m.json("startRecord", std::string("type=1&") + kStreamArgs);
    ASSERT_EQ(started["code"].asInt(), 0);
    const uint64_t from = videoFrames();
    ASSERT_TRUE(m.waitFrames("live", "cam", from + 75));
    // The publisher goes away while the recorder runs.
    pusher.reset();
    ASSERT_TRUE(waitFor([&]() { return !m.online("live", "cam"); }, 20s));
    std::vector<std::string> files;
    ASSERT_TRUE(waitFor(
        [&]() {
            files = recordedFiles();
            return !files.empty();
        },
        30s));
    const std::string day_folder = m.recordRoot() + "/record/live/cam/" + today() + "/";
    auto streams = devtest::probe(day_folder + files.front());
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_GT(probeDuration(day_folder + files.front()), 2.0);
    // Nothing hidden and unfinished stays behind.
    std::string hidden;
    devtest::runCommand("ls -a " + shellQuote(day_folder) + " | grep '^\\.[^.]' || true", &hidden);
    EXPECT_TRUE(hidden.empty()) << hidden;
}

TEST_F(RecordApi, FileHelpersAndProgramDownload) {
    const std::string path = m.config.dir.path() + "/helper.txt";
    writeFile(path, "x");
    EXPECT_TRUE(fileExists(path));
    EXPECT_TRUE(deleteFile(path));
    EXPECT_FALSE(fileExists(path));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(deleteFile(path));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File does not exist: " + path + "\n");

    auto reply = m.host.api("downloadBin");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, readFile("/proc/self/exe"));
}
