// Recorded video through the bridge: device time texts, the host's recording list cut into
// three-minute pieces in start order, playback pushed by the test host's ffmpeg as "history"
// (played with ffprobe), restarts, controls and failures.
#include "tests/module/bridge_fixture.h"

using namespace bridgetest;
using namespace qx::zlmk;

namespace {

class BridgeHistory : public BridgeTest {
protected:
    // Takes the bridge's own mutex, so it must not be called while the test already holds
    // va->_mtx. Bit n stands for channel n here: a playback of channel 2 reads as 1 << 2 = 4.
    uint32_t historyMask() {
        std::lock_guard<std::mutex> lk(va->_mtx);
        return va->historyChannelMask;
    }
    // Makes the bridge believe a playback is running without starting one: no control is sent and
    // no ffmpeg is started.
    void setHistoryMask(uint32_t mask) {
        std::lock_guard<std::mutex> lk(va->_mtx);
        va->historyChannelMask = mask;
    }
    // In a recording's mask, bit n stands for channel n + 1, one off from the bridge's live and
    // history masks: 0b101 means channels 1 and 3, whereas 0b101 in a history mask would be
    // channels 0 and 2.
    static tagZlmkHistoryListItem span(uint32_t from, uint32_t to, uint16_t mask) {
        tagZlmkHistoryListItem item;
        item.startTime = from;
        item.endTime = to;
        item.channelMask = mask;
        item.reserved1 = 0xAAAAAAAA; // not read
        item.reserved2 = 0x55555555;
        return item;
    }
};

// 2024-01-02 03:04:05 on the platform's scale.
constexpr uint32_t kT = 1704164645u;

} // namespace

// A device text is read as UTC+8 clock time, so 28800 s are taken off: 08:00:00 on 1 January 1970
// gives 0.
TEST_F(BridgeHistory, DeviceTimeTextsAreEightHoursAhead) {
    struct Case {
        const char *text;
        // Signed, because a text without any time ends up below zero, at -28800.
        int seconds;
    };
    const Case cases[] = {
        {"20240102030405", (int)(kT - 28800)},
        {"19700101080000", 0},
        {"20240102", (int)(kT - 3 * 3600 - 4 * 60 - 5 - 28800)}, // missing fields are 0
        {"abc", -28800},                                         // nothing parses: no time at all
    };
    for (const auto &c : cases) {
        EXPECT_EQ(va->StringTimeToUint32(c.text), c.seconds) << c.text;
    }
}

