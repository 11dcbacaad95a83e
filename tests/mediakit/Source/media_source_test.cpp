/*
 * Exercises the process-wide source registry end to end: registering, looking up, claiming, reader
 * counting and waiting for a stream. TestSource supplies a reader count the test can set,
 * TestListener answers for a stream, and broadcasts are turned into plain values by listeners on
 * the shared NoticeCenter. Since registry and NoticeCenter outlive a test, the tests use different
 * stream names, and a listener that captures locals has to be removed before those locals die.
 * Results that arrive on a poller thread are awaited with waitFor; events that must not happen are
 * given a fixed sleep in which they would have shown up.
 */
#include "mediakit/Source/MediaSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/mediakit/Core/test_util.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "tests/support/scoped_config.h"

using namespace mediakit;
using namespace toolkit;
using mctest::waitFor;

namespace {

// A source whose reader count is whatever the test last set, so reader-driven behaviour can be
// tried without real players.
class TestSource : public MediaSource {
public:
    TestSource(const std::string &schema, const std::string &vhost, const std::string &app, const std::string &stream)
        : MediaSource(schema, MediaTuple{vhost, app, stream, ""}) {}
    int readerCount() override { return _readers.load(); }
    void setReaders(int n) {
        // The count is stored before the notification, so whatever reacts to the notification and
        // asks readerCount() gets the new value.
        _readers = n;
        onReaderChanged(n);
    }

private:
    // Atomic because the test thread writes it while a task on a poller may read it.
    std::atomic<int> _readers{0};
};

// Sources are made through a shared_ptr because one that lives elsewhere refuses to register, as
// on_stack shows below. The result is not registered yet; the caller has to call regist().
std::shared_ptr<TestSource> makeSource(const std::string &schema, const std::string &vhost, const std::string &app,
                                       const std::string &stream) {
    return std::make_shared<TestSource>(schema, vhost, app, stream);
}

// Decides for a stream made of several forms.
class TestListener : public MediaSourceEvent {
public:
    // This answer and the URL below differ from what a source says without a listener (unknown,
    // and its own URL), so a test can tell that the call really reached this object.
    MediaOriginType getOriginType(MediaSource &) const override { return MediaOriginType::rtmp_push; }
    std::string getOriginUrl(MediaSource &) const override { return "rtmp://origin/live/x"; }
    bool close(MediaSource &sender) override {
        // The request is recorded before the answer is chosen, so a refused close shows up in the
        // list while a close that never got here does not.
        closed.push_back(sender.getUrl());
        return allow_close;
    }
    // Sums the readers of the forms that still exist; an expired one adds nothing. With forms at 0
    // and 2 readers each form reports a total of 2, which is how one form learns that another is
    // being watched.
    int totalReaderCount(MediaSource &) override {
        int total = 0;
        for (auto &w : forms) {
            if (auto f = w.lock()) {
                total += f->readerCount();
            }
        }
        return total;
    }
    bool allow_close = true;
    std::vector<std::string> closed;
    // Weak, so the listener does not prolong the life of the sources that the fixture counts at
    // the end.
    std::vector<std::weak_ptr<MediaSource>> forms;
};

// Records the media-changed broadcasts of this test.
class ChangeRecorder {
public:
    ChangeRecorder() {
        // The object's own address is the listener key and is captured by the callback, so the
        // recorder must not move and has to remove itself in its destructor.
        NoticeCenter::Instance().addListener(this, Broadcast::kBroadcastMediaChanged,
                                             [this](BroadcastMediaChangedArgs) {
                                                 // A source may be destroyed by a poller task, so a
                                                 // broadcast can arrive on another thread while the
                                                 // test reads the list.
                                                 std::lock_guard<std::mutex> lck(_mtx);
                                                 _events.push_back(std::string(bRegist ? "+" : "-") + sender.getUrl());
                                             });
    }
    ~ChangeRecorder() { NoticeCenter::Instance().delListener(this); }
    // Returns a copy taken under the lock, so the caller can compare it while more events come in.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _events;
    }

private:
    std::mutex _mtx;
    std::vector<std::string> _events;
};

using testsupport::ScopedConfig;

// A peer with fixed answers; the listeners below compare the identifier and the peer port to see
// that the right sender was passed on.
class FakePeer : public SockInfo {
public:
    std::string get_local_ip() override { return "127.0.0.1"; }
    uint16_t get_local_port() override { return 1935; }
    std::string get_peer_ip() override { return "127.0.0.1"; }
    uint16_t get_peer_port() override { return 50000; }
    std::string getIdentifier() const override { return "fake-peer"; }
};

