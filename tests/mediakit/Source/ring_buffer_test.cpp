/*
 * Checks how a ring hands packets from one writer thread to readers on several poller threads, and
 * how PacketCache groups packets into lists. RingTest owns a writer poller and three reader
 * pollers, and a test usually goes through makeRing, attach, write, settle and seen in that order.
 * What a reader received is touched only on that reader's poller, so the test thread has no need
 * of locks to look at it. A counter of live packets, compared in TearDown, shows whether the ring
 * and its readers let go of everything.
 */
#include "mediakit/Source/RingBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediakit/Source/PacketCache.h"
#include "tests/mediakit/Core/test_util.h"
#include "toolkit/Network/Socket.h"

using namespace mediakit;
using namespace toolkit;
using mctest::waitFor;

namespace {

// Atomic because the last reference to a packet may be dropped on any of the threads.
std::atomic<int> g_live_packets{0};

// Counts itself in and out. The count is right only while packets are passed by pointer: an
// implicit copy would be counted when destroyed but not when made.
struct Pkt {
    explicit Pkt(int n_) : n(n_) { ++g_live_packets; }
    ~Pkt() { --g_live_packets; }
    int n;
};
using PktPtr = std::shared_ptr<const Pkt>;
using Ring = RingBuffer<PktPtr>;

// What one reader saw, touched only on its poller.
struct Seen {
    std::vector<int> items;
    // Addresses for comparison with _written, which keeps the packets alive so that no address is
    // used twice during a test.
    std::vector<const Pkt *> pointers;
    int batches = 0;
    bool detached = false;
};

class RingTest : public ::testing::Test {
protected:
    void SetUp() override {
        _live_at_start = g_live_packets.load();
        // Each test has its own pollers, so a test can block one without stopping work elsewhere
        // in the process.
        _writer = EventPoller::create("ring writer");
        for (int i = 0; i < 3; ++i) {
            _pollers.push_back(EventPoller::create("ring reader " + std::to_string(i)));
        }
    }
    void TearDown() override {
        // Whatever can hold packets is dropped first, readers before the ring, and only then is
        // the count compared.
        _readers.clear();
        _ring.reset();
        for (auto &p : _pollers) {
            p->sync([]() {}); // detach notices of the ring's destructor have run
        }
        // _written holds a reference to each packet written through write(), so the count could
        // not fall before it is cleared.
        _seen.clear();
        _written.clear();
        EXPECT_EQ(g_live_packets.load(), _live_at_start) << "every packet was released";
        for (auto &p : _pollers) {
            p->shutdown();
        }
        _writer->shutdown();
    }

    // Bounds that stay out of the way unless a test lowers one. At 100 bytes per packet, 100
    // packets make 10000 bytes, far below the byte bound of 1048576, so the item bound would be
    // met first.
    static RingOptions options() {
        RingOptions o;
        o.gop_max_items = 100;
        o.gop_max_bytes = 1 << 20;
        o.max_backlog = 1000;
        o.policy = SlowReaderPolicy::skipToKey;
        return o;
    }

    // Every packet is sized at 100 bytes whatever it holds, so a byte bound can be read as a
    // number of packets. A second call replaces the ring.
    void makeRing(RingOptions o = options()) {
        _ring = Ring::create(
            "test ring", [](const PktPtr &) { return size_t(100); }, o);
    }

    // Attaches a reader on `poller` from that poller's thread and records what it sees.
    size_t attach(const EventPoller::Ptr &poller, bool use_cache = true, std::function<bool()> busy = nullptr) {
        size_t index = _seen.size();
        _seen.push_back(std::make_shared<Seen>());
        // The callbacks hold the record itself and not a place in _seen, which may move its
        // elements when more readers are attached.
        auto seen = _seen.back();
        std::shared_ptr<Ring::Reader> reader;
        // Attaching and setting the callbacks form one task on the poller, so a delivery posted
        // there by the ring cannot run in between and find no callback.
        poller->sync([&]() {
            reader = _ring->attach(poller, use_cache);
            reader->setReadCB([seen](const PktPtr &p) {
                seen->items.push_back(p->n);
                seen->pointers.push_back(p.get());
            });
            reader->setBatchEndCB([seen]() { ++seen->batches; });
            reader->setDetachCB([seen]() { seen->detached = true; });
            if (busy) {
                reader->setBusyCB(busy);
            }
        });
        _readers.push_back(reader);
        _reader_pollers.push_back(poller);
        return index;
    }

