#pragma once
// RTMP handshake, both sides (Adobe RTMP specification 1.0 section 5.2).
//
// Two forms exist. The plain form of the specification: S1 is random and S2 echoes C1. The digest
// ("complex") form that Flash-era clients use: C1 and S1 carry an HMAC-SHA256 digest at an offset
// derived from the packet itself (scheme 0: key block first, digest block at byte 772; scheme 1:
// digest block at byte 8), keyed with the "Genuine Adobe Flash Player 001" / "Genuine Adobe Flash
// Media Server 001" texts; S2 and C2 end in a signature that proves the peer saw the other's digest.
// A server answers a C1 whose digest checks out in the digest form and any other C1 in the plain form.
#include "mediakit/Wire/Rtmp/RtmpConst.h"

#include <cstdint>
#include <string>

namespace mediakit {

namespace rtmp_handshake {
constexpr size_t kDigestSize = 32;
// Offset of the digest inside a 1536-byte C1/S1 for scheme 0 or 1.
size_t digestOffset(const uint8_t *packet, int scheme);
// HMAC-SHA256 of the packet without its 32 digest bytes at `offset`.
std::string makeDigest(const uint8_t *packet, size_t offset, const uint8_t *key, size_t keyLen);
// The scheme (0 or 1) whose digest, keyed with the first `keyLen` bytes of the client (player)
// or server key, is valid in `packet`; -1 when neither is.
int findDigestScheme(const uint8_t *packet, bool clientKey);
// Signature of a 1536-byte S2 (server=true) or C2 over its first 1504 bytes, given the peer digest.
std::string makeResponseSignature(const uint8_t *packet, const std::string &peerDigest, bool server);

// Key texts and the 32 bytes behind them. The player key is the first 30 bytes of its 62, the
// server key the first 36 of its 68; the full length keys the S2/C2 signatures.
extern const uint8_t kGenuineFPKey[62];
extern const uint8_t kGenuineFMSKey[68];
constexpr size_t kFPKeyTextLen = 30;
constexpr size_t kFMSKeyTextLen = 36;
} // namespace rtmp_handshake

// Server side. Feed client bytes with input(); what to send back is appended to `out`.
// kNeedMore: every byte was taken, waiting for more. kDone: the handshake is complete; `used` bytes
// were taken and the rest belong to the chunk stream. kError: bad C0 version (RTMPE and other
// versions are not served).
class RtmpHandshakeServer {
public:
    // `epoch` is the time field written into S1 (milliseconds).
    explicit RtmpHandshakeServer(uint32_t epoch = 0) : _epoch(epoch) {}

    RtmpParseResult input(const char *data, size_t size, std::string &out);

    bool finished() const { return _state == kDone; }
    // The digest form was used; scheme() tells which digest position the client chose (-1: plain).
    bool isComplex() const { return _scheme >= 0; }
    int scheme() const { return _scheme; }
    // For the digest form: C2 carried a valid signature over our S1 digest. Informational only,
    // many clients echo S1 instead and they are served all the same.
    bool c2Verified() const { return _c2_verified; }

private:
    enum State { kWaitC0C1, kWaitC2, kDone, kFailed };
    void makeResponse(const uint8_t *c1, std::string &out);

    State _state = kWaitC0C1;
    uint32_t _epoch;
    int _scheme = -1;
    bool _c2_verified = false;
    std::string _buf;
    std::string _s1_digest;
};

// Client side (tests, benchmark players). start() gives C0+C1; input() takes S0+S1+S2 and appends
// C2 to `out`, with the same result codes as the server.
class RtmpHandshakeClient {
public:
    // complex: send a digest C1 with the given scheme (0 or 1); otherwise a plain C1 (version 0).
    explicit RtmpHandshakeClient(bool complex = true, int scheme = 1, uint32_t epoch = 0);

    std::string start();
    RtmpParseResult input(const char *data, size_t size, std::string &out);

    bool finished() const { return _state == kDone; }
    // Digest form: the server's S1 digest and S2 signature both checked out. Plain form: S2 echoed C1.
    bool serverVerified() const { return _verified; }
    const std::string &c1() const { return _c1; }

private:
    enum State { kInit, kWaitS0S1S2, kDone, kFailed };

    State _state = kInit;
    bool _complex;
    int _scheme;
    uint32_t _epoch;
    bool _verified = false;
    std::string _c1;
    std::string _c1_digest;
    std::string _buf;
};

} // namespace mediakit
