#pragma once
// TLS over memory: ciphertext from the socket goes in with onRecv, plaintext for the
// application comes out through the decrypted-data callback; plaintext to send goes in
// with onSend and ciphertext for the socket comes out through the encrypted-data
// callback. Built on OpenSSL with the contexts of SslContext.
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/Network/Buffer.h"

struct ssl_st;
struct bio_st;
struct ssl_ctx_st;

namespace toolkit {

namespace SslConfig {
// Paths of the server certificate chain and its private key (PEM). Both empty (the
// default): a self-signed certificate is generated when a TLS server starts.
extern const std::string kCert; // "ssl.cert"
extern const std::string kKey;  // "ssl.key"
} // namespace SslConfig

// `what`, then the texts of OpenSSL's error queue of this thread, which it empties.
std::string opensslErrorText(const char *what);

class SslContext {
public:
    // (Re)builds the server context from the settings; called when a TLS server starts.
    // Files that cannot be used are logged and replaced by a self-signed certificate.
    static void prepareServer();
    // Current server context (prepared on first use when prepareServer was not called).
    static std::shared_ptr<ssl_ctx_st> serverContext();
    // Client context: verifies peers against the system's trusted certificates.
    static std::shared_ptr<ssl_ctx_st> clientContext();
    // Subject text of the server certificate in use, e.g. "CN=localhost".
    static std::string serverCertSubject();
};

class SslBox : public noncopyable {
public:
    using DataCB = std::function<void(const Buffer::Ptr &buf)>;
    using ErrorCB = std::function<void(const std::string &err)>;

    // server: accept side (server certificate); otherwise the connecting side. A client
    // with verify_peer checks the certificate chain and, when host is set, the name.
    explicit SslBox(bool server = true, bool verify_peer = true, const std::string &host = "");
    ~SslBox();

    void setOnDecData(DataCB cb) { _on_dec = std::move(cb); }
    void setOnEncData(DataCB cb) { _on_enc = std::move(cb); }
    // A fatal TLS error (failed handshake, bad record): the connection must end.
    void setOnError(ErrorCB cb) { _on_err = std::move(cb); }

    void onRecv(const Buffer::Ptr &cipher);
    // Plaintext sent before the handshake is done waits for it.
    void onSend(Buffer::Ptr plain);
    // Sends close_notify (skipped after a fatal error).
    void shutdown();

    bool handshakeDone() const { return _handshake_done; }
    bool failed() const { return _failed; }
    // Plaintext waiting for the handshake, in bytes.
    size_t pendingPlainBytes() const { return _pending_bytes; }

private:
    bool doHandshake();
    void readPlain();
    void writePending();
    void flushCipher();
    void fail(const std::string &what);

    std::shared_ptr<ssl_ctx_st> _ctx;
    ssl_st *_ssl = nullptr;
    bio_st *_rbio = nullptr; // ciphertext in
    bio_st *_wbio = nullptr; // ciphertext out
    bool _server;
    bool _handshake_done = false;
    bool _failed = false;
    bool _closed = false;
    std::deque<Buffer::Ptr> _pending_plain;
    size_t _pending_bytes = 0;
    size_t _pending_offset = 0;
    DataCB _on_dec, _on_enc;
    ErrorCB _on_err;
};

} // namespace toolkit
