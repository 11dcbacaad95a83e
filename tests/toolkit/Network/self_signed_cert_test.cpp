// The stored self-signed certificate: made once (ECDSA P-256, 0600), loaded at later starts, and
// replaced when the stored file cannot be used.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "toolkit/Network/SelfSignedCert.h"
#include "toolkit/Util/mINI.h"

using namespace toolkit;

namespace {

std::string der(const SelfSignedCert &c) {
    unsigned char *buf = nullptr;
    int len = i2d_X509(c.cert.get(), &buf);
    std::string out(reinterpret_cast<char *>(buf), len > 0 ? len : 0);
    OPENSSL_free(buf);
    return out;
}

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t modeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A PEM file holding `c`, with a certificate whose end lies `days` from now.
std::string pemWithEnd(const SelfSignedCert &c, long days) {
    std::shared_ptr<X509> cert(X509_dup(c.cert.get()), X509_free);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), (days - 30) * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L);
    X509_sign(cert.get(), c.key.get(), EVP_sha256());
    std::shared_ptr<BIO> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_X509(bio.get(), cert.get());
    char *data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, len);
}

class SelfSignedCertTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qx_cert_test.XXXXXX";
        _dir = mkdtemp(tmpl);
        _path = _dir + "/self.pem";
    }
    void TearDown() override { (void)!system(("rm -rf '" + _dir + "'").c_str()); }
    std::string _dir, _path;
};

} // namespace

TEST_F(SelfSignedCertTest, SettingIsRegistered) {
    EXPECT_EQ(SslConfig::kSelfSigned, "ssl.selfSigned");
    EXPECT_EQ(mINI::Instance().count("ssl.selfSigned"), 1u);
}

// The first start makes an ECDSA P-256 pair and stores it for the owner only; later starts load
// the same certificate without making a key.
TEST_F(SelfSignedCertTest, MadeOnceThenReused) {
    auto first = loadOrCreateSelfSignedCert(_path);
    ASSERT_TRUE(first.key && first.cert);
    EXPECT_TRUE(first.created);
    EXPECT_EQ(EVP_PKEY_get_base_id(first.key.get()), EVP_PKEY_EC);
    char group[64] = {0};
    size_t glen = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(first.key.get(), group, sizeof(group), &glen), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(modeOf(_path), 0600u);
    const std::string stored = readAll(_path);
    EXPECT_NE(stored.find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(stored.find("BEGIN CERTIFICATE"), std::string::npos);

    for (int i = 0; i < 2; ++i) {
        auto again = loadOrCreateSelfSignedCert(_path);
        ASSERT_TRUE(again.key && again.cert);
        EXPECT_FALSE(again.created);
        EXPECT_EQ(der(again), der(first));
        EXPECT_EQ(readAll(_path), stored) << "a valid file is left as it is";
    }
    // No temporary file is left beside it.
    EXPECT_EQ(access((_dir + "/.self.pem.tmp").c_str(), F_OK), -1);
}

// A stored file that cannot be used is replaced by a new, valid one; a usable one that others
// could read is kept and closed to them.
TEST_F(SelfSignedCertTest, UnusableStoredFilesAreReplaced) {
    auto valid = makeSelfSignedCert();
    auto other = makeSelfSignedCert();
    const std::string validPem = pemWithEnd(valid, 3650);
    SelfSignedCert validStored;
    {
        std::shared_ptr<BIO> bio(BIO_new_mem_buf(validPem.data(), (int)validPem.size()), BIO_free);
        // The key comes first in the file; read past it (and free it).
        EVP_PKEY_free(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        validStored.cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
        ASSERT_TRUE(validStored.cert);
    }
    std::string mismatched;
    {
        // Key of one pair, certificate of another.
        std::string otherPem = pemWithEnd(other, 3650);
        mismatched = validPem.substr(0, validPem.find("-----BEGIN CERTIFICATE")) +
                     otherPem.substr(otherPem.find("-----BEGIN CERTIFICATE"));
    }
    struct Case {
        const char *name;
        std::string content;
        mode_t mode;
        bool replaced;
    } cases[] = {
        {"garbage", "not a certificate\n", 0600, true},
        {"empty", "", 0600, true},
        {"expired", pemWithEnd(valid, -1), 0600, true},
        {"expires within the day", pemWithEnd(valid, 0), 0600, true},
        {"key of another certificate", mismatched, 0600, true},
        {"certificate only", validPem.substr(validPem.find("-----BEGIN CERTIFICATE")), 0600, true},
        {"unreadable", validPem, 0000, true},
        {"readable by others", validPem, 0644, false},
        {"valid", validPem, 0600, false},
    };
    const bool root = geteuid() == 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (root && c.mode == 0000) {
            // Permissions do not stop root; a directory in its place does.
            ASSERT_EQ(mkdir(_path.c_str(), 0700), 0);
        } else {
            std::ofstream(_path, std::ios::binary | std::ios::trunc) << c.content;
            ASSERT_EQ(chmod(_path.c_str(), c.mode), 0);
        }
        auto got = loadOrCreateSelfSignedCert(_path);
        ASSERT_TRUE(got.key && got.cert);
        EXPECT_EQ(X509_check_private_key(got.cert.get(), got.key.get()), 1);
        if (root && c.mode == 0000) {
            // A folder cannot be renamed over: the new certificate is used, not stored.
            EXPECT_FALSE(got.created);
            rmdir(_path.c_str());
            continue;
        }
        EXPECT_EQ(got.created, c.replaced);
        EXPECT_EQ(der(got) == der(validStored), !c.replaced);
        EXPECT_EQ(modeOf(_path), 0600u);
        // What is stored now loads as it is.
        auto again = loadOrCreateSelfSignedCert(_path);
        EXPECT_FALSE(again.created);
        EXPECT_EQ(der(again), der(got));
        unlink(_path.c_str());
    }
}

// A symbolic link in the file's place is not followed: the link is replaced, its target kept.
TEST_F(SelfSignedCertTest, SymlinkIsNotFollowed) {
    const std::string target = _dir + "/target";
    std::ofstream(target) << "precious";
    ASSERT_EQ(symlink(target.c_str(), _path.c_str()), 0);
    auto got = loadOrCreateSelfSignedCert(_path);
    ASSERT_TRUE(got.cert);
    EXPECT_TRUE(got.created);
    EXPECT_EQ(readAll(target), "precious");
    struct stat st;
    ASSERT_EQ(lstat(_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A folder that cannot hold the file, and the memory-only path: a certificate all the same.
TEST_F(SelfSignedCertTest, WithoutStorageStillGivesACertificate) {
    for (const std::string &path : {std::string("/nonexistent/dir/self.pem"), std::string()}) {
        SCOPED_TRACE(path);
        auto got = loadOrCreateSelfSignedCert(path);
        ASSERT_TRUE(got.key && got.cert);
        EXPECT_FALSE(got.created);
    }
}
