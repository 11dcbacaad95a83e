// Buffers: BufferLikeString edits, BufferRaw storage, BufferOffset views and the
// gathering BufferList over a real socket pair with partial writes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Network/Buffer.h"

using namespace toolkit;

// Each step runs on both strings and its result carries over, so the order of the table matters.
// The length goes 11, 5, 105, 95, 50, 50, 51, 10, 0 and ends at 3 with "abc". A step put in
// between shifts the numbers that the later ones rely on.
TEST(BufferLikeString, EditsBehaveLikeStdString) {
    // Every step applied to both, compared after each.
    struct Step {
        const char *what;
        std::function<void(BufferLikeString &, std::string &)> apply;
    } steps[] = {
        {"append",
         [](BufferLikeString &b, std::string &s) {
             b.append("hello world");
             s.append("hello world");
         }},
        {"erase front",
         [](BufferLikeString &b, std::string &s) {
             b.erase(0, 6);
             s.erase(0, 6);
         }},
        {"append more",
         [](BufferLikeString &b, std::string &s) {
             b.append(std::string(100, 'x'));
             s.append(100, 'x');
         }},
        {"erase middle",
         [](BufferLikeString &b, std::string &s) {
             b.erase(3, 10);
             s.erase(3, 10);
         }},
        {"erase past end",
         [](BufferLikeString &b, std::string &s) {
             // Only 45 characters follow offset 50 of the 95, so the count of 1000 has to be cut
             // to what is there.
             b.erase(50, 1000);
             s.erase(50);
         }},
        {"erase nothing",
         [](BufferLikeString &b, std::string &s) {
             // Offset 500 lies beyond the 50 characters left. std::string::erase would throw
             // out_of_range here, so the reference string is left alone and the buffer is expected
             // to stay unchanged.
             b.erase(500, 3);
             (void)s;
         }},
        {"push_back",
         [](BufferLikeString &b, std::string &s) {
             b.push_back('!');
             s.push_back('!');
         }},
        {"resize",
         [](BufferLikeString &b, std::string &s) {
             b.resize(10);
             s.resize(10);
         }},
        {"erase all",
         [](BufferLikeString &b, std::string &s) {
             b.erase(0);
             s.erase(0);
         }},
        {"append after empty",
         [](BufferLikeString &b, std::string &s) {
             b.append("abc", 3);
             s.append("abc");
         }},
    };
    BufferLikeString buf;
    std::string ref;
    for (auto &step : steps) {
        step.apply(buf, ref);
        // ASSERT stops at the first mismatch, because every later step would start from a wrong
        // state.
        ASSERT_EQ(buf.toString(), ref) << step.what;
        ASSERT_EQ(buf.size(), ref.size()) << step.what;
        ASSERT_EQ(std::string(buf.data(), buf.size()), ref) << step.what;
    }
    EXPECT_EQ(buf.substr(1, 1), "b");
    // An offset past the end gives an empty string here, where std::string::substr would throw.
    EXPECT_EQ(buf.substr(10), "");
    BufferLikeString copy(buf);
    EXPECT_EQ(copy.toString(), "abc");
    buf.clear();
    EXPECT_TRUE(buf.empty());
}

TEST(BufferLikeString, LongConsumeFromTheFrontStaysCorrect) {
    // A parser's pattern: append blocks, consume partial records from the front.
    BufferLikeString buf;
    std::string ref;
    for (int i = 0; i < 2000; ++i) {
        std::string block(1000 + i % 7, char('a' + i % 26));
        buf.append(block);
        ref.append(block);
        // Takes run from 900 to 1099 bytes while blocks hold 1000 to 1006, so the remainder first
        // grows and then shrinks in each 200 rounds, and many takes cut into an older block.
        size_t take = 900 + i % 200;
        buf.erase(0, take);
        ref.erase(0, std::min(take, ref.size()));
        ASSERT_EQ(buf.size(), ref.size());
    }
    EXPECT_EQ(buf.toString(), ref);
    // About 2 MB pass through in total and 6995 bytes remain, so this puts a ceiling on the memory
    // that a long append and erase cycle may hold.
    EXPECT_LT(buf.getCapacity(), 4 * 1024 * 1024u);
}

TEST(BufferRaw, CapacitySizeAndStorage) {
    auto buf = BufferRaw::create();
    EXPECT_EQ(buf->size(), 0u);
    buf->assign("hello", 5);
    EXPECT_EQ(buf->toString(), "hello");
    buf->assign("hi");
    EXPECT_EQ(buf->toString(), "hi");
    // This asks for far more than the two characters stored. However setSize deals with that, the
    // size must not exceed the capacity.
    buf->setSize(1000);
    EXPECT_LE(buf->size(), buf->getCapacity());
    std::string big(10000, 'q');
    buf->assign(big.data(), big.size());
    EXPECT_EQ(buf->toString(), big);

    size_t cap = 0;
    // The memory leaves the buffer together with its capacity, which comes back through the
    // reference argument. Until adoptStorage passes it on, only mem refers to it.
    char *mem = buf->releaseStorage(cap);
    EXPECT_GE(cap, big.size());
    EXPECT_EQ(buf->size(), 0u);
    EXPECT_EQ(buf->getCapacity(), 0u);
    auto other = BufferRaw::create();
    other->adoptStorage(mem, cap);
    EXPECT_EQ(other->getCapacity(), cap);
    // Only memory and capacity were handed over, so the size has to be set before the old contents
    // show up.
    other->setSize(4);
    EXPECT_EQ(other->toString(), "qqqq");
}

