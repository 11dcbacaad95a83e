// TLS sessions against a real OpenSSL client: self-signed and configured certificates,
// fallback for unusable files, handshake failures, and the TLS client wrapper.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Network/SessionWithSSL.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/mINI.h"

using namespace toolkit;
using namespace nettest;

namespace {

// Runs echo sessions behind TLS on a real TcpServer and talks to them with a blocking OpenSSL
// client, a plain socket and the TLS client wrapper. Each test picks the certificate through the
// process-wide ini settings before it starts its server, then checks what the client sees. The
// sessions report their close errors into the vector below, guarded by this mutex, which the
// fixture empties before each test.
std::mutex g_ssl_mtx;
std::vector<SockException> g_errors;

// Session logic that knows nothing of TLS. Wrapped in SessionWithSSL it receives decrypted data,
// and what it sends is encrypted on the way out.
class Echo : public Session {
public:
    using Session::Session;
    void onRecv(const Buffer::Ptr &buf) override {
        // The whole buffer is compared, so the word must arrive alone. The test sends it only
        // after reading back all earlier echoes.
        if (buf->toString() == "close") {
            shutdown();
            return;
        }
        send(buf->toString());
    }
    void onError(const SockException &err) override {
        std::lock_guard<std::mutex> lck(g_ssl_mtx);
        g_errors.push_back(err);
    }
    void onManager() override {}
};
using TlsEcho = SessionWithSSL<Echo>;

size_t errorCount() {
    std::lock_guard<std::mutex> lck(g_ssl_mtx);
    return g_errors.size();
}

// A blocking OpenSSL client.
class TlsClient {
public:
    // ca_file empty: no verification.
    bool connect(uint16_t port, const std::string &ca_file = "", const std::string &host = "") {
        // Objects are created in order and kept in members, so an early return leaves the later
        // ones null and the destructor frees just what exists.
        _ctx = SSL_CTX_new(TLS_client_method());
        if (!ca_file.empty()) {
            SSL_CTX_load_verify_locations(_ctx, ca_file.c_str(), nullptr);
            // Without this call an OpenSSL client finishes the handshake even with an untrusted
            // certificate, and the failure shows only in verifyResult().
            SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, nullptr);
        }
        _fd = connectTcp("127.0.0.1", port);
        if (_fd < 0) {
            return false;
        }
        _ssl = SSL_new(_ctx);
        if (!host.empty()) {
            // The first call sends the name to the server, the second makes it part of
            // verification. The generated certificate passes for "localhost" through its
            // subjectAltName.
            SSL_set_tlsext_host_name(_ssl, host.c_str());
            SSL_set1_host(_ssl, host.c_str());
        }
        SSL_set_fd(_ssl, _fd);
        return SSL_connect(_ssl) == 1;
    }
    bool write(const std::string &data) { return SSL_write(_ssl, data.data(), (int)data.size()) == (int)data.size(); }
    std::string read(size_t n) {
        std::string out;
        char buf[16384];
        while (out.size() < n) {
            // One TLS record carries at most 16384 bytes, so a large echo takes many reads:
            // 1048579 bytes need at least 65. The limit keeps bytes beyond n for the next call,
            // and an early end returns a short string.
            int r = SSL_read(_ssl, buf, (int)std::min(sizeof(buf), n - out.size()));
            if (r <= 0) {
                break;
            }
            out.append(buf, (size_t)r);
        }
        return out;
    }
    std::string subject() {
        // This returns a reference owned by the caller, hence the X509_free below. The name is
        // copied into buf first, so it outlives the certificate.
        auto cert = SSL_get1_peer_certificate(_ssl);
        if (!cert) {
            return "";
        }
        char buf[256] = {0};
        X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
        X509_free(cert);
        return buf;
    }
    long verifyResult() { return SSL_get_verify_result(_ssl); }
    // True when the server ends the TLS session and the connection.
    bool closedByPeer() {
        char c;
        // Blocks until something happens: application data would give 1, an ended session or
        // connection gives 0 or less.
        int r = SSL_read(_ssl, &c, 1);
        return r <= 0;
    }
    // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
    // is closed here.
    ~TlsClient() {
        if (_ssl) {
            SSL_free(_ssl);
        }
        if (_ctx) {
            SSL_CTX_free(_ctx);
        }
        if (_fd >= 0) {
            ::close(_fd);
        }
    }

private:
    SSL_CTX *_ctx = nullptr;
    SSL *_ssl = nullptr;
    int _fd = -1;
};

class SslTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array,
        // not a pointer to a literal.
        char tmpl[] = "/tmp/qx_ssl_test_XXXXXX";
        _dir = mkdtemp(tmpl);
        // The steps are joined with &&, so one failure makes the whole command fail and the tests
        // that need these files are skipped. In both.pem the certificate comes before its key.
        std::string cmd = "cd " + _dir +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2"
                          " -subj /CN=qx-test -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1"
                          " && cat cert.pem key.pem > both.pem";
        _have_openssl = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        std::system(("rm -rf " + _dir).c_str());
        // The settings belong to the process, so paths into the removed folder must not stay in
        // them.
        setFiles("", "");
    }
    void SetUp() override {
        std::lock_guard<std::mutex> lck(g_ssl_mtx);
        g_errors.clear();
        _start_sessions = ObjectStatistic<TcpSession>::count();
    }
    void TearDown() override {
        // The test body's server and clients are already destroyed here, but sessions may be
        // released a little later on other threads, so the count is polled until it is back at its
        // starting value.
        EXPECT_TRUE(waitFor([&] { return ObjectStatistic<TcpSession>::count() == _start_sessions; }));
    }
    static void setFiles(const std::string &cert, const std::string &key) {
        mINI::Instance()[SslConfig::kCert] = cert;
        mINI::Instance()[SslConfig::kKey] = key;
    }
    static std::string _dir;
    static bool _have_openssl;
    size_t _start_sessions = 0;
};
std::string SslTest::_dir;
bool SslTest::_have_openssl = false;

} // namespace

TEST_F(SslTest, SettingsAreRegisteredWithEmptyDefaults) {
    auto &ini = mINI::Instance();
    ASSERT_EQ(ini.count("ssl.cert"), 1u);
    ASSERT_EQ(ini.count("ssl.key"), 1u);
}

TEST_F(SslTest, SelfSignedCertificateWhenNoneIsConfigured) {
    setFiles("", "");
    auto server = std::make_shared<TcpServer>();
    server->start<TlsEcho>(0, "::");
    TlsClient client;
    ASSERT_TRUE(client.connect(server->getPort()));
    // The subject tells the certificates apart: CN=localhost is the built-in one, CN=qx-test the
    // one made by the fixture.
    EXPECT_NE(client.subject().find("CN=localhost"), std::string::npos) << client.subject();
    // Nobody can vouch for it.
    EXPECT_NE(client.verifyResult(), X509_V_OK);
    ASSERT_TRUE(client.write("hello tls"));
    EXPECT_EQ(client.read(9), "hello tls");
    // The size is 64 full records of 16384 bytes plus 3, so the last one is partial. As 16384
    // leaves 4 when divided by 10, swapping two neighbouring full blocks would break the digit
    // pattern.
    std::string big(1024 * 1024 + 3, 'b');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = char('0' + i % 10);
    }
    // Everything is written before anything is read, so the server has to hold echoes the client
    // has not yet taken.
    ASSERT_TRUE(client.write(big));
    EXPECT_TRUE(client.read(big.size()) == big);
    // The server's own close sends close_notify before the connection ends.
    ASSERT_TRUE(client.write("close"));
    EXPECT_TRUE(client.closedByPeer());
    // The client can see the end before the session's onError has run, so the error is waited for.
    ASSERT_TRUE(waitFor([&] { return errorCount() == 1; }));
    EXPECT_EQ(g_errors[0].getErrCode(), Err_shutdown);
}

TEST_F(SslTest, ConfiguredCertificateFiles) {
    if (!_have_openssl) {
        GTEST_SKIP() << "openssl program not available";
    }
    // Two layouts must work: separate files, and one file holding both with the key setting left
    // empty.
    struct Case {
        std::string cert, key;
    } cases[] = {{_dir + "/cert.pem", _dir + "/key.pem"}, {_dir + "/both.pem", ""}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.cert);
        setFiles(c.cert, c.key);
        auto server = std::make_shared<TcpServer>();
        server->start<TlsEcho>(0, "127.0.0.1");
        TlsClient client;
        // Verified against the generated certificate as the only trusted one, name included.
        ASSERT_TRUE(client.connect(server->getPort(), _dir + "/cert.pem", "localhost"));
        EXPECT_EQ(client.verifyResult(), X509_V_OK);
        EXPECT_NE(client.subject().find("CN=qx-test"), std::string::npos) << client.subject();
        ASSERT_TRUE(client.write("configured"));
        EXPECT_EQ(client.read(10), "configured");
    }
    setFiles("", "");
}

