/*
 * Inserts TLS between a socket and an existing session or client type by overriding both ends of
 * its data path. Received bytes enter an SslBox, which hands plaintext to the wrapped type's
 * onRecv; sent buffers enter the same box, and its encrypted output goes to SocketHelper::send.
 * The client variant creates its box after the TCP connect and withholds the connect result until
 * the handshake is decided.
 */
#pragma once
// TLS for any session or client type: SessionWithSSL<RtmpSession> is an RTMPS session.
// The wrapped type sees plaintext in onRecv, and what it sends is encrypted. A failed
// handshake or a broken record ends the connection with Err_other ("ssl error: ...").
#include <memory>
#include <string>

#include "toolkit/Network/Session.h"
#include "toolkit/Network/SslBox.h"
#include "toolkit/Network/TcpClient.h"

namespace toolkit {

template <typename SessionType> class SessionWithSSL : public SessionType {
public:
    template <typename... Args>
    explicit SessionWithSSL(Args &&...args) : SessionType(std::forward<Args>(args)...), _ssl(true) {
        // The qualified call bypasses this class's onRecv, which would feed the plaintext back
        // into the box.
        _ssl.setOnDecData([this](const Buffer::Ptr &buf) { SessionType::onRecv(buf); });
        // Qualified for the same reason: the virtual send would encrypt the output again, without
        // end.
        _ssl.setOnEncData([this](const Buffer::Ptr &buf) { this->SocketHelper::send(buf); });
        // Uses the base shutdown, so the failed box is not asked to close the TLS stream.
        _ssl.setOnError(
            [this](const std::string &err) { SessionType::shutdown(SockException(Err_other, "ssl error: " + err)); });
    }

    void onRecv(const Buffer::Ptr &buf) override { _ssl.onRecv(buf); }

    using SessionType::send;
    ssize_t send(Buffer::Ptr buf) override {
        if (!buf || _ssl.failed()) {
            return -1;
        }
        // Read before the move empties buf. The caller gets the plaintext size, not the number of
        // encrypted bytes.
        auto size = buf->size();
        _ssl.onSend(std::move(buf));
        return (ssize_t)size;
    }

    void shutdown(const SockException &ex = SockException(Err_shutdown, "self shutdown")) override {
        // Ends the TLS stream first, while the socket can still take the box's last output.
        _ssl.shutdown();
        SessionType::shutdown(ex);
    }

    // Leaves the socket open, so what is queued can still drain.
    void endOutput() override { _ssl.shutdown(); }

    static void onServerStart() { SslContext::prepareServer(); }

    bool handshakeDone() const { return _ssl.handshakeDone(); }

private:
    // Constructed after the SessionType base that its callbacks call into, and destroyed before
    // it.
    SslBox _ssl;
};

// TLS client: onConnect reports success once the handshake is done as well.
template <typename ClientType> class TcpClientWithSSL : public ClientType {
public:
    template <typename... Args> explicit TcpClientWithSSL(Args &&...args) : ClientType(std::forward<Args>(args)...) {}

    // verify false accepts any certificate (only for peers the caller trusts otherwise).
    void setVerifyPeer(bool verify) { _verify = verify; }

    void startConnect(const std::string &url, uint16_t port, float timeout_sec = 5) override {
        // Kept because the box that needs the host is only created in onConnect.
        _host = url;
        ClientType::startConnect(url, port, timeout_sec);
    }

    void onConnect(const SockException &ex) override {
        if (ex) {
            ClientType::onConnect(ex);
            return;
        }
        _ssl = std::make_shared<SslBox>(false, _verify, _host);
        _ssl->setOnDecData([this](const Buffer::Ptr &buf) { ClientType::onRecv(buf); });
        _ssl->setOnEncData([this](const Buffer::Ptr &buf) { this->SocketHelper::send(buf); });
        _ssl->setOnError([this](const std::string &err) {
            SockException e(Err_other, "ssl error: " + err);
            // An error before the outcome was reported becomes a failed onConnect; _connect_failed
            // then keeps onError from reporting the same failure again.
            if (!_reported) {
                _reported = true;
                ClientType::onConnect(e);
                _connect_failed = true;
            }
            ClientType::shutdown(e);
        });
        // Kick the handshake off (the client speaks first).
        _ssl->onSend(nullptr);
        checkHandshake();
    }

    void onRecv(const Buffer::Ptr &buf) override {
        if (_ssl) {
            _ssl->onRecv(buf);
            // Received records move the handshake forward, so completion is checked after each
            // one.
            checkHandshake();
        }
    }

    void onError(const SockException &ex) override {
        // The connection closed during the handshake: the wrapped type gets a failed onConnect and
        // no onError. Once success was reported, a later close goes to onError as usual.
        if (!_reported) {
            _reported = true;
            ClientType::onConnect(ex);
            return;
        }
        if (!_connect_failed) {
            ClientType::onError(ex);
        }
    }

    using ClientType::send;
    ssize_t send(Buffer::Ptr buf) override {
        // Until onConnect has created the box, sends are refused instead of leaving unencrypted.
        if (!buf || !_ssl || _ssl->failed()) {
            return -1;
        }
        auto size = buf->size();
        _ssl->onSend(std::move(buf));
        return (ssize_t)size;
    }

    void shutdown(const SockException &ex = SockException(Err_shutdown, "self shutdown")) override {
        if (_ssl) {
            _ssl->shutdown();
        }
        ClientType::shutdown(ex);
    }

private:
    void checkHandshake() {
        // Runs after every receive, but _reported lets success through once; a default
        // SockException means no error.
        if (!_reported && _ssl && _ssl->handshakeDone()) {
            _reported = true;
            ClientType::onConnect(SockException());
        }
    }

    bool _verify = true;
    // Set once ClientType::onConnect has been given, or is about to be given, the handshake's
    // outcome.
    bool _reported = false;
    bool _connect_failed = false;
    std::string _host;
    std::shared_ptr<SslBox> _ssl;
};

} // namespace toolkit