TEST(BufferOffset, ViewsOfOwnedText) {
    struct Case {
        // A len of 0 means everything from the offset on. A len that is too long is cut, so 8/100
        // gives "89", and an offset past the end gives an empty view.
        size_t offset, len;
        const char *expected;
    } cases[] = {{0, 0, "0123456789"}, {3, 0, "3456789"}, {3, 4, "3456"}, {8, 100, "89"}, {20, 5, ""}};
    for (auto &c : cases) {
        BufferString buf("0123456789", c.offset, c.len);
        EXPECT_EQ(buf.toString(), c.expected) << c.offset << "/" << c.len;
    }
}

TEST(BufferList, FillAndConsumeAcrossBuffers) {
    BufferList list;
    list.push(std::make_shared<BufferString>("abc"));
    list.push(std::make_shared<BufferString>(""));
    list.push(std::make_shared<BufferString>("defgh"));
    list.push(nullptr);
    list.push(std::make_shared<BufferString>("ij"));
    // The empty buffer and the null pointer are not queued, which leaves 3 + 5 + 2 = 10 bytes in
    // three buffers.
    EXPECT_EQ(list.count(), 3u);
    EXPECT_EQ(list.remainSize(), 10u);

    // Filling the iovec array consumes nothing, so this can be called again and again to see what
    // would be sent next.
    auto gather = [&]() {
        struct iovec iov[8];
        auto n = list.fillIovec(iov, 8);
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            out.append((char *)iov[i].iov_base, iov[i].iov_len);
        }
        return out;
    };
    EXPECT_EQ(gather(), "abcdefghij");
    list.consume(2);
    EXPECT_EQ(gather(), "cdefghij");
    // This crosses a buffer boundary: one byte finishes "abc" and two come off "defgh", leaving
    // "fgh" and "ij".
    list.consume(3);
    EXPECT_EQ(gather(), "fghij");
    EXPECT_EQ(list.count(), 2u);
    // Consuming more than the five bytes left just empties the list.
    list.consume(100);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.remainSize(), 0u);
    EXPECT_EQ(list.memSize(), 0u);

    // A one-byte piece of a large buffer holds the whole buffer: that is what counts
    // against a socket's output cap.
    auto raw = BufferRaw::create(64 * 1024);
    raw->assign("x", 1);
    list.push(raw);
    list.push(std::make_shared<BufferString>("yz"));
    EXPECT_EQ(list.remainSize(), 3u);
    EXPECT_EQ(list.memSize(), 64u * 1024 + 2);
    // The one byte was all that kept the raw buffer queued, so its full 64 KiB leave the count at
    // once.
    list.consume(1);
    EXPECT_EQ(list.memSize(), 2u);
    list.clear();
    EXPECT_EQ(list.memSize(), 0u);
}

TEST(BufferList, GatheredSendSurvivesPartialWrites) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    // A small send buffer makes the kernel accept only part of a gathered write, so the list has
    // to resume in the middle of a buffer.
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    nettest::setNonBlocking(sv[0]);

    std::string expected;
    BufferList list;
    // More buffers than one sendmsg call takes, of odd sizes.
    for (int i = 0; i < 3000; ++i) {
        // Sizes cover 1 to 300 bytes, for example 1 for i = 0 and 38 for i = 1, and add up to
        // 451500 bytes.
        std::string piece(1 + (i * 37) % 300, char('A' + i % 26));
        expected += piece;
        list.push(std::make_shared<BufferString>(piece));
    }
    std::string received;
    // The reader has to run alongside, since the data is far larger than the send buffer and the
    // loop below would otherwise never finish.
    std::thread reader([&]() { received = nettest::readBytes(sv[1], expected.size(), 30000); });
    while (!list.empty()) {
        auto n = list.send(sv[0], MSG_NOSIGNAL | MSG_DONTWAIT);
        ASSERT_GE(n, 0) << strerror(errno);
        // Zero means the socket took nothing for now, so wait until it is writable instead of
        // spinning.
        if (n == 0) {
            pollfd pfd{sv[0], POLLOUT, 0};
            ::poll(&pfd, 1, 100);
        }
    }
    reader.join();
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
    ::close(sv[0]);
    // A closed peer is a hard error.
    list.push(std::make_shared<BufferString>("late"));
    int sv2[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv2), 0);
    ::close(sv2[1]);
    // MSG_NOSIGNAL turns the SIGPIPE that would kill the process into EPIPE. The -1 keeps a dead
    // peer apart from the 0 of a full socket.
    EXPECT_EQ(list.send(sv2[0], MSG_NOSIGNAL | MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(sv2[0]);
    ::close(sv[1]);
}
