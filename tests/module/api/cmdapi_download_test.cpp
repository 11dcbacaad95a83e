// "/api/" downloads over real HTTP: a log-file export reports rising percents and then the URL of
// the file the host wrote, which downloads; start texts never become paths; the other results.
#include "device_fixture.h"

using namespace devtest;

namespace {

using CmdDownload = DeviceTest;

// One full day. Both texts reappear unchanged in the name of the exported file, so the expected
// name below must follow any change made here.
const std::string kSpan = "starttime=20240102000000&endtime=20240102235959";

// True for whatever stat() can reach, directories included; the export test uses it on the log
// folder itself.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

// Follows one export from request to clean-up. The fixture host writes the file at once but
// reports 10, 40, 70 and 100 percent at steps of 400 ms, which leaves time to see the values in
// between.
TEST_F(CmdDownload, LogExportReportsRisingPercentsThenTheFile) {
    // The same request both starts the export and asks for its progress: the first GET makes the
    // module ask the host, and later ones only read the state.
    const std::string poll = dev.cmd("download", kSpan + "&mediatype=1&ch=2");
    // The host's first report is due 400 ms after the request, so the opening reply still shows 0.
    auto first = dev.get(poll);
    ASSERT_EQ(first.body, "<response>\n  <Cmd>download</Cmd>\n  <Result>0</Result>\n  <percent>0</percent>\n"
                          "</response>\n");
    const std::string name = "log_20240102000000_20240102235959.txt";
    std::shared_ptr<qx::zlmk::t_zlmk_download_media_data> request;
    for (const auto &m : dev.host.received()) {
        if (auto r = std::dynamic_pointer_cast<qx::zlmk::t_zlmk_download_media_data>(m)) {
            request = r;
        }
    }
    ASSERT_TRUE(request && request->info);
    // The module chooses the path and the host writes to it. It lies below "www", which is why the
    // file can later be fetched as "/log/" plus its name.
    EXPECT_EQ(request->info->filePath, dev.config.dir.path() + "/www/log/" + name);
    EXPECT_EQ(request->info->mediaType, 1u);
    EXPECT_EQ(request->info->channel, 2u);

    std::vector<int> percents;
    std::string last;
    // The wait ends at the first reply that is not a plain percent. The finished reply has a
    // "data" element before its percent, so framed() rejects it; an error reply ends the wait too
    // and then shows up in the comparison of `last`.
    ASSERT_TRUE(waitFor(
        [&]() {
            last = dev.get(poll).body;
            std::string percent;
            if (!framed(last, "<response>\n  <Cmd>download</Cmd>\n  <Result>0</Result>\n  <percent>",
                        "</percent>\n</response>\n", &percent) ||
                percent.empty() || percent.find_first_not_of("0123456789") != std::string::npos) {
                return true;
            }
            percents.push_back(std::stoi(percent));
            // Polling every 50 ms against steps of 400 ms gives several polls per step, so equal
            // neighbours in `percents` are normal and only a fall is an error.
            std::this_thread::sleep_for(50ms);
            return false;
        },
        20s));
    const std::string url = dev.base() + "/log/" + name;
    EXPECT_EQ(last, "<response>\n  <Cmd>download</Cmd>\n  <Result>0</Result>\n  <data>" + url +
                        "</data>\n  <percent>100</percent>\n</response>\n");
    // Also protects the calls to back() below, which are undefined on an empty vector.
    ASSERT_FALSE(percents.empty());
    for (size_t i = 1; i < percents.size(); ++i) {
        EXPECT_GE(percents[i], percents[i - 1]);
    }
    // The last plain percent must have moved off 0 and stay under 100, because 100 is reported
    // only together with the URL.
    EXPECT_GT(percents.back(), 0);
    EXPECT_LT(percents.back(), 100);
    // One export only: the polls did not ask the host again.
    EXPECT_EQ(dev.host.count(qx::zlmk::E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA), 1u);

    // get() takes a target without scheme and host, so the base is cut off and "/log/" plus the
    // name remains.
    auto file = dev.get(url.substr(dev.base().size()));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, dev.host.exportText);

    // Clean-up removes the folder.
    EXPECT_EQ(dev.get(dev.cmd("download", kSpan + "&mediatype=1&downloadctrl=2")).body,
              "<response>\n  <Cmd>download</Cmd>\n  <Result>0</Result>\n  <percent>0</percent>\n</response>\n");
    EXPECT_FALSE(exists(dev.config.dir.path() + "/www/log"));
}

TEST_F(CmdDownload, StartTextWithSlashNeverReachesTheFileSystem) {
    const std::string logDir = dev.config.dir.path() + "/www/log";
    mkdir(logDir.c_str(), 0700);
    // A file from before makes damage visible: if a refused request cleared or rewrote the folder,
    // this text would be gone.
    writeFile(logDir + "/kept.txt", "earlier export");
    const std::string refused = "<response>\n  <Cmd>download</Cmd>\n  <Result>6</Result>\n</response>\n";
    // The spans put slashes in the start, the end or both, and one is percent-encoded, so the
    // check has to hold for the decoded text.
    for (const std::string span : {"starttime=../../x&endtime=20240102235959",
                                   "starttime=20240102000000&endtime=..%2F..%2Fx", "starttime=/tmp&endtime=/"}) {
        SCOPED_TRACE(span);
        EXPECT_EQ(dev.get(dev.cmd("download", span + "&mediatype=1")).body, refused);
    }
    EXPECT_EQ(readFile(logDir + "/kept.txt"), "earlier export");
    EXPECT_EQ(dev.host.count(qx::zlmk::E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA), 0u);
}

// Covers the requests that start no export. Clean-up (downloadctrl=2) depends on the media type: 0
// is not handled, while 5 is answered like a finished clean-up.
TEST_F(CmdDownload, OtherResults) {
    const std::string notHandled = "<response>\n  <Cmd>download</Cmd>\n  <Result>6</Result>\n</response>\n";
    struct Case {
        std::string query;
        std::string body;
    } cases[] = {
        // No recorded-video export is known until the host reports one.
        {kSpan, notHandled},
        {kSpan + "&mediatype=0&channel=1", notHandled},
        {kSpan + "&mediatype=1&downloadctrl=1", notHandled},
        {kSpan + "&mediatype=1&downloadctrl=3", notHandled},
        {kSpan + "&mediatype=2", notHandled},
        {kSpan + "&mediatype=0&downloadctrl=2", notHandled},
        {kSpan + "&mediatype=5&downloadctrl=2",
         "<response>\n  <Cmd>download</Cmd>\n  <Result>0</Result>\n  <percent>0</percent>\n</response>\n"},
        {"endtime=20240102235959&mediatype=1", errorXml("miss param:\"starttime\"")},
        {"starttime=20240102000000&mediatype=1", errorXml("miss param:\"endtime\"")},
        {kSpan + "&mediatype=x", errorXml("stoi")},
        {kSpan + "&mediatype=1&downloadctrl=x", errorXml("stoi")},
        {kSpan + "&mediatype=1&channel=x", errorXml("stoi")},
        {kSpan + "&mediatype=1&ch=x", errorXml("stoi")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(dev.get(dev.cmd("download", c.query)).body, c.body);
    }
    // The rows with a bad number count here as well: even with mediatype=1 they fail before the
    // host is asked.
    EXPECT_EQ(dev.host.count(qx::zlmk::E_ZLMK_MSG_DOWNLOAD_MEDIA_DATA), 0u);
}
