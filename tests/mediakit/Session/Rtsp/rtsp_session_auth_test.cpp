// RTSP authentication decided by the realm and password broadcasts (the hooks answer them in the
// module): no credentials get a Digest challenge, wrong ones another, right ones play; Basic only
// when allowed; nobody to ask means no authentication.
#include "tests/mediakit/Session/Rtsp/rtsp_fixture.h"

#include "toolkit/Util/MD5.h"

using namespace mediakit;
using namespace rtsptest;

namespace {

// The value of a parameter of a WWW-Authenticate challenge.
std::string challengeParam(const std::string &challenge, const std::string &name) {
    auto pos = challenge.find(name + "=\"");
    if (pos == std::string::npos) return "";
    pos += name.size() + 2;
    return challenge.substr(pos, challenge.find('"', pos) - pos);
}

std::string digestAnswer(const std::string &user, const std::string &password, const std::string &realm,
                         const std::string &nonce, const std::string &method, const std::string &uri) {
    const std::string ha1 = digestHa1(user, realm, password);
    const std::string ha2 = toolkit::MD5(method + ":" + uri).hexdigest();
    const std::string response = toolkit::MD5(ha1 + ":" + nonce + ":" + ha2).hexdigest();
    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", response=\"" + response + "\"";
}

} // namespace

class RtspAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        listeners.add(Broadcast::kBroadcastOnGetRtspRealm, [this](BroadcastOnGetRtspRealmArgs) {
            (void)sender;
            ++realm_asked;
            invoker(args.stream == "open" ? "" : realm);
        });
        listeners.add(Broadcast::kBroadcastOnRtspAuth, [this](BroadcastOnRtspAuthArgs) {
            (void)args;
            (void)sender;
            std::lock_guard<std::mutex> lck(mtx);
            asked.emplace_back(user_name, must_no_encrypt);
            EXPECT_EQ(realm, this->realm);
            // Answered later, from another thread, as a hook reply is.
            std::thread([invoker, user_name, realm] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (user_name == "plain") {
                    invoker(false, "s3cret");
                } else if (user_name == "hashed") {
                    invoker(true, digestHa1("hashed", realm, "s3cret"));
                } else {
                    invoker(false, toolkit::makeRandStr(12, true));
                }
            }).detach();
        });
    }

    RtspServers servers;
    Listeners listeners;
    std::string realm = "cameras";
    std::atomic<int> realm_asked{0};
    std::mutex mtx;
    std::vector<std::pair<std::string, bool>> asked;
};

TEST_F(RtspAuthTest, DigestDecidesWhoPlays) {
    LoopPublisher publisher(servers.rtmp.port, "cam", 1.0);
    ASSERT_TRUE(publisher.ok);
    ASSERT_TRUE(waitFor([&] { return findRtsp("cam") != nullptr; }));
    const std::string url = servers.url("cam");

    RtspClient client;
    ASSERT_TRUE(client.open(servers.port));
    RtspMessage rsp;
    ASSERT_TRUE(client.request("DESCRIBE", url));
    ASSERT_TRUE(client.readMessage(rsp));
    ASSERT_EQ(rsp.status, 401);
    const std::string challenge = rsp.header("WWW-Authenticate");
    EXPECT_EQ(challenge.compare(0, 7, "Digest "), 0) << challenge;
    EXPECT_EQ(challengeParam(challenge, "realm"), realm);
    const std::string nonce = challengeParam(challenge, "nonce");
    ASSERT_FALSE(nonce.empty());
    EXPECT_TRUE(rsp.body.empty());

    struct Case {
        const char *name;
        std::string authorization;
        int status;
    } cases[] = {
        {"wrong password", digestAnswer("plain", "guess", realm, nonce, "DESCRIBE", url), 401},
        {"unknown user", digestAnswer("nobody", "s3cret", realm, nonce, "DESCRIBE", url), 401},
        {"other nonce", digestAnswer("plain", "s3cret", realm, "0000", "DESCRIBE", url), 401},
        {"other realm", digestAnswer("plain", "s3cret", "other", nonce, "DESCRIBE", url), 401},
        {"basic not allowed", "Basic " + base64Encode("plain:s3cret"), 401},
        {"garbage", "Digest nonsense", 401},
        {"right password", digestAnswer("plain", "s3cret", realm, nonce, "DESCRIBE", url), 200},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.request("DESCRIBE", url, {{"Authorization", c.authorization}}));
        ASSERT_TRUE(client.readMessage(rsp));
        EXPECT_EQ(rsp.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(rsp.header("WWW-Authenticate").compare(0, 7, "Digest "), 0);
        } else {
            EXPECT_NE(rsp.body.find("m=video"), std::string::npos);
        }
    }
    // The password answered as a digest of user, realm and password.
    RtspClient hashed;
    ASSERT_TRUE(hashed.open(servers.port));
    ASSERT_TRUE(hashed.request("DESCRIBE", url));
    ASSERT_TRUE(hashed.readMessage(rsp));
    const std::string nonce2 = challengeParam(rsp.header("WWW-Authenticate"), "nonce");
    ASSERT_TRUE(hashed.request("DESCRIBE", url,
                               {{"Authorization", digestAnswer("hashed", "s3cret", realm, nonce2, "DESCRIBE", url)}}));
    ASSERT_TRUE(hashed.readMessage(rsp));
    EXPECT_EQ(rsp.status, 200);

    // Real clients: ffprobe with the right credentials plays, with wrong ones it is refused.
    const std::string with_user = "rtsp://plain:s3cret@127.0.0.1:" + std::to_string(servers.port) + "/live/cam";
    const std::string wrong_user = "rtsp://plain:guess@127.0.0.1:" + std::to_string(servers.port) + "/live/cam";
    EXPECT_TRUE(has(probeRtsp(with_user, "tcp"), "codec_name=h264"));
    const std::string refused = probeRtsp(wrong_user, "tcp");
    EXPECT_FALSE(has(refused, "codec_name=h264")) << refused;
    EXPECT_NE(refused.find("401"), std::string::npos) << refused;

    std::lock_guard<std::mutex> lck(mtx);
    ASSERT_FALSE(asked.empty());
    for (auto &a : asked) {
        EXPECT_FALSE(a.second) << "Digest needs no plain password";
    }
}