    // Each item is a packet number and whether it is a key frame. All items go out in a single
    // task of the writer, which makes them one batch, and the call returns when they are written.
    void write(std::vector<std::pair<int, bool>> items) {
        _writer->sync([&]() {
            for (auto &it : items) {
                auto p = std::make_shared<const Pkt>(it.first);
                _written.push_back(p);
                _ring->write(p, it.second);
            }
        });
    }

    // Waits until every reader poller has run what was posted so far.
    void settle() {
        // The first round runs what was posted so far, the second what those tasks posted in turn,
        // even to a poller visited earlier.
        for (int round = 0; round < 2; ++round) {
            for (auto &p : _pollers) {
                p->sync([]() {});
            }
        }
    }

    // A copy of what reader i saw, read on its poller.
    Seen seen(size_t i) {
        Seen copy;
        // The copy is made on the thread that runs the callbacks, so it cannot catch one halfway.
        _reader_pollers[i]->sync([&]() { copy = *_seen[i]; });
        return copy;
    }

    // The upper end is left out: range(0, 3) gives 0, 1, 2.
    static std::vector<int> range(int from, int to) {
        std::vector<int> v;
        for (int i = from; i < to; ++i) v.push_back(i);
        return v;
    }

    int _live_at_start = 0;
    EventPoller::Ptr _writer;
    std::vector<EventPoller::Ptr> _pollers;
    Ring::Ptr _ring;
    std::vector<std::shared_ptr<Seen>> _seen;
    // A test may reset an entry to release a reader, but the entry stays in place so that later
    // indexes remain valid.
    std::vector<std::shared_ptr<Ring::Reader>> _readers;
    std::vector<EventPoller::Ptr> _reader_pollers;
    std::vector<PktPtr> _written;
};

} // namespace

TEST_F(RingTest, EveryReaderOnEveryPollerGetsEveryPacketInOrderWithoutCopies) {
    makeRing();
    for (auto &p : _pollers) {
        for (int i = 0; i < 4; ++i) {
            attach(p);
        }
    }
    EXPECT_EQ(_ring->readerCount(), 12);
    // Bursts of writes while the readers run: key frame every 25 packets.
    for (int burst = 0; burst < 10; ++burst) {
        std::vector<std::pair<int, bool>> items;
        for (int i = burst * 20; i < burst * 20 + 20; ++i) {
            // Keys at 0, 25, 50 and so on do not line up with bursts of 20: packet 25 is the sixth
            // of the second burst, so groups run across batches.
            items.emplace_back(i, i % 25 == 0);
        }
        write(items);
    }
    settle();
    for (size_t r = 0; r < _seen.size(); ++r) {
        auto s = seen(r);
        EXPECT_EQ(s.items, range(0, 200)) << "reader " << r;
        ASSERT_EQ(s.pointers.size(), _written.size());
        for (size_t i = 0; i < _written.size(); ++i) {
            ASSERT_EQ(s.pointers[i], _written[i].get()) << "every reader sends the writer's own packet";
        }
    }
    // The bound is 10 * 3 * 20 = 600, one post per packet and poller. A post per reader would come
    // to 200 * 12 = 2400.
    EXPECT_LE(_ring->postCount(), 10u * _pollers.size() * 20) << "never a post per reader";
}

TEST_F(RingTest, OnePostPerPollerPerBatch) {
    makeRing();
    for (auto &p : _pollers) {
        for (int i = 0; i < 10; ++i) {
            attach(p);
        }
    }
    settle();
    // Attaching may post as well, so only the difference from here on is compared.
    const auto posts_before = _ring->postCount();

    // Hold every reader poller while the writer produces one batch of 50 packets.
    std::vector<std::promise<void>> gates(_pollers.size());
    for (size_t i = 0; i < _pollers.size(); ++i) {
        // A shared future can be copied, which the task needs in order to be stored as a function
        // object.
        auto fut = gates[i].get_future().share();
        _pollers[i]->async([fut]() { fut.wait(); }, false);
    }
    std::vector<std::pair<int, bool>> items;
    for (int i = 0; i < 50; ++i) {
        items.emplace_back(i, i == 0);
    }
    write(items);
    // No held poller can empty its queue during the batch, so the number is exact: three pollers,
    // three posts for 50 packets and 30 readers.
    EXPECT_EQ(_ring->postCount() - posts_before, _pollers.size()) << "one wake-up per poller, not per reader";
    // The gates must open before settle(), which would otherwise wait for the blocked pollers for
    // ever.
    for (auto &g : gates) {
        g.set_value();
    }
    settle();
    for (size_t r = 0; r < _seen.size(); ++r) {
        auto s = seen(r);
        EXPECT_EQ(s.items, range(0, 50)) << "reader " << r;
        EXPECT_EQ(s.batches, 1) << "the whole batch reached the reader in one delivery";
    }
}

