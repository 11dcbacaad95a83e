/*
 * Writes recordings as fragmented MP4 and turns them into plain MP4 files afterwards. A recording
 * is the output of mp4RecordingHeader followed by the fragments that Mp4FragmentBuilder gathers
 * through add and hands out through take, so a file cut short still holds its earlier fragments.
 * Mp4Finisher::finish walks the top-level boxes, feeds the header and then each fragment into an
 * Index, and has buildMoov turn the gathered sample tables into one moov. That moov is either
 * appended to the same file, with the fragment boxes renamed to free, or placed at the front of a
 * copy that replaces the file.
 */
#include "mediakit/Wire/Mp4/Mp4FragmentedFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "mediakit/Wire/Bytes.h"
#include "mediakit/Wire/Mp4/Mp4Boxes.h"

namespace mediakit {

namespace {

using namespace mp4box;

// Marks the recorder's uuid box (ISO/IEC 14496-12 4.2 extended type).
const uint8_t kInfoUuid[16] = {0x71, 0x78, 0x5f, 0x7a, 0x6c, 0x6d, 0x6b, 0x2d,
                               0x72, 0x65, 0x63, 0x6f, 0x72, 0x64, 0x00, 0x01};

// Movie-level durations are in milliseconds, while media durations stay in the track's own
// timescale.
constexpr uint32_t kMovieTimescale = 1000;

// The sample_is_non_sync_sample bit of sample_flags (ISO/IEC 14496-12 8.8.3.1).
constexpr uint32_t kNonSyncBit = 0x00010000;

// tfhd and trun flags (8.8.7.1, 8.8.8.1).
constexpr uint32_t kTfhdBaseOffset = 0x000001;
constexpr uint32_t kTfhdDescription = 0x000002;
constexpr uint32_t kTfhdDuration = 0x000008;
constexpr uint32_t kTfhdSize = 0x000010;
constexpr uint32_t kTfhdFlags = 0x000020;
constexpr uint32_t kTrunFirstFlags = 0x000004;

// Boxes read back are bounded: a moov or moof of a recording is far smaller.
constexpr uint64_t kMaxMetaBoxBytes = 64ull * 1024 * 1024;

// Packs the characters in the order in which a big-endian 32-bit read yields them, so the result
// compares directly with a type read from a file.
uint32_t fourcc(const char *cc) {
    return (uint32_t(uint8_t(cc[0])) << 24) | (uint32_t(uint8_t(cc[1])) << 16) | (uint32_t(uint8_t(cc[2])) << 8) |
           uint8_t(cc[3]);
}

// Nested boxes follow the C++ scopes: cfg and esds are declared after entry and so end inside it.
void writeSampleEntry(ByteWriter &w, const Mp4TrackParams &t, uint32_t track_id) {
    if (t.video()) {
        bool h264 = t.codec == CodecH264;
        // "hvc1": parameter sets only in the hvcC record, as Apple players want.
        Mp4Box entry(w, h264 ? "avc1" : "hvc1");
        w.zeros(6);
        w.u16(1); // data_reference_index
        w.zeros(16);
        w.u16(static_cast<uint32_t>(t.width));
        w.u16(static_cast<uint32_t>(t.height));
        w.u32(0x00480000); // 72 dpi
        w.u32(0x00480000);
        w.u32(0);
        w.u16(1);    // frame_count
        w.zeros(32); // compressorname
        w.u16(0x0018);
        w.u16(0xFFFF);
        Mp4Box cfg(w, h264 ? "avcC" : "hvcC");
        w.bytes(t.extradata);
        return;
    }
    Mp4Box entry(w, "mp4a");
    w.zeros(6);
    w.u16(1);
    w.zeros(8);
    w.u16(static_cast<uint32_t>(t.channels > 0 ? t.channels : 2));
    w.u16(16);
    w.zeros(4);
    uint32_t rate = t.timescale();
    // The rate is 16.16 fixed point, so 65536 and above do not fit and are written as 0: 48000 is
    // stored as 48000 << 16, 96000 as 0.
    w.u32(rate < 65536 ? rate << 16 : 0);
    Mp4Box esds(w, "esds", 0, 0);
    // Descriptor lengths come before their contents, so the sizes are worked out from the inside
    // out. For 2 bytes of extradata dsi is 4, dcd is 1 + 1 + 13 + 4 = 19 and sl is 3, which makes
    // the outer length 3 + 19 + 3 = 25. The 13 and the 3 are the fixed fields written below; a
    // field added there must be counted here.
    size_t dsi = descriptorSize(t.extradata.size());
    size_t dcd = descriptorSize(13 + dsi);
    size_t sl = descriptorSize(1);
    writeDescriptorHeader(w, 0x03, 3 + dcd + sl); // ES_Descriptor
    w.u16(track_id);
    w.u8(0);
    writeDescriptorHeader(w, 0x04, 13 + dsi); // DecoderConfigDescriptor
    w.u8(0x40);                               // Audio ISO/IEC 14496-3
    w.u8(0x15);                               // AudioStream
    w.u24(0);
    w.u32(t.bitrate);
    w.u32(t.bitrate);
    writeDescriptorHeader(w, 0x05, t.extradata.size());
    w.bytes(t.extradata);
    writeDescriptorHeader(w, 0x06, 1); // SLConfigDescriptor
    w.u8(0x02);
}

////////////////////////////////////////////////////////////////////////////////
// Reading boxes back

struct Reader {
    // Bounds-checked big-endian reader. pos and n are absolute positions in the string, not
    // relative to a box.
    const uint8_t *p;
    size_t n;
    size_t pos = 0;
    bool ok = true;

