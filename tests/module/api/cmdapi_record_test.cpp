// "/api/" recorded video over real HTTP: "record_search" lists the pieces as "File%03d" texts
// in start order, "playback" plays "history", "playback_ctrl" passes controls or stops.
#include "device_fixture.h"

using namespace devtest;

namespace {

using CmdRecord = DeviceTest;

// Lists long enough to take a slow (emulated, loaded) machine more than the 15 s the server
// gives an unanswered request by default.
class CmdRecordLong : public DeviceTest {
protected:
    void SetUp() override {
        dev.config.extra["http.keepAliveSecond"] = "180";
        DeviceTest::SetUp();
    }
};

constexpr uint32_t kBase = 1704164400;

std::string fileText(uint32_t start, uint32_t end, unsigned alarm, unsigned type, unsigned ch) {
    return "start_time=" + deviceTime(start) + "&amp;end_time=" + deviceTime(end) +
           "&amp;alarm_type=" + std::to_string(alarm) + "&amp;recordtype=" + std::to_string(type) +
           "&amp;ch=" + std::to_string(ch);
}

std::string search(DeviceModule &dev, const std::string &extra = std::string(), std::chrono::milliseconds limit = 30s) {
    return dev
        .get(dev.cmd("record_search",
                     "starttime=20240102000000&endtime=20240102235959&alarm_type=3&record_type=7&chmask=6" + extra),
             limit)
        .body;
}

const std::string kRecordCtrlReply = "<response>\n  <Cmd>playback_ctrl</Cmd>\n  <Result>0</Result>\n</response>\n";

} // namespace

TEST_F(CmdRecord, RecordSearchListsThePiecesInStartOrder) {
    dev.host.recordings = {recording(kBase + 1000, kBase + 1100, 0x1), recording(kBase + 100, kBase + 460, 0x2)};
    EXPECT_EQ(search(dev),
              "<response>\n  <Cmd>record_search</Cmd>\n  <File001>" + fileText(kBase + 100, kBase + 280, 3, 7, 2) +
                  "</File001>\n  <File002>" + fileText(kBase + 280, kBase + 460, 3, 7, 2) + "</File002>\n  <File003>" +
                  fileText(kBase + 1000, kBase + 1100, 3, 7, 1) + "</File003>\n  <Result>0</Result>\n</response>\n");
    // The channel mask goes to the host in the channel field.
    std::shared_ptr<qx::zlmk::t_zlmk_get_history_video_list> query;
    for (const auto &m : dev.host.received()) {
        if (auto q = std::dynamic_pointer_cast<qx::zlmk::t_zlmk_get_history_video_list>(m)) {
            query = q;
        }
    }
    ASSERT_TRUE(query && query->info);
    EXPECT_EQ(query->info->channel, 6u);
    EXPECT_EQ(query->info->startTime, "20240102000000");
    EXPECT_EQ(query->info->endTime, "20240102235959");
}

TEST_F(CmdRecord, RecordSearchWithNothingFound) {
    EXPECT_EQ(search(dev), "<response>\n  <Cmd>record_search</Cmd>\n  <File>[]</File>\n  <Result>0</Result>\n"
                           "</response>\n");
}

// Member names grow past three digits instead of being cut, so no piece replaces another.
TEST_F(CmdRecordLong, LongListsKeepEveryPiece) {
    const uint32_t pieces = 100001;
    dev.host.recordings = {recording(kBase, kBase + pieces * 180, 0x1)};
    // Some 15 MB of reply: a slow (emulated, loaded) machine takes its time over it.
    const std::string body = search(dev, std::string(), 180s);
    std::map<std::string, std::string> files;
    for (const auto &e : xmlElements(body)) {
        if (e.first.compare(0, 4, "File") == 0) {
            files[e.first] = e.second;
        }
    }
    EXPECT_EQ(files.size(), pieces);
    EXPECT_EQ(files["File001"], fileText(kBase, kBase + 180, 3, 7, 1));
    EXPECT_EQ(files["File999"], fileText(kBase + 998 * 180, kBase + 999 * 180, 3, 7, 1));
    EXPECT_EQ(files["File1000"], fileText(kBase + 999 * 180, kBase + 1000 * 180, 3, 7, 1));
    EXPECT_EQ(files["File10000"], fileText(kBase + 9999 * 180, kBase + 10000 * 180, 3, 7, 1));
    EXPECT_EQ(files["File100001"], fileText(kBase + 100000 * 180, kBase + 100001 * 180, 3, 7, 1));
}

TEST_F(CmdRecord, PlaybackPlaysHistoryAndTakesControls) {
    auto reply = dev.get(dev.cmd("playback", "starttime=20240102030405&endtime=20240102031405&streamtype=1&mediatype=0"
                                             "&ch=2&urltype=1"));
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(reply.body, "<response>\n  <Cmd>playback</Cmd>\n  <FlvUrl>" + dev.flvUrl("history") +
                              "</FlvUrl>\n  <Result>0</Result>\n</response>\n");
    const std::string streams = probe(dev.flvUrl("history"));
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    auto ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 1u);
    EXPECT_EQ(ctrls[0].msgId, 5u);
    EXPECT_EQ(ctrls[0].ctrlId, 0u);
    EXPECT_EQ(ctrls[0].channel, 2u);
    EXPECT_EQ(ctrls[0].streamType, 1u);
    dev.host.clearReceived();

    // Control types 0 and 1 reach the host as controls 3 and 2; any other ends the playback.
    EXPECT_EQ(dev.get(dev.cmd("playback_ctrl", "ctrl_type=0&ch=2")).body, kRecordCtrlReply);
    EXPECT_EQ(dev.get(dev.cmd("playback_ctrl", "ctrl_type=1&ch=2")).body, kRecordCtrlReply);
    EXPECT_EQ(dev.get(dev.cmd("playback_ctrl", "ctrl_type=9&ch=2")).body, kRecordCtrlReply);
    ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 3u);
    EXPECT_EQ(ctrls[0].ctrlId, 3u);
    EXPECT_EQ(ctrls[1].ctrlId, 2u);
    EXPECT_EQ(ctrls[2].ctrlId, 1u);
    for (const auto &c : ctrls) {
        EXPECT_EQ(c.msgId, 5u);
        EXPECT_EQ(c.channel, 2u);
    }
    EXPECT_FALSE(dev.host.pushing("history"));

    // With no playback running, controls are not passed on.
    EXPECT_EQ(dev.get(dev.cmd("playback_ctrl", "ctrl_type=1&ch=2")).body, kRecordCtrlReply);
    EXPECT_EQ(dev.host.ctrls().size(), 3u);
}
