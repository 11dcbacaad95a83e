#pragma once
// MD5 digest of a text (OpenSSL EVP). Not for security decisions; used for ids and checksums.
#include <string>

namespace toolkit {

class MD5 {
public:
    explicit MD5(const std::string &text);
    // 32 lower-case hex characters.
    std::string hexdigest() const;
    // The 16 raw digest bytes.
    std::string rawdigest() const;

private:
    unsigned char _digest[16];
};

} // namespace toolkit