class MediaSourceTest : public ::testing::Test {
protected:
    // A baseline instead of zero, so that sources which already existed in the process do not fail
    // the check.
    void SetUp() override { _sources_at_start = ObjectStatistic<MediaSource>::count(); }
    // Runs after the locals of the test body are gone, so a count that stays above the baseline
    // means that something still holds a source.
    void TearDown() override {
        // Tasks posted to pollers may still hold sources for a moment.
        EXPECT_TRUE(waitFor([&]() { return ObjectStatistic<MediaSource>::count() == _sources_at_start; }));
    }
    size_t _sources_at_start = 0;
};

} // namespace

// The five sources overlap on purpose: a and a_hls differ only in schema, c shares the stream name
// of a under another vhost and app, and deep has a slash in its stream name.
TEST_F(MediaSourceTest, FindAndForEachWithWildcards) {
    auto a = makeSource("rtmp", "v1", "live", "a");
    auto a_hls = makeSource("hls", "v1", "live", "a");
    auto b = makeSource("rtmp", "", "live", "b");
    auto c = makeSource("rtmp", "v2", "app2", "a");
    auto deep = makeSource("fmp4", "v1", "live", "dir/a");
    // The braced list holds copies of the pointers, but only for the loop, so c.reset() further
    // down still gives up the test's last reference.
    for (auto &s : {a, a_hls, b, c, deep}) {
        ASSERT_TRUE(s->regist()) << s->getUrl();
    }
    EXPECT_EQ(b->getVhost(), DEFAULT_VHOST);

    EXPECT_EQ(MediaSource::find("rtmp", "v1", "live", "a"), a) << "text literals pick the four-part look-up";
    EXPECT_EQ(MediaSource::find(std::string("hls"), "v1", "live", std::string("a")), a_hls);
    EXPECT_EQ(MediaSource::find("rtmp", "", "live", "b"), b) << "an empty vhost is the default one";
    EXPECT_EQ(MediaSource::find("rtmp", DEFAULT_VHOST, "live", "b"), b);
    EXPECT_EQ(MediaSource::find("fmp4", "v1", "live", "dir/a"), deep);
    EXPECT_EQ(MediaSource::find("ts", "v1", "live", "a"), nullptr);
    EXPECT_EQ(MediaSource::find("rtmp", "v1", "live", "A"), nullptr) << "names are case-sensitive";
    EXPECT_EQ(MediaSource::find("", "v1", "live", "a"), nullptr);
    // Without a schema either form of the stream is a correct answer, so the test does not depend
    // on which one the registry meets first.
    auto any_form = MediaSource::find("v1", "live", "a");
    EXPECT_TRUE(any_form == a || any_form == a_hls);
    EXPECT_EQ(MediaSource::find("v1", "live", "zzz"), nullptr);

    // One filter and the sources it should visit. An empty field matches everything here, unlike
    // in find(), where an empty vhost means the default one.
    struct Case {
        const char *schema, *vhost, *app, *stream;
        std::set<MediaSource *> expected;
    };
    // The row with only the stream "a" expects a, a_hls and c but not deep: "dir/a" is compared as
    // a whole, not by its last part. The first row spans v1, v2 and the default vhost, which shows
    // that the empty vhost is a wildcard.
    const Case cases[] = {
        {"", "", "", "", {a.get(), a_hls.get(), b.get(), c.get(), deep.get()}},
        {"rtmp", "", "", "", {a.get(), b.get(), c.get()}},
        {"", "v1", "", "", {a.get(), a_hls.get(), deep.get()}},
        {"", "", "live", "", {a.get(), a_hls.get(), b.get(), deep.get()}},
        {"", "", "", "a", {a.get(), a_hls.get(), c.get()}},
        {"rtmp", "v1", "live", "a", {a.get()}},
        {"ts", "", "", "", {}},
    };
    for (auto &cs : cases) {
        std::set<MediaSource *> got;
        MediaSource::for_each_media([&](const MediaSource::Ptr &src) { got.insert(src.get()); }, cs.schema, cs.vhost,
                                    cs.app, cs.stream);
        // Other tests may have left nothing registered; only this test's sources count.
        std::set<MediaSource *> mine;
        for (auto p : got) {
            if (p == a.get() || p == a_hls.get() || p == b.get() || p == c.get() || p == deep.get()) {
                mine.insert(p);
            }
        }
        EXPECT_EQ(mine, cs.expected) << cs.schema << "|" << cs.vhost << "|" << cs.app << "|" << cs.stream;
    }

    // The callback may use the registry (it runs outside the lock).
    int seen = 0;
    MediaSource::for_each_media(
        [&](const MediaSource::Ptr &src) {
            EXPECT_EQ(MediaSource::find(src->getSchema(), src->getVhost(), src->getApp(), src->getId()), src);
            ++seen;
        },
        "", "v1");
    // Three sources live on v1: a, a_hls and deep. App and stream were left at their defaults,
    // which match everything.
    EXPECT_EQ(seen, 3);

    EXPECT_TRUE(a->unregist());
    // The second call finds nothing to remove and says so, which makes repeated unregistering
    // harmless.
    EXPECT_FALSE(a->unregist());
    EXPECT_EQ(MediaSource::find("rtmp", "v1", "live", "a"), nullptr);
    c.reset(); // the destructor unregisters (a poller task may hold the last reference for a moment)
    EXPECT_TRUE(waitFor([]() { return MediaSource::find("rtmp", "v2", "app2", "a") == nullptr; }));
}

