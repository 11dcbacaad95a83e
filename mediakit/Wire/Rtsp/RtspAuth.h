#pragma once
// HTTP authentication as RTSP uses it: Digest with MD5 (RFC 2617, RFC 7616) and, where allowed,
// Basic (RFC 7617). Pure functions; the session asks the hooks for the realm and the password.
#include <map>
#include <string>

namespace mediakit {

struct RtspAuthorization {
    // "Digest" or "Basic" as the client wrote it; empty when the field did not parse.
    std::string scheme;
    // Digest parameters, names in lower case, quotes removed.
    std::map<std::string, std::string> params;
    // Basic: the decoded user and password.
    std::string user;
    std::string password;

    bool isDigest() const;
    bool isBasic() const;
    const std::string &param(const std::string &name) const;
};

// Parses an Authorization field; false when it is neither a well-formed Digest nor Basic value.
bool parseRtspAuthorization(const std::string &value, RtspAuthorization &out);

// WWW-Authenticate values.
std::string makeDigestChallenge(const std::string &realm, const std::string &nonce);
std::string makeBasicChallenge(const std::string &realm);

// The digest of "user:realm:password" (HA1), in lower-case hex.
std::string digestHa1(const std::string &user, const std::string &realm, const std::string &password);

// Checks a Digest answer against the password (password_is_ha1: the text is already HA1). The
// answer must name our realm and nonce; qop "auth" and the plain form are both accepted.
bool checkDigest(const RtspAuthorization &auth, const std::string &method, const std::string &realm,
                 const std::string &nonce, const std::string &password, bool password_is_ha1);

// Checks Basic credentials (password_is_ha1: compares the HA1 of the given password).
bool checkBasic(const RtspAuthorization &auth, const std::string &realm, const std::string &password,
                bool password_is_ha1);

// Compares without an early exit, so the time does not tell how much of a secret matched.
bool constantTimeEqual(const std::string &a, const std::string &b);

} // namespace mediakit