    Reader(const std::string &s, size_t from = 0, size_t to = std::string::npos)
        : p(reinterpret_cast<const uint8_t *>(s.data())), n(std::min(to, s.size())), pos(from) {}
    // A failed read sets ok to false for good, and later reads return 0. Callers can therefore
    // read a whole row of fields and test ok once, as long as they do so before using the values.
    bool need(size_t k) {
        if (!ok || pos + k > n) ok = false;
        return ok;
    }
    uint32_t u8() { return need(1) ? p[pos++] : 0; }
    uint32_t u16() {
        if (!need(2)) return 0;
        uint32_t v = (uint32_t(p[pos]) << 8) | p[pos + 1];
        pos += 2;
        return v;
    }
    uint32_t u24() {
        uint32_t hi = u8();
        return (hi << 16) | u16();
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v = (uint32_t(p[pos]) << 24) | (uint32_t(p[pos + 1]) << 16) | (uint32_t(p[pos + 2]) << 8) | p[pos + 3];
        pos += 4;
        return v;
    }
    uint64_t u64() {
        // The high half is read in a statement of its own, because C++ does not fix which operand
        // of | is evaluated first.
        uint64_t hi = u32();
        return (hi << 32) | u32();
    }
};

// A box inside a buffer: [start, end), payload from `body`.
struct Span {
    // Positions are absolute in the buffer that was searched, so they can be passed straight back
    // to children with the same buffer to go one level down.
    uint32_t type = 0;
    size_t start = 0, body = 0, end = 0;
};

// The boxes between from and to; stops at the first one that does not fit.
std::vector<Span> children(const std::string &buf, size_t from, size_t to) {
    // Boxes found before a malformed one are still returned, so callers have to check that the
    // boxes they need are there.
    std::vector<Span> out;
    size_t pos = from;
    while (pos + 8 <= to) {
        Reader r(buf, pos, to);
        uint64_t size = r.u32();
        uint32_t type = r.u32();
        size_t header = 8;
        if (size == 1) {
            size = r.u64();
            header = 16;
        } else if (size == 0) {
            size = to - pos;
        }
        // With size at least as large as the header, pos grows in each round and the loop ends.
        if (!r.ok || size < header || size > to - pos) break;
        out.push_back(Span{type, pos, pos + header, pos + static_cast<size_t>(size)});
        pos += static_cast<size_t>(size);
    }
    return out;
}

// Returns the first match as a pointer into the vector, so the vector has to outlive it; callers
// keep the result of children in a local variable for this reason.
const Span *find(const std::vector<Span> &boxes, const char *type) {
    uint32_t t = fourcc(type);
    for (auto &b : boxes) {
        if (b.type == t) return &b;
    }
    return nullptr;
}

////////////////////////////////////////////////////////////////////////////////
// File I/O

bool preadAll(int fd, void *buf, size_t n, uint64_t off) {
    // pread may deliver less than asked for, so the loop goes on from where it stopped. End of
    // file before n bytes counts as failure, and the buffer may then be partly filled.
    auto *p = static_cast<char *>(buf);
    while (n) {
        ssize_t k = pread(fd, p, n, static_cast<off_t>(off));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
        off += static_cast<uint64_t>(k);
    }
    return true;
}

bool pwriteAll(int fd, const void *buf, size_t n, uint64_t off) {
    // Continues after short writes and interrupted calls. On failure some of the bytes may already
    // be in the file, which is why finish cuts the file back when writing the index fails.
    auto *p = static_cast<const char *>(buf);
    while (n) {
        ssize_t k = pwrite(fd, p, n, static_cast<off_t>(off));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
        off += static_cast<uint64_t>(k);
    }
    return true;
}

bool readString(int fd, uint64_t off, uint64_t n, std::string &out) {
    // The size comes from the file, so it is bounded before memory is reserved for it.
    if (n > kMaxMetaBoxBytes) return false;
    out.resize(static_cast<size_t>(n));
    return n == 0 || preadAll(fd, &out[0], out.size(), off);
}

// A top-level box of the file.
struct FileBox {
    // Like Span, but with 64-bit offsets into the file, since a recording may be larger than what
    // is read into memory.
    uint32_t type = 0;
    uint64_t start = 0, body = 0, end = 0;
};

// The top-level box at `off`; false when its header or its end lies beyond the file.
bool readFileBox(int fd, uint64_t off, uint64_t file_size, FileBox &box) {
    // A box whose end lies beyond the file is refused, which is how a recording cut off in the
    // middle of a write is noticed. With a file of 1000 bytes, a box at 900 that claims 500 bytes
    // fails because only 100 are left.
    if (off + 8 > file_size) return false;
    uint8_t h[16];
    if (!preadAll(fd, h, 8, off)) return false;
    uint64_t size = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
    box.type = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
    uint64_t header = 8;
    if (size == 1) {
        if (off + 16 > file_size || !preadAll(fd, h + 8, 8, off + 8)) return false;
        size = 0;
        for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
        header = 16;
    } else if (size == 0) {
        size = file_size - off;
    }
    if (size < header || size > file_size - off) return false;
    box.start = off;
    box.body = off + header;
    box.end = off + size;
    return true;
}

void parseInfo(const std::string &uuid_box, const Span &b, Mp4RecordingInfo &info, bool &have) {
    // The 16-byte identifier has to match before anything is stored, so uuid boxes of other kinds
    // leave info and have unchanged.
    if (b.end - b.body < 16 || memcmp(uuid_box.data() + b.body, kInfoUuid, 16) != 0) return;
    std::string text = uuid_box.substr(b.body + 16, b.end - b.body - 16);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // The line is split at its first '=', so "stream=a=b" gives the value "a=b". Unknown keys
        // and lines without '=' are passed over, and a key that does not occur leaves its field as
        // it was.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "vhost")
            info.vhost = value;
        else if (key == "app")
            info.app = value;
        else if (key == "stream")
            info.stream = value;
        else if (key == "start_ms")
            info.start_ms = strtoull(value.c_str(), nullptr, 10);
    }
    have = true;
}

////////////////////////////////////////////////////////////////////////////////
// Sample tables rebuilt from the fragments

struct TrackTable {
    // Sample tables of one track in the run-length form in which stts and ctts are stored. Once
    // samples have been added, next_decode - first_decode equals the sum of the stts durations;
    // addFragment and stretchLastTo change both sides together, and mediaDuration relies on it.
    uint32_t id = 0;
    uint32_t timescale = 0;
    uint32_t default_duration = 0, default_size = 0, default_flags = 0; // trex
    std::string tkhd, hdlr, stsd;
    std::vector<std::string> minf_other; // vmhd/smhd, dinf
    uint16_t language = 0x55C4;

    // One entry per sample. Its length is therefore also the 1-based number of the sample added
    // last, which is what sync stores.
    std::vector<uint32_t> sizes;
    std::vector<std::pair<uint32_t, uint32_t>> stts; // count, delta
    std::vector<std::pair<uint32_t, int32_t>> ctts;  // count, offset
    bool any_cts = false, negative_cts = false;
    std::vector<uint32_t> sync; // 1-based
    struct Chunk {
        uint64_t offset, bytes;
        uint32_t count;
    };
    // One chunk per trun, because the samples of a trun lie next to each other in the file.
    std::vector<Chunk> chunks;
    bool started = false;
    uint64_t first_decode = 0, next_decode = 0;

    uint64_t mediaDuration() const { return next_decode - first_decode; }

