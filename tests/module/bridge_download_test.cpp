// Downloads through the bridge: a media-data export the test host writes and reports on, polled
// until its URL (fetched over HTTP), the estimates between reports, result codes, clean-up, texts
// that would make a path, recorded-video export progress, and the HTTP root.
#include "tests/module/bridge_fixture.h"

#include <filesystem>

using namespace bridgetest;
using namespace qx::zlmk;
namespace fs = std::filesystem;

namespace {

// Both span texts go into the request and the file name unchanged, 14 characters each.
const std::string kS = "20240102030405";
const std::string kE = "20240102040000";

// Adds helpers that post reports straight from the test thread, so a test can set the progress
// itself instead of waiting for the host's scripted steps.
class BridgeDownload : public BridgeTest {
protected:
    // The folder lies under the HTTP root, which is why a file written here can be fetched as
    // "/log/<name>".
    std::string logDir() { return servers->root() + "/log"; }
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    // It makes no folders: the parent must exist already.
    void touch(const std::string &path) { std::ofstream(path) << "x"; }
    // The bridge takes the report before this returns; tests poll right afterwards and expect to
    // see its effect.
    void postMediaReport(int progress) {
        auto ack = std::make_shared<t_zlmk_download_media_data_ack>();
        ack->progress = progress;
        va->PostMsgAck(ack);
    }
    void postExportReport(int progress) {
        auto ack = std::make_shared<t_zlmk_export_history_video_ack>();
        ack->progress = progress;
        va->PostMsgAck(ack);
    }
};

} // namespace

TEST_F(BridgeDownload, MediaExportReportsRisingPercentsThenTheFileUrl) {
    fs::create_directories(logDir());
    touch(logDir() + "/old_export.txt");
    // A value no poll hands out, so the 0 expected below must have been written by the call.
    int percent = -7;
    std::string url;
    ASSERT_EQ(va->DownloadMediaData(0, 1, 2, kS, kE, percent, url), 0);
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(url, "");

    const std::string name = "log_" + kS + "_" + kE + ".txt";
    // 4 for "log_", 14 + 1 + 14 for the two texts and the underscore, 4 for ".txt": 37.
    EXPECT_EQ(name.size(), 37u);
    // at(0) throws if the host got nothing, and the cast gives null for another message class,
    // which the next line catches.
    auto req = std::dynamic_pointer_cast<t_zlmk_download_media_data>(host->received().at(0));
    ASSERT_TRUE(req && req->info);
    EXPECT_EQ(req->info->channel, 2u);
    EXPECT_EQ(req->info->mediaType, 1u);
    EXPECT_EQ(req->info->startTime, kS);
    EXPECT_EQ(req->info->endTime, kE);
    EXPECT_EQ(req->info->filePath, logDir() + "/" + name);
    EXPECT_FALSE(fs::exists(logDir() + "/old_export.txt")); // emptied for the new export

    std::vector<int> seen;
    LogCapture log;
    // Each round is one poll with the same arguments as the call that started the export. The
    // percent is stored before the check for 100, so the final value takes part in the order check
    // below. The URL has to stay empty until that last poll.
    ASSERT_TRUE(waitFor(
        [&] {
            int p = 0;
            std::string u;
            EXPECT_EQ(va->DownloadMediaData(0, 1, 2, kS, kE, p, u), 0);
            seen.push_back(p);
            if (p == 100) {
                url = u;
                return true;
            }
            EXPECT_EQ(u, "");
            std::this_thread::sleep_for(50ms);
            return false;
        },
        15000));
    // Neighbours may be equal, since several polls can fall between two visible changes.
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LE(seen[i - 1], seen[i]) << "percents never go down";
    }
    // At least one poll must land strictly between start and end, or the rising order would prove
    // nothing.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int p) { return p > 0 && p < 100; }));
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(servers->httpPort()) + "/log/" + name);
    EXPECT_NE(log.text().find("ZLMK: PERCENT 100"), std::string::npos);

    auto answer = httpGet(servers->httpPort(), "/log/" + name);
    EXPECT_EQ(answer.status, 200) << answer.head;
    EXPECT_EQ(answer.body, host->exportText);

    // Over: the next poll starts a new export.
    int p = 0;
    std::string u;
    // With no steps left the host sends no reports for the second export. The count of 2 below
    // also shows that the polls of the first export sent no further requests.
    host->exportSteps.clear();
    EXPECT_EQ(va->DownloadMediaData(0, 1, 2, kS, kE, p, u), 0);
    EXPECT_EQ(host->count(E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA), 2u);
}

