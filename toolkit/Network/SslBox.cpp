/*
 * Runs TLS in memory with OpenSSL: received ciphertext is written into one memory BIO, and
 * whatever OpenSSL produces for the peer is drained from a second one into a callback. Input
 * drives the handshake first and decryption afterwards; plaintext sent too early is queued and
 * written once the handshake completes. Server and client contexts are built on first use, kept
 * under one mutex and shared between connections. Each connection holds a reference to its
 * context, so replacing the server context affects only connections made later. The first fatal
 * error latches a connection, which then ignores further input and output.
 */
#include "toolkit/Network/SslBox.h"

#include <asio/ssl.hpp>
#include <climits>
#include <mutex>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "toolkit/Network/SelfSignedCert.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mINI.h"

namespace toolkit {

namespace SslConfig {
const std::string kCert = "ssl.cert";
const std::string kKey = "ssl.key";
} // namespace SslConfig

namespace {
// Adds a key only when it is absent, so a value already in the store is kept. Both key strings are
// defined above in the same file and are therefore constructed before this object.
onceToken s_register_keys([]() {
    auto &ini = mINI::Instance();
    if (!ini.count(SslConfig::kCert)) {
        ini[SslConfig::kCert] = "";
    }
    if (!ini.count(SslConfig::kKey)) {
        ini[SslConfig::kKey] = "";
    }
});

// The certificate is borrowed from the context and must not be freed here. A context without one
// gives an empty string, and a longer subject is cut to fit the buffer.
std::string subjectOf(SSL_CTX *ctx) {
    auto cert = SSL_CTX_get0_certificate(ctx);
    if (!cert) {
        return "";
    }
    char buf[512] = {0};
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
    return buf;
}

// Shares ownership of the asio context while pointing at its native handle, so the SSL_CTX stays
// valid as long as a copy of the result exists.
std::shared_ptr<ssl_ctx_st> wrap(const std::shared_ptr<asio::ssl::context> &ctx) {
    return std::shared_ptr<ssl_ctx_st>(ctx, ctx->native_handle());
}

std::shared_ptr<asio::ssl::context> newServerContext() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                     asio::ssl::context::single_dh_use);
    // Lets OpenSSL release a connection's read and write buffers while they are empty, which saves
    // memory with many idle connections.
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

// Guards the contexts, the self-signed certificate with its path, and s_settings;
// buildServerContext() relies on its caller holding it.
std::mutex s_mtx;
std::shared_ptr<ssl_ctx_st> s_server_ctx;
std::shared_ptr<ssl_ctx_st> s_client_ctx;
std::shared_ptr<SelfSignedCert> s_self_signed;
std::string s_self_signed_path;

// The settings a server context is built from.
struct ServerSettings {
    std::string cert, key, self_signed;
};
// Taken by prepareServer() on the thread that starts the server (the one that loads and writes
// the settings); a build on another thread uses this copy, never the store itself.
std::shared_ptr<ServerSettings> s_settings;

ServerSettings readSettings() {
    auto &ini = mINI::Instance();
    ServerSettings s;
    s.cert = ini.count(SslConfig::kCert) ? std::string(ini[SslConfig::kCert]) : "";
    s.key = ini.count(SslConfig::kKey) ? std::string(ini[SslConfig::kKey]) : "";
    s.self_signed = ini.count(SslConfig::kSelfSigned) ? std::string(ini[SslConfig::kSelfSigned]) : "";
    return s;
}

// Tries the configured files first, then the self-signed certificate. If that cannot be installed
// either, it throws, s_server_ctx stays null and the next serverContext() call tries again.
std::shared_ptr<ssl_ctx_st> buildServerContext() {
    const ServerSettings settings = s_settings ? *s_settings : readSettings();
    std::string cert = settings.cert;
    std::string key = settings.key;
    if (key.empty()) {
        // A PEM file may hold the key beside the certificate chain.
        key = cert;
    }
    if (!cert.empty()) {
        auto ctx = newServerContext();
        std::error_code ec;
        ctx->use_certificate_chain_file(cert, ec);
        if (ec) {
            ErrorL << "cannot load TLS certificate \"" << cert << "\": " << ec.message();
        } else {
            ctx->use_private_key_file(key, asio::ssl::context::pem, ec);
            if (ec) {
                ErrorL << "cannot load TLS private key \"" << key << "\": " << ec.message();
            } else if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
                ErrorL << opensslErrorText("TLS private key does not match the certificate");
                // The key check reports through its return value, not through ec. Setting ec makes
                // the test below reject this context and fall through to the self-signed
                // certificate.
                ec = std::make_error_code(std::errc::invalid_argument);
            }
        }
        if (!ec) {
            InfoL << "TLS certificate loaded from \"" << cert << "\": " << subjectOf(ctx->native_handle());
            return wrap(ctx);
        }
    }
    const std::string &stored = settings.self_signed;
    if (!s_self_signed || s_self_signed_path != stored) {
        s_self_signed = std::make_shared<SelfSignedCert>(loadOrCreateSelfSignedCert(stored));
        s_self_signed_path = stored;
    }
    WarnL << "no usable TLS certificate configured (\"" << SslConfig::kCert << "\", \"" << SslConfig::kKey
          << "\"): using the self-signed certificate " << (stored.empty() ? "made at start" : stored)
          << "; clients will not be able to verify it";
    auto ctx = newServerContext();
    // OpenSSL takes its own references to the certificate and key, so resetting s_self_signed
    // later does not harm this context.
    if (SSL_CTX_use_certificate(ctx->native_handle(), s_self_signed->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx->native_handle(), s_self_signed->key.get()) != 1) {
        throw std::runtime_error(opensslErrorText("installing the self-signed certificate failed"));
    }
    return wrap(ctx);
}
} // namespace

