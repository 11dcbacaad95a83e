// Snapshots through the bridge: the test host's NV12 picture becomes a JPEG of the asked size and
// quality under "snap/<channel>/" of the HTTP root, served by the HTTP server; late answers for
// another channel are dropped; bad pictures and sizes fail cleanly. And the conversions themselves.
#include "tests/module/bridge_fixture.h"

#include <dirent.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "src/ImageConvert.h"

using namespace bridgetest;
using namespace qx::zlmk;

namespace {

struct JpegInfo {
    bool ok = false;
    int width = 0;
    int height = 0;
};

JpegInfo jpegInfo(const std::string &data) {
    JpegInfo out;
    tjhandle tj = tjInitDecompress();
    int subsamp = 0, colorspace = 0;
    out.ok = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char *>(data.data()), data.size(), &out.width,
                                 &out.height, &subsamp, &colorspace) == 0;
    tjDestroy(tj);
    return out;
}

std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (auto *e = readdir(d)) {
            if (e->d_name[0] != '.') {
                out.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return out;
}

class BridgeSnap : public BridgeTest {
protected:
    // The file an URL handed out names, under the HTTP root.
    std::string fileOf(const std::string &url) {
        const std::string prefix = "http://127.0.0.1:" + std::to_string(servers->httpPort());
        EXPECT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
        return servers->root() + url.substr(prefix.size());
    }
    void queueAnswer(uint32_t channel, uint32_t w, uint32_t h, uint32_t bytes) {
        auto answer = std::make_shared<t_zlmk_yuv_snap>();
        answer->channel = channel;
        answer->image = makeNv12(w, h, 40);
        if (bytes != w * h * 3 / 2) {
            answer->image->frame->Resize(bytes);
        }
        va->PostMsgAck(answer);
    }
};

} // namespace

TEST(BridgeSnapQuality, ClientValuesMapToJpegQualities) {
    const std::pair<unsigned int, unsigned int> cases[] = {{0, 95}, {1, 85}, {3, 65}, {9, 5}, {10, 75}, {200, 75}};
    for (auto &c : cases) {
        EXPECT_EQ(qxZlmkVa::JpegQuality(c.first), c.second) << c.first;
    }
}

TEST(BridgeSnapConvert, Nv12BecomesPlanarAndScalesAndEncodes) {
    auto *va = qxZlmkVa::getInstance();
    // 4 x 2: one chroma row of two interleaved pairs.
    unsigned char nv12[12] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 200, 101, 201};
    unsigned char i420[12] = {0};
    va->NV12ToYuv420P(nv12, i420, 4, 2);
    const unsigned char planar[12] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 200, 201};
    EXPECT_EQ(0, memcmp(i420, planar, sizeof(planar)));

    // Odd sizes round the chroma planes up: 5 x 3 has 3 x 2 chroma samples.
    ASSERT_EQ(image::yuv420Size(5, 3), 15u + 12u);
    std::vector<unsigned char> odd(image::yuv420Size(5, 3), 50), oddOut(odd.size(), 0);
    va->NV12ToYuv420P(odd.data(), oddOut.data(), 5, 3);
    EXPECT_EQ(oddOut, odd);
    EXPECT_EQ(image::yuv420Size(0, 3), 0u);
    EXPECT_EQ(image::yuv420Size(image::kMaxDimension + 1, 2), 0u);

    // A flat picture stays flat when scaled (up to the filter's rounding).
    std::vector<unsigned char> flat(image::yuv420Size(64, 48), 77), small(image::yuv420Size(30, 20), 0);
    va->ScaleI420(flat.data(), 64, 48, small.data(), 30, 20);
    for (auto b : small) {
        ASSERT_NEAR(b, 77, 1);
    }

    unsigned char *jpeg = nullptr;
    unsigned int length = 0;
    ASSERT_NE(va->JpegEncode(small.data(), 30, 20, 0, 0, &jpeg, &length, 80), 0);
    auto info = jpegInfo(std::string(reinterpret_cast<char *>(jpeg), length));
    qxZlmkVa::FreeJpeg(jpeg);
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.width, 30);
    EXPECT_EQ(info.height, 20);

    // NV12 straight to a scaled JPEG.
    auto picture = makeNv12(160, 120, 30);
    ASSERT_NE(va->YuvToJpeg(picture->frame->data.get(), 160, 120, &jpeg, &length, 80, 60, 90), 0);
    info = jpegInfo(std::string(reinterpret_cast<char *>(jpeg), length));
    qxZlmkVa::FreeJpeg(jpeg);
    EXPECT_EQ(info.width, 80);
    EXPECT_EQ(info.height, 60);
    EXPECT_EQ(va->YuvToJpeg(picture->frame->data.get(), 160, 120, &jpeg, &length, 0, 60, 90), 0);
    EXPECT_EQ(va->JpegEncode(small.data(), 30, 20, 0, 0, &jpeg, &length, 0), 0); // quality 0
}

