/*
 * Exercises the event bus: listeners are registered under a tag and an event name, and emitEvent
 * calls those of one event in the order they were added, on the caller's thread, and returns how
 * many it called. Argument types are checked at run time against each listener's parameters, and a
 * mismatch throws before the first listener runs. Listeners can answer through reference
 * parameters, end the broadcast with InterruptException, and add or remove listeners while it is
 * under way. A tag is just an address that identifies an owner, so plain integers serve as tags
 * here.
 */
#include "toolkit/Util/NoticeCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace toolkit;

namespace {

// Each test uses its own bus so that tests cannot see each other's listeners.
class NoticeTest : public ::testing::Test {
protected:
    NoticeCenter _bus;
    // Only the addresses are used, as two distinct owners; the values play no part.
    int _tag_a = 0, _tag_b = 0;
};

// Appends instead of assigning, so the final string shows both which listeners ran and in what
// order.
void freeListener(const int &v, std::string &out) {
    out += "free" + std::to_string(v);
}

} // namespace

TEST_F(NoticeTest, TypedEmitReachesEveryListenerInOrderOnTheCallersThread) {
    std::vector<std::string> calls;
    std::thread::id where;
    _bus.addListener(&_tag_a, "kBroadcastMediaChanged", [&](bool regist, const std::string &schema, int count) {
        calls.push_back("a:" + std::to_string(regist) + schema + std::to_string(count));
        where = std::this_thread::get_id();
    });
    _bus.addListener(&_tag_b, "kBroadcastMediaChanged", [&](bool regist, const std::string &schema, int count) {
        calls.push_back("b:" + std::to_string(regist) + schema + std::to_string(count));
    });
    // A real std::string, because the listeners take one and the bus converts nothing: a string
    // literal would be a type mismatch.
    std::string schema = "rtmp";
    EXPECT_EQ(_bus.emitEvent("kBroadcastMediaChanged", true, schema, 3), 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:1rtmp3", "b:1rtmp3"}));
    EXPECT_EQ(where, std::this_thread::get_id());
    // With no listener there is no signature to compare with, so any arguments are accepted and
    // the result is 0.
    EXPECT_EQ(_bus.emitEvent("nobody listens", 1), 0);
}

TEST_F(NoticeTest, ReferenceParametersLetListenersAnswer) {
    _bus.addListener(&_tag_a, "request", [](const std::string &url, bool &consumed, std::string &reply) {
        if (url == "/index/api/getApiList") {
            consumed = true;
            reply = "list";
        }
    });
    _bus.addListener(&_tag_b, "request", [](const std::string &, bool &consumed, std::string &) {
        EXPECT_TRUE(consumed); // sees what the earlier listener set
    });
    bool consumed = false;
    std::string reply;
    // consumed and reply are passed as variables, so the listeners write straight into the
    // caller's objects; the URL may be a temporary because it is only read.
    _bus.emitEvent("request", std::string("/index/api/getApiList"), consumed, reply);
    EXPECT_TRUE(consumed);
    EXPECT_EQ(reply, "list");

    // Plain functions and std::function work too.
    _bus.addListener(&_tag_a, "free", freeListener);
    _bus.addListener(&_tag_a, "free",
                     std::function<void(const int &, std::string &)>(
                         [](const int &v, std::string &out) { out += "fn" + std::to_string(v); }));
    std::string out;
    // Both listeners get the same out: the first makes it "free7", the second appends "fn7".
    EXPECT_EQ(_bus.emitEvent("free", 7, out), 2);
    EXPECT_EQ(out, "free7fn7");

    // Move-only arguments and rvalue parameters.
    _bus.addListener(&_tag_a, "moved", [](std::unique_ptr<int> &&p) { EXPECT_EQ(*p, 9); });
    EXPECT_EQ(_bus.emitEvent("moved", std::make_unique<int>(9)), 1);
}

TEST_F(NoticeTest, TypeMismatchThrowsBeforeAnyListenerRuns) {
    int called = 0;
    _bus.addListener(&_tag_a, "ev", [&](const int &) { ++called; });
    _bus.addListener(&_tag_b, "ev", [&](const std::string &) { ++called; });
    // The listener for int matches and comes first, yet it must not run either: all signatures are
    // checked before any call, so a broadcast is never left half delivered by a mismatch.
    EXPECT_THROW(_bus.emitEvent("ev", 5), std::logic_error);
    EXPECT_EQ(called, 0);
    // With the mismatching listener gone, the very same emit succeeds.
    _bus.delListener(&_tag_b);
    EXPECT_EQ(_bus.emitEvent("ev", 5), 1);
    EXPECT_EQ(called, 1);

    // No implicit conversions, no wrong arity.
    EXPECT_THROW(_bus.emitEvent("ev", 5L), std::logic_error);
    EXPECT_THROW(_bus.emitEvent("ev", 5, 6), std::logic_error);
    EXPECT_THROW(_bus.emitEvent("ev"), std::logic_error);

    // A listener that writes through `T &` cannot be handed a const object.
    _bus.addListener(&_tag_a, "out", [](std::string &s) { s = "changed"; });
    const std::string fixed = "fixed";
    try {
        _bus.emitEvent("out", fixed);
        // Reached only if nothing was thrown. The catch block then wants the event's name in
        // quotes in the message, so that a mismatch can be traced to its event.
        FAIL() << "expected logic_error";
    } catch (const std::logic_error &e) {
        EXPECT_NE(std::string(e.what()).find("\"out\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(fixed, "fixed");
    std::string mutableStr = "x";
    _bus.emitEvent("out", mutableStr);
    EXPECT_EQ(mutableStr, "changed");
}

namespace {
struct Source {
    virtual ~Source() = default;
    std::string name = "source";
};
// Placed first among the bases with some data in it, so that Source does not start where
// RtmpSource does. Passing the object's address on without adjusting it would make a listener read
// pad instead of name.
struct Extra {
    virtual ~Extra() = default;
    int pad[4] = {1, 2, 3, 4};
};
// The base sits at an offset inside the derived object.
struct RtmpSource : Extra, Source {
    RtmpSource() { name = "rtmp"; }
};
// Has the same name member as Source but no relation to it, so a match has to come from
// inheritance and not from similar contents.
struct Unrelated {
    std::string name;
};
} // namespace

TEST_F(NoticeTest, ListenersOfABaseClassAcceptDerivedObjects) {
    std::vector<std::string> seen;
    _bus.addListener(&_tag_a, "changed", [&](bool regist, Source &sender) {
        seen.push_back(sender.name + (regist ? "+" : "-"));
        // Changes the caller's object, which is why the second listener sees "rtmp!" and not
        // "rtmp".
        sender.name += "!";
    });
    _bus.addListener(&_tag_b, "changed", [&](bool, RtmpSource &sender) { seen.push_back("exact " + sender.name); });
    RtmpSource src;
    EXPECT_EQ(_bus.emitEvent("changed", true, src), 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"rtmp+", "exact rtmp!"}));
    // Refers to the same RtmpSource object, but the bus goes by the type it was emitted as, so a
    // listener that wants the derived class does not match.
    Source &asBase = src;
    EXPECT_THROW(_bus.emitEvent("changed", false, asBase), std::logic_error); // a Source is no RtmpSource
    _bus.delListener(&_tag_b);
    EXPECT_EQ(_bus.emitEvent("changed", false, asBase), 1);
    Unrelated other;
    EXPECT_THROW(_bus.emitEvent("changed", true, other), std::logic_error);
    // The listener left takes a non-const Source &, so a const object is refused even though its
    // class fits.
    const RtmpSource constSrc;
    EXPECT_THROW(_bus.emitEvent("changed", true, constSrc), std::logic_error);
}

TEST_F(NoticeTest, RemovalByTagAndByTagAndEvent) {
    std::vector<std::string> calls;
    _bus.addListener(&_tag_a, "e1", [&]() { calls.push_back("a1"); });
    _bus.addListener(&_tag_a, "e2", [&]() { calls.push_back("a2"); });
    _bus.addListener(&_tag_b, "e1", [&]() { calls.push_back("b1"); });
    _bus.addListener(&_tag_a, "e1", [&]() { calls.push_back("a1bis"); });

    // Removes both e1 listeners of this tag at once and leaves its e2 listener and the other tag's
    // e1 listener alone.
    _bus.delListener(&_tag_a, "e1");
    EXPECT_EQ(_bus.listenerCount("e1"), 1u);
    _bus.emitEvent("e1");
    _bus.emitEvent("e2");
    EXPECT_EQ(calls, (std::vector<std::string>{"b1", "a2"}));

    // Without an event name the tag's listeners go from every event; here that is the one left on
    // e2.
    _bus.delListener(&_tag_a);
    EXPECT_EQ(_bus.listenerCount("e2"), 0u);
    EXPECT_EQ(_bus.emitEvent("e2"), 0);
    _bus.delListener(&_tag_b);
    EXPECT_EQ(_bus.listenerCount("e1"), 0u);
    _bus.delListener(&_tag_b); // nothing left: harmless
    _bus.delListener(nullptr, "never");
}

TEST_F(NoticeTest, InterruptEndsTheBroadcastQuietly) {
    std::vector<int> calls;
    _bus.addListener(&_tag_a, "ev", [&]() { calls.push_back(1); });
    _bus.addListener(&_tag_a, "ev", [&]() {
        calls.push_back(2);
        throw InterruptException();
    });
    _bus.addListener(&_tag_a, "ev", [&]() { calls.push_back(3); });
    // Starts at a value emitEvent would not return here, so the check below cannot pass on a
    // leftover.
    int n = -1;
    EXPECT_NO_THROW(n = _bus.emitEvent("ev"));
    // The listener that interrupts counts as called; the third is not reached.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST_F(NoticeTest, OtherExceptionsAreLoggedAndTheBroadcastGoesOn) {
    std::vector<int> calls;
    _bus.addListener(&_tag_a, "ev", [&]() {
        calls.push_back(1);
        throw std::runtime_error("listener bug");
    });
    _bus.addListener(&_tag_a, "ev", [&]() {
        calls.push_back(2);
        // Not derived from std::exception, so the bus has to catch arbitrary types too. Listeners
        // that throw still count, which gives 3.
        throw 42;
    });
    _bus.addListener(&_tag_a, "ev", [&]() { calls.push_back(3); });
    EXPECT_EQ(_bus.emitEvent("ev"), 3);
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

TEST_F(NoticeTest, ListenersMayChangeTheBusDuringABroadcast) {
    std::vector<std::string> calls;
    int tagC = 0;
    _bus.addListener(&_tag_a, "ev", [&]() {
        calls.push_back("a");
        _bus.delListener(&_tag_a);                                      // itself
        _bus.delListener(&_tag_b);                                      // a later listener: not called any more
        _bus.addListener(&tagC, "ev", [&]() { calls.push_back("c"); }); // from the next broadcast on
        // A nested broadcast on the same thread, from inside a listener: if the bus held a plain
        // mutex while calling listeners, this would deadlock, as would the changes above.
        _bus.emitEvent("other", std::string("nested"));
    });
    _bus.addListener(&_tag_b, "ev", [&]() { calls.push_back("b"); });
    _bus.addListener(&_tag_b, "other", [&](const std::string &s) { calls.push_back(s); });
    // Only the first listener counts: the second was removed before its turn, and the new one was
    // added after this broadcast had begun.
    EXPECT_EQ(_bus.emitEvent("ev"), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"a"})); // "other" lost its listener before the nested emit
    calls.clear();
    EXPECT_EQ(_bus.emitEvent("ev"), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"c"}));
}