TEST_F(RingTest, NewReaderStartsAtTheLastKeyFrame) {
    makeRing();
    write({{0, true}, {1, false}, {2, false}, {3, false}, {4, false}, {5, true}, {6, false}, {7, false}});
    // Key packet 5 began a new group and pushed out 0 to 4, which leaves 5, 6 and 7.
    EXPECT_EQ(_ring->cacheItems(), 3u);
    auto cached = attach(_pollers[0]);
    auto live_only = attach(_pollers[1], false);
    settle();
    EXPECT_EQ(seen(cached).items, (std::vector<int>{5, 6, 7})) << "the GOP cache, before anything new is written";
    EXPECT_TRUE(seen(live_only).items.empty());
    // Packet 8 continues the group the cached reader already has, so that reader gets it; the
    // other one cannot start before key packet 9.
    write({{8, false}, {9, true}, {10, false}});
    settle();
    EXPECT_EQ(seen(cached).items, (std::vector<int>{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(seen(live_only).items, (std::vector<int>{9, 10})) << "without the cache: from the next key frame";
}

TEST_F(RingTest, OversizedGroupIsNotCached) {
    auto o = options();
    o.gop_max_items = 3;
    makeRing(o);
    // Three packets fill the bound exactly and are kept; the fourth makes the whole group go.
    write({{0, true}, {1, false}, {2, false}});
    EXPECT_EQ(_ring->cacheItems(), 3u);
    write({{3, false}});
    EXPECT_EQ(_ring->cacheItems(), 0u) << "a group past the bound is dropped, not cut";
    auto r = attach(_pollers[0]);
    // Packet 4 still belongs to the dropped group, so the reader gets nothing until key packet 5
    // opens a new one.
    write({{4, false}, {5, true}, {6, false}});
    settle();
    EXPECT_EQ(seen(r).items, (std::vector<int>{5, 6}));
    EXPECT_EQ(_ring->cacheItems(), 2u);

    o.gop_max_items = 100;
    o.gop_max_bytes = 250; // the sizer says 100 bytes per packet
    makeRing(o);
    // Two packets make 200 bytes, within the 250; the third makes 300 and empties the cache.
    write({{0, true}, {1, false}});
    EXPECT_EQ(_ring->cacheItems(), 2u);
    write({{2, false}});
    EXPECT_EQ(_ring->cacheItems(), 0u);
}

TEST_F(RingTest, SlowReaderSkipsToTheNextKeyFrameOthersUnaffected) {
    makeRing();
    auto busy = std::make_shared<std::atomic<bool>>(false);
    // Shares a poller with the slow reader, which shows that skipping concerns one reader and not
    // all on its thread.
    auto fast = attach(_pollers[0]);
    auto slow = attach(_pollers[0], true, [busy]() { return busy->load(); });
    auto other_poller = attach(_pollers[1]);
    write({{0, true}, {1, false}, {2, false}});
    // Settling before the flag changes makes sure that the packets written so far are delivered
    // under the old value.
    settle();
    busy->store(true);
    write({{3, false}, {4, false}, {5, true}});
    settle();
    busy->store(false);
    write({{6, false}, {7, true}, {8, false}});
    settle();
    EXPECT_EQ(seen(fast).items, range(0, 9));
    EXPECT_EQ(seen(other_poller).items, range(0, 9));
    // Packets 3, 4 and 5 fall in the busy time and are lost, the key included. Packet 6 comes when
    // the reader is free again but cannot be used without its key, so delivery resumes at 7. That
    // makes four dropped.
    EXPECT_EQ(seen(slow).items, (std::vector<int>{0, 1, 2, 7, 8}));
    EXPECT_EQ(_readers[slow]->droppedCount(), 4u);
    EXPECT_FALSE(seen(slow).detached);
    EXPECT_EQ(_ring->readerCount(), 3);
}

TEST_F(RingTest, SlowReaderIsDetachedWhenConfigured) {
    auto o = options();
    o.policy = SlowReaderPolicy::detach;
    makeRing(o);
    std::vector<int> counts;
    std::mutex mtx;
    // The callback may run on whichever thread changes the count, hence the mutex.
    _ring->setOnReaderChanged([&](int n) {
        std::lock_guard<std::mutex> lck(mtx);
        counts.push_back(n);
    });
    auto busy = std::make_shared<std::atomic<bool>>(false);
    auto fast = attach(_pollers[0]);
    auto slow = attach(_pollers[0], true, [busy]() { return busy->load(); });
    write({{0, true}, {1, false}});
    settle();
    busy->store(true);
    write({{2, false}, {3, true}, {4, false}});
    settle();
    EXPECT_TRUE(seen(slow).detached);
    EXPECT_TRUE(_readers[slow]->detached());
    // Unlike skipping, detaching is final: key packet 3 does not bring the reader back.
    EXPECT_EQ(seen(slow).items, (std::vector<int>{0, 1}));
    EXPECT_EQ(seen(fast).items, range(0, 5));
    EXPECT_EQ(_ring->readerCount(), 1);
    _readers[slow].reset(); // releasing a detached reader does not count it twice
    EXPECT_EQ(_ring->readerCount(), 1);
    _ring->setOnReaderChanged(nullptr); // it refers to this test's locals
    std::lock_guard<std::mutex> lck(mtx);
    // Two attachments and one detachment; the later release of the reader object adds no entry.
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 1}));
}