    // Equal neighbours share an entry: durations 3000, 3000, 3600 become (2, 3000), (1, 3600).
    void addDuration(uint32_t d) {
        if (!stts.empty() && stts.back().second == d) {
            ++stts.back().first;
        } else {
            stts.emplace_back(1, d);
        }
    }
    void addCts(int32_t c) {
        // Zero offsets are recorded too, since ctts has to cover every sample once it is written.
        // any_cts decides whether it is written, negative_cts which version it needs.
        if (c) any_cts = true;
        if (c < 0) negative_cts = true;
        if (!ctts.empty() && ctts.back().second == c) {
            ++ctts.back().first;
        } else {
            ctts.emplace_back(1, c);
        }
    }
    // The last sample lasts until `t` (a later fragment starts there).
    void stretchLastTo(uint64_t t) {
        // The last sample is split off its run so that it alone grows. With stts (3, 3000),
        // next_decode 9000 and t = 9600, the result is (2, 3000), (1, 3600). A gap whose duration
        // would not fit in 32 bits changes nothing.
        if (sizes.empty() || t <= next_decode || stts.empty()) return;
        uint64_t extra = t - next_decode;
        uint64_t d = stts.back().second + extra;
        if (d > UINT32_MAX) return;
        if (stts.back().first > 1) {
            --stts.back().first;
            stts.emplace_back(1, static_cast<uint32_t>(d));
        } else {
            stts.back().second = static_cast<uint32_t>(d);
        }
        next_decode = t;
    }
};

// Collects what finish learns from the file. parseInit fills tracks and by_id; after that tracks
// keeps its length, so the positions in by_id stay valid while addFragment adds samples.
struct Index {
    std::vector<TrackTable> tracks;
    std::map<uint32_t, size_t> by_id;
    uint64_t samples = 0;

    // Takes the whole box including its 8-byte header and does not look at the type, so a header
    // already renamed to free is read in the same way. Tracks that lack a needed box are passed
    // over, and a later fragment that names such a track is refused by addFragment.
    bool parseInit(const std::string &moov, std::string &error) {
        auto top = children(moov, 8, moov.size());
        for (auto &trak : top) {
            if (trak.type == fourcc("mvex")) {
                for (auto &trex : children(moov, trak.body, trak.end)) {
                    if (trex.type != fourcc("trex")) continue;
                    Reader r(moov, trex.body + 4, trex.end);
                    uint32_t id = r.u32();
                    r.u32();
                    uint32_t dur = r.u32(), size = r.u32(), flags = r.u32();
                    // Defaults go to tracks read so far, so mvex has to come after the trak boxes,
                    // as mp4RecordingHeader writes it.
                    for (auto &t : tracks) {
                        if (t.id == id && r.ok) {
                            t.default_duration = dur;
                            t.default_size = size;
                            t.default_flags = flags;
                        }
                    }
                }
                continue;
            }
            if (trak.type != fourcc("trak")) continue;
            TrackTable t;
            auto tb = children(moov, trak.body, trak.end);
            const Span *tkhd = find(tb, "tkhd");
            const Span *mdia = find(tb, "mdia");
            if (!tkhd || !mdia) continue;
            t.tkhd = moov.substr(tkhd->start, tkhd->end - tkhd->start);
            // t.tkhd keeps its box header because buildMoov writes it out whole, so reading starts
            // 8 bytes in.
            Reader tr(t.tkhd, 8);
            uint32_t version = tr.u8();
            tr.u24();
            if (version == 1) {
                tr.u64();
                tr.u64();
            } else {
                tr.u32();
                tr.u32();
            }
            t.id = tr.u32();
            auto mb = children(moov, mdia->body, mdia->end);
            const Span *mdhd = find(mb, "mdhd");
            const Span *hdlr = find(mb, "hdlr");
            const Span *minf = find(mb, "minf");
            if (!mdhd || !hdlr || !minf || !tr.ok) continue;
            Reader mr(moov, mdhd->body, mdhd->end);
            uint32_t mv = mr.u8();
            mr.u24();
            if (mv == 1) {
                mr.u64();
                mr.u64();
                t.timescale = mr.u32();
                mr.u64();
            } else {
                mr.u32();
                mr.u32();
                t.timescale = mr.u32();
                mr.u32();
            }
            t.language = static_cast<uint16_t>(mr.u16());
            t.hdlr = moov.substr(hdlr->start, hdlr->end - hdlr->start);
            for (auto &c : children(moov, minf->body, minf->end)) {
                // Of the sample table only the stsd is kept, since the other tables are rebuilt
                // from the fragments. The remaining children of minf are copied unchanged.
                if (c.type == fourcc("stbl")) {
                    auto sb = children(moov, c.body, c.end);
                    if (const Span *stsd = find(sb, "stsd")) t.stsd = moov.substr(stsd->start, stsd->end - stsd->start);
                } else {
                    t.minf_other.push_back(moov.substr(c.start, c.end - c.start));
                }
            }
            // A zero timescale is refused here because durations are later divided by it.
            if (!mr.ok || !t.timescale || t.stsd.empty()) continue;
            // Taken before push_back, when size() is the position the track is about to get.
            by_id[t.id] = tracks.size();
            tracks.push_back(std::move(t));
        }
        if (tracks.empty()) {
            error = "no usable track in the header";
            return false;
        }
        return true;
    }