TEST_F(BridgeHistory, RecordingsComeBackInThreeMinutePiecesByStart) {
    const uint32_t a = kT;
    host->recordings = {
        span(a, a + 500, 0b101),                           // channels 1 and 3: 180 + 180 + 140
        span(a - 1000, a - 640, 0b10),                     // exactly 360 s on channel 2: two pieces
        span(a + 2000, a + 2100, (1u << 14) | (1u << 15)), // channel 15; bit 15 is no channel
        span(a + 3000, a + 3000, 0b1),                     // empty span
        span(a + 5000, a + 4000, 0b1),                     // end before start
    };
    // Starts with three stale entries, so a call that appended instead of replacing would fail the
    // size check.
    std::vector<tag_historyquery_item> items(3); // emptied first
    LogCapture log;
    va->GetHistoryVideo(5, "20240102030405", "20240102040000", items);
    const auto text = log.text();

    // The host records a request before it handles it, so the first message is the list request
    // itself; a message of another class would make the cast null and end the test at the next
    // line.
    auto req = std::dynamic_pointer_cast<t_zlmk_get_history_video_list>(host->received().at(0));
    ASSERT_TRUE(req && req->info);
    EXPECT_EQ(req->info->channel, 5u); // passed on unchanged (a mask from the command API)
    EXPECT_EQ(req->info->startTime, "20240102030405");
    EXPECT_EQ(req->info->endTime, "20240102040000");

    struct Piece {
        uint32_t from, to, channel;
    };
    const Piece expected[] = {
        {a - 1000, a - 820, 2}, {a - 820, a - 640, 2}, {a, a + 180, 1},
        {a, a + 180, 3},        {a + 180, a + 360, 1}, {a + 180, a + 360, 3},
        {a + 360, a + 500, 1},  {a + 360, a + 500, 3}, {a + 2000, a + 2100, 15},
    };
    // Nine pieces: two on channel 2, three each on channels 1 and 3, one on channel 15. The loop
    // below indexes the expected array by items.size(), so a different count must stop the test
    // here.
    ASSERT_EQ(items.size(), sizeof(expected) / sizeof(expected[0]));
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].startTime, expected[i].from);
        EXPECT_EQ(items[i].startText, qx::osal::x_time_2string(expected[i].from, 2000, true));
        EXPECT_EQ(items[i].endText, qx::osal::x_time_2string(expected[i].to, 2000, true));
    }
    EXPECT_EQ(items[0].channel, 2u);
    EXPECT_EQ(items[1].channel, 2u);
    EXPECT_EQ(items[8].channel, 15u);
    // Pieces of the same start on two channels come in either order.
    for (size_t i = 2; i < 8; i += 2) {
        // Positions 2 to 7 form three pairs with equal starts. Comparing sets accepts either
        // order, yet still fails if one channel came twice, since the set would then hold a single
        // element.
        std::set<uint32_t> pair{items[i].channel, items[i + 1].channel};
        EXPECT_EQ(pair, (std::set<uint32_t>{1, 3})) << i;
    }
    EXPECT_STREQ(items[2].startText, "2024-01-02 03:04:05");

    EXPECT_NE(text.find("ZLMK: chn<5> startTime<20240102030405> endTime<20240102040000>"), std::string::npos);
    // The leading 2 matches the position in the sorted list, not a channel: the piece starting at
    // 03:04:05 is on channel 1 or 3, and channel 2's pieces lie earlier. Its end is 180 s on, at
    // 03:07:05.
    EXPECT_NE(text.find("ZLMK: <2:2024-01-02 03:04:05 ~ 2024-01-02 03:07:05>"), std::string::npos) << text;
    EXPECT_NE(text.find("ZLMK: ..... Get History Video ...."), std::string::npos);
}

TEST_F(BridgeHistory, FailedListAnswersGiveAnEmptyList) {
    host->recordings = {span(kT, kT + 100, 1)};
    std::vector<tag_historyquery_item> items(2);

    // The answer still carries a valid span, so an empty result shows that the failure code
    // outweighs the items.
    host->recordingResult = 1;
    va->GetHistoryVideo(1, "20240102030405", "20240102040000", items);
    EXPECT_TRUE(items.empty());

    // An answer of another class is none: it is left for a waiter of its own kind, and dropped
    // once it has waited there longer than any waiter does.
    host->answerRecordings = false;
    auto wrong = std::make_shared<t_zlmk_msg_get_video_num>();
    // Arrives 50 ms into the request below, while the bridge is waiting for a list, and so meets a
    // waiter of the wrong kind.
    ServiceThread::instance().postAck(wrong, 50ms);
    items.resize(1);
    va->GetHistoryVideo(1, "20240102030405", "20240102040000", items);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(va->ackQueue.size_approx(), 1u);
    {
        // Google Test allows one stderr capture at a time. The text() call below ends this one, so
        // another LogCapture can start further down.
        LogCapture dropped;
        items.resize(1);
        va->GetHistoryVideo(1, "20240102030405", "20240102040000", items);
        EXPECT_TRUE(items.empty());
        EXPECT_EQ(va->ackQueue.size_approx(), 0u); // released
        EXPECT_NE(dropped.text().find("ZLMK: answer <1> dropped: nobody waited for it"), std::string::npos);
    }

    // Without a callback nobody can answer. The call has to return within a second rather than sit
    // out a wait, and still empty the list and log its heading.
    va->SetMsgCB(nullptr);
    items.resize(1);
    LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    va->GetHistoryVideo(1, "20240102030405", "20240102040000", items);
    EXPECT_LT(msSince(t0), 1000);
    EXPECT_TRUE(items.empty());
    EXPECT_NE(log.text().find("ZLMK: ..... Get History Video ...."), std::string::npos);
}

