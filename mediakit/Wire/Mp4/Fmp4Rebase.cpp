/*
 * Rewrites the movie fragment box of a shared fragment so that its sequence number and decode
 * times suit one player. setInitSegment has to come first, because rebase refuses a fragment that
 * names a track without a known timescale. rebase lets parse find the field offsets and durations,
 * calls anchorAt for the first fragment and whenever the input numbering does not rise, and then
 * maps decode times through outTime. The anchor, the sequence offset and the end of what was sent
 * carry over from one fragment to the next. Times of different tracks are compared by converting
 * them with mulDiv.
 */
#include "mediakit/Wire/Mp4/Fmp4Rebase.h"

#include <cstring>

namespace mediakit {

namespace {

uint32_t rd32(const char *p) {
    const auto *u = reinterpret_cast<const uint8_t *>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

uint64_t rd64(const char *p) {
    return (uint64_t(rd32(p)) << 32) | rd32(p + 4);
}

void wr32(char *p, uint32_t v) {
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

void wr64(char *p, uint64_t v) {
    wr32(p, uint32_t(v >> 32));
    wr32(p + 4, uint32_t(v));
}

// One box header inside [pos, end): its type, where its payload begins and where it ends.
struct Box {
    char type[4];
    size_t begin; // start of the box
    size_t body;  // first byte after the header
    size_t end;   // one past the last byte
};

bool readBox(const char *data, size_t pos, size_t end, Box &box) {
    if (end < pos || end - pos < 8) {
        return false;
    }
    uint64_t size = rd32(data + pos);
    size_t header = 8;
    if (size == 1) {
        if (end - pos < 16) {
            return false;
        }
        size = rd64(data + pos + 8);
        header = 16;
    } else if (size == 0) {
        size = end - pos; // to the end of the enclosing space
    }
    // The size is compared with end - pos instead of being added to pos, so a huge 64-bit size
    // cannot wrap round. Refusing a size below the header length means that a walk moves on by at
    // least 8 bytes per box and must end.
    if (size < header || size > end - pos) {
        return false;
    }
    memcpy(box.type, data + pos + 4, 4);
    box.begin = pos;
    box.body = pos + header;
    box.end = pos + size_t(size);
    return true;
}

bool isType(const Box &box, const char *type) {
    return memcmp(box.type, type, 4) == 0;
}

// Calls fn(box) for every child box in [pos, end); false when the children do not tile the space.
template <typename Fn> bool forEachBox(const char *data, size_t pos, size_t end, Fn &&fn) {
    // One to seven bytes left over make readBox fail, so the walk reports false although fn has
    // already seen the boxes before them.
    while (pos < end) {
        Box box;
        if (!readBox(data, pos, end, box) || !fn(box)) {
            return false;
        }
        pos = box.end;
    }
    return true;
}

} // namespace

// Splitting a into quotient and remainder keeps the products small. With a = 135000, b = 48000 and
// c = 90000, q is 1 and r is 45000, so high is 48000, low is 24000 and the result 72000. A zero c
// gives 0 instead of a division by zero.
uint64_t mulDiv(uint64_t a, uint32_t b, uint32_t c) {
    if (c == 0) {
        return 0;
    }
    const uint64_t q = a / c, r = a % c;
    // q * b overflows only for results past 2^64.
    if (b && q > UINT64_MAX / b) {
        return UINT64_MAX;
    }
    const uint64_t high = q * b;
    const uint64_t low = (r * b) / c; // r < c < 2^32 and b < 2^32: fits
    return high > UINT64_MAX - low ? UINT64_MAX : high + low;
}

// The results of the walks are not looked at, so tracks found before a malformed box still count.
// Entries are added or overwritten by track id; ids from an earlier init segment stay in the map.
bool Fmp4Rebase::setInitSegment(const char *data, size_t size) {
    bool found = false;
    forEachBox(data, 0, size, [&](const Box &top) {
        if (!isType(top, "moov")) {
            return true;
        }
        forEachBox(data, top.body, top.end, [&](const Box &trak) {
            if (!isType(trak, "trak")) {
                return true;
            }
            uint32_t track_id = 0, timescale = 0;
            forEachBox(data, trak.body, trak.end, [&](const Box &b) {
                if (isType(b, "tkhd") && b.end - b.body >= 4) {
                    const bool v1 = uint8_t(data[b.body]) == 1;
                    // Version and flags are followed by two times, 4 bytes wide in version 0 and 8
                    // in version 1, so the id is at body + 12 or body + 20.
                    const size_t at = b.body + 4 + (v1 ? 16 : 8);
                    if (at + 4 <= b.end) {
                        track_id = rd32(data + at);
                    }
                } else if (isType(b, "mdia")) {
                    forEachBox(data, b.body, b.end, [&](const Box &m) {
                        if (isType(m, "mdhd") && m.end - m.body >= 4) {
                            const bool v1 = uint8_t(data[m.body]) == 1;
                            const size_t at = m.body + 4 + (v1 ? 16 : 8);
                            if (at + 4 <= m.end) {
                                timescale = rd32(data + at);
                            }
                        }
                        return true;
                    });
                }
                return true;
            });
            if (track_id && timescale) {
                _timescale[track_id] = timescale;
                found = true;
            }
            return true;
        });
        return true;
    });
    return found;
}

// Offsets count from the start of data, where the moof begins, so they fit the copy made by rebase
// as well. Offset 0 stands for "not found", since no field can lie inside the moof's own header.
// The output parameters may be partly filled when the result is false.
bool Fmp4Rebase::parse(const char *data, size_t size, size_t &moof_size, size_t &seq_at, uint32_t &seq, TrafInfo *trafs,
                       size_t &ntraf) const {
    Box moof;
    if (!readBox(data, 0, size, moof) || !isType(moof, "moof")) {
        return false;
    }
    moof_size = moof.end;
    seq_at = 0;
    ntraf = 0;
    bool ok = forEachBox(data, moof.body, moof.end, [&](const Box &b) {
        if (isType(b, "mfhd")) {
            if (b.end - b.body < 8) {
                return false;
            }
            seq_at = b.body + 4;
            seq = rd32(data + seq_at);
            return true;
        }
        if (!isType(b, "traf")) {
            return true;
        }
        // The caller's array has kMaxTraf entries, so a ninth traf fails the fragment instead of
        // being written past the end.
        if (ntraf == kMaxTraf) {
            return false;
        }
        TrafInfo info;
        bool have_tfhd = false;
        uint32_t default_duration = 0;
        bool traf_ok = forEachBox(data, b.body, b.end, [&](const Box &t) {
            const size_t len = t.end - t.body;
            if (isType(t, "tfhd")) {
                if (len < 8) {
                    return false;
                }
                const uint32_t flags = rd32(data + t.body) & 0xFFFFFF;
                info.track_id = rd32(data + t.body + 4);
                // The optional base data offset (8 bytes) and sample description index (4 bytes)
                // come before the default duration and have to be stepped over.
                size_t at = t.body + 8 + ((flags & 0x1) ? 8 : 0) + ((flags & 0x2) ? 4 : 0);
                if ((flags & 0x8) && at + 4 <= t.end) {
                    default_duration = rd32(data + at);
                }
                have_tfhd = true;
            } else if (isType(t, "tfdt")) {
                if (len < 8) {
                    return false;
                }
                info.tfdt_64 = uint8_t(data[t.body]) == 1;
                if (info.tfdt_64 && len < 12) {
                    return false;
                }
                info.tfdt_at = t.body + 4;
                info.decode_time = info.tfdt_64 ? rd64(data + info.tfdt_at) : rd32(data + info.tfdt_at);
            } else if (isType(t, "trun")) {
                if (len < 8) {
                    return false;
                }
                const uint32_t flags = rd32(data + t.body) & 0xFFFFFF;
                const uint32_t count = rd32(data + t.body + 4);
                size_t at = t.body + 8 + ((flags & 0x1) ? 4 : 0) + ((flags & 0x4) ? 4 : 0);
                const size_t per = 4 * (((flags & 0x100) ? 1 : 0) + ((flags & 0x200) ? 1 : 0) +
                                        ((flags & 0x400) ? 1 : 0) + ((flags & 0x800) ? 1 : 0));
                // Dividing checks that count entries fit in the box before the loop reads them.
                // With per 0 the samples carry no fields and the loop is not entered.
                if (at > t.end || (per && count > (t.end - at) / per)) {
                    return false;
                }
                if (flags & 0x100) {
                    for (uint32_t i = 0; i < count; ++i, at += per) {
                        info.duration += rd32(data + at);
                    }
                } else {
                    info.duration += uint64_t(default_duration) * count;
                }
            }
            return true;
        });
        if (!traf_ok || !have_tfhd || !info.tfdt_at) {
            return false;
        }
        trafs[ntraf++] = info;
        return true;
    });
    return ok && seq_at != 0;
}

// The anchor is first expressed in the track's own scale. With ref_time 90000 at scale 90000 and
// out_time 0, a track at 48000 has ref 48000, so an input of 48960 becomes 960, while 47000 lies
// before the start and becomes 0.
uint64_t Fmp4Rebase::outTime(uint64_t in, uint32_t scale) const {
    const uint64_t ref = mulDiv(_anchor.ref_time, scale, _anchor.ref_scale);
    const uint64_t out = mulDiv(_anchor.out_time, scale, _anchor.out_scale);
    if (in >= ref) {
        return in - ref + out;
    }
    // Slightly before the anchor (a track that starts a little earlier than the first fragment).
    return ref - in > out ? 0 : out - (ref - in);
}

// Needs at least one traf, and timescales that rebase has found to be present and non-zero: they
// are used as divisors here.
void Fmp4Rebase::anchorAt(const TrafInfo *trafs, size_t ntraf, uint32_t seq) {
    // The earliest instant of the fragment, whatever track holds it.
    size_t first = 0;
    for (size_t i = 1; i < ntraf; ++i) {
        const uint32_t si = _timescale[trafs[i].track_id], sf = _timescale[trafs[first].track_id];
        if (mulDiv(trafs[i].decode_time, sf, si) < trafs[first].decode_time) {
            first = i;
        }
    }
    _anchor.ref_time = trafs[first].decode_time;
    _anchor.ref_scale = _timescale[trafs[first].track_id];
    _anchor.out_time = _started ? _end_time : 0;
    _anchor.out_scale = _started ? _end_scale : 1;
    // Numbering goes on from the last fragment sent (1 for the first).
    const uint32_t next_out = _started ? _seq_in_last - _seq_offset + 1 : 1;
    // The subtraction may wrap, and the one in rebase wraps back. A first input of 57 gives offset
    // 56 and output 1. If the input restarts at 1 after 60 (output 4), next_out is 5, the offset
    // is 1 - 5 modulo 2^32, and the output is 5.
    _seq_offset = seq - next_out;
    _started = true;
}

// The checks come before the first change, so a false result leaves the anchor, the numbering and
// the caller's moof as they were.
bool Fmp4Rebase::rebase(const char *data, size_t size, std::string &moof, size_t &rest) {
    TrafInfo trafs[kMaxTraf];
    size_t ntraf = 0, moof_size = 0, seq_at = 0;
    uint32_t seq = 0;
    if (!data || !parse(data, size, moof_size, seq_at, seq, trafs, ntraf)) {
        return false;
    }
    for (size_t i = 0; i < ntraf; ++i) {
        auto it = _timescale.find(trafs[i].track_id);
        if (it == _timescale.end() || it->second == 0) {
            return false;
        }
    }
    // A number that repeats or falls sets a new anchor. A jump forward keeps the old one, so the
    // gap shows in the output too.
    if (!_started || seq <= _seq_in_last) {
        if (ntraf == 0) {
            return false;
        }
        anchorAt(trafs, ntraf, seq);
    }
    // Stored after anchorAt, which still needs the previous number to continue from it.
    _seq_in_last = seq;

    moof.assign(data, moof_size);
    // Fields are overwritten in place and the box keeps its length, so data offsets counted from
    // the moof still reach the media data.
    wr32(&moof[seq_at], seq - _seq_offset);
    for (size_t i = 0; i < ntraf; ++i) {
        const uint32_t scale = _timescale[trafs[i].track_id];
        uint64_t t = outTime(trafs[i].decode_time, scale);
        if (trafs[i].tfdt_64) {
            wr64(&moof[trafs[i].tfdt_at], t);
        } else {
            // A 32-bit field: the rebased time is smaller than the one it replaces.
            wr32(&moof[trafs[i].tfdt_at], uint32_t(t));
        }
        const uint64_t end = t + trafs[i].duration;
        // The end is kept in the scale of the track that reached furthest. The second test serves
        // the start, when _end_scale is 1: an end half a second in rounds down to 0 there and
        // would not count as later.
        if (mulDiv(end, _end_scale, scale) > _end_time || (_end_time == 0 && end > 0)) {
            _end_time = end;
            _end_scale = scale;
        }
    }
    rest = moof_size;
    return true;
}

} // namespace mediakit
