#include "toolkit/Util/mINI.h"

#include "toolkit/Util/File.h"
#include "toolkit/Util/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <vector>

namespace toolkit {

bool variant::asImpl(bool *) const {
    std::string s = trim(std::string(*this));
    if (strcasecmp(s.c_str(), "true") == 0 || strcasecmp(s.c_str(), "yes") == 0 || strcasecmp(s.c_str(), "on") == 0) {
        return true;
    }
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    return end != s.c_str() && v != 0 && !std::isnan(v);
}

template <> mINI &mINI::Instance() {
    // Never destroyed (see toolkit::Runtime): pollers read the store until the process ends.
    static mINI *s_instance = new mINI();
    return *s_instance;
}

// True when `text` is well-formed UTF-8 without NUL or other control characters (tabs allowed).
static bool cleanText(const std::string &text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                return false;
            }
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) {
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // Overlong forms, UTF-16 surrogates and code points above U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

template <> size_t mINI::parse(const std::string &text) {
    static const char kBlanks[] = " \t\r\n";
    std::string section;
    size_t dropped = 0;
    size_t pos = 0;
    // A UTF-8 byte order mark written by some editors.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        pos = 3;
    }
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) {
            eol = text.size();
        }
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        trim(line, kBlanks);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (!cleanText(line)) {
            ++dropped;
            continue;
        }
        if (line[0] == '[') {
            // "[name]", optionally followed by a comment; "[name" without its bracket is
            // garbage and the current section stays.
            size_t close = line.find(']');
            if (close != std::string::npos) {
                std::string rest = trim(line.substr(close + 1), kBlanks);
                if (rest.empty() || rest[0] == ';' || rest[0] == '#') {
                    section = trim(line.substr(1, close - 1), kBlanks);
                    continue;
                }
            }
            ++dropped;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            ++dropped;
            continue;
        }
        std::string k = trim(line.substr(0, eq), kBlanks);
        if (k.empty()) {
            ++dropped;
            continue;
        }
        std::string v = trim(line.substr(eq + 1), kBlanks);
        std::string full = section.empty() ? k : section + "." + k;
        (*this)[full] = std::move(v);
    }
    return dropped;
}

template <> bool mINI::parseFile(const std::string &path, size_t *dropped) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return false;
    }
    if (S_ISREG(st.st_mode) && (uint64_t)st.st_size > kMaxFileSize) {
        return false;
    }
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) {
        return false;
    }
    std::string text;
    char buf[16 * 1024];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
        if (text.size() + n > kMaxFileSize) {
            // Not a regular file (a pipe, a device) that does not end: refuse it.
            ok = false;
            break;
        }
        text.append(buf, n);
    }
    if (ferror(fp)) {
        ok = false;
    }
    fclose(fp);
    if (!ok) {
        return false;
    }
    size_t n_dropped = parse(text);
    if (dropped) {
        *dropped = n_dropped;
    }
    return true;
}

static bool edgeBlank(const std::string &s) {
    return s.empty() || s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t';
}

// A key line must read back as the same key: no '=', no line break, nothing that starts a
// comment or a section header, no blanks that trimming would take away.
static bool writableKey(const std::string &k) {
    return !edgeBlank(k) && k.find_first_of("=\r\n") == std::string::npos && k[0] != '[' && k[0] != ';' && k[0] != '#';
}

static std::string oneLine(const std::string &v) {
    std::string out = v;
    for (auto &c : out) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return out;
}

template <> std::string mINI::dump(const std::string &header, const std::string &footer) const {
    std::string out;
    if (!header.empty()) {
        out += header;
        out += '\n';
    }
    // Keys of one section are adjacent in the map (they share the prefix "section."), but
    // bare keys may sort between sections and must come before the first header.
    std::vector<const value_type *> bare;
    std::map<std::string, std::vector<std::pair<std::string, const variant *>>> sections;
    for (auto &pr : *this) {
        if (!writableKey(pr.first)) {
            continue;
        }
        size_t dot = pr.first.find('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == pr.first.size()) {
            if (dot == std::string::npos) {
                bare.push_back(&pr);
            }
            // ".x" and "x." would not read back as the same key.
            continue;
        }
        std::string sec = pr.first.substr(0, dot);
        std::string k = pr.first.substr(dot + 1);
        if (sec.find_first_of("[]") != std::string::npos || edgeBlank(sec) || edgeBlank(k) || k[0] == '[' ||
            k[0] == ';' || k[0] == '#') {
            continue;
        }
        sections[sec].emplace_back(std::move(k), &pr.second);
    }
    for (auto *pr : bare) {
        out += pr->first;
        out += '=';
        out += oneLine(pr->second);
        out += '\n';
    }
    for (auto &sec : sections) {
        out += "\n[";
        out += sec.first;
        out += "]\n";
        for (auto &kv : sec.second) {
            out += kv.first;
            out += '=';
            out += oneLine(*kv.second);
            out += '\n';
        }
    }
    if (!footer.empty()) {
        out += '\n';
        out += footer;
        out += '\n';
    }
    return out;
}

template <> bool mINI::dumpFile(const std::string &path) const {
    if (path.empty() || !File::create_path(path, 0755)) {
        return false;
    }
    std::string text = dump();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // An existing file keeps its owner but loses group and world access.
    fchmod(fd, 0600);
    const char *p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        p += w;
        left -= (size_t)w;
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    return ok;
}

} // namespace toolkit