TEST_F(BridgeHistory, PlaybackIsPushedAsHistoryAndRestartsCleanly) {
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        // Only the mask is set, no push exists. The stop control is sent all the same, and the
        // host ignores it because it finds no push under "live/3".
        va->liveChannelMask = 1u << 3; // a live push that must end first
    }
    std::map<std::string, std::string> urls;
    LogCapture log;
    ASSERT_EQ(va->PlayHistoryVideo(2, "20240102030405", "20240102031000", 1, 1, urls), 0);
    // Checked without waiting: a return of 0 means that the stream is already registered, so the
    // URL can be played at once.
    EXPECT_TRUE(MediaServers::registered("history"));
    const std::string flv = "http://127.0.0.1:" + std::to_string(servers->httpPort()) + "/live/history.live.flv";
    EXPECT_EQ(urls, (std::map<std::string, std::string>{{"FlvUrl", flv}}));
    EXPECT_EQ(historyMask(), 1u << 2);

    auto ctrls = host->ctrls();
    // The order matters as well as the count: the live stop (id 2) comes before the playback start
    // (id 5).
    ASSERT_EQ(ctrls.size(), 2u);
    EXPECT_EQ(ctrls[0].id, 2u);
    EXPECT_EQ(ctrls[0].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_STOP);
    EXPECT_EQ(ctrls[0].channel, 3u);
    EXPECT_EQ(ctrls[1].id, 5u);
    EXPECT_EQ(ctrls[1].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_START);
    EXPECT_EQ(ctrls[1].url, servers->pushUrl("history"));
    auto start = std::dynamic_pointer_cast<t_zlmk_history_video_ctrl>(host->received().back());
    ASSERT_TRUE(start && start->info);
    EXPECT_EQ(start->info->channel, 2u);
    EXPECT_EQ(start->info->port, servers->rtmpPort());
    EXPECT_EQ(start->info->startTime, "20240102030405");
    EXPECT_EQ(start->info->endTime, "20240102031000");
    EXPECT_EQ(start->info->streamType, 1u);

    const auto streams = probe(flv);
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;

    // Another span: the running playback is stopped and gone before the new one is asked for.
    host->clearReceived();
    std::map<std::string, std::string> again;
    // Both playbacks use the stream name "history", so the old push has to end before the new one
    // can publish under it.
    ASSERT_EQ(va->PlayHistoryVideo(5, "20240102040000", "20240102041000", 0, 1, again), 0);
    EXPECT_EQ(again["FlvUrl"], flv);
    ctrls = host->ctrls();
    ASSERT_EQ(ctrls.size(), 2u);
    EXPECT_EQ(ctrls[0].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_STOP);
    EXPECT_EQ(ctrls[0].channel, 2u);
    EXPECT_EQ(ctrls[1].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_START);
    EXPECT_EQ(ctrls[1].channel, 5u);
    // The new channel replaces the old one: 1 << 5 = 32, not 36 with channel 2's bit left in.
    EXPECT_EQ(historyMask(), 1u << 5);
    EXPECT_TRUE(MediaServers::registered("history"));

    host->clearReceived();
    va->StopHistoryVideo();
    ctrls = host->ctrls();
    ASSERT_EQ(ctrls.size(), 1u);
    EXPECT_EQ(ctrls[0].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_STOP);
    EXPECT_EQ(ctrls[0].channel, 5u);
    EXPECT_EQ(historyMask(), 0u);
    EXPECT_TRUE(va->WaitHttpExit("history", 1, 10000));
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->playbackWatchTick, 0u);
    }

    const auto text = log.text();
    // The logged times are the converted ones, eight hours below the request: 03:04:05 becomes
    // 19:04:05 of the day before. The end lies 355 s later, the 5 min 55 s from 03:04:05 to
    // 03:10:00.
    const std::string begin = std::to_string(kT - 28800);
    EXPECT_NE(text.find("ZLMK: BeginTime<" + begin + "> EndTime<" + std::to_string(kT - 28800 + 355) + "> beginStr<" +
                        qx::osal::x_time_2string(kT - 28800, 2000, true) + "> urlType<1>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ZLMK: ...StartHistoryVideo <127.0.0.1> <2>"), std::string::npos);
    // Mask 4 is 1 << 2, the first playback; the capture spans the whole test, so lines of both
    // playbacks are in the text.
    EXPECT_NE(text.find("ZLMK: history play mask<4> iRet<0> isOver<true>"), std::string::npos);
    EXPECT_NE(text.find("ZLMK: ...StopHistoryVideo <5>"), std::string::npos);
}

