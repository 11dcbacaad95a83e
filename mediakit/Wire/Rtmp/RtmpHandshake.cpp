/*
 * Runs both ends of the RTMP handshake as resumable state machines that buffer input until a whole
 * group of packets is there. The server answers C0 and C1 with S0, S1 and S2, then waits for C2;
 * the client must call start() first, then feeds the reply to input(), which produces C2. Each
 * side uses the digest form when it finds a valid digest in the peer's packet and otherwise falls
 * back to the plain form, where packets are echoed. The helpers in rtmp_handshake compute digests
 * and signatures for both.
 */
#include "mediakit/Wire/Rtmp/RtmpHandshake.h"
#include "mediakit/Wire/Bytes.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace mediakit {

namespace rtmp_handshake {

// The key texts and trailing bytes every digest-form RTMP peer uses.
const uint8_t kGenuineFPKey[62] = {'G',  'e',  'n',  'u',  'i',  'n',  'e',  ' ',  'A',  'd',  'o',  'b',  'e',
                                   ' ',  'F',  'l',  'a',  's',  'h',  ' ',  'P',  'l',  'a',  'y',  'e',  'r',
                                   ' ',  '0',  '0',  '1',  0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E,
                                   0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
                                   0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

// Packet digests are keyed with only the leading kFMSKeyTextLen bytes, response signatures with
// the whole array. The player key is used in the same two ways, so the lengths must not be
// swapped.
const uint8_t kGenuineFMSKey[68] = {'G',  'e',  'n',  'u',  'i',  'n',  'e',  ' ',  'A',  'd',  'o',  'b',  'e',  ' ',
                                    'F',  'l',  'a',  's',  'h',  ' ',  'M',  'e',  'd',  'i',  'a',  ' ',  'S',  'e',
                                    'r',  'v',  'e',  'r',  ' ',  '0',  '0',  '1',  0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68,
                                    0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D,
                                    0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

namespace {

// Gives 32 bytes, or an empty string when OpenSSL fails.
std::string hmacSha256(const uint8_t *key, size_t keyLen, const uint8_t *data, size_t size) {
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (!HMAC(EVP_sha256(), key, int(keyLen), data, size, md, &mdLen)) return std::string();
    return std::string(reinterpret_cast<char *>(md), mdLen);
}

} // namespace

size_t digestOffset(const uint8_t *packet, int scheme) {
    // The four bytes at the start of the digest block sum to the offset inside its 728 free bytes.
    size_t base = scheme == 0 ? 772 : 8;
    size_t sum = size_t(packet[base]) + packet[base + 1] + packet[base + 2] + packet[base + 3];
    // Four bytes can sum to 1020, hence the modulo. With all four at 200 the sum is 800, which
    // leaves 72: offset 84 in scheme 1 and 848 in scheme 0. The highest offsets are 739 and 1503,
    // so a 32-byte digest always ends inside the packet.
    return base + 4 + sum % 728;
}

// Hashes the packet with the digest's own bytes cut out. The result is therefore the same before
// and after the digest is written, which lets the signer and the checker share this function.
std::string makeDigest(const uint8_t *packet, size_t offset, const uint8_t *key, size_t keyLen) {
    uint8_t joined[RTMP_HANDSHAKE_SIZE - kDigestSize];
    std::memcpy(joined, packet, offset);
    std::memcpy(joined + offset, packet + offset + kDigestSize, RTMP_HANDSHAKE_SIZE - offset - kDigestSize);
    return hmacSha256(key, keyLen, joined, sizeof(joined));
}

int findDigestScheme(const uint8_t *packet, bool clientKey) {
    const uint8_t *key = clientKey ? kGenuineFPKey : kGenuineFMSKey;
    size_t keyLen = clientKey ? kFPKeyTextLen : kFMSKeyTextLen;
    for (int scheme : {1, 0}) {
        size_t offset = digestOffset(packet, scheme);
        std::string digest = makeDigest(packet, offset, key, keyLen);
        // The size test keeps an empty result of a failed HMAC from being compared as if it held a
        // digest.
        if (digest.size() == kDigestSize && std::memcmp(digest.data(), packet + offset, kDigestSize) == 0) {
            return scheme;
        }
    }
    return -1;
}

// Works in two steps: the peer's digest is hashed with the full key, and that result is the key
// for hashing the first 1504 bytes of the packet. The last 32 bytes are left out because the
// signature itself goes there. `server` names the side that signs, not the side that checks.
std::string makeResponseSignature(const uint8_t *packet, const std::string &peerDigest, bool server) {
    const uint8_t *key = server ? kGenuineFMSKey : kGenuineFPKey;
    size_t keyLen = server ? sizeof(kGenuineFMSKey) : sizeof(kGenuineFPKey);
    std::string temp = hmacSha256(key, keyLen, reinterpret_cast<const uint8_t *>(peerDigest.data()), peerDigest.size());
    return hmacSha256(reinterpret_cast<const uint8_t *>(temp.data()), temp.size(), packet,
                      RTMP_HANDSHAKE_SIZE - kDigestSize);
}

} // namespace rtmp_handshake

using namespace rtmp_handshake;

namespace {

// Handshake filler only; it need not be unpredictable, but OpenSSL's generator is at hand.
void fillRandom(uint8_t *p, size_t n) {
    if (RAND_bytes(p, int(n)) == 1) return;
    // Reached only when RAND_bytes fails; one generator per thread avoids locking.
    thread_local std::mt19937 gen{std::random_device{}()};
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(gen());
}

// Lays out 4 bytes of time, 4 bytes of version and 1528 random bytes. Signing has to come
// afterwards, since the random part also holds the bytes that determine the digest position.
std::string makePacket(uint32_t epoch, const uint8_t version[4]) {
    std::string pkt(RTMP_HANDSHAKE_SIZE, '\0');
    auto p = reinterpret_cast<uint8_t *>(&pkt[0]);
    byteorder::store32(p, epoch);
    std::memcpy(p + 4, version, 4);
    fillRandom(p + 8, RTMP_HANDSHAKE_SIZE - 8);
    return pkt;
}

// Writes a digest into a packet at the position `scheme` gives; returns it.
std::string signPacket(std::string &pkt, int scheme, const uint8_t *key, size_t keyLen) {
    auto p = reinterpret_cast<uint8_t *>(&pkt[0]);
    // The digest starts after the four bytes that give its offset, so writing it does not move it
    // and the peer finds the same place.
    size_t offset = digestOffset(p, scheme);
    std::string digest = makeDigest(p, offset, key, keyLen);
    std::memcpy(p + offset, digest.data(), kDigestSize);
    return digest;
}

// The pointer is valid only while the string lives and is not modified.
const uint8_t *bytesOf(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

} // namespace

///////////////////////////////////////////// server /////////////////////////////////////////////

RtmpParseResult RtmpHandshakeServer::input(const char *data, size_t size, std::string &out) {
    size_t used = 0;
    // Looping lets one call finish several states. If 4000 bytes arrive at once, C0, C1 and C2
    // take 3073 and the call returns kDone with used = 3073, leaving 927 to the caller.
    while (true) {
        switch (_state) {
        case kDone:
            return RtmpParseResult::makeDone(used);
        case kFailed:
            return RtmpParseResult::makeError(used, "handshake failed");
        case kWaitC0C1: {
            // An empty buffer means the next byte is C0, so a wrong version is refused before
            // anything is stored. kFailed is final: later calls return an error.
            if (_buf.empty() && used < size && uint8_t(data[used]) != RTMP_VERSION) {
                _state = kFailed;
                return RtmpParseResult::makeError(used, "unsupported RTMP version in C0");
            }
            // Takes no more than is missing from the 1537 bytes. Two inputs of 1000 bytes give
            // 1000 and then 537, and the other 463 go on to the C2 state.
            size_t want = 1 + RTMP_HANDSHAKE_SIZE - _buf.size();
            size_t take = std::min(want, size - used);
            _buf.append(data + used, take);
            used += take;
            if (_buf.size() < 1 + RTMP_HANDSHAKE_SIZE) return RtmpParseResult::makeNeedMore(used);
            // Must run before the buffer is cleared, because C1 is read in place just after the C0
            // byte.
            makeResponse(bytesOf(_buf) + 1, out);
            _buf.clear();
            _state = kWaitC2;
            break;
        }
        case kWaitC2: {
            size_t want = RTMP_HANDSHAKE_SIZE - _buf.size();
            size_t take = std::min(want, size - used);
            _buf.append(data + used, take);
            used += take;
            if (_buf.size() < RTMP_HANDSHAKE_SIZE) return RtmpParseResult::makeNeedMore(used);
            // C2 is checked only in the digest form, against the S1 digest kept by makeResponse.
            // The result is just recorded in _c2_verified; the handshake reaches kDone either way.
            if (_scheme >= 0) {
                std::string sig = makeResponseSignature(bytesOf(_buf), _s1_digest, false);
                _c2_verified =
                    std::memcmp(sig.data(), _buf.data() + RTMP_HANDSHAKE_SIZE - kDigestSize, kDigestSize) == 0;
            }
            _buf.clear();
            _buf.shrink_to_fit();
            _state = kDone;
            break;
        }
        }
    }
}

void RtmpHandshakeServer::makeResponse(const uint8_t *c1, std::string &out) {
    out.push_back(char(RTMP_VERSION));
    // A zero version field means the plain form; otherwise look for a client digest.
    bool zeroVersion = c1[4] == 0 && c1[5] == 0 && c1[6] == 0 && c1[7] == 0;
    // A C1 with a version but no matching digest also gives -1 and gets the plain answer, in which
    // S2 is a copy of C1.
    _scheme = zeroVersion ? -1 : findDigestScheme(c1, true);
    if (_scheme < 0) {
        static const uint8_t plainVersion[4] = {0, 0, 0, 0};
        out += makePacket(_epoch, plainVersion);
        out.append(reinterpret_cast<const char *>(c1), RTMP_HANDSHAKE_SIZE);
        return;
    }
    static const uint8_t serverVersion[4] = {0x04, 0x05, 0x00, 0x01};
    std::string s1 = makePacket(_epoch, serverVersion);
    // S1 uses the scheme found in C1. Its digest is kept because the client signs C2 with it.
    _s1_digest = signPacket(s1, _scheme, kGenuineFMSKey, kFMSKeyTextLen);
    size_t c1DigestOffset = digestOffset(c1, _scheme);
    std::string c1Digest(reinterpret_cast<const char *>(c1 + c1DigestOffset), kDigestSize);

    std::string s2 = makePacket(0, serverVersion);
    // Signed after the random fill, since the signature covers the first 1504 bytes of S2. The
    // client's digest as key ties S2 to this C1.
    std::string sig = makeResponseSignature(bytesOf(s2), c1Digest, true);
    s2.replace(RTMP_HANDSHAKE_SIZE - kDigestSize, kDigestSize, sig);
    out += s1;
    out += s2;
}

///////////////////////////////////////////// client /////////////////////////////////////////////

RtmpHandshakeClient::RtmpHandshakeClient(bool complex, int scheme, uint32_t epoch)
    : _complex(complex), _scheme(scheme == 0 ? 0 : 1), _epoch(epoch) {}

// Returns C0 and C1, 1537 bytes, and an empty string on any further call. _c1 is kept to compare
// with a plain echo, and _c1_digest to check a signed S2.
std::string RtmpHandshakeClient::start() {
    if (_state != kInit) return std::string();
    if (_complex) {
        static const uint8_t playerVersion[4] = {0x0A, 0x00, 0x2D, 0x02};
        _c1 = makePacket(_epoch, playerVersion);
        _c1_digest = signPacket(_c1, _scheme, kGenuineFPKey, kFPKeyTextLen);
    } else {
        static const uint8_t plainVersion[4] = {0, 0, 0, 0};
        _c1 = makePacket(_epoch, plainVersion);
    }
    _state = kWaitS0S1S2;
    return std::string(1, char(RTMP_VERSION)) + _c1;
}

RtmpParseResult RtmpHandshakeClient::input(const char *data, size_t size, std::string &out) {
    if (_state == kDone) return RtmpParseResult::makeDone(0);
    if (_state != kWaitS0S1S2) return RtmpParseResult::makeError(0, "handshake not started or failed");
    if (_buf.empty() && size > 0 && uint8_t(data[0]) != RTMP_VERSION) {
        _state = kFailed;
        return RtmpParseResult::makeError(0, "unsupported RTMP version in S0");
    }
    const size_t total = 1 + 2 * RTMP_HANDSHAKE_SIZE;
    // Waits for all 3073 bytes of S0, S1 and S2. Bytes beyond them are not consumed, and `used`
    // tells the caller where they start.
    size_t take = std::min(total - _buf.size(), size);
    _buf.append(data, take);
    if (_buf.size() < total) return RtmpParseResult::makeNeedMore(take);

    const uint8_t *s1 = bytesOf(_buf) + 1;
    const uint8_t *s2 = s1 + RTMP_HANDSHAKE_SIZE;
    // The server's digest is looked for in both schemes, so it need not match the one used for C1.
    // A plain client skips the search and always echoes.
    int serverScheme = _complex ? findDigestScheme(s1, false) : -1;
    if (serverScheme >= 0) {
        std::string s1Digest(reinterpret_cast<const char *>(s1 + digestOffset(s1, serverScheme)), kDigestSize);
        std::string expect = makeResponseSignature(s2, _c1_digest, true);
        _verified = std::memcmp(expect.data(), s2 + RTMP_HANDSHAKE_SIZE - kDigestSize, kDigestSize) == 0;
        static const uint8_t playerVersion[4] = {0x0A, 0x00, 0x2D, 0x02};
        std::string c2 = makePacket(_epoch, playerVersion);
        c2.replace(RTMP_HANDSHAKE_SIZE - kDigestSize, kDigestSize, makeResponseSignature(bytesOf(c2), s1Digest, false));
        out += c2;
    } else {
        // Plain server: S2 should echo our C1, and C2 echoes S1.
        _verified = std::memcmp(s2, _c1.data(), RTMP_HANDSHAKE_SIZE) == 0;
        out.append(reinterpret_cast<const char *>(s1), RTMP_HANDSHAKE_SIZE);
    }
    // s1 and s2 point into _buf, so it can be released only after C2 has been built.
    _buf.clear();
    _buf.shrink_to_fit();
    _state = kDone;
    return RtmpParseResult::makeDone(take);
}

} // namespace mediakit
