/*
 * Supplies a TLS key and certificate, read back from a PEM file when that still holds a usable
 * pair and otherwise generated and saved. loadOrCreateSelfSignedCert drives it: loadStored accepts
 * the file or gives a reason, makeSelfSignedCert builds a pair in memory, and store publishes it
 * through a temporary file and a rename. Load and store failures are only logged, while a
 * generation failure throws. The temporary name depends on the path alone, so two callers must not
 * work on one path at once.
 */
#include "toolkit/Network/SelfSignedCert.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "toolkit/Network/SslBox.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mINI.h"
#include "toolkit/Util/util.h"

namespace toolkit {

namespace SslConfig {
const std::string kSelfSigned = "ssl.selfSigned";
} // namespace SslConfig

namespace {

// Runs during static initialisation, after kSelfSigned above it in this file; the count() test
// keeps a value that is already set.
onceToken s_register_key([]() {
    auto &ini = mINI::Instance();
    if (!ini.count(SslConfig::kSelfSigned)) {
        ini[SslConfig::kSelfSigned] = "";
    }
});

// A PEM key and certificate are about 1 KB; anything far larger is not our file.
constexpr off_t kMaxFileBytes = 64 * 1024;
// A certificate this close to its end is replaced before a client sees it expire.
constexpr long kRenewBeforeSec = 24 * 3600;
// 315,360,000 seconds, which still fits a 32-bit long.
constexpr long kValiditySec = 10L * 365 * 24 * 3600;

// The stored pair, or the reason it cannot be used.
bool loadStored(const std::string &path, SelfSignedCert &out, std::string &why) {
    // O_NOFOLLOW makes a symbolic link at the path fail here, and O_CLOEXEC keeps the key file's
    // descriptor out of executed child processes.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    struct stat st;
    // Checked on the open descriptor, so the file examined is the one read; the size bound comes
    // before the allocation below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxFileBytes) {
        close(fd);
        why = "not a certificate file";
        return false;
    }
    // For example mode 0644 & 077 is 044, so the file is tightened to 0600. The result is ignored:
    // a failed chmod does not stop the load.
    if ((st.st_mode & 077) && st.st_uid == geteuid()) {
        // It holds a private key: nobody else may read it.
        WarnL << "stored self-signed certificate " << path << " was readable by others; now owner only";
        (void)fchmod(fd, 0600);
    }
    std::string pem(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = read(fd, &pem[0], pem.size());
    close(fd);
    // A file that shrank after fstat gives a short count and is rejected, not parsed with trailing
    // zero bytes.
    if (n != static_cast<ssize_t>(pem.size())) {
        why = "cannot read it";
        return false;
    }
    // The BIO reads pem in place without copying, so pem must stay unchanged until both objects
    // are parsed.
    std::shared_ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    ERR_clear_error();
    // The BIO is consumed in one pass, so the key has to precede the certificate: the key reader
    // would skip a certificate placed first, and the next read would not find it.
    out.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    out.cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    // Wipes the private key text before the string's memory is released; the BIO is not read
    // again.
    OPENSSL_cleanse(&pem[0], pem.size());
    if (!out.key || !out.cert) {
        why = opensslErrorText("no private key and certificate in it");
        return false;
    }
    if (X509_check_private_key(out.cert.get(), out.key.get()) != 1) {
        ERR_clear_error();
        why = "the key does not match the certificate";
        return false;
    }
    // The time left, from OpenSSL's own clock: no time_t crosses into the library, whose time_t
    // may be narrower than ours on 32-bit targets.
    int days = 0;
    int secs = 0;
    // A null start time means now, and an expired certificate gives negative values. One day and 0
    // seconds is 86400, not above the limit, so it is replaced; one day and 1 second is kept.
    if (ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(out.cert.get())) != 1 ||
        int64_t(days) * 86400 + secs <= int64_t(kRenewBeforeSec)) {
        why = "it has expired or expires within a day";
        return false;
    }
    return true;
}

// Writes the pair as one PEM file, 0600, replacing the old one only once the new one is complete.
bool store(const std::string &path, const SelfSignedCert &pair, std::string &why) {
    std::shared_ptr<BIO> bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is passed, so the key is written unencrypted and the file mode is what protects
    // it. The key goes first because loadStored reads in that order.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), pair.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(bio.get(), pair.cert.get()) != 1) {
        why = opensslErrorText("encoding failed");
        return false;
    }
    char *data = nullptr;
    // data points into the BIO's own memory: it is valid while bio lives and is not freed here.
    long len = BIO_get_mem_data(bio.get(), &data);
    auto slash = path.rfind('/');
    // Kept in the target's directory so that the rename stays on one filesystem: "/a/b.pem" gives
    // "/a/.b.pem.tmp", and "b.pem" gives ".b.pem.tmp".
    std::string tmp = slash == std::string::npos ? "." + path + ".tmp"
                                                 : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
    // A leftover from an interrupted run would make O_EXCL fail.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0;
    // write may take only part of the data, so the loop resumes at done; a result of 0 counts as
    // failure and cannot loop forever.
    for (long done = 0; ok && done < len;) {
        ssize_t n = write(fd, data + done, static_cast<size_t>(len - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? n : 0;
    }
    if (!ok) {
        why = std::string("cannot write it: ") + strerror(errno);
    }
    // fsync and close stand left of && so that they run even after a failed write. Syncing before
    // the rename keeps the final name from pointing at data not yet flushed.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        why = std::string("cannot rename it into place: ") + strerror(errno);
        ok = false;
    }
    if (!ok) {
        // Still empty when fsync or close failed; errno is read before unlink can change it.
        if (why.empty()) {
            why = std::string("cannot write it: ") + strerror(errno);
        }
        unlink(tmp.c_str());
    }
    return ok;
}

} // namespace