TEST_F(BridgeDownload, PollsEstimateBetweenReportsAndNeverGoDown) {
    int percent = 0;
    std::string url;
    host->exportSteps.clear(); // the reports are made up below
    ASSERT_EQ(va->DownloadMediaData(0, 1, 1, kS, kE, percent, url), 0);

    // Puts the bridge in the middle of an export: a last report of `p` percent, `ticksAgo` ticks
    // old, growing at `rate` per mille per tick. The lock is released on return, before the next
    // poll.
    auto setState = [&](int32_t p, uint32_t rate, uint32_t ticksAgo) {
        std::lock_guard<std::mutex> lk(va->_mtx);
        va->mediaPercent = p;
        va->mediaRate = rate;
        va->mediaTick = qx::osal::get_tickcount32(10) - ticksAgo;
    };
    // 30 percent reported 5000 ticks ago at 2 per mille per tick: 30 + 2 x 5000 / 1000.
    setState(30, 2, 5000);
    ASSERT_EQ(va->DownloadMediaData(0, 1, 1, kS, kE, percent, url), 0);
    // Exactly 40 if no time passes. 41 needs 500 more ticks at this rate, which leaves room for a
    // slow machine.
    EXPECT_GE(percent, 40);
    EXPECT_LE(percent, 41);
    // A lower estimate shows the highest one handed out.
    const int peak = percent;
    // Rate 0 and no elapsed ticks give an estimate of 30, below the 40 or 41 already handed out.
    setState(30, 0, 0);
    va->DownloadMediaData(0, 1, 1, kS, kE, percent, url);
    EXPECT_EQ(percent, peak);
    // Never 100 before the host said so.
    setState(60, 1000, 1000);
    va->DownloadMediaData(0, 1, 1, kS, kE, percent, url);
    EXPECT_EQ(percent, 99);
    EXPECT_EQ(url, "");
    // A failure report ends the export with -1.
    postMediaReport(0);
    va->DownloadMediaData(0, 1, 1, kS, kE, percent, url);
    EXPECT_EQ(percent, -1);
    // A tick of 0 means that no export is running, so the failure was handed out and the state
    // cleared by the same poll.
    std::lock_guard<std::mutex> lk(va->_mtx);
    EXPECT_EQ(va->mediaTick, 0u);
}

TEST_F(BridgeDownload, ControlsAndKindsThatAreNotHandled) {
    // `line` is text the log must contain; nullptr means the log is not checked for that case.
    struct Case {
        unsigned char ctrl;
        unsigned char kind;
        int result;
        const char *line;
    };
    // Control 0 accepts only kind 1 and names the reason in the log for the others here. Control 2
    // refuses kind 0 but answers 0 for kind 5, still without touching the percent.
    const Case cases[] = {
        {1, 1, 6, nullptr},
        {3, 1, 6, nullptr},
        {0, 0, 6, "ZLMK: do not process!!!"},
        {0, 2, 6, "ZLMK: do not support mediaType=2"},
        {2, 0, 6, nullptr},
        {2, 5, 0, nullptr},
    };
    for (const auto &c : cases) {
        // to_string promotes the unsigned char to int, so the trace shows numbers rather than
        // control characters.
        SCOPED_TRACE(std::to_string(c.ctrl) + "/" + std::to_string(c.kind));
        int percent = -5;
        std::string url;
        LogCapture log;
        EXPECT_EQ(va->DownloadMediaData(c.ctrl, c.kind, 1, kS, kE, percent, url), c.result);
        EXPECT_EQ(percent, -5);
        if (c.line) {
            EXPECT_NE(log.text().find(c.line), std::string::npos);
        }
    }
    EXPECT_EQ(host->count(E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA), 0u);
}

TEST_F(BridgeDownload, CleanUpRemovesTheMediaFolder) {
    fs::create_directories(logDir());
    touch(logDir() + "/a.txt");
    int percent = 0;
    std::string url;
    // Control 2 needs no span: empty texts and channel 0 are accepted.
    EXPECT_EQ(va->DownloadMediaData(2, 1, 0, "", "", percent, url), 0);
    EXPECT_FALSE(fs::exists(logDir()));
    EXPECT_EQ(va->DownloadMediaData(2, 1, 0, "", "", percent, url), 0); // nothing there: fine
    EXPECT_EQ(percent, 0);
    // Only the media folder goes; the HTTP root above it has to survive.
    EXPECT_TRUE(fs::is_directory(servers->root()));
}

// The two texts become a file name: one that holds "/" never reaches the file system.
TEST_F(BridgeDownload, SpanTextsThatWouldMakeAPathAreRefused) {
    fs::create_directories(logDir());
    touch(logDir() + "/keep.txt");
    // A climb in the first text, a climb in the second, an absolute path, and plain dates that
    // merely contain a slash: every one gives result 6.
    const std::pair<std::string, std::string> cases[] = {
        {"../../../tmp/evil", kE}, {kS, "x/../../y"}, {"/etc/passwd", kE}, {"2024/01/02", "2024/01/03"}};
    for (const auto &c : cases) {
        int percent = 0;
        std::string url;
        EXPECT_EQ(va->DownloadMediaData(0, 1, 1, c.first, c.second, percent, url), 6) << c.first << " " << c.second;
    }
    EXPECT_EQ(host->count(E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA), 0u);
    // An accepted start empties this folder, so the surviving file shows that the refusal comes
    // before any clean-up.
    EXPECT_TRUE(fs::exists(logDir() + "/keep.txt"));
    std::lock_guard<std::mutex> lk(va->_mtx);
    EXPECT_EQ(va->mediaTick, 0u);
}