    // One moof whose mdat spans [mdat_body, mdat_end) of the file at moof_offset. False (nothing
    // taken) when it is malformed or points outside its mdat.
    bool addFragment(const std::string &moof, uint64_t moof_offset, uint64_t mdat_body, uint64_t mdat_end) {
        // Samples of one trun, gathered before anything is stored. The tracks are changed after
        // the whole moof has been checked, so a fragment that turns out bad halfway leaves no
        // samples behind.
        struct Run {
            size_t track;
            uint64_t decode;
            bool have_decode;
            uint64_t offset;
            std::vector<uint32_t> dur, size, flags;
            std::vector<int32_t> cts;
        };
        std::vector<Run> runs;
        uint64_t prev_traf_end = moof_offset;
        for (auto &traf : children(moof, 8, moof.size())) {
            if (traf.type != fourcc("traf")) continue;
            auto kids = children(moof, traf.body, traf.end);
            const Span *tfhd = find(kids, "tfhd");
            if (!tfhd) return false;
            Reader h(moof, tfhd->body, tfhd->end);
            uint32_t hflags = h.u32() & 0xFFFFFF;
            uint32_t id = h.u32();
            auto it = by_id.find(id);
            if (!h.ok || it == by_id.end()) return false;
            TrackTable &t = tracks[it->second];
            // Data offsets count from the moof if the flag says so, otherwise from the end of the
            // previous traf's data, which for the first traf is the moof too. An explicit base
            // offset overrides both.
            uint64_t base = (hflags & kTfhdBaseIsMoof) ? moof_offset : prev_traf_end;
            if (hflags & kTfhdBaseOffset) base = h.u64();
            // Optional fields have no markers of their own; their order is fixed. Even an unused
            // one has to be read, or the fields after it would be taken from the wrong place.
            if (hflags & kTfhdDescription) h.u32();
            uint32_t def_dur = (hflags & kTfhdDuration) ? h.u32() : t.default_duration;
            uint32_t def_size = (hflags & kTfhdSize) ? h.u32() : t.default_size;
            uint32_t def_flags = (hflags & kTfhdFlags) ? h.u32() : t.default_flags;
            if (!h.ok) return false;
            bool have_decode = false;
            uint64_t decode = 0;
            uint64_t pos = base;
            for (auto &k : kids) {
                if (k.type == fourcc("tfdt")) {
                    Reader r(moof, k.body, k.end);
                    uint32_t v = r.u8();
                    r.u24();
                    // Both decode and pos run on from one trun to the next, so a second trun in
                    // the same traf starts where the first one ended.
                    decode = v == 1 ? r.u64() : r.u32();
                    if (!r.ok) return false;
                    have_decode = true;
                } else if (k.type == fourcc("trun")) {
                    Reader r(moof, k.body, k.end);
                    uint32_t v = r.u8();
                    uint32_t f = r.u24();
                    uint32_t count = r.u32();
                    Run run;
                    run.track = it->second;
                    run.have_decode = have_decode;
                    run.decode = decode;
                    if (f & kTrunDataOffset) {
                        // The offset is signed and counts from base: base 5000 and offset 700 put
                        // the samples at 5700.
                        int32_t off = static_cast<int32_t>(r.u32());
                        pos = base + static_cast<int64_t>(off);
                    }
                    uint32_t first_flags = (f & kTrunFirstFlags) ? r.u32() : def_flags;
                    // Limits count by the size of the box before the vectors grow, so a damaged
                    // count cannot demand memory out of proportion. Runs written by take use 16
                    // bytes per sample and stay well below the limit.
                    if (!r.ok || count > (k.end - k.body) / 4 + 1) return false;
                    run.offset = pos;
                    uint64_t bytes = 0;
                    for (uint32_t i = 0; i < count; ++i) {
                        uint32_t d = (f & kTrunDuration) ? r.u32() : def_dur;
                        uint32_t s = (f & kTrunSize) ? r.u32() : def_size;
                        // A sample's own flags come first, then the first-sample flags for sample
                        // 0, then the default.
                        uint32_t fl =
                            (f & kTrunFlags) ? r.u32() : (i == 0 && (f & kTrunFirstFlags) ? first_flags : def_flags);
                        int32_t c = 0;
                        if (f & kTrunCtsOffset) {
                            uint32_t raw = r.u32();
                            // Offsets are unsigned in version 0 and capped so that they stay
                            // positive in an int32_t; from version 1 on the same 32 bits are
                            // signed.
                            c = v == 0 ? static_cast<int32_t>(std::min<uint32_t>(raw, INT32_MAX))
                                       : static_cast<int32_t>(raw);
                        }
                        if (!r.ok) return false;
                        run.dur.push_back(d);
                        run.size.push_back(s);
                        run.flags.push_back(fl);
                        run.cts.push_back(c);
                        bytes += s;
                        decode += d;
                    }
                    // The run has to lie inside the mdat that follows its moof. Chunk offsets and
                    // the fast-start copy are taken from these numbers without further checks.
                    if (run.offset < mdat_body || run.offset + bytes > mdat_end) return false;
                    pos = run.offset + bytes;
                    have_decode = true;
                    runs.push_back(std::move(run));
                }
            }
            prev_traf_end = pos;
        }
        // A moof without samples counts as malformed, which ends the scan in finish.
        if (runs.empty()) return false;
        for (auto &run : runs) {
            TrackTable &t = tracks[run.track];
            if (run.dur.empty()) continue;
            // A start later than next_decode is a gap, and it is added to the sample before it so
            // that the track keeps its timing. A start at or before next_decode is not used, and
            // the samples simply follow on.
            uint64_t start = run.have_decode ? run.decode : t.next_decode;
            if (!t.started) {
                t.started = true;
                t.first_decode = t.next_decode = start;
            } else if (start > t.next_decode) {
                t.stretchLastTo(start);
            }
            uint64_t bytes = 0;
            for (size_t i = 0; i < run.dur.size(); ++i) {
                t.sizes.push_back(run.size[i]);
                t.addDuration(run.dur[i]);
                t.addCts(run.cts[i]);
                // The size has been added above, so sizes.size() is already this sample's 1-based
                // number.
                if (!(run.flags[i] & kNonSyncBit)) t.sync.push_back(static_cast<uint32_t>(t.sizes.size()));
                t.next_decode += run.dur[i];
                bytes += run.size[i];
            }
            t.chunks.push_back(TrackTable::Chunk{run.offset, bytes, static_cast<uint32_t>(run.dur.size())});
            samples += run.dur.size();
        }
        return true;
    }

    // Presentation end of a track in the movie timescale.
    static uint64_t movieEnd(const TrackTable &t) {
        // Counts from time 0 of the movie, so a late start is included: first_decode 9000 and a
        // media duration of 90000 at timescale 90000 give 99000 * 1000 / 90000 = 1100.
        return (t.first_decode + t.mediaDuration()) * kMovieTimescale / t.timescale;
    }

    double durationSeconds() const {
        double d = 0;
        for (auto &t : tracks) {
            if (t.sizes.empty()) continue;
            d = std::max(d, double(t.first_decode + t.mediaDuration()) / t.timescale);
        }
        return d;
    }