SelfSignedCert makeSelfSignedCert() {
    SelfSignedCert ret;
    ERR_clear_error();
    ret.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!ret.key) {
        throw std::runtime_error(opensslErrorText("generating an ECDSA P-256 key failed"));
    }
    ret.cert.reset(X509_new(), X509_free);
    auto x = ret.cert.get();
    // The field is zero-based: 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    std::shared_ptr<BIGNUM> serial(BN_new(), BN_free);
    // Regenerated certificates share one issuer name, so a random serial tells them apart.
    BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x));
    // Starts a day in the past so that a client whose clock runs somewhat behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x), kValiditySec);
    X509_set_pubkey(x, ret.key.get());
    // This is the certificate's own name object, so the entries added below change the certificate
    // directly.
    auto name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char *)"qx_zlmk", -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"localhost", -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // Clients match the host against these names. X509_add_ext stores a copy, so ext is freed
    // here.
    if (auto ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1")) {
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field set above.
    if (!X509_sign(x, ret.key.get(), EVP_sha256())) {
        throw std::runtime_error(opensslErrorText("signing the certificate failed"));
    }
    return ret;
}

SelfSignedCert loadOrCreateSelfSignedCert(const std::string &path) {
    if (!path.empty()) {
        SelfSignedCert stored;
        std::string why;
        if (loadStored(path, stored, why)) {
            return stored;
        }
        struct stat st;
        // A missing file is the normal first start and gives no warning. lstat also finds a
        // symbolic link that loadStored refused; the rename in store then replaces the link
        // itself.
        if (lstat(path.c_str(), &st) == 0) {
            WarnL << "stored self-signed certificate " << path << " cannot be used (" << why << "): replacing it";
        }
    }
    SelfSignedCert made = makeSelfSignedCert();
    if (!path.empty()) {
        std::string why;
        if (store(path, made, why)) {
            made.created = true;
            InfoL << "self-signed certificate made and stored in " << path;
        } else {
            WarnL << "self-signed certificate cannot be stored in " << path << " (" << why
                  << "); a new one is made at every start";
        }
    }
    return made;
}

} // namespace toolkit
