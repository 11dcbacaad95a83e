#pragma once
// Test media made on the fly with the ffmpeg program, probed with ffprobe, cached for the life of the test process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "mediakit/Codec/NalUtil.h"
#include "tests/support/media_clips.h"

namespace testmedia {

using mediaclips::readFile;
using mediaclips::runCommand;
using mediaclips::writeFile;

// A directory of this process, removed when it exits.
struct TempDir {
    static mediaclips::ProcessTempDir &instance() {
        static mediaclips::ProcessTempDir dir("qx_codec_test");
        return dir;
    }
};

// Runs `ffmpeg -v error -y <args> <dir>/<name>` once and returns the output's path ("" on failure, reported).
inline std::string generate(const std::string &name, const std::string &args) {
    return mediaclips::makeClip(TempDir::instance().path() + "/" + name, args, name);
}

struct VideoProbe {
    int width = 0;
    int height = 0;
    double fps = 0;
};

inline VideoProbe probeVideo(const std::string &path) {
    VideoProbe p;
    std::string out = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,r_frame_rate "
                                 "-of csv=p=0 '" +
                                 path + "'");
    int num = 0, den = 1;
    if (sscanf(out.c_str(), "%d,%d,%d/%d", &p.width, &p.height, &num, &den) == 4 && den) p.fps = double(num) / den;
    return p;
}

struct AudioProbe {
    int sample_rate = 0;
    int channels = 0;
};

inline AudioProbe probeAudio(const std::string &path) {
    AudioProbe p;
    std::string out = runCommand("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
                                 "-of csv=p=0 '" +
                                 path + "'");
    sscanf(out.c_str(), "%d,%d", &p.sample_rate, &p.channels);
    return p;
}

// Per-packet key flags as ffprobe sees them ("K_" / "__").
inline std::vector<bool> probeKeyFlags(const std::string &path) {
    std::vector<bool> keys;
    std::string out =
        runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + path + "'");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) keys.push_back(line[0] == 'K');
    }
    return keys;
}

struct Nal {
    std::string bytes; // without start code
    size_t prefix = 0;
};

inline std::vector<Nal> splitNals(const std::string &annexb) {
    std::vector<Nal> ret;
    mediakit::splitAnnexB(annexb.data(), annexb.size(), [&](const char *p, size_t n, size_t prefix) {
        ret.push_back({std::string(p + prefix, n - prefix), prefix});
    });
    return ret;
}

// Body of the first ISO BMFF box of the given type found anywhere in the file (e.g. "avcC", "hvcC").
inline std::string findBox(const std::string &file, const char *type) {
    size_t pos = 0;
    while ((pos = file.find(type, pos)) != std::string::npos) {
        if (pos >= 4) {
            auto p = reinterpret_cast<const uint8_t *>(file.data()) + pos - 4;
            size_t size = mediakit::getBe32(p);
            if (size >= 8 && pos - 4 + size <= file.size()) return file.substr(pos + 4, size - 8);
        }
        pos += 4;
    }
    return std::string();
}

// Writes syntax elements MSB first, for hand-made parameter sets.
class BitWriter {
public:
    BitWriter &u(uint64_t v, unsigned n) {
        for (unsigned i = n; i > 0; --i) {
            _cur = static_cast<uint8_t>((_cur << 1) | ((v >> (i - 1)) & 1));
            if (++_bits == 8) flushByte();
        }
        return *this;
    }
    BitWriter &ue(uint32_t v) {
        uint64_t x = uint64_t(v) + 1;
        unsigned len = 0;
        while ((x >> len) > 1) ++len;
        u(0, len);
        return u(x, len + 1);
    }
    BitWriter &se(int32_t v) { return ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
    // rbsp_trailing_bits, then emulation prevention, behind the given NAL header bytes.
    std::string nal(const std::string &header) {
        u(1, 1);
        while (_bits) u(0, 1);
        std::string out = header;
        int zeros = 0;
        for (char c : _rbsp) {
            auto b = static_cast<uint8_t>(c);
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(c);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void flushByte() {
        _rbsp.push_back(static_cast<char>(_cur));
        _cur = 0;
        _bits = 0;
    }
    std::string _rbsp;
    uint8_t _cur = 0;
    unsigned _bits = 0;
};

// Values ffmpeg's own bitstream reader (trace_headers) prints for the named syntax elements of an Annex-B
// stream, in order of appearance.
inline std::vector<long long> traceHeaders(const std::string &annexb_path, const std::string &format,
                                           const std::string &element) {
    std::string out = runCommand("ffmpeg -nostdin -v trace -f " + format + " -i '" + annexb_path +
                                 "' -c copy -bsf:v trace_headers -f null - 2>&1");
    std::vector<long long> values;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto pos = line.find(" " + element + " ");
        auto eq = line.rfind(" = ");
        if (pos == std::string::npos || eq == std::string::npos || line.find("trace_headers") == std::string::npos)
            continue;
        values.push_back(atoll(line.c_str() + eq + 3));
    }
    return values;
}

} // namespace testmedia