TEST_F(MediaSourceTest, RegistrationBroadcastsAndDuplicates) {
    // Declared before the sources, so it is destroyed after them and still listens while they go.
    ChangeRecorder rec;
    // Two objects may carry the same name; only their registration excludes each other.
    auto first = makeSource("rtmp", "", "live", "dup");
    auto second = makeSource("rtmp", "", "live", "dup");
    auto other_form = makeSource("fmp4", "", "live", "dup");

    EXPECT_TRUE(first->regist());
    EXPECT_FALSE(first->regist()) << "registering twice";
    EXPECT_FALSE(second->regist()) << "the same schema/vhost/app/stream is refused while the first lives";
    EXPECT_TRUE(other_form->regist());
    EXPECT_EQ(MediaSource::find("rtmp", "", "live", "dup"), first);

    second.reset(); // never registered: no broadcast
    EXPECT_TRUE(first->unregist());
    auto again = makeSource("rtmp", "", "live", "dup");
    EXPECT_TRUE(again->regist()) << "the name is free once the first source unregistered";
    EXPECT_TRUE(again->unregist());
    first.reset();
    // The destructor unregisters; a poller task may hold the last reference for a moment.
    other_form.reset();
    // Six events are due: first on, fmp4 on, first off, again on, again off, fmp4 off. The two
    // refused registrations and the destruction of second add none.
    EXPECT_TRUE(waitFor([&]() { return rec.events().size() == 6; }));

    const std::string rtmp = "rtmp://" DEFAULT_VHOST "/live/dup";
    const std::string fmp4 = "fmp4://" DEFAULT_VHOST "/live/dup";
    // The whole sequence is compared, so a missing, extra or reordered broadcast fails as well as
    // a wrong URL.
    EXPECT_EQ(rec.events(),
              (std::vector<std::string>{"+" + rtmp, "+" + fmp4, "-" + rtmp, "+" + rtmp, "-" + rtmp, "-" + fmp4}));

    // Only a source owned by a shared_ptr can be registered.
    TestSource on_stack("rtmp", "", "live", "stack");
    EXPECT_FALSE(on_stack.regist());
    EXPECT_EQ(MediaSource::find("rtmp", "", "live", "stack"), nullptr);
}

// One producer per stream, whatever its protocol, from its admission until it ends.
TEST_F(MediaSourceTest, StreamClaimsHoldAStreamForOneProducer) {
    // cam and same_default name one stream, once with the empty vhost and once with the vhost
    // spelled out; other differs in the stream name alone.
    const MediaTuple cam{"", "live", "claimed", ""};
    const MediaTuple same_default{DEFAULT_VHOST, "live", "claimed", ""};
    const MediaTuple other{"", "live", "claimed2", ""};

    // A claim is tied to the name and not to an object, so each successful claim needs its own
    // releaseStream(); until then the stream stays refused to everyone.
    EXPECT_TRUE(MediaSource::claimStream(cam));
    EXPECT_FALSE(MediaSource::claimStream(cam)) << "a second producer of the stream";
    EXPECT_FALSE(MediaSource::claimStream(same_default)) << "an empty vhost is the default one";
    EXPECT_TRUE(MediaSource::claimStream(other));
    MediaSource::releaseStream(cam);
    EXPECT_TRUE(MediaSource::claimStream(cam)) << "free again once released";
    MediaSource::releaseStream(cam);
    MediaSource::releaseStream(other);

    // A stream with a registered source (of any form) cannot be claimed.
    auto src = makeSource("fmp4", "", "live", "claimed");
    ASSERT_TRUE(src->regist());
    // The tuple has no schema, so a source of a single form is enough to block the claim for all
    // of them.
    EXPECT_FALSE(MediaSource::claimStream(cam));
    EXPECT_TRUE(src->unregist());
    EXPECT_TRUE(MediaSource::claimStream(cam));
    MediaSource::releaseStream(cam);

    // A refused claim holds nothing, so no release follows.
    EXPECT_FALSE(MediaSource::claimStream(MediaTuple{"", "", "x", ""})) << "no app";
}

