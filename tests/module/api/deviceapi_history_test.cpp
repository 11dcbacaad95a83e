// Device endpoints for recorded video over real HTTP: the recording list in three-minute pieces
// sorted by start, the empty list, and a playback that the host pushes as "history".
#include <algorithm>

#include "device_fixture.h"

using namespace devtest;

namespace {

using DeviceHistory = DeviceTest;

// Some moment of 2024 on the platform's time scale.
constexpr uint32_t kBase = 1704164400;

// Builds one list entry exactly as the server prints it, since the tests compare whole bodies,
// spaces and line breaks included. The media_id is the start as a plain number, while both times
// go through deviceTime.
std::string pieceXml(uint32_t start, uint32_t end, uint32_t channel) {
    return "  <data>\n<data>\n  <end_time>" + deviceTime(end) + "</end_time>\n  <media_id>" + std::to_string(start) +
           "</media_id>\n  <start_time>" + deviceTime(start) + "</start_time>\n  <video_channel>" +
           std::to_string(channel) + "</video_channel>\n</data>\n  </data>\n";
}

} // namespace

// The 400 s span splits into 180 + 180 + 40, so the last piece is shorter. The span of exactly 180
// s stays one piece with no empty remainder, which makes 4 in all.
TEST_F(DeviceHistory, RecordingListInPiecesSortedByStart) {
    // A span of 400 s on channel 1 and a later-listed one of exactly 180 s on channel 2 that
    // starts earlier.
    dev.host.recordings = {recording(kBase + 1000, kBase + 1400, 0x1), recording(kBase + 100, kBase + 280, 0x2)};
    // The request names channel 1, yet the expected list also holds the piece of channel 2: what
    // the host returns is listed without filtering by channel.
    auto reply = dev.get("/index/get_history_video?start_time=20240102000000&end_time=20240102235959&video_channel=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<response>\n  <count>4</count>\n" + pieceXml(kBase + 100, kBase + 280, 2) +
                              pieceXml(kBase + 1000, kBase + 1180, 1) + pieceXml(kBase + 1180, kBase + 1360, 1) +
                              pieceXml(kBase + 1360, kBase + 1400, 1) + "</response>\n");

    // The query reached the host as given.
    auto received = dev.host.received();
    // Stays null if no such message arrived, which the assertion after the loop catches before
    // info is read.
    std::shared_ptr<qx::zlmk::t_zlmk_get_history_video_list> query;
    for (const auto &m : received) {
        if (auto q = std::dynamic_pointer_cast<qx::zlmk::t_zlmk_get_history_video_list>(m)) {
            query = q;
        }
    }
    ASSERT_TRUE(query && query->info);
    EXPECT_EQ(query->info->channel, 1u);
    EXPECT_EQ(query->info->startTime, "20240102000000");
    EXPECT_EQ(query->info->endTime, "20240102235959");
}

// The last argument of recording is a bit mask of channels: 0x5 has bits 0 and 2 set, meaning
// channels 1 and 3. The 360 s give two pieces for each, so 4.
TEST_F(DeviceHistory, SpanOnSeveralChannelsGivesOnePiecePerChannel) {
    dev.host.recordings = {recording(kBase, kBase + 360, 0x5)};
    auto reply = dev.get("/index/get_history_video?start_time=20240102000000&end_time=20240102235959&video_channel=1");
    auto elements = xmlElements(reply.body);
    ASSERT_FALSE(elements.empty()) << reply.body;
    EXPECT_EQ(elements[0], std::make_pair(std::string("count"), std::string("4")));
    // Pieces of one start are in either channel order.
    std::vector<std::pair<std::string, std::string>> firstTwo, lastTwo;
    // Channels are added in ascending order, so both expected lists are already sorted and can be
    // compared with the sorted halves below.
    for (uint32_t channel : {1u, 3u}) {
        firstTwo.emplace_back(std::to_string(kBase), std::to_string(channel));
        lastTwo.emplace_back(std::to_string(kBase + 180), std::to_string(channel));
    }
    std::vector<std::pair<std::string, std::string>> seen;
    std::string id;
    // Within a piece media_id comes before video_channel, so the id is held until the channel
    // completes the pair.
    for (const auto &e : elements) {
        if (e.first == "media_id") {
            id = e.second;
        } else if (e.first == "video_channel") {
            seen.emplace_back(id, e.second);
        }
    }
    // Must stop the test on any other count, because the split below steps two entries past the
    // beginning.
    ASSERT_EQ(seen.size(), 4u) << reply.body;
    std::vector<std::pair<std::string, std::string>> head(seen.begin(), seen.begin() + 2);
    std::vector<std::pair<std::string, std::string>> tail(seen.begin() + 2, seen.end());
    // Sorting each half on its own forgives the channel order but not the start order: a piece
    // starting at kBase + 180 among the first two would still fail.
    std::sort(head.begin(), head.end());
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(head, firstTwo);
    EXPECT_EQ(tail, lastTwo);
}