// Appends the queued errors oldest first: two entries give "what: first; second", an empty queue
// gives just "what".
std::string opensslErrorText(const char *what) {
    std::string ret = what;
    unsigned long code;
    bool first = true;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        ret += first ? ": " : "; ";
        ret += buf;
        first = false;
    }
    return ret;
}

void SslContext::prepareServer() {
    {
        // Settings or the stored certificate may have changed since the last build; the next use
        // rebuilds.
        std::lock_guard<std::mutex> lck(s_mtx);
        s_server_ctx.reset();
        // The path comparison in buildServerContext() would not notice a file replaced under the
        // same path; dropping the certificate forces it to be loaded again.
        s_self_signed.reset();
        s_settings = std::make_shared<ServerSettings>(readSettings());
    }
    // Loading (or, on a first start, making) the certificate waits until the listeners are open:
    // a poller does it once start-up has handed it over, and a client that comes first builds it.
    EventPollerPool::Instance().getPoller()->async([]() { (void)serverContext(); }, false);
}

// The lock is held during the build, so threads that arrive together wait and then share one
// context instead of each building their own.
std::shared_ptr<ssl_ctx_st> SslContext::serverContext() {
    std::lock_guard<std::mutex> lck(s_mtx);
    if (!s_server_ctx) {
        s_server_ctx = buildServerContext();
    }
    return s_server_ctx;
}

std::shared_ptr<ssl_ctx_st> SslContext::clientContext() {
    std::lock_guard<std::mutex> lck(s_mtx);
    if (!s_client_ctx) {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        std::error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) {
            // The context is kept even after this failure, so later calls do not try to load the
            // certificates again.
            WarnL << "cannot load the system's trusted certificates: " << ec.message();
        }
        s_client_ctx = wrap(ctx);
    }
    return s_client_ctx;
}

std::string SslContext::serverCertSubject() {
    // The temporary returned by serverContext() keeps the context alive until the text has been
    // copied out.
    return subjectOf(serverContext().get());
}

////////////////////////////////////////////////////////////////////////////////
// SslBox

