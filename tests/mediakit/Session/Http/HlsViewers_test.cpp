// The HTTP side's viewer table of an HLS source: one table per source whoever asks first, seen by
// the source's count and player list, matched by cookie or by peer key, ended with the stream.
#include "mediakit/Session/Http/HlsViewers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Forms/Hls/HlsMediaSource.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mINI.h"

using namespace mediakit;
using namespace toolkit;

namespace {

class Peer : public SockInfo {
public:
    explicit Peer(std::string ip) : _ip(std::move(ip)) {}
    std::string get_local_ip() override { return "127.0.0.1"; }
    uint16_t get_local_port() override { return 8080; }
    std::string get_peer_ip() override { return _ip; }
    uint16_t get_peer_port() override { return 40000; }

private:
    std::string _ip;
};

class PlainSource : public MediaSource {
public:
    PlainSource() : MediaSource("rtmp", MediaTuple{DEFAULT_VHOST, "live", "plain", ""}) {}
};

// Flow reports raised while it lives; the threshold 0 reports every viewer.
class FlowRecorder {
public:
    FlowRecorder() {
        _old = mINI::Instance()[General::kFlowThreshold];
        mINI::Instance()[General::kFlowThreshold] = "0";
        NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
        NoticeCenter::Instance().addListener(this, Broadcast::kBroadcastFlowReport, [this](BroadcastFlowReportArgs) {
            std::lock_guard<std::mutex> lck(_mtx);
            (void)args;
            (void)totalDuration;
            (void)isPlayer;
            _flows.emplace_back(sender.get_peer_ip(), totalBytes);
        });
    }
    ~FlowRecorder() {
        NoticeCenter::Instance().delListener(this);
        mINI::Instance()[General::kFlowThreshold] = _old;
        NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
    }
    std::vector<std::pair<std::string, uint64_t>> flows() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _flows;
    }

private:
    std::string _old;
    std::mutex _mtx;
    std::vector<std::pair<std::string, uint64_t>> _flows;
};

HlsMediaSource::Ptr makeHls(const std::string &stream) {
    return std::make_shared<HlsMediaSource>(MediaTuple{DEFAULT_VHOST, "live", stream, ""});
}

MediaInfo infoOf(const std::string &stream) {
    MediaInfo info;
    info.parse("hls://127.0.0.1:8080/live/" + stream);
    return info;
}

TEST(HlsViewers, OneTablePerSourceWhoeverAsksFirst) {
    auto a = makeHls("a");
    auto b = makeHls("b");
    std::vector<HlsViewers::Ptr> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i]() { seen[i] = HlsViewers::of(a); });
    }
    for (auto &t : threads) {
        t.join();
    }
    ASSERT_TRUE(seen[0]);
    for (auto &v : seen) {
        EXPECT_EQ(v, seen[0]);
    }
    EXPECT_NE(HlsViewers::of(b), seen[0]);
    // A source with connected readers has no such table.
    EXPECT_FALSE(HlsViewers::of(std::make_shared<PlainSource>()));
}

TEST(HlsViewers, ViewersAreCountedListedAndMatchedByCookieOrPeer) {
    auto src = makeHls("count");
    auto viewers = HlsViewers::of(src);
    Peer p1("127.0.0.2"), p2("127.0.0.3");
    bool created = false;
    const std::string id1 = viewers->addPlayer("", "127.0.0.2|ua", infoOf("count"), p1, &created);
    EXPECT_TRUE(created);
    EXPECT_TRUE(HlsViewers::validPlayerId(id1)) << id1;
    // A client that kept a valid cookie keeps its id.
    const std::string kept(32, 'a');
    EXPECT_EQ(viewers->addPlayer(kept, "127.0.0.3|ua", infoOf("count"), p2, &created), kept);
    EXPECT_TRUE(created);

    EXPECT_EQ(src->readerCount(), 2);
    std::vector<std::string> ips;
    src->getPlayerList(
        [&](const std::list<std::any> &list) {
            for (auto &item : list) {
                ips.push_back(std::any_cast<std::string>(item));
            }
        },
        [](const std::shared_ptr<SockInfo> &peer) { return std::any(peer->get_peer_ip()); });
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ(ips, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));

    struct Case {
        std::string cookie, peer_key, expect;
    };
    const Case cases[] = {
        {id1, "", id1},                 // its cookie
        {"", "127.0.0.2|other", ""},    // another User-Agent from the same address is someone else
        {std::string(32, 'f'), "", ""}, // a cookie nobody was given
    };
    for (auto &c : cases) {
        EXPECT_EQ(viewers->findPlayer(c.cookie, c.peer_key), c.expect) << c.cookie << " / " << c.peer_key;
    }
    // Once it returned its cookie it is no longer found by its address alone.
    EXPECT_EQ(viewers->findPlayer("", "127.0.0.2|ua"), "");
    // The same client asking twice is one viewer.
    EXPECT_EQ(viewers->addPlayer(id1, "127.0.0.2|ua", infoOf("count"), p1, &created), id1);
    EXPECT_FALSE(created);
    EXPECT_EQ(src->readerCount(), 2);
}

TEST(HlsViewers, TheStreamsEndEndsEveryViewerWithItsFlow) {
    FlowRecorder recorder;
    auto src = makeHls("end");
    auto viewers = HlsViewers::of(src);
    Peer p1("127.0.0.2"), p2("127.0.0.3");
    auto id1 = viewers->addPlayer("", "k1", infoOf("end"), p1);
    viewers->addPlayer("", "k2", infoOf("end"), p2);
    viewers->addPlayerBytes(id1, 1000);
    viewers->addPlayerBytes(id1, 500);

    src->endDetachedReaders();
    EXPECT_EQ(src->readerCount(), 0);
    auto flows = recorder.flows();
    std::sort(flows.begin(), flows.end());
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0], std::make_pair(std::string("127.0.0.2"), uint64_t(1500)));
    EXPECT_EQ(flows[1], std::make_pair(std::string("127.0.0.3"), uint64_t(0)));

    // Ended once: the source going later reports nothing more.
    src.reset();
    EXPECT_EQ(recorder.flows().size(), 2u);
}

TEST(HlsViewers, ASourceDestroyedWithViewersReportsThem) {
    FlowRecorder recorder;
    auto src = makeHls("gone");
    auto viewers = HlsViewers::of(src);
    Peer p("127.0.0.4");
    viewers->addPlayerBytes(viewers->addPlayer("", "k", infoOf("gone"), p), 42);
    src.reset();
    // A task of the source's poller may hold the source a moment longer: it goes with that task.
    std::vector<std::pair<std::string, uint64_t>> flows;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((flows = recorder.flows()).empty() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0], std::make_pair(std::string("127.0.0.4"), uint64_t(42)));
    EXPECT_EQ(viewers->count(), 0);
}

} // namespace