TEST_F(BridgeSnap, HostPictureBecomesAServedJpegOfTheAskedSize) {
    host->pictures[3] = {1280, 720};
    LogCapture log;
    const std::string url = va->SanpPicture(3, 640, 360, 0);
    const auto text = log.text();
    ASSERT_FALSE(url.empty()) << text;
    // "http://127.0.0.1:<port>/snap/3/jpeg_HHMMSS.jpeg"
    const std::string prefix = "http://127.0.0.1:" + std::to_string(servers->httpPort()) + "/snap/3/jpeg_";
    ASSERT_EQ(url.size(), prefix.size() + 6 + 5) << url;
    EXPECT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
    EXPECT_TRUE(std::all_of(url.begin() + prefix.size(), url.end() - 5, ::isdigit)) << url;
    EXPECT_EQ(url.substr(url.size() - 5), ".jpeg");
    const std::string file = fileOf(url);
    const std::string best = readFile(file);
    auto info = jpegInfo(best);
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 360);
    EXPECT_NE(text.find("ZLMK: ...SanpPicture <127.0.0.1> <3>"), std::string::npos) << text;
    EXPECT_NE(text.find("ZLMK: WH <1280 --- 720>"), std::string::npos);

    // The URL reaches the file through the HTTP server.
    auto answer = httpGet(servers->httpPort(), url.substr(url.find("/snap/")));
    EXPECT_EQ(answer.status, 200) << answer.head;
    EXPECT_EQ(answer.body, best);

    // Lowest quality, the picture's own size: a smaller file of 1280 x 720, and the channel's
    // folder keeps only the newest picture.
    const std::string url2 = va->SanpPicture(3, 0, 0, 9);
    ASSERT_FALSE(url2.empty());
    const std::string worst = readFile(fileOf(url2));
    info = jpegInfo(worst);
    EXPECT_EQ(info.width, 1280);
    EXPECT_EQ(info.height, 720);
    EXPECT_EQ(filesIn(servers->root() + "/snap/3").size(), 1u);
    auto bestAtFullSize = va->SanpPicture(3, 0, 0, 0);
    ASSERT_FALSE(bestAtFullSize.empty());
    EXPECT_LT(worst.size(), readFile(fileOf(bestAtFullSize)).size());
}

// A late answer to an earlier request for channel 1 waits in the queue; a request for channel 2
// drops it and takes its own picture.
TEST_F(BridgeSnap, AnswerForAnotherChannelIsDroppedNotHandedOut) {
    queueAnswer(1, 64, 48, 64 * 48 * 3 / 2);
    host->pictures[2] = {320, 240};
    host->pictureDelay = 200ms;
    LogCapture log;
    const std::string url = va->SanpPicture(2, 0, 0, 1);
    ASSERT_FALSE(url.empty());
    auto info = jpegInfo(readFile(fileOf(url)));
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_NE(url.find("/snap/2/"), std::string::npos);
    EXPECT_EQ(va->ackQueue.size_approx(), 0u);
    const auto text = log.text();
    EXPECT_NE(text.find("ZLMK: snapshot answer of channel <1> dropped, waiting for channel <2>"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("ZLMK: WH <64 --- 48>"), std::string::npos);
}

// A snapshot and a recordings list asked for at the same time, from two threads: each answer
// reaches the request it belongs to, whichever waiter looks at the queue first.
TEST_F(BridgeSnap, ConcurrentRequestsOfOtherKindsEachGetTheirOwnAnswer) {
    host->pictures[2] = {320, 240};
    host->pictureDelay = 150ms;
    tagZlmkHistoryListItem item{};
    item.startTime = 1000000;
    item.endTime = 1000100;
    item.channelMask = 1;
    host->recordings = {item};
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::string url;
        std::thread snapshot([&] { url = va->SanpPicture(2, 0, 0, 1); });
        // Shifts the list's answer across the snapshot waiter's 10 ms polling steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 3 * round));
        std::vector<tag_historyquery_item> items;
        va->GetHistoryVideo(1, "20240102030405", "20240102040000", items);
        snapshot.join();
        EXPECT_EQ(items.size(), 1u);
        ASSERT_FALSE(url.empty());
        EXPECT_EQ(jpegInfo(readFile(fileOf(url))).width, 320);
    }
    EXPECT_EQ(va->ackQueue.size_approx(), 0u);
}

TEST_F(BridgeSnap, OnlyAnotherChannelsAnswerWaitsOutTheLimitAndGivesNothing) {
    queueAnswer(1, 64, 48, 64 * 48 * 3 / 2);
    const auto before = filesIn(servers->root() + "/snap/2");
    const auto beforeOther = filesIn(servers->root() + "/snap/1");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(va->SanpPicture(2, 0, 0, 1), "");
    EXPECT_GE(msSince(t0), 4900);
    EXPECT_EQ(va->ackQueue.size_approx(), 0u);
    EXPECT_EQ(filesIn(servers->root() + "/snap/2"), before);
    EXPECT_EQ(filesIn(servers->root() + "/snap/1"), beforeOther);
}

TEST_F(BridgeSnap, BadAnswersAndSizesGiveNoPicture) {
    // The host reports failure.
    host->pictures[4] = {320, 240};
    host->pictureResult = 1;
    {
        LogCapture log;
        EXPECT_EQ(va->SanpPicture(4, 0, 0, 0), "");
        EXPECT_EQ(log.text().find("ZLMK: WH <"), std::string::npos);
    }
    // A picture whose buffer is shorter than its size says: never read past it.
    queueAnswer(7, 640, 480, 1000);
    EXPECT_EQ(va->SanpPicture(7, 0, 0, 0), "");
    queueAnswer(7, 0, 480, 1000);
    EXPECT_EQ(va->SanpPicture(7, 0, 0, 0), "");

    // A size no picture has: refused before the host is asked.
    const size_t asked = host->count(E_ZLMK_MSG_YUV_SNAP);
    EXPECT_EQ(va->SanpPicture(4, 100000, 10, 0), "");
    EXPECT_EQ(va->SanpPicture(4, 10, 4294967295u, 0), "");
    EXPECT_EQ(host->count(E_ZLMK_MSG_YUV_SNAP), asked);

    // Without a callback: nothing sent, nothing waited for.
    va->SetMsgCB(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(va->SanpPicture(4, 0, 0, 0), "");
    EXPECT_LT(msSince(t0), 1000);
    EXPECT_EQ(host->count(E_ZLMK_MSG_YUV_SNAP), asked);
}
