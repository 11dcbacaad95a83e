// Recorded-file playback on demand: a player that asks for the file while its previous playback
// is closing gets a fresh playback instead of waiting for one that never comes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "mediakit/Core/config.h"
#include "mediakit/Proxy/MP4Reader.h"
#include "tests/support/media_clips.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mINI.h"

using namespace mediakit;
using namespace std::chrono_literals;

namespace {

template <typename Pred> bool waitFor(Pred pred, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class Mp4ReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("QXZLMK_AV_PLUGIN", QX_AV_PLUGIN_PATH, 1); }

    void SetUp() override {
        static mediaclips::ProcessTempDir dir("mp4_reader");
        _root = dir.path();
        toolkit::mINI::Instance()[Protocol::kMP4SavePath] = _root + "/";
        NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
        const std::string folder = _root + "/record/live/cam/2026-01-01";
        mediaclips::runCommand("mkdir -p '" + folder + "'");
        // Short, so that the playback reaches its end soon.
        _file = mediaclips::makeClip(folder + "/short.mp4",
                                     "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                     "sine=frequency=440:sample_rate=44100 -t 1 -c:v libx264 -preset ultrafast -g 25 "
                                     "-bf 0 -pix_fmt yuv420p -c:a aac -ac 2",
                                     "short mp4");
        ASSERT_FALSE(_file.empty());
    }

    void TearDown() override {
        toolkit::NoticeCenter::Instance().delListener(this, Broadcast::kBroadcastMediaChanged);
        MP4Reader::releaseAll("the test ends");
        EXPECT_TRUE(waitFor([] { return MP4Reader::count() == 0; }, 60s));
    }

    static MediaSource::Ptr findRtmp() {
        return MediaSource::find("rtmp", DEFAULT_VHOST, "record", "live/cam/2026-01-01/short.mp4");
    }

    std::string _root;
    std::string _file;
    const MediaInfo _info{"rtmp://127.0.0.1/record/live/cam/2026-01-01/short.mp4"};
};

} // namespace

TEST_F(Mp4ReaderTest, AskedForWhileClosingPlaysAgain) {
    // The request lands in the moment the ended playback has unregistered its forms but is not
    // yet gone: from within the unregistration itself.
    std::atomic<int> registered{0};
    std::atomic<int> asked{0};
    std::atomic<int> answer{-1};
    toolkit::NoticeCenter::Instance().addListener(
        this, Broadcast::kBroadcastMediaChanged, [&](BroadcastMediaChangedArgs) {
            if (sender.getSchema() != "rtmp" || sender.getMediaTuple().app != "record") {
                return;
            }
            if (bRegist) {
                ++registered;
            } else if (asked++ == 0) {
                answer = (int)MP4Reader::playRecord(_info);
            }
        });

    ASSERT_EQ(MP4Reader::playRecord(_info), MediaSource::LoadResult::loading);
    ASSERT_TRUE(waitFor([&] { return registered.load() == 1; }, 60s));
    // The file ends after a second of play; the request made while it closed is answered.
    ASSERT_TRUE(waitFor([&] { return answer.load() != -1; }, 60s));
    EXPECT_EQ(answer.load(), (int)MediaSource::LoadResult::loading);
    EXPECT_TRUE(waitFor([&] { return registered.load() == 2; }, 60s))
        << "the request made while the playback closed was never served";
}

TEST_F(Mp4ReaderTest, EndedForGoodIsNotPlayedAgain) {
    ASSERT_EQ(MP4Reader::playRecord(_info), MediaSource::LoadResult::loading);
    ASSERT_TRUE(waitFor([&] { return findRtmp() != nullptr; }, 60s));
    // Ended by the service while a player asks: the request is not turned into a new playback.
    std::atomic<int> asked{0};
    toolkit::NoticeCenter::Instance().addListener(this, Broadcast::kBroadcastMediaChanged,
                                                  [&](BroadcastMediaChangedArgs) {
                                                      if (!bRegist && sender.getSchema() == "rtmp" && asked++ == 0) {
                                                          MP4Reader::playRecord(_info);
                                                      }
                                                  });
    MP4Reader::releaseAll("the service stops");
    EXPECT_TRUE(waitFor([] { return MP4Reader::count() == 0; }, 60s));
    EXPECT_EQ(asked.load() > 0, true);
    EXPECT_EQ(findRtmp(), nullptr);
}
