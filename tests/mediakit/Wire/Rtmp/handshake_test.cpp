#include "mediakit/Wire/Rtmp/RtmpHandshake.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>

using namespace mediakit;

namespace {

// Reference computations written straight from the handshake description, independent of the
// code under test: the digest block's first four bytes sum to the digest offset modulo 728.
size_t refDigestPos(const std::string &pkt, int scheme) {
    size_t block = scheme == 0 ? 8 + 764 : 8;
    unsigned sum = 0;
    for (int i = 0; i < 4; ++i) sum += uint8_t(pkt[block + i]);
    return block + 4 + sum % 728;
}

std::string refHmac(const std::string &key, const std::string &data) {
    unsigned char md[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(data.data()), data.size(),
         md, &len);
    return std::string(reinterpret_cast<char *>(md), len);
}

const std::string kTail("\xF0\xEE\xC2\x4A\x80\x68\xBE\xE8\x2E\x00\xD0\xD1\x02\x9E\x7E\x57\x6E\xEC\x5D\x2D\x29\x80\x6F"
                        "\xAB\x93\xB8\xE6\x36\xCF\xEB\x31\xAE",
                        32);
const std::string kPlayerText = "Genuine Adobe Flash Player 001";
const std::string kServerText = "Genuine Adobe Flash Media Server 001";

std::string withoutDigest(const std::string &pkt, size_t pos) {
    return pkt.substr(0, pos) + pkt.substr(pos + 32);
}

std::string randomPacket(uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(1536, '\0');
    for (auto &c : s) c = char(gen());
    return s;
}

// A digest-form C1 as a Flash player builds it.
std::string refC1(int scheme, uint32_t seed) {
    std::string c1 = randomPacket(seed);
    c1.replace(0, 8, std::string("\0\0\0\0\x09\x00\x7c\x02", 8));
    size_t pos = refDigestPos(c1, scheme);
    c1.replace(pos, 32, refHmac(kPlayerText, withoutDigest(c1, pos)));
    return c1;
}

// Runs both sides against each other, feeding in pieces of `step` bytes.
void runPair(RtmpHandshakeClient &client, RtmpHandshakeServer &server, size_t step) {
    std::string c0c1 = client.start();
    std::string toClient, toServer;
    for (size_t i = 0; i < c0c1.size(); i += step) {
        auto r = server.input(c0c1.data() + i, std::min(step, c0c1.size() - i), toClient);
        ASSERT_FALSE(r.failed());
    }
    ASSERT_EQ(toClient.size(), 1 + 2 * 1536u);
    for (size_t i = 0; i < toClient.size(); i += step) {
        auto r = client.input(toClient.data() + i, std::min(step, toClient.size() - i), toServer);
        ASSERT_FALSE(r.failed());
    }
    ASSERT_TRUE(client.finished());
    ASSERT_EQ(toServer.size(), 1536u);
    // C2 followed by the first chunk bytes in the same read: the rest is left for the chunk parser.
    toServer += "chunk";
    std::string none;
    auto r = server.input(toServer.data(), toServer.size(), none);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.used, 1536u);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(server.finished());
}

} // namespace

TEST(RtmpHandshake, ClientAndServerInBothForms) {
    struct Case {
        bool complex;
        int scheme;
        size_t step;
    } cases[] = {{true, 0, 4096}, {true, 1, 4096}, {false, 1, 4096}, {true, 1, 1}, {false, 0, 7}};
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "complex " << c.complex << " scheme " << c.scheme << " step " << c.step);
        RtmpHandshakeClient client(c.complex, c.scheme);
        RtmpHandshakeServer server;
        runPair(client, server, c.step);
        EXPECT_TRUE(client.serverVerified());
        EXPECT_EQ(server.isComplex(), c.complex);
        EXPECT_EQ(server.scheme(), c.complex ? c.scheme : -1);
        EXPECT_EQ(server.c2Verified(), c.complex);
    }
}

TEST(RtmpHandshake, ServerAnswersReferenceDigestC1) {
    for (int scheme : {0, 1}) {
        SCOPED_TRACE(scheme);
        std::string c1 = refC1(scheme, 1234 + scheme);
        RtmpHandshakeServer server;
        std::string out;
        std::string in = "\x03" + c1;
        ASSERT_TRUE(server.input(in.data(), in.size(), out).needMore());
        ASSERT_EQ(out.size(), 1 + 2 * 1536u);
        EXPECT_EQ(out[0], '\x03');
        EXPECT_EQ(server.scheme(), scheme);
        std::string s1 = out.substr(1, 1536), s2 = out.substr(1537, 1536);

        // S1 carries a server-key digest at the position of the same scheme.
        size_t pos = refDigestPos(s1, scheme);
        EXPECT_EQ(s1.substr(pos, 32), refHmac(kServerText, withoutDigest(s1, pos)));
        EXPECT_NE(s1.substr(4, 4), std::string(4, '\0'));

        // S2 ends in HMAC(HMAC(full server key, C1 digest), S2 without its last 32 bytes).
        std::string c1Digest = c1.substr(refDigestPos(c1, scheme), 32);
        std::string temp = refHmac(kServerText + kTail, c1Digest);
        EXPECT_EQ(s2.substr(1504), refHmac(temp, s2.substr(0, 1504)));

        // A player's C2: HMAC(HMAC(full player key, S1 digest), C2 without the last 32 bytes).
        std::string c2 = randomPacket(99);
        std::string ctemp = refHmac(kPlayerText + kTail, s1.substr(pos, 32));
        c2.replace(1504, 32, refHmac(ctemp, c2.substr(0, 1504)));
        std::string none;
        ASSERT_TRUE(server.input(c2.data(), c2.size(), none).done());
        EXPECT_TRUE(server.c2Verified());
    }
}

TEST(RtmpHandshake, PlainAnswerEchoesC1) {
    struct Case {
        const char *name;
        std::string c1;
    } cases[] = {
        {"zero version",
         [] {
             std::string c1 = randomPacket(5);
             c1.replace(4, 4, std::string(4, '\0'));
             return c1;
         }()},
        // A version field but no valid digest (e.g. a client with another key): plain form.
        {"bad digest",
         [] {
             std::string c1 = refC1(1, 6);
             c1[refDigestPos(c1, 1)] ^= 1;
             return c1;
         }()},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RtmpHandshakeServer server;
        std::string out, in = "\x03" + c.c1;
        ASSERT_TRUE(server.input(in.data(), in.size(), out).needMore());
        ASSERT_EQ(out.size(), 1 + 2 * 1536u);
        EXPECT_FALSE(server.isComplex());
        EXPECT_EQ(out.substr(1537), c.c1);
        // Any C2 completes the plain form.
        std::string c2(1536, 'x'), none;
        EXPECT_TRUE(server.input(c2.data(), c2.size(), none).done());
        EXPECT_FALSE(server.c2Verified());
    }
}

TEST(RtmpHandshake, RejectsOtherVersions) {
    for (char version : {'\x06', '\x00', 'G'}) { // RTMPE, garbage, an HTTP request
        RtmpHandshakeServer server;
        std::string out;
        std::string in(1537, '\0');
        in[0] = version;
        auto r = server.input(in.data(), in.size(), out);
        EXPECT_TRUE(r.failed());
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(server.input(in.data(), in.size(), out).failed());
    }
    RtmpHandshakeClient client;
    client.start();
    std::string out, bad(3073, '\x09');
    EXPECT_TRUE(client.input(bad.data(), bad.size(), out).failed());
}
