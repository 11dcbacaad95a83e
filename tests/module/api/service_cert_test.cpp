// The self-signed certificate of the RTMPS listener as a device sees it across restarts: made at
// the first start and stored beside the configuration (owner only, path in the file), served
// and reused at the next start, replaced with a warning when the stored file is spoilt.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "facade_host.h"

using namespace qxtest;

namespace {

std::string run(const std::string &cmd) {
    std::string out;
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
    pclose(fp);
    return out;
}

// The certificate the listener presents, as PEM ("" when the handshake failed).
std::string servedCert(uint16_t port) {
    return run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " -servername localhost </dev/null 2>/dev/null | openssl x509 2>/dev/null");
}

std::string fingerprint(const std::string &pemFileOrText, bool isFile) {
    std::string cmd =
        isFile ? "openssl x509 -noout -fingerprint -sha256 -in '" + pemFileOrText + "' 2>/dev/null"
               : "printf '%s' '" + pemFileOrText + "' | openssl x509 -noout -fingerprint -sha256 2>/dev/null";
    return run(cmd);
}

mode_t modeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

} // namespace

TEST(ServiceCertificate, MadeOnceStoredBesideTheConfigurationAndReused) {
    HostConfig config;
    const std::string stored = config.dir.path() + "/conf/qxZlmkSelfSigned.pem";
    std::string first;
    {
        Host host(config);
        ASSERT_TRUE(host.start()) << host.log.text();
        EXPECT_EQ(config.file()["ssl.selfSigned"], stored);
        // Made after the listeners opened, or by the first client.
        std::string served = servedCert(config.rtmpsPort);
        ASSERT_FALSE(served.empty()) << host.log.text();
        ASSERT_TRUE(waitFor([&]() { return access(stored.c_str(), R_OK) == 0; }));
        EXPECT_EQ(modeOf(stored), 0600u);
        first = readFile(stored);
        EXPECT_EQ(fingerprint(served, false), fingerprint(stored, true));
        std::string text = run("openssl x509 -noout -text -in '" + stored + "'");
        EXPECT_NE(text.find("id-ecPublicKey"), std::string::npos) << text;
        EXPECT_NE(text.find("prime256v1"), std::string::npos) << text;
        EXPECT_NE(text.find("CN = localhost"), std::string::npos) << text;
        host.stop();
    }
    {
        // The next start serves the stored certificate and leaves the file as it was.
        Host host(config);
        ASSERT_TRUE(host.start()) << host.log.text();
        std::string served = servedCert(config.rtmpsPort);
        EXPECT_EQ(fingerprint(served, false), fingerprint(stored, true));
        EXPECT_EQ(readFile(stored), first);
        EXPECT_EQ(host.log.text().find("cannot be used"), std::string::npos);
        host.stop();
    }
    {
        // A spoilt file is replaced, with a warning, by a new certificate that is then served.
        writeFile(stored, "-----BEGIN CERTIFICATE-----\ngarbage\n");
        Host host(config);
        ASSERT_TRUE(host.start()) << host.log.text();
        std::string served = servedCert(config.rtmpsPort);
        ASSERT_FALSE(served.empty());
        EXPECT_TRUE(host.log.waitFor("cannot be used")) << host.log.text();
        EXPECT_NE(readFile(stored), first);
        EXPECT_EQ(modeOf(stored), 0600u);
        EXPECT_EQ(fingerprint(served, false), fingerprint(stored, true));
        host.stop();
    }
}