    // The plain moov. Chunk offsets: `remap` maps a chunk to its place in the finished file.
    template <typename Remap> std::string buildMoov(bool co64, Remap remap) const {
        // Changes nothing in the index, so it can be called several times. The length of the
        // result depends on co64 but not on the offsets that remap returns, and finish uses this
        // to learn the size before it knows the offsets. Tracks without samples are left out.
        std::string out;
        ByteWriter w(out);
        uint64_t movie_dur = 0;
        uint32_t next_id = 1;
        for (auto &t : tracks) {
            if (!t.sizes.empty()) movie_dur = std::max(movie_dur, movieEnd(t));
            // Counts tracks without samples as well, so the next id lies above every id of the
            // header.
            next_id = std::max(next_id, t.id + 1);
        }
        Mp4Box moov(w, "moov");
        {
            // Version 1 has 64-bit times and durations; it is used when the duration does not fit
            // in 32 bits.
            bool v1 = movie_dur > UINT32_MAX;
            Mp4Box mvhd(w, "mvhd", v1 ? 1 : 0, 0);
            if (v1) {
                w.u64(0);
                w.u64(0);
                w.u32(kMovieTimescale);
                w.u64(movie_dur);
            } else {
                w.u32(0);
                w.u32(0);
                w.u32(kMovieTimescale);
                w.u32(static_cast<uint32_t>(movie_dur));
            }
            w.u32(0x00010000);
            w.u16(0x0100);
            w.zeros(10);
            writeMatrix(w);
            w.zeros(24);
            w.u32(next_id);
        }
        for (auto &t : tracks) {
            if (t.sizes.empty()) continue;
            Mp4Box trak(w, "trak");
            {
                std::string tkhd = t.tkhd;
                uint64_t end = movieEnd(t);
                // The stored tkhd is reused and only its duration replaced. The duration follows
                // two times, the track id and a reserved field: with 4-byte times it is at 8 + 4 +
                // 8 + 8 = 28, with 8-byte times at 8 + 4 + 16 + 8 = 36. In the 32-bit form a
                // longer duration is capped.
                if (!tkhd.empty() && uint8_t(tkhd[8]) == 1 && tkhd.size() >= 44) {
                    ByteWriter tw(tkhd);
                    tw.patch32(36, static_cast<uint32_t>(end >> 32));
                    tw.patch32(40, static_cast<uint32_t>(end));
                } else if (tkhd.size() >= 32) {
                    ByteWriter(tkhd).patch32(28, static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX)));
                }
                w.bytes(tkhd);
            }
            if (t.first_decode) {
                // The track starts later than the file: an empty edit keeps it in step.
                Mp4Box edts(w, "edts");
                // Edit durations are in the movie timescale. A track that starts at 4800 with
                // timescale 48000 gets a gap of 100 and the entries (100, -1) and (media, 0),
                // where media time -1 marks the empty edit. A start of less than one millisecond
                // rounds to 0 and leaves the second entry alone.
                uint64_t gap = t.first_decode * kMovieTimescale / t.timescale;
                uint64_t media = t.mediaDuration() * kMovieTimescale / t.timescale;
                bool v1 = gap > UINT32_MAX || media > UINT32_MAX;
                Mp4Box elst(w, "elst", v1 ? 1 : 0, 0);
                w.u32(gap ? 2 : 1);
                auto entry = [&](uint64_t dur, int64_t media_time) {
                    if (v1) {
                        w.u64(dur);
                        w.u64(static_cast<uint64_t>(media_time));
                    } else {
                        w.u32(static_cast<uint32_t>(dur));
                        w.u32(static_cast<uint32_t>(media_time));
                    }
                    w.u16(1);
                    w.u16(0);
                };
                if (gap) entry(gap, -1);
                entry(media, 0);
            }
            Mp4Box mdia(w, "mdia");
            {
                // Unlike mvhd and tkhd, this duration is in the track's timescale and does not
                // include the late start.
                uint64_t d = t.mediaDuration();
                bool v1 = d > UINT32_MAX;
                Mp4Box mdhd(w, "mdhd", v1 ? 1 : 0, 0);
                if (v1) {
                    w.u64(0);
                    w.u64(0);
                    w.u32(t.timescale);
                    w.u64(d);
                } else {
                    w.u32(0);
                    w.u32(0);
                    w.u32(t.timescale);
                    w.u32(static_cast<uint32_t>(d));
                }
                w.u16(t.language);
                w.u16(0);
            }
            w.bytes(t.hdlr);
            Mp4Box minf(w, "minf");
            for (auto &b : t.minf_other) w.bytes(b);
            Mp4Box stbl(w, "stbl");
            w.bytes(t.stsd);
            {
                Mp4Box stts(w, "stts", 0, 0);
                w.u32(static_cast<uint32_t>(t.stts.size()));
                for (auto &e : t.stts) {
                    w.u32(e.first);
                    w.u32(e.second);
                }
            }
            // Without ctts the presentation times equal the decode times, so the box is left out
            // when the offsets are all zero. Negative offsets need version 1.
            if (t.any_cts) {
                Mp4Box ctts(w, "ctts", t.negative_cts ? 1 : 0, 0);
                w.u32(static_cast<uint32_t>(t.ctts.size()));
                for (auto &e : t.ctts) {
                    w.u32(e.first);
                    w.u32(static_cast<uint32_t>(e.second));
                }
            }
            // A track without stss has sync samples only, so the box is left out exactly when each
            // sample is one. A track with no sync sample still gets the box, with zero entries.
            if (t.sync.size() != t.sizes.size()) {
                Mp4Box stss(w, "stss", 0, 0);
                w.u32(static_cast<uint32_t>(t.sync.size()));
                for (uint32_t s : t.sync) w.u32(s);
            }
            {
                Mp4Box stsc(w, "stsc", 0, 0);
                // An entry is written where the sample count per chunk changes: chunks of 25, 25
                // and 30 samples become (1, 25) and (3, 30). The number of entries is known after
                // the loop, so its place is kept and filled in later.
                size_t at = w.pos();
                w.u32(0);
                uint32_t entries = 0, last = 0;
                for (size_t i = 0; i < t.chunks.size(); ++i) {
                    if (i == 0 || t.chunks[i].count != last) {
                        w.u32(static_cast<uint32_t>(i + 1));
                        w.u32(t.chunks[i].count);
                        w.u32(1);
                        last = t.chunks[i].count;
                        ++entries;
                    }
                }
                w.patch32(at, entries);
            }
            {
                Mp4Box stsz(w, "stsz", 0, 0);
                // A common sample size of 0 says that the table of single sizes follows.
                w.u32(0);
                w.u32(static_cast<uint32_t>(t.sizes.size()));
                for (uint32_t s : t.sizes) w.u32(s);
            }
            {
                Mp4Box stco(w, co64 ? "co64" : "stco", 0, 0);
                w.u32(static_cast<uint32_t>(t.chunks.size()));
                for (auto &c : t.chunks) {
                    uint64_t off = remap(c);
                    if (co64) {
                        w.u64(off);
                    } else {
                        w.u32(static_cast<uint32_t>(off));
                    }
                }
            }
        }
        // The other boxes end with their scope, but moov would live until after the return
        // statement has been evaluated, so it is closed by hand first.
        moov.close();
        return out;
    }
};

bool isType(uint32_t type, const char *cc) {
    return type == fourcc(cc);
}

// The first child type of a box in the file (0 when it has none).
uint32_t firstChildType(int fd, const FileBox &box) {
    // Lets finish recognise a free box that used to be a header or a fragment: renaming changes
    // the type of the outer box but not its children.
    if (box.body + 8 > box.end) return 0;
    uint8_t h[8];
    if (!preadAll(fd, h, 8, box.body)) return 0;
    return (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
}

class Fd {
public:
    // Owns the descriptor and closes it on every way out of the function. Pass get() around
    // instead of a copy, since a copy would close the same descriptor again.
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    int get() const { return _fd; }
    int release() {
        int fd = _fd;
        _fd = -1;
        return fd;
    }

private:
    int _fd;
};

// Reads errno, so it has to run before any other call that may change it.
std::string errnoText(const char *what) {
    return std::string(what) + ": " + strerror(errno);
}

} // namespace