TEST_F(SslTest, UnusableFilesFallBackToSelfSigned) {
    if (!_have_openssl) {
        GTEST_SKIP() << "openssl program not available";
    }
    struct Case {
        std::string cert, key;
    } cases[] = {
        {"/nonexistent/cert.pem", "/nonexistent/key.pem"},
        {_dir + "/cert.pem", "/nonexistent/key.pem"},
        // A key that does not belong to the certificate.
        {_dir + "/cert.pem", _dir + "/other_key.pem"},
    };
    // The table holds only paths, so the key can be made after it, but it must exist before the
    // loop. Otherwise the third case would repeat the missing-key case instead of testing a
    // mismatch.
    std::system(("openssl genrsa -out " + _dir + "/other_key.pem 2048 >/dev/null 2>&1").c_str());
    for (auto &c : cases) {
        SCOPED_TRACE(c.cert + " / " + c.key);
        setFiles(c.cert, c.key);
        auto server = std::make_shared<TcpServer>();
        server->start<TlsEcho>(0, "127.0.0.1");
        TlsClient client;
        // No CA file is given, since the fallback certificate could not be verified.
        ASSERT_TRUE(client.connect(server->getPort()));
        EXPECT_NE(client.subject().find("CN=localhost"), std::string::npos) << client.subject();
        ASSERT_TRUE(client.write("fallback"));
        EXPECT_EQ(client.read(8), "fallback");
    }
    setFiles("", "");
}

TEST_F(SslTest, FailedHandshakeClosesOnlyThatConnection) {
    setFiles("", "");
    auto server = std::make_shared<TcpServer>();
    server->start<TlsEcho>(0, "127.0.0.1");
    int plain = connectTcp("127.0.0.1", server->getPort());
    // An HTTP request is not a TLS record, so the server's handshake fails on the first bytes.
    ASSERT_TRUE(sendAll(plain, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(waitClosed(plain));
    ::close(plain);
    // The wrapped session hears of the failure through onError although its handshake never
    // completed.
    ASSERT_TRUE(waitFor([&] { return errorCount() == 1; }));
    {
        std::lock_guard<std::mutex> lck(g_ssl_mtx);
        EXPECT_EQ(g_errors[0].getErrCode(), Err_other);
        EXPECT_NE(std::string(g_errors[0].what()).find("ssl error"), std::string::npos) << g_errors[0].what();
    }
    // Others are served as before.
    TlsClient client;
    ASSERT_TRUE(client.connect(server->getPort()));
    ASSERT_TRUE(client.write("after"));
    EXPECT_EQ(client.read(5), "after");
}

namespace {
// Keeps each callback's result under its own mutex so that the test thread can poll for it.
// Received data is appended, because an echo may arrive in pieces.
class RecordingClient : public TcpClient {
public:
    using TcpClient::TcpClient;
    void onConnect(const SockException &ex) override {
        std::lock_guard<std::mutex> lck(mtx);
        connects.push_back(ex);
    }
    void onRecv(const Buffer::Ptr &buf) override {
        std::lock_guard<std::mutex> lck(mtx);
        data += buf->toString();
    }
    void onError(const SockException &ex) override {
        std::lock_guard<std::mutex> lck(mtx);
        errors.push_back(ex);
    }
    std::mutex mtx;
    std::vector<SockException> connects, errors;
    std::string data;
};
using TlsClientObj = TcpClientWithSSL<RecordingClient>;
} // namespace

TEST_F(SslTest, TlsClientWrapper) {
    setFiles("", "");
    auto server = std::make_shared<TcpServer>();
    server->start<TlsEcho>(0, "127.0.0.1");
    {
        // Not verifying: the self-signed server is accepted and talks.
        auto client = std::make_shared<TlsClientObj>();
        // Set before connecting, because the handshake is what applies it.
        client->setVerifyPeer(false);
        client->startConnect("127.0.0.1", server->getPort());
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lck(client->mtx);
            return client->connects.size() == 1;
        }));
        // onConnect carries the outcome of the TLS handshake, not just of the TCP connection, so
        // success here means data can be sent.
        ASSERT_FALSE(client->connects[0]) << client->connects[0];
        // The send is posted to the client's own poller instead of being called from the test
        // thread, and the captured pointer keeps the client alive until it runs.
        client->getPoller()->async([client]() { client->send(std::string("via wrapper")); });
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lck(client->mtx);
            return client->data == "via wrapper";
        }));
        client->safeShutdown();
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lck(client->mtx);
            return client->errors.size() == 1;
        }));
    }
    {
        // Verifying (the default): a certificate nobody vouches for is refused.
        auto client = std::make_shared<TlsClientObj>();
        // The name matches the certificate's CN=localhost, but the certificate is self-signed, so
        // trust still fails.
        client->startConnect("localhost", server->getPort());
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lck(client->mtx);
            return client->connects.size() == 1;
        }));
        EXPECT_TRUE(client->connects[0]);
        EXPECT_NE(std::string(client->connects[0].what()).find("ssl error"), std::string::npos)
            << client->connects[0].what();
        // Leaves time for a wrong extra callback to show up: a refused handshake is reported once
        // through onConnect and not again through onError.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Declared after client, so the lock is released before the client that owns the mutex can
        // be destroyed.
        std::lock_guard<std::mutex> lck(client->mtx);
        EXPECT_EQ(client->connects.size(), 1u);
        EXPECT_TRUE(client->errors.empty());
    }
}