SslBox::SslBox(bool server, bool verify_peer, const std::string &host) : _server(server) {
    _ctx = server ? SslContext::serverContext() : SslContext::clientContext();
    _ssl = SSL_new(_ctx.get());
    if (!_ssl) {
        // No callback can be set while the constructor runs, so this failure shows only through
        // failed(). The BIO pointers stay null.
        _failed = true;
        ErrorL << opensslErrorText("SSL_new failed");
        return;
    }
    _rbio = BIO_new(BIO_s_mem());
    _wbio = BIO_new(BIO_s_mem());
    // Ownership of both BIOs passes to _ssl; the members are borrowed pointers that stay valid
    // until SSL_free().
    SSL_set_bio(_ssl, _rbio, _wbio);
    if (server) {
        SSL_set_accept_state(_ssl);
    } else {
        SSL_set_connect_state(_ssl);
        if (!host.empty()) {
            // Names the wanted host in the client hello, so that a server with several
            // certificates can choose one. SSL_set1_host() below is what ties verification to that
            // name.
            SSL_set_tlsext_host_name(_ssl, host.c_str());
            if (verify_peer) {
                SSL_set1_host(_ssl, host.c_str());
            }
        }
        SSL_set_verify(_ssl, verify_peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    }
}

SslBox::~SslBox() {
    if (_ssl) {
        SSL_free(_ssl);
    }
}

void SslBox::fail(const std::string &what) {
    if (_failed) {
        return;
    }
    // Latched before any callback runs, so a callback that calls back into this object cannot
    // cause a second error report.
    _failed = true;
    _pending_plain.clear();
    _pending_bytes = 0;
    // An alert OpenSSL queued for the peer still goes out.
    flushCipher();
    WarnL << "TLS " << (_server ? "server" : "client") << " error: " << what;
    if (_on_err) {
        _on_err(what);
    }
}

bool SslBox::doHandshake() {
    // SSL_get_error() also looks at this thread's error queue. An entry left by another connection
    // could make a plain "want read" look fatal, so the queue is cleared before each SSL call.
    ERR_clear_error();
    int ret = SSL_do_handshake(_ssl);
    if (ret == 1) {
        _handshake_done = true;
        flushCipher();
        writePending();
        return true;
    }
    int err = SSL_get_error(_ssl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // Not finished, but the peer may need the bytes produced so far before it can answer.
        flushCipher();
        return false;
    }
    fail(opensslErrorText("handshake failed"));
    return false;
}

void SslBox::onRecv(const Buffer::Ptr &cipher) {
    if (!_ssl || _failed || !cipher || !cipher->size()) {
        return;
    }
    // The input chunk is bounded by the socket's read size, and everything decryptable is
    // drained below, so the memory BIO holds at most one partial record afterwards.
    size_t offset = 0;
    while (offset < cipher->size()) {
        auto chunk = cipher->size() - offset;
        // BIO_write() takes an int length, so larger buffers go in pieces: 3221225472 bytes become
        // 2147483647 and then 1073741825.
        if (chunk > INT_MAX) {
            chunk = INT_MAX;
        }
        auto n = BIO_write(_rbio, cipher->data() + offset, (int)chunk);
        if (n <= 0) {
            fail("cannot buffer TLS input");
            return;
        }
        offset += (size_t)n;
    }
    if (!_handshake_done && !doHandshake()) {
        return;
    }
    // Also reached straight after the handshake completes, because the chunk that finished it may
    // already carry application data.
    readPlain();
}

void SslBox::readPlain() {
    constexpr size_t kChunk = 32 * 1024;
    while (!_failed && _ssl) {
        // A fresh buffer for each read lets the callback keep the one it was given. The loop must
        // run until OpenSSL wants more input, since no socket event will announce data already in
        // the BIO.
        auto buf = BufferRaw::create(kChunk);
        ERR_clear_error();
        int n = SSL_read(_ssl, buf->data(), (int)kChunk);
        if (n > 0) {
            buf->setSize((size_t)n);
            if (_on_dec) {
                _on_dec(buf);
            }
            continue;
        }
        int err = SSL_get_error(_ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            break;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
            // close_notify from the peer; the TCP close that follows ends the session.
            break;
        }
        fail(opensslErrorText("reading failed"));
        return;
    }
    // Post-handshake messages (session tickets, key updates, alerts).
    flushCipher();
}

void SslBox::onSend(Buffer::Ptr plain) {
    if (!_ssl || _failed || _closed) {
        return;
    }
    // A null or empty buffer queues nothing but still goes on to the handshake below, so a client
    // can use it to send its hello.
    if (plain && plain->size()) {
        _pending_bytes += plain->size();
        _pending_plain.emplace_back(std::move(plain));
    }
    if (!_handshake_done) {
        // The client's first call sends its hello; a server waits for the peer.
        doHandshake();
        return;
    }
    writePending();
}

void SslBox::writePending() {
    while (!_pending_plain.empty() && !_failed) {
        auto &buf = _pending_plain.front();
        auto left = buf->size() - _pending_offset;
        int chunk = left > (size_t)INT_MAX ? INT_MAX : (int)left;
        ERR_clear_error();
        int n = SSL_write(_ssl, buf->data() + _pending_offset, chunk);
        if (n <= 0) {
            int err = SSL_get_error(_ssl, n);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                // The buffer stays at the front with its offset unchanged, so the next attempt
                // repeats the same write, as OpenSSL expects.
                break;
            }
            fail(opensslErrorText("writing failed"));
            // fail() has emptied the queue, so buf no longer refers to a live element and must not
            // be touched.
            return;
        }
        _pending_offset += (size_t)n;
        _pending_bytes -= (size_t)n;
        if (_pending_offset >= buf->size()) {
            _pending_offset = 0;
            _pending_plain.pop_front();
        }
    }
    flushCipher();
}

void SslBox::flushCipher() {
    // Null when SSL_new() failed in the constructor.
    if (!_wbio) {
        return;
    }
    size_t pending;
    while ((pending = BIO_ctrl_pending(_wbio)) > 0) {
        auto buf = BufferRaw::create(pending);
        int n = BIO_read(_wbio, buf->data(), (int)pending);
        if (n <= 0) {
            break;
        }
        buf->setSize((size_t)n);
        if (_on_enc) {
            _on_enc(buf);
        }
    }
}

void SslBox::shutdown() {
    if (!_ssl || _failed || _closed) {
        return;
    }
    // Set before the flush, so an onSend() made from the encrypted-data callback is refused. Input
    // is not stopped by this flag: onRecv() still decrypts what arrives.
    _closed = true;
    if (_handshake_done) {
        ERR_clear_error();
        SSL_shutdown(_ssl);
        flushCipher();
    }
}

} // namespace toolkit