// Units for the decode times, durations and offsets given to Mp4FragmentBuilder::add. In video 40
// ms are 3600 ticks; in audio a tick is one sample. The fallback also keeps the value from being
// zero, and spanMs divides by it.
uint32_t Mp4TrackParams::timescale() const {
    if (video()) return 90000;
    return sample_rate > 0 ? static_cast<uint32_t>(sample_rate) : 44100;
}

// Track i gets id i + 1, the same rule as in Mp4FragmentBuilder::take, so both have to be given
// the tracks in the same order. finish relies on the order of boxes too: the uuid before the moov,
// mvhd as its first child and mvex after the traks.
std::string mp4RecordingHeader(const std::vector<Mp4TrackParams> &tracks, const Mp4RecordingInfo &info) {
    std::string out;
    out.reserve(1024);
    ByteWriter w(out);
    {
        Mp4Box ftyp(w, "ftyp");
        w.fourcc("isom");
        w.u32(512);
        w.fourcc("isom");
        w.fourcc("iso2");
        bool h264 = false;
        for (auto &t : tracks) h264 = h264 || t.codec == CodecH264;
        if (h264) w.fourcc("avc1");
        w.fourcc("mp41");
    }
    {
        Mp4Box uuid(w, "uuid");
        w.bytes(kInfoUuid, sizeof(kInfoUuid));
        // Line breaks separate the entries of this text, so they are removed from the values;
        // otherwise one value could be read back as several entries.
        auto clean = [](std::string s) {
            s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }), s.end());
            return s;
        };
        std::string text = "vhost=" + clean(info.vhost) + "\napp=" + clean(info.app) +
                           "\nstream=" + clean(info.stream) + "\nstart_ms=" + std::to_string(info.start_ms) + "\n";
        w.bytes(text);
    }
    Mp4Box moov(w, "moov");
    {
        Mp4Box mvhd(w, "mvhd", 0, 0);
        w.u32(0);
        w.u32(0);
        w.u32(kMovieTimescale);
        // The duration is 0 because it is not known while recording. buildMoov writes the real
        // one.
        w.u32(0);
        w.u32(0x00010000);
        w.u16(0x0100);
        w.zeros(10);
        writeMatrix(w);
        w.zeros(24);
        w.u32(static_cast<uint32_t>(tracks.size() + 1));
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        const auto &t = tracks[i];
        const uint32_t id = static_cast<uint32_t>(i + 1);
        Mp4Box trak(w, "trak");
        {
            Mp4Box tkhd(w, "tkhd", 0, 0x000003); // enabled, in movie
            w.u32(0);
            w.u32(0);
            w.u32(id);
            w.u32(0);
            w.u32(0);
            w.zeros(8);
            w.u16(0);
            w.u16(0);
            w.u16(t.video() ? 0 : 0x0100);
            w.u16(0);
            writeMatrix(w);
            // Width and height are 16.16 fixed point, so 1920 is stored as 1920 << 16.
            w.u32(static_cast<uint32_t>(t.width) << 16);
            w.u32(static_cast<uint32_t>(t.height) << 16);
        }
        Mp4Box mdia(w, "mdia");
        {
            Mp4Box mdhd(w, "mdhd", 0, 0);
            w.u32(0);
            w.u32(0);
            w.u32(t.timescale());
            w.u32(0);
            w.u16(0x55C4); // "und"
            w.u16(0);
        }
        writeHandler(w, t.video());
        Mp4Box minf(w, "minf");
        writeMediaInformationHeader(w, t.video());
        Mp4Box stbl(w, "stbl");
        {
            Mp4Box stsd(w, "stsd", 0, 0);
            w.u32(1);
            writeSampleEntry(w, t, id);
        }
        // These tables have to be present but stay empty, because the samples are described in the
        // fragments.
        for (const char *empty : {"stts", "stsc", "stco"}) {
            Mp4Box b(w, empty, 0, 0);
            w.u32(0);
        }
        {
            Mp4Box stsz(w, "stsz", 0, 0);
            w.u32(0);
            w.u32(0);
        }
    }
    {
        Mp4Box mvex(w, "mvex");
        for (size_t i = 0; i < tracks.size(); ++i) {
            // The default duration, size and flags are 0, since take writes these values for each
            // sample.
            Mp4Box trex(w, "trex", 0, 0);
            w.u32(static_cast<uint32_t>(i + 1));
            w.u32(1);
            w.u32(0);
            w.u32(0);
            w.u32(0);
        }
    }
    // The size of moov has to be filled in before out is returned.
    moov.close();
    return out;
}

////////////////////////////////////////////////////////////////////////////////

void Mp4FragmentBuilder::add(size_t track, uint64_t decode_time, uint32_t duration, int32_t cts_offset, bool sync,
                             const std::string &data) {
    // A track index out of range is ignored.
    if (track >= _tracks.size()) return;
    auto &t = _tracks[track];
    // Only the first decode time of a fragment is stored, and later samples are placed by adding
    // up durations. The durations passed in therefore have to reach from one sample to the next.
    if (t.samples.empty()) t.first_decode_time = decode_time;
    // take writes a version 0 trun, whose offsets are unsigned, so a negative offset becomes 0.
    t.samples.push_back(Sample{duration, static_cast<uint32_t>(data.size()), std::max<int32_t>(0, cts_offset), sync});
    t.data.append(data);
}

bool Mp4FragmentBuilder::empty() const {
    for (auto &t : _tracks) {
        if (!t.samples.empty()) return false;
    }
    return true;
}

// Gives the length of the longest track, not the sum: three video samples of 3600 ticks give 10800
// * 1000 / 90000 = 120. params has to be in the same order as the builder's tracks.
uint64_t Mp4FragmentBuilder::spanMs(const std::vector<Mp4TrackParams> &params) const {
    uint64_t span = 0;
    for (size_t i = 0; i < _tracks.size() && i < params.size(); ++i) {
        uint64_t ticks = 0;
        for (auto &s : _tracks[i].samples) ticks += s.duration;
        span = std::max(span, ticks * 1000 / params[i].timescale());
    }
    return span;
}

