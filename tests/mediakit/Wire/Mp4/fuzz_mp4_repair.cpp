// Recordings as a crash (or a broken disk) may leave them, driven by the fuzzer, through the
// finisher that repairs them: it may refuse a file, but never crash, read out of bounds or leave
// a "finished" file whose boxes do not add up.
//
// Input: [mode][bytes...]. Mode bit 0: the bytes are the whole file; otherwise they follow a valid
// recording header (H.264 + AAC), so the fuzzer works on the fragments. Bit 1: fast start.
// Bit 2: the bytes are a script of samples written through the fragment builder, 4 bytes each
// ([track, sync, end of fragment][duration][size / 4][cts]), and the last two bytes cut the file
// that results, as a crash would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mediakit/Wire/Mp4/Mp4FragmentedFile.h"

using namespace mediakit;

namespace {

std::string header() {
    Mp4TrackParams v;
    v.codec = CodecH264;
    v.extradata = std::string("\x01\x64\x00\x1f\xff\xe1\x00\x04\x67\x64\x00\x1f\x01\x00\x02\x68\xee", 17);
    v.width = 320;
    v.height = 240;
    Mp4TrackParams a;
    a.codec = CodecAAC;
    a.extradata = std::string("\x12\x10", 2);
    a.sample_rate = 44100;
    a.channels = 2;
    Mp4RecordingInfo info;
    info.app = "live";
    info.stream = "fuzz";
    return mp4RecordingHeader({v, a}, info);
}

// The top-level boxes of the file tile it exactly.
bool tiles(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    uint64_t off = 0, size = static_cast<uint64_t>(st.st_size);
    bool ok = true;
    while (ok && off < size) {
        uint8_t h[8];
        ok = pread(fd, h, 8, static_cast<off_t>(off)) == 8;
        uint64_t n = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
        ok = ok && n >= 8 && off + n <= size;
        off += n;
    }
    close(fd);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static const std::string kHeader = header();
    static const std::string kPath = "/tmp/qx_fuzz_mp4_repair." + std::to_string(getpid()) + ".mp4";
    std::string file = (data[0] & 1) ? std::string() : kHeader;
    if (data[0] & 4) {
        Mp4FragmentBuilder builder(2);
        uint64_t t[2] = {0, 0};
        size_t i = 1;
        for (; i + 4 <= size; i += 4) {
            size_t track = data[i] & 1;
            builder.add(track, t[track], data[i + 1], static_cast<int8_t>(data[i + 3]), data[i] & 2,
                        std::string(size_t(data[i + 2]) * 4, 'x'));
            t[track] += data[i + 1];
            if (data[i] & 4) file += builder.take();
        }
        if (!builder.empty()) file += builder.take();
        if (i + 2 <= size) file.resize(std::min(file.size(), size_t((data[i] << 8) | data[i + 1]) + kHeader.size()));
    } else {
        file.append(reinterpret_cast<const char *>(data) + 1, size - 1);
    }
    int fd = open(kPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) abort();
    close(fd);
    Mp4Finisher::Result result;
    if (Mp4Finisher::finish(kPath, data[0] & 2, result, false)) {
        if (!tiles(kPath)) abort();
        // Finishing a finished file changes nothing that matters.
        Mp4Finisher::Result again;
        if (!Mp4Finisher::finish(kPath, data[0] & 2, again, false)) abort();
        if (!(data[0] & 2) && again.samples != result.samples) abort();
    }
    unlink(kPath.c_str());
    unlink((kPath + ".faststart").c_str());
    return 0;
}
