/*
 * Reads the value of an RTSP Authorization header, checks it against a known password, and builds
 * the challenges that ask for one. parseRtspAuthorization() fills an RtspAuthorization, which
 * checkBasic() or checkDigest() then compares with the realm, nonce and password supplied by the
 * caller. Nothing is kept between calls, so the caller has to remember the nonce it sent.
 */
#include "mediakit/Wire/Rtsp/RtspAuth.h"

#include "mediakit/Wire/Rtsp/RtspParser.h"
#include "toolkit/Util/MD5.h"

namespace mediakit {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (auto &c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return s;
}

std::string md5Hex(const std::string &s) {
    return toolkit::MD5(s).hexdigest();
}

// One static string, so that param() can return a reference that stays valid for a missing name.
const std::string &empty() {
    static const std::string s;
    return s;
}

} // namespace

bool RtspAuthorization::isDigest() const {
    return lower(scheme) == "digest";
}

bool RtspAuthorization::isBasic() const {
    return lower(scheme) == "basic";
}

// Names must be asked for in lower case, as the parser stores them. A missing parameter and an
// empty one look the same here.
const std::string &RtspAuthorization::param(const std::string &name) const {
    auto it = params.find(name);
    return it == params.end() ? empty() : it->second;
}

// Clears `out` first and sets the scheme only on success, so after a failure isBasic() and
// isDigest() are both false.
bool parseRtspAuthorization(const std::string &value, RtspAuthorization &out) {
    out = RtspAuthorization();
    size_t p = 0;
    while (p < value.size() && value[p] == ' ') {
        ++p;
    }
    auto sp = value.find(' ', p);
    if (sp == std::string::npos) {
        return false;
    }
    const std::string scheme = value.substr(p, sp - p);
    std::string rest = value.substr(sp + 1);
    if (lower(scheme) == "basic") {
        while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r')) rest.pop_back();
        std::string decoded;
        if (!base64Decode(rest, decoded)) {
            return false;
        }
        // Splits at the first colon, since a password may contain more: "bob:a:b" gives user "bob"
        // and password "a:b".
        auto colon = decoded.find(':');
        if (colon == std::string::npos) {
            return false;
        }
        out.scheme = scheme;
        out.user = decoded.substr(0, colon);
        out.password = decoded.substr(colon + 1);
        return true;
    }
    if (lower(scheme) != "digest") {
        return false;
    }
    // name=value or name="quoted, value" pairs separated by commas.
    size_t i = 0;
    const size_t n = rest.size();
    while (i < n) {
        while (i < n && (rest[i] == ' ' || rest[i] == ',' || rest[i] == '\t')) ++i;
        if (i >= n) break;
        size_t eq = rest.find('=', i);
        if (eq == std::string::npos) {
            return false;
        }
        std::string name = rest.substr(i, eq - i);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        i = eq + 1;
        while (i < n && rest[i] == ' ') ++i;
        std::string val;
        // Inside quotes a comma belongs to the value, and a backslash takes the next character
        // literally. A missing closing quote fails the whole header.
        if (i < n && rest[i] == '"') {
            ++i;
            while (i < n && rest[i] != '"') {
                if (rest[i] == '\\' && i + 1 < n) ++i;
                val.push_back(rest[i++]);
            }
            if (i >= n) {
                return false;
            }
            ++i;
        } else {
            while (i < n && rest[i] != ',') val.push_back(rest[i++]);
            while (!val.empty() && val.back() == ' ') val.pop_back();
        }
        if (name.empty()) {
            return false;
        }
        // If a name is repeated, the last value wins.
        out.params[lower(name)] = val;
    }
    // count() tells a missing username, which is rejected, from an empty one, which is accepted.
    if (out.param("username").empty() && !out.params.count("username")) {
        return false;
    }
    out.scheme = scheme;
    out.user = out.param("username");
    return true;
}

// Offers no qop, so a client may answer in the short form; checkDigest() takes both. Realm and
// nonce are inserted as they are and must not contain a double quote.
std::string makeDigestChallenge(const std::string &realm, const std::string &nonce) {
    return "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", algorithm=MD5";
}

std::string makeBasicChallenge(const std::string &realm) {
    return "Basic realm=\"" + realm + "\"";
}

std::string digestHa1(const std::string &user, const std::string &realm, const std::string &password) {
    return md5Hex(user + ":" + realm + ":" + password);
}

// Runs through the whole common length without stopping at a difference, so the time taken does
// not show where the strings diverge. A length mismatch is recorded at the start.
bool constantTimeEqual(const std::string &a, const std::string &b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

bool checkDigest(const RtspAuthorization &auth, const std::string &method, const std::string &realm,
                 const std::string &nonce, const std::string &password, bool password_is_ha1) {
    if (!auth.isDigest() || auth.param("realm") != realm || !constantTimeEqual(auth.param("nonce"), nonce)) {
        return false;
    }
    const std::string &alg = auth.param("algorithm");
    // An absent algorithm means MD5.
    if (!alg.empty() && lower(alg) != "md5") {
        return false;
    }
    // The hash text is itself hashed again, so a stored HA1 in upper case would give a different
    // result if it were not lowered.
    const std::string ha1 = password_is_ha1 ? lower(password) : digestHa1(auth.user, realm, password);
    const std::string ha2 = md5Hex(method + ":" + auth.param("uri"));
    const std::string &qop = auth.param("qop");
    std::string expected;
    if (qop.empty()) {
        expected = md5Hex(ha1 + ":" + nonce + ":" + ha2);
    } else if (lower(qop) == "auth") {
        // qop is hashed exactly as the client spelled it, because the client did the same; only
        // the comparison ignores case.
        expected =
            md5Hex(ha1 + ":" + nonce + ":" + auth.param("nc") + ":" + auth.param("cnonce") + ":" + qop + ":" + ha2);
    } else {
        return false;
    }
    return constantTimeEqual(lower(auth.param("response")), expected);
}

bool checkBasic(const RtspAuthorization &auth, const std::string &realm, const std::string &password,
                bool password_is_ha1) {
    if (!auth.isBasic()) {
        return false;
    }
    // With only the HA1 stored, the received password is hashed the same way and the hashes are
    // compared.
    if (password_is_ha1) {
        return constantTimeEqual(digestHa1(auth.user, realm, auth.password), lower(password));
    }
    // The user name is not compared here, so `password` must be the one that belongs to auth.user.
    return constantTimeEqual(auth.password, password);
}

} // namespace mediakit