// Returns the moof and mdat as one string and empties the tracks for the next fragment. Check
// empty() first: without samples the result is a moof without any traf, which finish takes as the
// end of the usable file.
std::string Mp4FragmentBuilder::take() {
    size_t total = 0;
    for (auto &t : _tracks) total += t.data.size();
    std::string out;
    out.reserve(total + 128 + 16 * 64);
    ByteWriter w(out);
    std::vector<std::pair<size_t, size_t>> patches; // where, data offset within mdat payload
    {
        Mp4Box moof(w, "moof");
        {
            Mp4Box mfhd(w, "mfhd", 0, 0);
            w.u32(++_sequence);
        }
        size_t data_offset = 0;
        for (size_t i = 0; i < _tracks.size(); ++i) {
            auto &t = _tracks[i];
            if (t.samples.empty()) continue;
            Mp4Box traf(w, "traf");
            {
                Mp4Box tfhd(w, "tfhd", 0, kTfhdBaseIsMoof);
                w.u32(static_cast<uint32_t>(i + 1));
            }
            {
                Mp4Box tfdt(w, "tfdt", 1, 0);
                w.u64(t.first_decode_time);
            }
            Mp4Box trun(w, "trun", 0, kTrunDataOffset | kTrunDuration | kTrunSize | kTrunFlags | kTrunCtsOffset);
            w.u32(static_cast<uint32_t>(t.samples.size()));
            // The distance to the media data depends on the size of the finished moof, so the
            // place of the field is noted here and filled in after the box is closed.
            patches.emplace_back(w.pos(), data_offset);
            w.u32(0);
            for (auto &s : t.samples) {
                w.u32(s.duration);
                w.u32(s.size);
                w.u32(s.sync ? kSyncSampleFlags : kNonSyncSampleFlags);
                w.u32(static_cast<uint32_t>(s.cts));
            }
            data_offset += t.data.size();
        }
    }
    size_t moof_size = out.size();
    // The 8 is the mdat header. With a moof of 300 bytes and 5000 bytes of video, the video offset
    // is 308 and that of the audio after it 5308.
    for (auto &p : patches) w.patch32(p.first, static_cast<uint32_t>(moof_size + 8 + p.second));
    w.u32(static_cast<uint32_t>(8 + total));
    w.fourcc("mdat");
    for (auto &t : _tracks) {
        w.bytes(t.data);
        t.data.clear();
        t.samples.clear();
    }
    return out;
}

////////////////////////////////////////////////////////////////////////////////

bool Mp4Finisher::readInfo(const std::string &path, Mp4RecordingInfo &info) {
    // Opened for reading only, so the file stays as it is.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return false;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t off = 0;
    // The recorder writes its box directly after ftyp, so the first four boxes are enough and a
    // long recording is not walked to its end.
    for (int i = 0; i < 4; ++i) {
        FileBox b;
        if (!readFileBox(fd.get(), off, size, b)) return false;
        if (isType(b.type, "uuid")) {
            std::string box;
            if (!readString(fd.get(), b.start, b.end - b.start, box)) return false;
            bool have = false;
            parseInfo(box, Span{b.type, 0, static_cast<size_t>(b.body - b.start), box.size()}, info, have);
            if (have) return true;
        }
        off = b.end;
    }
    return false;
}