TEST_F(MediaSourceTest, ListenerAndInterceptorChain) {
    // Neither source is registered: the listener chain is reached through the objects themselves.
    // The test goes through three states: no listener, a listener behind an interceptor, and an
    // interceptor whose listener has gone.
    auto src = makeSource("rtmp", "", "live", "chain");
    auto rtmp_reader_form = makeSource("hls", "", "live", "chain");
    EXPECT_FALSE(src->close(true)) << "no listener: nothing can close the stream";
    EXPECT_EQ(src->getOriginType(), MediaOriginType::unknown);
    EXPECT_EQ(src->getOriginUrl(), src->getUrl());
    EXPECT_FALSE(src->seekTo(100));
    EXPECT_FALSE(src->speed(2.0f));
    EXPECT_FALSE(src->isRecording(1));
    EXPECT_FALSE(src->setupRecord(1, true, "", 0));
    EXPECT_EQ(src->getMuxer(), nullptr);
    EXPECT_TRUE(src->getTracks(false).empty());
    // With nobody to ask, the rate is -1, which cannot be mistaken for a real rate of 0.
    EXPECT_EQ(src->getLossRate(TrackVideo), -1);
    // A poller is available even without a listener.
    EXPECT_NE(src->getOwnerPoller(), nullptr);

    auto listener = std::make_shared<TestListener>();
    listener->forms = {src, rtmp_reader_form};
    auto interceptor = std::make_shared<MediaSourceEventInterceptor>();
    interceptor->setDelegate(listener);
    interceptor->setDelegate(interceptor); // refused: it would call itself forever
    // The refused call also leaves the earlier delegate in place instead of clearing it.
    EXPECT_EQ(interceptor->getDelegate(), listener);
    src->setListener(interceptor);

    // The same questions as above now travel from the source through the interceptor to the
    // listener, so the answers change from the defaults to those of TestListener.
    EXPECT_EQ(src->getOriginType(), MediaOriginType::rtmp_push);
    EXPECT_EQ(src->getOriginUrl(), "rtmp://origin/live/x");
    rtmp_reader_form->setReaders(2);
    EXPECT_EQ(src->totalReaderCount(), 2) << "readers of every form count";
    // The two readers belong to the other form, yet they stop the unforced close before the
    // listener is asked, so its list stays empty.
    EXPECT_FALSE(src->close(false)) << "readers left: not closed without force";
    EXPECT_TRUE(listener->closed.empty());
    EXPECT_TRUE(src->close(true));
    listener->allow_close = false;
    EXPECT_FALSE(src->close(true));
    // Both forced requests reached the listener, the granted one and the refused one; the unforced
    // one did not.
    EXPECT_EQ(listener->closed.size(), 2u);

    listener.reset(); // the interceptor falls back to the defaults
    // The interceptor does not keep its delegate alive, so dropping the test's pointer destroyed
    // the listener and the source answers as if it had none.
    EXPECT_EQ(src->getOriginType(), MediaOriginType::unknown);
    EXPECT_FALSE(src->close(true));

    bool called = false;
    // The default answer is an empty list, handed over before getPlayerList() returns: the flag is
    // checked without waiting.
    src->getPlayerList([&](const std::list<std::any> &players) { called = players.empty(); }, nullptr);
    EXPECT_TRUE(called);

    src->addBytes(100, TrackVideo);
    src->addBytes(50, TrackAudio);
    // The total covers both tracks: 100 video bytes and 50 audio bytes make 150.
    EXPECT_EQ(src->getTotalBytes(), 150u);
    EXPECT_LE(src->getAliveSecond(), 5u);
    EXPECT_GT(src->getCreateStamp(), 1600000000u);

    // The null source is an object that can be queried like any other, with an empty schema and no
    // readers.
    auto &null_source = MediaSource::NullMediaSource();
    EXPECT_EQ(null_source.getSchema(), "");
    EXPECT_EQ(null_source.readerCount(), 0);
}

