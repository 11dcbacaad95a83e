/*
 * Digests the text once in the constructor with OpenSSL's EVP and keeps the 16 bytes, which the
 * two accessors then render as hex or copy raw.
 */
#include "toolkit/Util/MD5.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace toolkit {

MD5::MD5(const std::string &text) {
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), _digest, &len, EVP_md5(), nullptr) != 1 || len != sizeof(_digest)) {
        throw std::runtime_error("MD5: EVP_Digest failed");
    }
}

std::string MD5::hexdigest() const {
    static const char kHex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (size_t i = 0; i < sizeof(_digest); ++i) {
        // High nibble first: a byte of 0xa7 becomes "a7".
        out[2 * i] = kHex[_digest[i] >> 4];
        out[2 * i + 1] = kHex[_digest[i] & 0x0f];
    }
    return out;
}

std::string MD5::rawdigest() const {
    return std::string(reinterpret_cast<const char *>(_digest), sizeof(_digest));
}

} // namespace toolkit