TEST_F(BridgeDownload, WithoutCallbackTheExportIsNotStarted) {
    va->SetMsgCB(nullptr);
    int percent = -5;
    std::string url;
    // Result 1 is kept apart from the 6 of refused arguments. The percent stays untouched and no
    // export is recorded as running.
    EXPECT_EQ(va->DownloadMediaData(0, 1, 1, kS, kE, percent, url), 1);
    EXPECT_EQ(percent, -5);
    std::lock_guard<std::mutex> lk(va->_mtx);
    EXPECT_EQ(va->mediaTick, 0u);
}

TEST_F(BridgeDownload, RecordedVideoExportIsKnownOnlyFromTheHostsReports) {
    int percent = -5;
    std::string url;
    // Unlike the media export, this call starts nothing: until a report has arrived it answers 6.
    EXPECT_EQ(va->DownloadHistoryVideo(1, kS, kE, percent, url), 6);
    EXPECT_EQ(percent, -5);

    postExportReport(50);
    EXPECT_EQ(va->DownloadHistoryVideo(1, kS, kE, percent, url), 0);
    // The estimate may already have grown past 50, but it stays below 100 until the host reports
    // that.
    EXPECT_GE(percent, 50);
    EXPECT_LE(percent, 99);
    EXPECT_EQ(url, "");

    postExportReport(100);
    EXPECT_EQ(va->DownloadHistoryVideo(1, kS, kE, percent, url), 0);
    EXPECT_EQ(percent, 100);
    // The URL ends at the folder and names no file.
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(servers->httpPort()) + "/hisVideo/");
    EXPECT_EQ(va->DownloadHistoryVideo(1, kS, kE, percent, url), 6); // over

    // A failed export notice turns the next poll into -1.
    postExportReport(20);
    // The report of 20 above made the export known again after the previous one ended with 6; this
    // notice then fails it.
    auto failed = std::make_shared<t_zlmk_export_history_video>();
    failed->result = 3;
    va->PostMsgAck(failed);
    EXPECT_EQ(va->DownloadHistoryVideo(1, kS, kE, percent, url), 0);
    EXPECT_EQ(percent, -1);
    // The -1 is handed out once, with result 0. After that the export is unknown again.
    EXPECT_EQ(va->DownloadHistoryVideo(1, kS, kE, percent, url), 6);
}

TEST_F(BridgeDownload, HttpRootIsMadeWhenMissingAndKeptOtherwise) {
    const std::string base = servers->root() + "/../roots";
    fs::create_directories(base);
    // The bridge is a singleton, so a changed root would leak into later tests. The destructor
    // puts it back even when an ASSERT leaves the test early.
    struct Restore {
        std::string root;
        ~Restore() { qxZlmkVa::getInstance()->CreateHttpDirectory(root.c_str()); }
    } restore{servers->root()};

    va->CreateHttpDirectory((base + "/new").c_str());
    EXPECT_TRUE(fs::is_directory(base + "/new"));
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->httpRoot, base + "/new");
    }
    touch(base + "/file");
    va->CreateHttpDirectory((base + "/file").c_str());
    EXPECT_TRUE(fs::is_regular_file(base + "/file")); // left as it is

    // One level only; a missing parent is reported, not thrown.
    LogCapture log;
    EXPECT_NO_THROW(va->CreateHttpDirectory((base + "/no/such/parent").c_str()));
    EXPECT_NE(log.text().find("ZLMK: Filesystem error:"), std::string::npos);
    EXPECT_FALSE(fs::exists(base + "/no"));
    // An export under it reports the folder error and still asks the host, whose own failure
    // report then ends it.
    host->exportSteps = {0};
    host->exportStep = 10ms;
    int percent = 0;
    std::string url;
    LogCapture exportLog;
    EXPECT_EQ(va->DownloadMediaData(0, 1, 1, kS, kE, percent, url), 0);
    EXPECT_EQ(percent, 0);
    EXPECT_NE(exportLog.text().find("ZLMK: Filesystem error:"), std::string::npos);
    EXPECT_EQ(host->count(E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA), 1u);
    // Once the service thread is idle the failure report has been delivered, so the next poll must
    // give -1.
    ASSERT_TRUE(waitFor([] { return ServiceThread::instance().idle(); }));
    EXPECT_EQ(va->DownloadMediaData(0, 1, 1, kS, kE, percent, url), 0);
    EXPECT_EQ(percent, -1);
}