TEST_F(MediaSourceTest, NoneReaderBroadcastAfterTheDelayAndCancellation) {
    // A delay of 300 ms keeps the test short, and the sleeps of 800 ms below are long enough for
    // an unwanted report to show up.
    ScopedConfig delay(General::kStreamNoneReaderDelayMS, "300");
    std::mutex mtx;
    std::vector<std::string> reported;
    // Only ever switched to false, so a single report on a wrong thread is still visible at the
    // end of the test.
    std::atomic<bool> on_owner_poller{true};
    // Only the address matters, as the key under which the listener is added and removed.
    int tag = 0;
    NoticeCenter::Instance().addListener(&tag, Broadcast::kBroadcastStreamNoneReader,
                                         [&](BroadcastStreamNoneReaderArgs) {
                                             // The event is broadcast for the whole process, so
                                             // reports about streams of other apps are ignored.
                                             if (sender.getApp() != "nonereader") {
                                                 return;
                                             }
                                             if (!sender.getOwnerPoller()->isCurrentThread()) {
                                                 on_owner_poller = false;
                                             }
                                             std::lock_guard<std::mutex> lck(mtx);
                                             reported.push_back(sender.getUrl());
                                         });
    // Takes the lock itself, so it must not be called while mtx is held.
    auto count = [&]() {
        std::lock_guard<std::mutex> lck(mtx);
        return reported.size();
    };

    // Registered without readers: reported once the delay has passed.
    auto idle = makeSource("rtmp", "", "nonereader", "idle");
    // Registering starts the delay on its own; setReaders() was not called for this source.
    ASSERT_TRUE(idle->regist());
    EXPECT_TRUE(waitFor([&]() { return count() == 1; }));
    {
        // The inner block ends the lock before the next wait, which takes the same mutex through
        // count().
        std::lock_guard<std::mutex> lck(mtx);
        EXPECT_EQ(reported[0], idle->getUrl());
    }

    // A reader arriving within the delay cancels the report; its leaving starts a new one.
    auto watched = makeSource("rtmp", "", "nonereader", "watched");
    ASSERT_TRUE(watched->regist());
    // Has to come within 300 ms of the registration, or the report would already be out.
    watched->setReaders(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(count(), 1u) << "the returning reader cancelled the report";
    // Going from 1 to 0 readers starts a fresh delay, so the second report follows without a new
    // registration.
    watched->setReaders(0);
    EXPECT_TRUE(waitFor([&]() { return count() == 2; }));
    {
        std::lock_guard<std::mutex> lck(mtx);
        EXPECT_EQ(reported[1], watched->getUrl());
    }

    // An unregistered stream is not reported.
    auto gone = makeSource("rtmp", "", "nonereader", "gone");
    ASSERT_TRUE(gone->regist());
    // This source never had a reader, so only the unregistering can stop its report.
    gone->unregist();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(count(), 2u);
    EXPECT_TRUE(on_owner_poller.load());
    // The callback refers to the locals of this test, so it has to go before they do.
    NoticeCenter::Instance().delListener(&tag);
}

TEST_F(MediaSourceTest, NoneReaderCountsEveryFormOfTheStream) {
    ScopedConfig delay(General::kStreamNoneReaderDelayMS, "200");
    std::atomic<int> reports{0};
    int tag = 0;
    NoticeCenter::Instance().addListener(&tag, Broadcast::kBroadcastStreamNoneReader,
                                         [&](BroadcastStreamNoneReaderArgs) {
                                             if (sender.getApp() == "forms") {
                                                 ++reports;
                                             }
                                         });
    auto listener = std::make_shared<TestListener>();
    auto rtmp = makeSource("rtmp", "", "forms", "s");
    auto fmp4 = makeSource("fmp4", "", "forms", "s");
    // Both forms share one listener, so each of them sees the sum of the two counts.
    listener->forms = {rtmp, fmp4};
    rtmp->setListener(listener);
    fmp4->setListener(listener);
    // The reader is in place before either form registers. Otherwise the delay started by
    // registering could end with a total of 0 and give a report too early.
    fmp4->setReaders(1);
    ASSERT_TRUE(rtmp->regist());
    ASSERT_TRUE(fmp4->regist());
    rtmp->setReaders(1);
    rtmp->setReaders(0); // the fmp4 reader still watches the stream
    // Three times the delay. The rtmp form has 0 readers of its own by now, but the total is 0 +
    // 1, so nothing may be reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(reports.load(), 0);
    fmp4->setReaders(0);
    EXPECT_TRUE(waitFor([&]() { return reports.load() == 1; }));
    // Another two delays, time enough for a second report from the rtmp form to appear if each
    // form reported for itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(reports.load(), 1) << "one report per stream, not per form";
    NoticeCenter::Instance().delListener(&tag);
}

TEST_F(MediaSourceTest, FindAsyncWaitsForTheStream) {
    // Long enough that the first three requests are ended by an answer and not by the time-out.
    ScopedConfig wait(General::kMaxStreamWaitTimeMS, "3000");
    auto poller = EventPollerPool::Instance().getPoller();
    auto peer = std::make_shared<FakePeer>();
    std::atomic<int> not_found{0};
    // Keeps a copy of the invoker past the broadcast, so the test can close the waiting player
    // later from its own thread.
    Broadcast::ClosePlayerInvoker close_player;
    std::mutex mtx;
    int tag = 0;
    NoticeCenter::Instance().addListener(&tag, Broadcast::kBroadcastNotFoundStream, [&](BroadcastNotFoundStreamArgs) {
        if (args.app != "waiting") {
            return;
        }
        EXPECT_EQ(sender.getIdentifier(), "fake-peer");
        ++not_found;
        std::lock_guard<std::mutex> lck(mtx);
        close_player = closePlayer;
    });

    // Found later: the waiting player gets the source on its poller.
    std::atomic<bool> done{false};
    MediaSource::Ptr got;
    bool right_thread = false;
    MediaSource::findAsync(MediaInfo("rtmp://127.0.0.1/waiting/late"), poller, peer, [&](const MediaSource::Ptr &src) {
        got = src;
        right_thread = poller->isCurrentThread();
        done = true;
    });
    // Checked without waiting: the broadcast goes out before findAsync() returns.
    EXPECT_EQ(not_found.load(), 1);
    auto wrong_form = makeSource("fmp4", "", "waiting", "late");
    ASSERT_TRUE(wrong_form->regist());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load()) << "another form of the stream does not end the wait";
    auto late = makeSource("rtmp", "", "waiting", "late");
    ASSERT_TRUE(late->regist());
    ASSERT_TRUE(waitFor([&]() { return done.load(); }));
    EXPECT_EQ(got, late);
    EXPECT_TRUE(right_thread);
    // Cleared so that the next comparison proves a new delivery and cannot pass with the pointer
    // left from this one.
    got.reset();

    // Present already: no broadcast, answered at once.
    done = false;
    MediaSource::findAsync(MediaInfo("rtmp://127.0.0.1/waiting/late"), poller, peer, [&](const MediaSource::Ptr &src) {
        got = src;
        done = true;
    });
    ASSERT_TRUE(waitFor([&]() { return done.load(); }));
    EXPECT_EQ(got, late);
    // Still 1, because a stream that is present is answered without asking anybody to provide it.
    EXPECT_EQ(not_found.load(), 1);
    got.reset();

    // A listener closes the waiting player: answered with null at once, exactly once.
    std::atomic<int> calls{0};
    MediaSource::findAsync(MediaInfo("rtmp://127.0.0.1/waiting/never"), poller, peer, [&](const MediaSource::Ptr &src) {
        EXPECT_EQ(src, nullptr);
        ++calls;
    });
    {
        std::lock_guard<std::mutex> lck(mtx);
        // Each not-found broadcast overwrites the invoker, so it now belongs to the request for
        // "never". The player's callback does not take mtx, so the lock may be held during the
        // calls.
        ASSERT_TRUE(close_player);
        close_player();
        // The second call must have no effect, since the request has been answered.
        close_player();
    }
    ASSERT_TRUE(waitFor([&]() { return calls.load() == 1; }));
    auto never = makeSource("rtmp", "", "waiting", "never");
    // The stream turns up after the request was closed; a request still waiting for it would now
    // call back a second time.
    ASSERT_TRUE(never->regist());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 1);

    // Time-out.
    ScopedConfig short_wait(General::kMaxStreamWaitTimeMS, "200");
    std::atomic<int> timeouts{0};
    // A null answer adds 1 and a source adds 100, so the single number 1 proves both the kind of
    // answer and that it came once.
    MediaSource::findAsync(MediaInfo("rtmp://127.0.0.1/waiting/nobody"), poller, peer,
                           [&](const MediaSource::Ptr &src) { timeouts += src ? 100 : 1; });
    // Waits for any answer rather than the right one, so a wrong one fails in the check below and
    // not by running out of time.
    ASSERT_TRUE(waitFor([&]() { return timeouts.load() != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(timeouts.load(), 1);
    NoticeCenter::Instance().delListener(&tag);
}

// The Args macros stand for whole parameter lists, which is where names such as type, args,
// invoker and sender in the lambdas come from. NOTICE_EMIT returns how many listeners were called.
TEST_F(MediaSourceTest, BroadcastArgumentListsAgreeBetweenEmittersAndListeners) {
    FakePeer peer;
    MediaInfo info("rtmp://127.0.0.1/live/emit");
    Broadcast::PublishAuthInvoker answer = [](const std::string &, const ProtocolOption &) {};

    // Nobody listens: the emitter learns it and applies its default (admit with default options).
    const std::string publish_event = "mediacommon_test_publish";
    EXPECT_EQ(NOTICE_EMIT(BroadcastMediaPublishArgs, publish_event, MediaOriginType::rtmp_push, info, answer, peer), 0);

    int tag = 0;
    // A start value other than the expected empty string, so the later comparison shows that the
    // invoker was really called.
    std::string answered_err = "unset";
    bool hls = false;
    NoticeCenter::Instance().addListener(&tag, publish_event, [](BroadcastMediaPublishArgs) {
        EXPECT_EQ(type, MediaOriginType::rtmp_push);
        EXPECT_EQ(args.stream, "emit");
        EXPECT_EQ(sender.getIdentifier(), "fake-peer");
        ProtocolOption option(std::map<std::string, std::string>{{"enable_hls", "1"}});
        invoker("", option);
    });
    answer = [&](const std::string &err, const ProtocolOption &option) {
        answered_err = err;
        hls = option.enable_hls;
    };
    // The listener runs and answers inside the emit call, so the results can be checked right
    // after it.
    EXPECT_EQ(NOTICE_EMIT(BroadcastMediaPublishArgs, publish_event, MediaOriginType::rtmp_push, info, answer, peer), 1);
    EXPECT_EQ(answered_err, "");
    EXPECT_TRUE(hls);

    // Numbers are converted to the listed parameter types by the emitter (64-bit byte counts).
    const std::string flow_event = "mediacommon_test_flow";
    uint64_t got_bytes = 0;
    NoticeCenter::Instance().addListener(&tag, flow_event, [&](BroadcastFlowReportArgs) {
        got_bytes = totalBytes;
        EXPECT_EQ(totalDuration, 12u);
        EXPECT_TRUE(isPlayer);
        EXPECT_EQ(args.app, "live");
        EXPECT_EQ(sender.get_peer_port(), 50000);
    });
    // 5 GiB is 5368709120, more than the 4294967295 that fits 32 bits, so a narrowed parameter
    // would change it. The suffix makes the multiplication itself 64 bits wide.
    const uint64_t big = 5ull * 1024 * 1024 * 1024;
    EXPECT_EQ(NOTICE_EMIT(BroadcastFlowReportArgs, flow_event, info, big, 12, true, peer), 1);
    EXPECT_EQ(got_bytes, big);

    // Listeners answer through reference parameters.
    const std::string timeout_event = "mediacommon_test_rtp_timeout";
    NoticeCenter::Instance().addListener(&tag, timeout_event, [](BroadcastRtpServerTimeoutArgs) {
        EXPECT_EQ(local_port, 10000);
        EXPECT_EQ(stream_id, "s");
        EXPECT_EQ(tcp_mode, 1);
        EXPECT_FALSE(re_use_port);
        EXPECT_EQ(ssrc, 7u);
    });
    EXPECT_EQ(NOTICE_EMIT(BroadcastRtpServerTimeoutArgs, timeout_event, 10000, std::string("s"), 1, false, 7), 1);
    // No event name is given: the tag alone stands for the listeners of all three events.
    NoticeCenter::Instance().delListener(&tag);
}
