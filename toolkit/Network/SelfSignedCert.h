#pragma once
// The server's self-signed certificate, for TLS listeners that have no configured one.
//
// An ECDSA P-256 key (quick to make and to use on a small ARM core) and a certificate for
// "localhost", 127.0.0.1 and ::1, valid ten years. It is made once and stored as one PEM file
// (private key, then certificate), readable by its owner only, at the path of the setting
// "ssl.selfSigned"; later starts load it instead of making a new key. A stored file that cannot
// be read, does not hold a matching key and certificate, or has expired (or expires within a
// day) is replaced with a warning. An empty path keeps the certificate in memory only.
//
// Threads: any; the file is read or written under the caller's lock.
#include <memory>
#include <string>

struct evp_pkey_st;
struct x509_st;

namespace toolkit {

namespace SslConfig {
// "ssl.selfSigned": where the self-signed certificate is kept; "" keeps it in memory.
extern const std::string kSelfSigned;
} // namespace SslConfig

struct SelfSignedCert {
    std::shared_ptr<evp_pkey_st> key;
    std::shared_ptr<x509_st> cert;
    // The stored file was made now (false: loaded, or memory only).
    bool created = false;
};

// A fresh key and certificate; throws std::runtime_error when OpenSSL fails.
SelfSignedCert makeSelfSignedCert();

// The certificate stored at `path`, or a new one stored there (see above). When the new one
// cannot be stored, it is logged and the certificate is still returned. Throws
// std::runtime_error only when no certificate can be made at all.
SelfSignedCert loadOrCreateSelfSignedCert(const std::string &path);

} // namespace toolkit