TEST_F(RingTest, StalledPollerBacklogIsBounded) {
    auto o = options();
    o.max_backlog = 4;
    makeRing(o);
    auto r = attach(_pollers[0]);
    auto free_poller = attach(_pollers[1]);
    write({{0, true}});
    settle();
    std::promise<void> gate;
    auto fut = gate.get_future().share();
    _pollers[0]->async([fut]() { fut.wait(); }, false);
    for (int i = 1; i < 10; ++i) {
        // Nine batches reach the held poller, more than the bound of 4. The backlog is discarded
        // as a whole, so not even the first four arrive, and the reader waits for key packet 10.
        write({{i, false}});
        _pollers[1]->sync([]() {}); // the other poller keeps up
    }
    gate.set_value();
    settle();
    write({{10, true}, {11, false}});
    settle();
    EXPECT_EQ(seen(r).items, (std::vector<int>{0, 10, 11})) << "dropped backlog, resumed at the next key frame";
    EXPECT_EQ(seen(free_poller).items, range(0, 12));
}

TEST_F(RingTest, ReaderCountsDetachFromAnyThreadAndSourceEnd) {
    makeRing();
    std::vector<int> counts;
    std::mutex mtx;
    _ring->setOnReaderChanged([&](int n) {
        std::lock_guard<std::mutex> lck(mtx);
        counts.push_back(n);
    });
    auto a = attach(_pollers[0]);
    auto b = attach(_pollers[1]);
    auto c = attach(_pollers[2]);
    EXPECT_EQ(_ring->readerCount(), 3);
    // Released on the test thread, not its poller.
    _readers[b].reset();
    // The count falls at once, without settling, even though the release came from a foreign
    // thread.
    EXPECT_EQ(_ring->readerCount(), 2);
    write({{0, true}, {1, false}});
    settle();
    EXPECT_EQ(seen(a).items, range(0, 2));
    EXPECT_TRUE(seen(b).items.empty());
    {
        std::lock_guard<std::mutex> lck(mtx);
        EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 2}));
    }
    _ring->setOnReaderChanged(nullptr); // it refers to this test's locals
    // The source goes away: remaining readers are told on their pollers.
    _ring.reset();
    settle();
    EXPECT_TRUE(seen(a).detached);
    EXPECT_TRUE(seen(c).detached);
    // This reader left by itself before the ring ended, so it gets no notice.
    EXPECT_FALSE(seen(b).detached);
    _readers.clear(); // releasing readers of a gone ring is harmless
}