// Works on a recording that was closed normally, cut off in a write, or left by an interrupted
// finish. Returns false with result.error set when there is nothing to index or a write fails. On
// a file finished in place it starts again from the renamed boxes, and on a fast-start file it
// only reports the duration and size.
bool Mp4Finisher::finish(const std::string &path, bool fast_start, Result &result, bool sync) {
    result = Result();
    Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        result.error = errnoText("cannot open it");
        return false;
    }
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);

    FileBox ftyp, uuid, init;
    bool have_ftyp = false, have_uuid = false, have_init = false, init_is_plain = false;
    std::vector<FileBox> moofs;
    Index index;
    uint64_t off = 0, valid_end = 0;
    uint64_t plain_mdat_end = 0;
    // off is where the next box is read, and valid_end is the end of what will be kept. Until the
    // first fragment both move together; after it only a complete moof and mdat pair moves
    // valid_end, so whatever follows the last good pair is dropped.
    for (;;) {
        FileBox b;
        if (!readFileBox(fd.get(), off, file_size, b)) break;
        if (!have_ftyp) {
            if (!isType(b.type, "ftyp")) {
                result.error = "not an MP4 file";
                return false;
            }
            have_ftyp = true;
            ftyp = b;
            valid_end = off = b.end;
            continue;
        }
        // An earlier finish may have renamed some of these boxes to free, and their first child
        // then tells what they were. A mixture of renamed and original boxes is read like an
        // untouched recording.
        uint32_t first = (isType(b.type, "free") || isType(b.type, "moov") || isType(b.type, "moof"))
                             ? firstChildType(fd.get(), b)
                             : 0;
        if (isType(b.type, "uuid") && !have_init) {
            std::string box;
            if (readString(fd.get(), b.start, b.end - b.start, box)) {
                parseInfo(box, Span{b.type, 0, static_cast<size_t>(b.body - b.start), box.size()}, result.info,
                          result.had_info);
                if (result.had_info) {
                    uuid = b;
                    have_uuid = true;
                }
            }
        } else if (!have_init && (isType(b.type, "moov") || isType(b.type, "free")) && first == fourcc("mvhd")) {
            std::string moov;
            if (!readString(fd.get(), b.start, b.end - b.start, moov)) {
                result.error = "header too large";
                return false;
            }
            auto kids = children(moov, 8, moov.size());
            // A moov without mvex does not announce fragments, so the file is already a plain one.
            init_is_plain = isType(b.type, "moov") && !find(kids, "mvex");
            if (!index.parseInit(moov, result.error)) return false;
            have_init = true;
            init = b;
        } else if (have_init && (isType(b.type, "moof") || (isType(b.type, "free") && first == fourcc("mfhd")))) {
            FileBox mdat;
            // The mdat has to follow its moof directly and be complete. Otherwise the scan ends
            // here, and valid_end still marks the end of the previous pair.
            if (!readFileBox(fd.get(), b.end, file_size, mdat) || !isType(mdat.type, "mdat")) break;
            std::string moof;
            if (!readString(fd.get(), b.start, b.end - b.start, moof) ||
                !index.addFragment(moof, b.start, mdat.body, mdat.end)) {
                break;
            }
            moofs.push_back(b);
            valid_end = off = mdat.end;
            continue;
        } else if (have_init && isType(b.type, "moov")) {
            // Appended by a finish that did not complete: rebuilt below.
            break;
        } else if (isType(b.type, "mdat") && init_is_plain) {
            plain_mdat_end = b.end;
        }
        off = b.end;
        // Boxes such as ftyp, uuid and the header count as kept even though no fragment has been
        // seen yet.
        if (moofs.empty()) valid_end = off;
    }
    if (!have_init) {
        result.error = "no header";
        return false;
    }
    if (moofs.empty()) {
        if (init_is_plain && plain_mdat_end) {
            // Already finished (an interrupted fast start renamed its copy into place).
            std::string moov;
            readString(fd.get(), init.start, init.end - init.start, moov);
            auto kids = children(moov, 8, moov.size());
            if (const Span *mvhd = find(kids, "mvhd")) {
                Reader r(moov, mvhd->body, mvhd->end);
                uint32_t v = r.u8();
                r.u24();
                // The two times skipped below are 8 bytes wide in version 1 and 4 in version 0,
                // and the duration changes its width with them.
                uint64_t scale, dur;
                if (v == 1) {
                    r.u64();
                    r.u64();
                    scale = r.u32();
                    dur = r.u64();
                } else {
                    r.u32();
                    r.u32();
                    scale = r.u32();
                    dur = r.u32();
                }
                if (r.ok && scale) result.duration = double(dur) / scale;
            }
            result.file_size = file_size;
            return true;
        }
        result.error = "no complete fragment";
        return false;
    }
    result.samples = index.samples;
    result.duration = index.durationSeconds();
    result.dropped_bytes = file_size - valid_end;

    if (!fast_start) {
        // The moov goes behind the media data, so chunk offsets all lie below valid_end and stay
        // what they were in the recording.
        const bool co64 = valid_end > UINT32_MAX;
        std::string moov = index.buildMoov(co64, [](const TrackTable::Chunk &c) { return c.offset; });
        // Cut before writing, so that a longer old tail cannot remain behind the new moov.
        if (valid_end < file_size && ftruncate(fd.get(), static_cast<off_t>(valid_end)) != 0) {
            result.error = errnoText("cannot cut off the incomplete end");
            return false;
        }
        if (!pwriteAll(fd.get(), moov.data(), moov.size(), valid_end)) {
            result.error = errnoText("cannot write the index");
            // Leave the file as a fragmented one.
            (void)!ftruncate(fd.get(), static_cast<off_t>(valid_end));
            return false;
        }
        // The index is on the disk before the fragments' boxes are hidden, so a cut at any
        // point leaves a file that one of the two readings finds whole.
        if (sync) fdatasync(fd.get());
        const char freeType[4] = {'f', 'r', 'e', 'e'};
        // Just the 4 type bytes after the size are replaced. Sizes and positions stay the same, so
        // the chunk offsets in the new moov remain right and players step over the old boxes as
        // free space.
        bool ok = pwriteAll(fd.get(), freeType, 4, init.start + 4);
        for (auto &m : moofs) ok = ok && pwriteAll(fd.get(), freeType, 4, m.start + 4);
        if (!ok) {
            result.error = errnoText("cannot finish the layout");
            return false;
        }
        if (sync) fdatasync(fd.get());
        result.file_size = valid_end + moov.size();
        return true;
    }

    // Fast start: ftyp, uuid, moov, one mdat, written beside the file and renamed over it.
    uint64_t media_bytes = 0;
    for (auto &t : index.tracks) {
        for (auto &c : t.chunks) media_bytes += c.bytes;
    }
    std::string head;
    {
        std::string ftyp_bytes, uuid_bytes;
        readString(fd.get(), ftyp.start, ftyp.end - ftyp.start, ftyp_bytes);
        if (have_uuid) readString(fd.get(), uuid.start, uuid.end - uuid.start, uuid_bytes);
        head = ftyp_bytes + uuid_bytes;
    }
    // The size field of mdat has 32 bits. Beyond that the header takes the 16-byte form with a
    // 64-bit size.
    const bool large_mdat = media_bytes + 16 > UINT32_MAX;
    const uint64_t mdat_header = large_mdat ? 16 : 8;
    // Chunks keep their order in the file: sort all of them by source offset.
    std::vector<const TrackTable::Chunk *> order;
    for (auto &t : index.tracks) {
        for (auto &c : t.chunks) order.push_back(&c);
    }
    std::sort(order.begin(), order.end(),
              [](const TrackTable::Chunk *a, const TrackTable::Chunk *b) { return a->offset < b->offset; });
    std::map<uint64_t, uint64_t> placed; // source offset -> offset within the new mdat payload
    {
        uint64_t at = 0;
        for (auto *c : order) {
            // Chunks at 1000 (500 bytes) and 1900 (300 bytes) are placed at 0 and 500: what lay
            // between them, such as a moof, is not copied.
            placed[c->offset] = at;
            at += c->bytes;
        }
    }
    bool co64 = false;
    std::string moov;
    // The chunk offsets depend on the size of the moov, which depends on whether they take 4 or 8
    // bytes. The first pass assumes 4. If the end of the file then lies beyond 32 bits, co64
    // becomes true, the moov comes out larger than the probe, and the second pass measures again
    // with 8 bytes.
    for (int pass = 0; pass < 2; ++pass) {
        uint64_t probe_size = index.buildMoov(co64, [](const TrackTable::Chunk &) { return 0; }).size();
        uint64_t payload = head.size() + probe_size + mdat_header;
        co64 = payload + media_bytes > UINT32_MAX;
        moov = index.buildMoov(co64, [&](const TrackTable::Chunk &c) { return payload + placed[c.offset]; });
        if (moov.size() == probe_size) break;
    }
    const std::string tmp = path + ".faststart";
    // Removes the copy left by an interrupted run, which would make the O_EXCL open below fail.
    unlink(tmp.c_str());
    Fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0) {
        result.error = errnoText("cannot create the fast-start copy");
        return false;
    }
    std::string mdat;
    {
        ByteWriter w(mdat);
        if (large_mdat) {
            w.u32(1);
            w.fourcc("mdat");
            w.u64(media_bytes + 16);
        } else {
            w.u32(static_cast<uint32_t>(media_bytes + 8));
            w.fourcc("mdat");
        }
    }
    uint64_t wr = 0;
    // wr follows the write position, and the parts have to go out in the order assumed for
    // payload: head, moov, mdat header, then the chunks.
    bool ok = pwriteAll(out.get(), head.data(), head.size(), wr);
    wr += head.size();
    ok = ok && pwriteAll(out.get(), moov.data(), moov.size(), wr);
    wr += moov.size();
    ok = ok && pwriteAll(out.get(), mdat.data(), mdat.size(), wr);
    wr += mdat.size();
    std::string buf;
    for (auto *c : order) {
        if (!ok) break;
        for (uint64_t done = 0; done < c->bytes && ok;) {
            // Copies at most 1 MiB at a time, so memory use does not grow with the recording.
            size_t n = static_cast<size_t>(std::min<uint64_t>(c->bytes - done, 1 << 20));
            buf.resize(n);
            ok = preadAll(fd.get(), &buf[0], n, c->offset + done) && pwriteAll(out.get(), buf.data(), n, wr);
            wr += n;
            done += n;
        }
    }
    // Flushed before the rename, so that the file's name does not come to point at data that has
    // not reached the disk.
    if (ok && sync) ok = fdatasync(out.get()) == 0;
    // Up to the rename the recording has only been read, so a failure before it leaves the
    // recording usable. The rename puts the copy in its place in one step.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        // The message is made before unlink, which could overwrite errno.
        result.error = errnoText("cannot write the fast-start copy");
        unlink(tmp.c_str());
        return false;
    }
    result.file_size = wr;
    return true;
}

} // namespace mediakit