TEST_F(RtspAuthTest, BasicOnlyWhenAllowedAndOpenStreams) {
    ConfigGuard cfg({{Rtsp::kAuthBasic, "1"}});
    LoopPublisher publisher(servers.rtmp.port, "cam", 1.0);
    LoopPublisher open_publisher(servers.rtmp.port, "open", 1.0);
    ASSERT_TRUE(publisher.ok && open_publisher.ok);
    ASSERT_TRUE(waitFor([&] { return findRtsp("cam") != nullptr && findRtsp("open") != nullptr; }));
    const std::string url = servers.url("cam");
    RtspClient client;
    ASSERT_TRUE(client.open(servers.port));
    RtspMessage rsp;
    ASSERT_TRUE(client.request("DESCRIBE", url));
    ASSERT_TRUE(client.readMessage(rsp));
    ASSERT_EQ(rsp.status, 401);
    int challenges = 0;
    bool basic = false;
    for (auto &h : rsp.headers) {
        if (h.first == "WWW-Authenticate") {
            ++challenges;
            basic = basic || h.second.compare(0, 6, "Basic ") == 0;
        }
    }
    EXPECT_EQ(challenges, 2);
    EXPECT_TRUE(basic);
    for (auto [pw, status] : std::vector<std::pair<std::string, int>>{{"guess", 401}, {"s3cret", 200}}) {
        ASSERT_TRUE(client.request("DESCRIBE", url, {{"Authorization", "Basic " + base64Encode("plain:" + pw)}}));
        ASSERT_TRUE(client.readMessage(rsp));
        EXPECT_EQ(rsp.status, status) << pw;
    }
    {
        std::lock_guard<std::mutex> lck(mtx);
        ASSERT_FALSE(asked.empty());
        EXPECT_TRUE(asked.back().second) << "Basic must be checked against the plain password";
    }
    // An empty realm: no credentials needed.
    RtspClient open;
    ASSERT_TRUE(open.open(servers.port));
    ASSERT_TRUE(open.request("DESCRIBE", servers.url("open")));
    ASSERT_TRUE(open.readMessage(rsp));
    EXPECT_EQ(rsp.status, 200);
}

// Nobody answers the realm query: everyone plays without credentials.
TEST(RtspNoAuth, WithoutListenersEveryonePlays) {
    RtspServers servers;
    LoopPublisher publisher(servers.rtmp.port, "free", 1.0);
    ASSERT_TRUE(publisher.ok);
    ASSERT_TRUE(waitFor([&] { return findRtsp("free") != nullptr; }));
    RtspClient client;
    ASSERT_TRUE(client.open(servers.port));
    ASSERT_TRUE(playTcp(client, servers.url("free")));
    RtspItem item;
    EXPECT_TRUE(client.next(item));
    EXPECT_EQ(item.kind, RtspItem::kInterleaved);
}