TEST_F(BridgeHistory, PlaybackOfNoChannelStartsNothingAndFails) {
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        va->liveChannelMask = 1u << 4;
    }
    std::map<std::string, std::string> urls;
    LogCapture log;
    // Channel 0 is refused with -1 and no URL, but a running live push is stopped even so: a
    // failed playback request still has that side effect.
    EXPECT_EQ(va->PlayHistoryVideo(0, "20240102030405", "20240102031000", 0, 1, urls), -1);
    EXPECT_TRUE(urls.empty());
    auto ctrls = host->ctrls();
    ASSERT_EQ(ctrls.size(), 1u); // only the live stop
    EXPECT_EQ(ctrls[0].id, 2u);
    EXPECT_EQ(ctrls[0].channel, 4u);
    EXPECT_NE(log.text().find("ZLMK: history play mask<0> iRet<-1> isOver<false>"), std::string::npos);
}

TEST_F(BridgeHistory, ControlsReachTheHostOnlyDuringAPlayback) {
    // The history mask is 0 after SetUp, so the control is dropped before it reaches the host.
    va->HistoryVideoCtrl(1, 2);
    EXPECT_TRUE(host->ctrls().empty());

    struct Case {
        unsigned int type;
        uint32_t ctrl;
    };
    const Case cases[] = {{0, E_ZLMK_VIDEO_CTRL_PLAYBACK_TYPE0}, {1, E_ZLMK_VIDEO_CTRL_PLAYBACK_TYPE1}};
    setHistoryMask(1u << 2);
    for (const auto &c : cases) {
        host->clearReceived();
        va->HistoryVideoCtrl(c.type, 2);
        auto ctrls = host->ctrls();
        ASSERT_EQ(ctrls.size(), 1u) << c.type;
        EXPECT_EQ(ctrls[0].id, 5u);
        EXPECT_EQ(ctrls[0].ctrl, c.ctrl);
        EXPECT_EQ(ctrls[0].channel, 2u);
        // Controls other than a start carry no push URL; the host goes by the channel and the
        // control id.
        EXPECT_EQ(ctrls[0].url, "");
        // Types 0 and 1 leave the playback running, so its bit must survive them.
        EXPECT_EQ(historyMask(), 1u << 2);
    }
    // Any other type stops the playback as a whole.
    host->clearReceived();
    LogCapture log;
    va->HistoryVideoCtrl(5, 2);
    auto ctrls = host->ctrls();
    ASSERT_EQ(ctrls.size(), 1u);
    EXPECT_EQ(ctrls[0].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_STOP);
    EXPECT_EQ(historyMask(), 0u);
    EXPECT_NE(log.text().find("ZLMK: history ctrl type <5>"), std::string::npos);
}