// An empty list still has a data element, holding the text [] in place of pieces.
TEST_F(DeviceHistory, NoRecordingsIsAnEmptyList) {
    auto reply = dev.get("/index/get_history_video?start_time=20240102000000&end_time=20240102235959&video_channel=2");
    EXPECT_EQ(reply.body, "<response>\n  <count>0</count>\n  <data>[]</data>\n</response>\n");
}

TEST_F(DeviceHistory, PlaybackPlaysHistoryAndStops) {
    ASSERT_NE(dev.get("/index/start_stream?channel=1&streamtype=0").body.find("<count>1</count>"), std::string::npos);
    // Drops the messages of the live start, so that the indexes below count only what the playback
    // request causes.
    dev.host.clearReceived();

    // Playback uses channel 2 while channel 1 is live, so the stop and the start can be told apart
    // by channel.
    auto reply = dev.get("/index/play_history_video?start_time=20240102030405&end_time=20240102031405&video_channel=2"
                         "&streamtype=1");
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(reply.body, flvReply(dev.flvUrl("history")));
    // Asked without waiting: the stream has to be playable by the time the reply arrives.
    EXPECT_EQ(dev.status("/live/history.live.flv"), 200);

    // The live view was stopped first, then the playback asked for.
    auto ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 2u);
    // Message id 2 controls live views and 5 controls playback; in both, ctrlId 0 starts and 1
    // stops.
    EXPECT_EQ(ctrls[0].msgId, 2u);
    EXPECT_EQ(ctrls[0].ctrlId, 1u);
    EXPECT_EQ(ctrls[0].channel, 1u);
    EXPECT_EQ(ctrls[1].msgId, 5u);
    EXPECT_EQ(ctrls[1].ctrlId, 0u);
    EXPECT_EQ(ctrls[1].channel, 2u);
    // The host pushes to the RTMP address, while the client was given the FLV address of the same
    // stream.
    EXPECT_EQ(ctrls[1].url, dev.rtmpUrl("history"));
    EXPECT_EQ(ctrls[1].streamType, 1u);
    std::shared_ptr<qx::zlmk::t_zlmk_history_video_ctrl> start;
    // The requested times are read from the typed message, where they must arrive as the same text
    // the client sent.
    for (const auto &m : dev.host.received()) {
        if (auto c = std::dynamic_pointer_cast<qx::zlmk::t_zlmk_history_video_ctrl>(m)) {
            start = c;
        }
    }
    ASSERT_TRUE(start && start->info);
    EXPECT_EQ(start->info->startTime, "20240102030405");
    EXPECT_EQ(start->info->endTime, "20240102031405");

    const std::string streams = probe(dev.flvUrl("history"));
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;

    dev.host.clearReceived();
    // The stop takes no arguments, so channel 2 in the message below comes from the playback the
    // server remembers.
    EXPECT_EQ(dev.get("/index/stop_history_video").body, "<response>\n</response>\n");
    ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 1u);
    EXPECT_EQ(ctrls[0].msgId, 5u);
    EXPECT_EQ(ctrls[0].ctrlId, 1u);
    EXPECT_EQ(ctrls[0].channel, 2u);
    EXPECT_FALSE(dev.host.pushing("history"));
}