TEST_F(NoticeTest, ListenerRemovedWhileRunningStaysAliveUntilItReturns) {
    auto state = std::make_shared<int>(0);
    std::weak_ptr<int> watch = state;
    _bus.addListener(&_tag_a, "ev", [state, this]() {
        _bus.delListener(&_tag_a);
        // The bus dropped its copy; the broadcast still holds this listener.
        *state = 1;
    });
    // Drops the test's own reference, so from now on the integer lives only as long as some copy
    // of the listener does.
    state.reset();
    EXPECT_FALSE(watch.expired());
    _bus.emitEvent("ev");
    // Expired right after the emit: the broadcast gave up its hold on the removed listener once it
    // had returned.
    EXPECT_TRUE(watch.expired());
}

TEST_F(NoticeTest, ConcurrentEmitAddAndRemove) {
    std::atomic<int> hits{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&]() {
            while (!stop) {
                // The listeners take int &, so a variable is needed; each thread has its own, so
                // nothing is shared through the argument.
                int v = 1;
                _bus.emitEvent("ev", v);
            }
        });
    }
    // Sized once and never grown, so the address of each element stays valid as a tag for all 200
    // rounds of 50 adds and 50 removals.
    std::vector<int> tags(50);
    for (int round = 0; round < 200; ++round) {
        for (auto &tag : tags) {
            _bus.addListener(&tag, "ev", [&](int &v) { hits += v; });
        }
        for (auto &tag : tags) {
            _bus.delListener(&tag);
        }
    }
    stop = true;
    for (auto &th : threads) {
        th.join();
    }
    // The firm result: after every add has been paired with a removal, nothing may be left. How
    // many hits land depends on timing, so no exact number is expected.
    EXPECT_EQ(_bus.listenerCount("ev"), 0u);
    EXPECT_GE(hits.load(), 0);
}

TEST(NoticeCenterInstance, IsOneProcessWideBus) {
    EXPECT_EQ(&NoticeCenter::Instance(), &NoticeCenter::Instance());
    int tag = 0, seen = 0;
    NoticeCenter::Instance().addListener(&tag, "instance test", [&](int v) { seen = v; });
    NoticeCenter::Instance().emitEvent("instance test", 4);
    // This bus outlives the test and the listener refers to the local seen, so it has to be
    // removed before the function returns.
    NoticeCenter::Instance().delListener(&tag);
    EXPECT_EQ(seen, 4);
}