TEST_F(RingTest, PlayerListFromEveryPoller) {
    makeRing();
    class Peer : public SockInfo {
    public:
        explicit Peer(std::string id) : _id(std::move(id)) {}
        std::string get_local_ip() override { return "127.0.0.1"; }
        uint16_t get_local_port() override { return 80; }
        std::string get_peer_ip() override { return "127.0.0.1"; }
        uint16_t get_peer_port() override { return 1; }
        std::string getIdentifier() const override { return _id; }

    private:
        std::string _id;
    };
    std::vector<std::shared_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) {
        // Two peers each go to the first and the second poller, so the full list has to be put
        // together from several threads.
        auto poller = _pollers[i % 2];
        auto idx = attach(poller);
        peers.push_back(std::make_shared<Peer>("peer" + std::to_string(i)));
        // The reader is given only a weak reference, so peers has to keep the players alive until
        // the list is made.
        std::weak_ptr<SockInfo> weak = peers.back();
        poller->sync([&]() { _readers[idx]->setPlayer(weak); });
    }
    attach(_pollers[2]); // no player set: not listed

    std::promise<std::vector<std::string>> result;
    std::atomic<int> calls{0};
    _ring->getPlayerList(
        [&](const std::list<std::any> &players) {
            std::vector<std::string> ids;
            for (auto &p : players) {
                // The type must match what the converter below puts into the std::any, or the cast
                // throws.
                ids.push_back(std::any_cast<std::string>(p));
            }
            // The order in which pollers contribute is not fixed, so the names are sorted before
            // they are compared.
            std::sort(ids.begin(), ids.end());
            // A promise can be set only once, so a repeated call is merely counted here and then
            // fails the last check.
            if (++calls == 1) {
                result.set_value(ids);
            }
        },
        [](const std::shared_ptr<SockInfo> &player) { return std::any(player->getIdentifier()); });
    auto fut = result.get_future();
    // A bounded wait turns a missing answer into a failure instead of a hang.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(fut.get(), (std::vector<std::string>{"peer0", "peer1", "peer2", "peer3"}));
    settle();
    EXPECT_EQ(calls.load(), 1);
}

TEST(PacketCache, MergesWithinTheWindowAndSplitsAtKeyFrames) {
    struct P {
        int n;
    };
    // Each entry holds the packet numbers of one flushed list and the key flag passed with it.
    std::vector<std::pair<std::vector<int>, bool>> flushed;
    auto on_flush = [&](PacketCache<P>::ListPtr list, bool key) {
        std::vector<int> ns;
        for (auto &p : *list) ns.push_back(p->n);
        flushed.emplace_back(ns, key);
    };
    auto pkt = [](int n) { return std::make_shared<P>(P{n}); };

    PacketCache<P> immediate(0, on_flush);
    immediate.inputPacket(0, pkt(1), true);
    immediate.inputPacket(10, pkt(2), false);
    EXPECT_EQ(flushed.size(), 2u) << "window 0: every packet at once";
    flushed.clear();

    // flushDue() stands where the writer's task ends.
    PacketCache<P> merged(100, on_flush, 5);
    EXPECT_FALSE(merged.inputPacket(0, pkt(1), true));
    EXPECT_FALSE(merged.inputPacket(40, pkt(2), false));
    EXPECT_FALSE(merged.inputPacket(80, pkt(3), false));
    // The list spans 80 - 0 = 80, less than the window, so nothing leaves yet.
    merged.flushDue();
    EXPECT_TRUE(flushed.empty());
    // One task writes 4 and 5: 4 makes the list span the window, and 5 (a little behind, as audio
    // is interleaved with video) still joins it: a burst is never split.
    EXPECT_TRUE(merged.inputPacket(100, pkt(4), false));
    EXPECT_TRUE(merged.inputPacket(70, pkt(5), false));
    merged.flushDue();
    merged.inputPacket(140, pkt(6), true);
    merged.inputPacket(150, pkt(7), false);
    merged.inputPacket(160, pkt(8), true); // a key packet starts a new list at once
    merged.flushDue();
    // 3000 - 160 is far beyond the window, yet packet 9 still joins 8 and only makes the list due.
    EXPECT_TRUE(merged.inputPacket(3000, pkt(9), false));
    merged.flushDue();
    merged.inputPacket(3000, pkt(10), false);
    // Packet 5 was 30 behind and stayed in its list; this one is 2900 behind, so packet 10 goes
    // out alone.
    merged.inputPacket(100, pkt(11), false); // timestamps jumped back: a new list
    for (int i = 0; i < 4; ++i) {
        // With packet 11 these make five packets of the same stamp, so the size ends the list and
        // not the window.
        merged.inputPacket(100, pkt(12 + i), false); // the list is full at 5
    }
    merged.flushDue();
    merged.inputPacket(101, pkt(16), false);
    merged.flush();
    // The second flush finds an empty cache and adds no entry.
    merged.flush();
    using L = std::vector<std::pair<std::vector<int>, bool>>;
    // The flag is true for the lists that begin with a key packet: 1, 6 and 8.
    EXPECT_EQ(flushed, (L{{{1, 2, 3, 4, 5}, true},
                          {{6, 7}, true},
                          {{8, 9}, true},
                          {{10}, false},
                          {{11, 12, 13, 14, 15}, false},
                          {{16}, false}}));
}
