// The HTTPS listener of the module on "http.sslport", as a host starts it: the configured
// certificate is served (ffprobe and curl verify it), every live form, the API and files answer
// as they do over HTTP, and a client that speaks plain HTTP to it is dropped without harm.
#include <gtest/gtest.h>

#include "device_fixture.h"

using namespace devtest;

namespace {

// A certificate for 127.0.0.1 (name and address) with its key, made with the openssl program.
struct TestCert {
    std::string cert, key;
    explicit TestCert(const std::string &dir) : cert(dir + "/cert.pem"), key(dir + "/key.pem") {
        std::string out;
        int rc = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                            "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                                shellQuote(key) + " -out " + shellQuote(cert) + " 2>&1",
                            &out, 60);
        EXPECT_EQ(rc, 0) << out;
    }
};

std::string curl(const std::string &args, int *rc = nullptr) {
    std::string out;
    int status = runCommand("curl -sS --max-time 20 " + args + " 2>&1", &out, 30);
    if (rc) *rc = status;
    return out;
}

} // namespace

TEST(ServiceHttps, LiveFormsApiAndFilesWithTheConfiguredCertificate) {
    HostConfig config;
    TestCert tls(config.dir.path());
    config.extra["ssl.cert"] = tls.cert;
    config.extra["ssl.key"] = tls.key;
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    ASSERT_TRUE(canConnect(config.httpsPort));
    const std::string https = "https://127.0.0.1:" + std::to_string(config.httpsPort);
    const std::string verify = "-tls_verify 1 -ca_file " + shellQuote(tls.cert) + " ";

    auto pusher = pushClip("rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/tls");
    std::string probed;
    for (const char *path : {"/live/tls.live.flv", "/live/tls.live.mp4", "/live/tls.live.ts", "/live/tls/hls.m3u8"}) {
        SCOPED_TRACE(path);
        // The first form waits until the publisher is there.
        ASSERT_TRUE(waitFor(
            [&]() {
                runCommand("ffprobe -v error -rw_timeout 15000000 " + verify +
                               "-show_entries stream=codec_name -of default=noprint_wrappers=1 " +
                               shellQuote(https + path) + " 2>&1",
                           &probed, 25);
                return probed.find("codec_name=h264") != std::string::npos;
            },
            60s))
            << probed;
        EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed;
    }

    // The API answers the same over HTTPS as over HTTP.
    const std::string query = "/index/api/getServerConfig?secret=" + config.secret;
    int rc = -1;
    std::string over_tls = curl("--cacert " + shellQuote(tls.cert) + " " + shellQuote(https + query), &rc);
    EXPECT_EQ(rc, 0) << over_tls;
    EXPECT_NE(over_tls.find("http.sslport"), std::string::npos) << over_tls;
    EXPECT_NE(over_tls.find(std::to_string(config.httpsPort)), std::string::npos);
    EXPECT_EQ(xmlElements(over_tls), xmlElements(host.api("getServerConfig").body));

    // Files under the HTTP root, ranges included; a body that ends with the connection is
    // known complete (close_notify), so curl reports no error.
    std::string file(300 * 1024, 'x');
    for (size_t i = 0; i < file.size(); i += 97) file[i] = char('a' + i % 26);
    writeFile(config.dir.path() + "/www/big.bin", file);
    EXPECT_EQ(curl("--cacert " + shellQuote(tls.cert) + " " + shellQuote(https + "/big.bin"), &rc), file);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(curl("--cacert " + shellQuote(tls.cert) + " -r 1000-1009 " + shellQuote(https + "/big.bin")),
              file.substr(1000, 10));
    std::string http10 = curl("--http1.0 --cacert " + shellQuote(tls.cert) + " " + shellQuote(https + "/big.bin"), &rc);
    EXPECT_EQ(rc, 0) << http10.substr(0, 200);

    // Plain HTTP to the TLS port ends that connection; the listener goes on.
    HttpReply plain = httpGet(config.httpsPort, "/big.bin");
    EXPECT_NE(plain.status, 200);
    EXPECT_EQ(
        curl("--cacert " + shellQuote(tls.cert) + " -o /dev/null -w '%{http_code}' " + shellQuote(https + "/big.bin")),
        "200");
    host.stop();
}

// HTTPS is offered beside HTTP: a port it cannot have is reported and the rest of the service
// starts; without "http.sslport" there is no HTTPS listener.
TEST(ServiceHttps, PortTakenIsReportedAndHttpStillServes) {
    HostConfig config;
    PortBlocker blocker(config.httpsPort);
    ASSERT_TRUE(blocker.ok());
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    EXPECT_TRUE(host.log.waitFor("ZLMK: HTTPS listener on port " + std::to_string(config.httpsPort) + " failed"))
        << host.log.text();
    EXPECT_EQ(host.api("getApiList").status, 200);
    host.stop();

    HostConfig off;
    off.extra["http.sslport"] = "0";
    Host plain(off);
    ASSERT_TRUE(plain.start()) << plain.log.text();
    EXPECT_FALSE(canConnect(off.httpsPort));
    EXPECT_EQ(plain.api("getApiList").status, 200);
    plain.stop();
}
