// The libavformat plugin: AvInput and AvOutput over FFmpeg's demuxers and muxers.
//
// Built as its own shared library (libqx_zlmk_av.so) and opened by the media library only when a
// source needs it, so FFmpeg is mapped on first use and never at idle. It uses nothing of the
// media library but the records of AvInterface.h.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "mediakit/Av/AvInterface.h"

using namespace mediakit::av;

namespace {

constexpr AVRational kMs = {1, 1000};

// The steady clock does not jump when the system time is set, so deadlines computed from it stay
// correct.
int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string avErrorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof(buf));
    return buf;
}

// These numbers cross the plugin boundary and must stay equal to mediakit::CodecId, and
// avCodecOf() must remain the exact reverse. A result of -1 makes open() leave the stream out.
int codecOf(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_H264:
        return 0;
    case AV_CODEC_ID_HEVC:
        return 1;
    case AV_CODEC_ID_AAC:
        return 2;
    case AV_CODEC_ID_PCM_ALAW:
        return 3;
    case AV_CODEC_ID_PCM_MULAW:
        return 4;
    case AV_CODEC_ID_OPUS:
        return 5;
    default:
        return -1;
    }
}

AVCodecID avCodecOf(int codec) {
    switch (codec) {
    case 0:
        return AV_CODEC_ID_H264;
    case 1:
        return AV_CODEC_ID_HEVC;
    case 2:
        return AV_CODEC_ID_AAC;
    case 3:
        return AV_CODEC_ID_PCM_ALAW;
    case 4:
        return AV_CODEC_ID_PCM_MULAW;
    case 5:
        return AV_CODEC_ID_OPUS;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// The time limit and the stop of one blocking call, asked by FFmpeg's interrupt callback.
struct Interrupt {
    // Never cleared: once interrupted, the object stays stopped, and arm() does not revive it.
    std::atomic<bool> stopped{false};
    // steady-clock microseconds; 0 no limit.
    std::atomic<int64_t> deadline_us{0};
    // Set by the callback at the moment it ends a call, so failure() can tell a passed limit from
    // an ordinary error.
    std::atomic<bool> timed_out{false};

    // FFmpeg polls this while it blocks, and a non-zero return makes it give up. It can run while
    // another thread calls interrupt(), hence the atomics. Relaxed loads are enough because the
    // flags guard no other data.
    static int callback(void *opaque) {
        auto *self = static_cast<Interrupt *>(opaque);
        if (self->stopped.load(std::memory_order_relaxed)) {
            return 1;
        }
        int64_t deadline = self->deadline_us.load(std::memory_order_relaxed);
        if (deadline && nowUs() > deadline) {
            self->timed_out = true;
            return 1;
        }
        return 0;
    }
    // Must precede each blocking call, or the deadline of the previous one would still apply. A
    // limit of 5000 ms becomes now + 5,000,000 microseconds; 0 turns the limit off.
    void arm(uint32_t timeout_ms) {
        timed_out = false;
        deadline_us = timeout_ms ? nowUs() + int64_t(timeout_ms) * 1000 : 0;
    }
    // The result of a failed FFmpeg call, told apart by who ended it.
    int failure(int code, const char *what, std::string &err) const {
        // The stop is tested first, so an interrupt wins when the time limit has passed as well.
        if (stopped) {
            err = std::string(what) + " interrupted";
            return kAvInterrupted;
        }
        if (timed_out) {
            err = std::string(what) + " timed out";
            return kAvTimeout;
        }
        err = std::string(what) + " failed: " + avErrorText(code);
        return kAvError;
    }
};

// The caller frees the result with av_dict_free. An empty map gives a null pointer, which FFmpeg
// takes as a dictionary without entries.
AVDictionary *toDictionary(const AvOptions &options) {
    AVDictionary *dict = nullptr;
    for (auto &kv : options) {
        av_dict_set(&dict, kv.first.c_str(), kv.second.c_str(), 0);
    }
    return dict;
}

// Size of the NAL length fields of an avcC/hvcC record, 0 when the record is not one (Annex-B or
// nothing: packets then carry start codes already).
int nalLengthSize(int codec, const uint8_t *extra, int size) {
    // Byte 0 is the record's version, 1 in both formats, whereas Annex-B data starts with a zero
    // byte. The size checks keep the reads below in bounds.
    if (!extra || size < 7 || extra[0] != 1) {
        return 0;
    }
    if (codec == 0) {
        // The low two bits hold the length size minus one: 0xFF gives 3 + 1 = 4 bytes. The HEVC
        // record keeps the same field in byte 21.
        return (extra[4] & 3) + 1;
    }
    if (codec == 1 && size >= 23) {
        return (extra[21] & 3) + 1;
    }
    return 0;
}

// Length-prefixed NAL units to Annex-B with 4-byte start codes; false when the lengths do not add up.
bool toAnnexB(const uint8_t *data, int size, int length_size, std::string &out) {
    out.clear();
    out.reserve(size + 16);
    int pos = 0;
    while (pos + length_size <= size) {
        uint32_t len = 0;
        for (int i = 0; i < length_size; ++i) {
            len = (len << 8) | data[pos + i];
        }
        pos += length_size;
        // An empty unit would leave a start code with nothing behind it, so it is dropped.
        if (len == 0) {
            continue;
        }
        // The loop condition guarantees pos <= size here, so the difference is not negative.
        // Comparing with what is left, instead of adding len to pos, avoids overflow for a huge
        // length.
        if (len > uint32_t(size - pos)) {
            return false;
        }
        out.append("\x00\x00\x00\x01", 4);
        out.append(reinterpret_cast<const char *>(data + pos), len);
        pos += len;
    }
    // Leftover bytes too few for another length field mean the data was not length-prefixed as
    // assumed.
    return pos == size;
}

// The parameter sets of an avcC/hvcC record as Annex-B, which stream muxers (MPEG-TS, RTSP) want
// in place of the record; "" when the record does not parse.
std::string recordToAnnexB(int codec, const std::string &extra) {
    const auto *p = reinterpret_cast<const uint8_t *>(extra.data());
    const size_t size = extra.size();
    std::string out;
    size_t pos;
    // Copies `count` parameter sets, each behind a 16-bit big-endian length, and moves the shared
    // `pos` past them. Every length is checked against the record's end before it is used.
    auto copy = [&](size_t count) -> bool {
        for (size_t i = 0; i < count; ++i) {
            if (pos + 2 > size) {
                return false;
            }
            size_t len = (size_t(p[pos]) << 8) | p[pos + 1];
            pos += 2;
            if (pos + len > size) {
                return false;
            }
            out.append("\x00\x00\x00\x01", 4);
            out.append(extra, pos, len);
            pos += len;
        }
        return true;
    };
    // AVC layout: the low five bits of byte 5 count the SPS entries, which start at byte 6; one
    // byte with the PPS count follows, then the PPS entries. A byte 5 of 0xE1 means one SPS. Bytes
    // after the last PPS are ignored.
    if (codec == 0 && size >= 7 && p[0] == 1) {
        pos = 6;
        if (!copy(p[5] & 0x1f) || pos >= size) {
            return "";
        }
        size_t pps = p[pos++];
        return copy(pps) ? out : "";
    }
    // HEVC layout: byte 22 counts the arrays, which start at byte 23. Each array has one type byte
    // and a 16-bit count in front of its units. The type is not looked at, so the sets come out in
    // record order.
    if (codec == 1 && size >= 23 && p[0] == 1) {
        size_t arrays = p[22];
        pos = 23;
        for (size_t a = 0; a < arrays; ++a) {
            if (pos + 3 > size) {
                return "";
            }
            size_t count = (size_t(p[pos + 1]) << 8) | p[pos + 2];
            pos += 3;
            if (!copy(count)) {
                return "";
            }
        }
        return out;
    }
    return "";
}

// Demuxes one URL or file. open() builds the list of offered tracks and the table from FFmpeg's
// stream numbers to it; read() uses that table to skip other streams and to normalise each packet.
// _length_size and _last_dts run parallel to _tracks, so the three must grow together.
class FFmpegInput : public AvInput {
public:
    ~FFmpegInput() override {
        if (_ctx) {
            avformat_close_input(&_ctx);
        }
        av_packet_free(&_pkt);
    }

    int open(const std::string &url, const AvOptions &options, uint32_t timeout_ms, std::string &err) override {
        if (_ctx) {
            err = "already open";
            return kAvError;
        }
        _ctx = avformat_alloc_context();
        _pkt = av_packet_alloc();
        if (!_ctx || !_pkt) {
            err = "out of memory";
            return kAvError;
        }
        // Installed before avformat_open_input, so that connecting can already be interrupted or
        // timed out. The context keeps a pointer to _interrupt, a member that stays in place as
        // long as the object does.
        _ctx->interrupt_callback.callback = &Interrupt::callback;
        _ctx->interrupt_callback.opaque = &_interrupt;
        _interrupt.arm(timeout_ms);
        AVDictionary *dict = toDictionary(options);
        int ret = avformat_open_input(&_ctx, url.c_str(), nullptr, &dict);
        // FFmpeg leaves the options it did not recognise in the dictionary, so it has to be freed
        // on success and on failure.
        av_dict_free(&dict);
        if (ret < 0) {
            // avformat_open_input frees the context on failure.
            _ctx = nullptr;
            return _interrupt.failure(ret, "open", err);
        }
        // Runs under the deadline armed above, so opening and probing share one limit. On failure
        // the context stays set until the destructor closes it, and another open() is refused.
        ret = avformat_find_stream_info(_ctx, nullptr);
        if (ret < 0) {
            return _interrupt.failure(ret, "probe", err);
        }
        // Clears the deadline, which would otherwise expire later and abort work outside this
        // call.
        _interrupt.arm(0);
        // Containers may start at a time other than zero. A start_time of 1,400,000 microseconds
        // gives 1400 ms, which fill() subtracts and seek() adds back.
        _start_ms = _ctx->start_time == AV_NOPTS_VALUE ? 0 : av_rescale_q(_ctx->start_time, AV_TIME_BASE_Q, kMs);
        // With H.264, a subtitle and AAC as streams 0, 1 and 2, the table becomes 0, -1, 1: track
        // numbers have no gaps.
        _map.assign(_ctx->nb_streams, -1);
        for (unsigned i = 0; i < _ctx->nb_streams; ++i) {
            AVStream *st = _ctx->streams[i];
            AVCodecParameters *par = st->codecpar;
            int codec = codecOf(par->codec_id);
            if (codec < 0) {
                // Tells the demuxer that packets of this stream are not wanted; read() still drops
                // any that arrive.
                st->discard = AVDISCARD_ALL;
                continue;
            }
            AvTrack track;
            track.index = int(_tracks.size());
            track.codec = codec;
            track.bit_rate = int(par->bit_rate);
            if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
                track.width = par->width;
                track.height = par->height;
                // Falls back to r_frame_rate when no average is known. Both parts must be non-zero
                // before the division: 30000/1001 gives about 29.97, and an unknown rate gives 0.
                AVRational rate = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
                track.fps = rate.num && rate.den ? av_q2d(rate) : 0;
            } else {
                track.sample_rate = par->sample_rate;
                track.channels = par->ch_layout.nb_channels;
                track.sample_bit = par->bits_per_coded_sample > 0 ? par->bits_per_coded_sample : 16;
            }
            if (par->extradata && par->extradata_size > 0) {
                track.extra.assign(reinterpret_cast<const char *>(par->extradata), par->extradata_size);
            }
            if (st->duration != AV_NOPTS_VALUE) {
                track.duration_ms = av_rescale_q(st->duration, st->time_base, kMs);
            }
            // Taken once from the record here, since packets do not say how long their length
            // fields are; 0 leaves them unconverted.
            _length_size.push_back(nalLengthSize(codec, par->extradata, par->extradata_size));
            _last_dts.push_back(0);
            _map[i] = track.index;
            _tracks.push_back(std::move(track));
        }
        if (_tracks.empty()) {
            err = "no stream of a supported codec";
            return kAvError;
        }
        return kAvOk;
    }

    std::vector<AvTrack> tracks() const override { return _tracks; }

    int64_t durationMs() const override {
        // An unknown, zero or negative length is reported as -1, so callers have one value to
        // test.
        if (!_ctx || _ctx->duration == AV_NOPTS_VALUE || _ctx->duration <= 0) {
            return -1;
        }
        return av_rescale_q(_ctx->duration, AV_TIME_BASE_Q, kMs);
    }

    std::string formatName() const override { return _ctx && _ctx->iformat ? _ctx->iformat->name : ""; }

    int read(AvPacket &out, uint32_t timeout_ms, std::string &err) override {
        if (!_ctx) {
            err = "not open";
            return kAvError;
        }
        _interrupt.arm(timeout_ms);
        for (;;) {
            // av_read_frame can return packets it has already buffered without asking the
            // callback, so the stop is checked here too.
            if (_interrupt.stopped) {
                err = "read interrupted";
                return kAvInterrupted;
            }
            int ret = av_read_frame(_ctx, _pkt);
            // An error with the byte stream at its end also counts as the end of input. The stop
            // and timeout flags are ruled out first, so that a call ended by either is reported as
            // such.
            if (ret == AVERROR_EOF ||
                (ret < 0 && avio_feof(_ctx->pb) && !_interrupt.stopped && !_interrupt.timed_out)) {
                err = "end of input";
                return kAvEof;
            }
            if (ret < 0) {
                return _interrupt.failure(ret, "read", err);
            }
            // The bounds check covers streams that appear only after open(), as can happen with
            // MPEG-TS; they have no entry in the table.
            int index =
                _pkt->stream_index >= 0 && size_t(_pkt->stream_index) < _map.size() ? _map[_pkt->stream_index] : -1;
            if (index < 0 || _pkt->size <= 0) {
                av_packet_unref(_pkt);
                continue;
            }
            // fill() copies out of _pkt, so the packet is released only afterwards.
            fill(out, index, _ctx->streams[_pkt->stream_index]);
            av_packet_unref(_pkt);
            return kAvOk;
        }
    }

    int seek(int64_t ms, std::string &err) override {
        if (!_ctx) {
            err = "not open";
            return kAvError;
        }
        _interrupt.arm(0);
        // `ms` counts from the start of the media, while FFmpeg wants the container's own time.
        // With a start of 1400 ms, seeking to 5000 asks for 6,400,000 microseconds. Stream -1
        // selects that microsecond time base.
        int64_t ts = av_rescale_q(ms + _start_ms, kMs, AV_TIME_BASE_Q);
        int ret = av_seek_frame(_ctx, -1, ts, AVSEEK_FLAG_BACKWARD);
        if (ret < 0) {
            return _interrupt.failure(ret, "seek", err);
        }
        return kAvOk;
    }

    void interrupt() override { _interrupt.stopped = true; }

private:
    // Writes every field of `out`, so a caller may reuse one AvPacket. It relies on _pkt still
    // holding the packet just read.
    void fill(AvPacket &out, int index, AVStream *st) {
        const AvTrack &track = _tracks[index];
        out.track = index;
        out.key = (_pkt->flags & AV_PKT_FLAG_KEY) != 0;
        out.prefix = 0;
        const bool video = track.codec == 0 || track.codec == 1;
        // When the lengths do not add up, the packet is copied unchanged, and the assignment below
        // discards any partial conversion.
        if (video && _length_size[index] && toAnnexB(_pkt->data, _pkt->size, _length_size[index], out.data)) {
            // converted
        } else {
            out.data.assign(reinterpret_cast<const char *>(_pkt->data), _pkt->size);
        }
        // Looks for an ADTS header: twelve sync bits followed by a zero layer field. The mask
        // skips the MPEG version bit and the lowest bit. That lowest bit set means no checksum:
        // 0xF1 gives a 7-byte header, 0xF0 gives 9.
        if (track.codec == 2 && _pkt->size > 7 && _pkt->data[0] == 0xFF && (_pkt->data[1] & 0xF6) == 0xF0) {
            out.prefix = (_pkt->data[1] & 1) ? 7 : 9;
        }
        // Each time stands in for the other when one is missing. If both are, the packet repeats
        // the last time of its track, so time does not run backwards.
        int64_t dts = _pkt->dts != AV_NOPTS_VALUE ? _pkt->dts : _pkt->pts;
        int64_t pts = _pkt->pts != AV_NOPTS_VALUE ? _pkt->pts : dts;
        if (dts == AV_NOPTS_VALUE) {
            out.dts_ms = _last_dts[index];
            out.pts_ms = out.dts_ms;
        } else {
            // Relative to the start of the media; decoding may begin slightly before it (B-frames).
            out.dts_ms = av_rescale_q(dts, st->time_base, kMs) - _start_ms;
            out.pts_ms = av_rescale_q(pts, st->time_base, kMs) - _start_ms;
            // With a start of 1400 ms, a dts of 1320 comes out as -80 and is raised to 0; pts is
            // then kept from falling below dts.
            if (out.dts_ms < 0) {
                out.dts_ms = 0;
            }
            if (out.pts_ms < out.dts_ms) {
                out.pts_ms = out.dts_ms;
            }
        }
        _last_dts[index] = out.dts_ms;
    }

    AVFormatContext *_ctx = nullptr;
    AVPacket *_pkt = nullptr;
    Interrupt _interrupt;
    int64_t _start_ms = 0;
    std::vector<AvTrack> _tracks;
    // FFmpeg stream index -> track index (-1 not offered).
    std::vector<int> _map;
    std::vector<int> _length_size;
    std::vector<int64_t> _last_dts;
};

// Muxes packets to one URL or file, in the order open(), write(), close(). _header marks that the
// header went out: write() refuses to run without it, and close() writes a trailer only with it,
// so a partly opened output can still be closed.
class FFmpegOutput : public AvOutput {
public:
    ~FFmpegOutput() override {
        // A destructor cannot report a failure, so the text is dropped. Callers who need the
        // result call close() themselves.
        std::string err;
        if (_ctx) {
            close(err);
        }
        av_packet_free(&_pkt);
    }

    int open(const std::string &url, const std::string &format, const AvOptions &options,
             const std::vector<AvTrack> &tracks, uint32_t timeout_ms, std::string &err) override {
        if (_ctx) {
            err = "already open";
            return kAvError;
        }
        int ret =
            avformat_alloc_output_context2(&_ctx, nullptr, format.empty() ? nullptr : format.c_str(), url.c_str());
        if (ret < 0 || !_ctx) {
            _ctx = nullptr;
            err = "no muxer for " + (format.empty() ? url : format) + ": " + avErrorText(ret);
            return kAvError;
        }
        _pkt = av_packet_alloc();
        _ctx->interrupt_callback.callback = &Interrupt::callback;
        _ctx->interrupt_callback.opaque = &_interrupt;
        _interrupt.arm(timeout_ms);
        for (auto &track : tracks) {
            AVStream *st = avformat_new_stream(_ctx, nullptr);
            if (!st) {
                err = "out of memory";
                return kAvError;
            }
            AVCodecParameters *par = st->codecpar;
            par->codec_id = avCodecOf(track.codec);
            if (track.codec == 0 || track.codec == 1) {
                par->codec_type = AVMEDIA_TYPE_VIDEO;
                par->width = track.width;
                par->height = track.height;
                // Only a request: the muxer may choose another time base while writing the header.
                // For that reason write() converts with the value it finds in the stream.
                st->time_base = kMs;
            } else {
                par->codec_type = AVMEDIA_TYPE_AUDIO;
                par->sample_rate = track.sample_rate;
                av_channel_layout_default(&par->ch_layout, track.channels > 0 ? track.channels : 1);
                // One tick per sample keeps audio times exact; an unknown rate falls back to
                // milliseconds.
                st->time_base = AVRational{1, track.sample_rate > 0 ? track.sample_rate : 1000};
            }
            par->bit_rate = track.bit_rate;
            // Packets are Annex-B: parameter sets go with them in that form.
            std::string extra = track.extra;
            if ((track.codec == 0 || track.codec == 1) && !extra.empty() && uint8_t(extra[0]) == 1) {
                extra = recordToAnnexB(track.codec, extra);
            }
            if (!extra.empty()) {
                // FFmpeg's parsers may read past the end of the data, so zeroed padding follows it
                // and is not counted in extradata_size. The stream owns the buffer, which goes
                // with the context.
                par->extradata = static_cast<uint8_t *>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
                memcpy(par->extradata, extra.data(), extra.size());
                par->extradata_size = int(extra.size());
            }
        }
        // Muxers with AVFMT_NOFILE, such as RTSP, make their own connection. For the others the
        // output is opened here, and the callback is passed again because avio_open2 does not see
        // the context's.
        if (!(_ctx->oformat->flags & AVFMT_NOFILE)) {
            AVIOInterruptCB cb = {&Interrupt::callback, &_interrupt};
            ret = avio_open2(&_ctx->pb, url.c_str(), AVIO_FLAG_WRITE, &cb, nullptr);
            if (ret < 0) {
                return _interrupt.failure(ret, "open", err);
            }
        }
        AVDictionary *dict = toDictionary(options);
        ret = avformat_write_header(_ctx, &dict);
        av_dict_free(&dict);
        if (ret < 0) {
            return _interrupt.failure(ret, "write header", err);
        }
        // Set only after the header succeeded; from here on a trailer is due.
        _header = true;
        _interrupt.arm(0);
        return kAvOk;
    }

    int write(const AvPacket &pkt, uint32_t timeout_ms, std::string &err) override {
        // _header is tested first because _ctx may be null when nothing is open.
        if (!_header || pkt.track < 0 || unsigned(pkt.track) >= _ctx->nb_streams) {
            err = !_header ? "not open" : "no such track";
            return kAvError;
        }
        if (_interrupt.stopped) {
            err = "write interrupted";
            return kAvInterrupted;
        }
        AVStream *st = _ctx->streams[pkt.track];
        // Drops a header such as ADTS, so the muxer gets the bare payload: 207 bytes with a prefix
        // of 7 become 200. A prefix that would leave nothing is ignored.
        const int skip = pkt.prefix > 0 && size_t(pkt.prefix) < pkt.data.size() ? pkt.prefix : 0;
        if (av_new_packet(_pkt, int(pkt.data.size()) - skip) < 0) {
            err = "out of memory";
            return kAvError;
        }
        memcpy(_pkt->data, pkt.data.data() + skip, pkt.data.size() - skip);
        _pkt->stream_index = pkt.track;
        // At a time base of 1/44100, 1000 ms becomes 44100 ticks.
        _pkt->dts = av_rescale_q(pkt.dts_ms, kMs, st->time_base);
        _pkt->pts = av_rescale_q(pkt.pts_ms, kMs, st->time_base);
        if (pkt.key) {
            _pkt->flags |= AV_PKT_FLAG_KEY;
        }
        _interrupt.arm(timeout_ms);
        // Takes over the packet's data and may hold it back to order the streams by dts. The
        // packet is left blank, so the unref that follows does no harm.
        int ret = av_interleaved_write_frame(_ctx, _pkt);
        av_packet_unref(_pkt);
        if (ret < 0) {
            return _interrupt.failure(ret, "write", err);
        }
        return kAvOk;
    }

    int close(std::string &err) override {
        // Closing twice, or without an open, succeeds and does nothing.
        if (!_ctx) {
            return kAvOk;
        }
        int result = kAvOk;
        if (_header) {
            // The destructor may end up here too, so five seconds bound the wait for a peer that
            // no longer answers.
            _interrupt.arm(5000);
            int ret = av_write_trailer(_ctx);
            if (ret < 0) {
                result = _interrupt.failure(ret, "write trailer", err);
            }
        }
        // The trailer is written through pb, so pb closes after it and before the context is
        // freed. A failed trailer does not stop the release; its result is returned at the end.
        if (!(_ctx->oformat->flags & AVFMT_NOFILE) && _ctx->pb) {
            avio_closep(&_ctx->pb);
        }
        avformat_free_context(_ctx);
        _ctx = nullptr;
        _header = false;
        return result;
    }

    void interrupt() override { _interrupt.stopped = true; }

private:
    AVFormatContext *_ctx = nullptr;
    AVPacket *_pkt = nullptr;
    Interrupt _interrupt;
    bool _header = false;
};

const char *versions() {
    // Static, so the returned pointer stays valid after the call.
    static const std::string text = std::string("libavformat ") + AV_STRINGIFY(LIBAVFORMAT_VERSION) + ", libavcodec " +
                                    AV_STRINGIFY(LIBAVCODEC_VERSION) + ", libavutil " + AV_STRINGIFY(LIBAVUTIL_VERSION);
    return text.c_str();
}

// The caller deletes the object through the interface's virtual destructor, whose code is in this
// plugin, so the plugin must stay mapped while any object lives.
AvInput *createInput() {
    return new FFmpegInput();
}

AvOutput *createOutput() {
    return new FFmpegOutput();
}

} // namespace

// C linkage keeps the name unmangled and the visibility attribute exports it. The loader looks it
// up by the text in kAvPluginEntry, so the two have to match.
extern "C" __attribute__((visibility("default"))) const AvPluginApi *qx_zlmk_av_plugin() {
    // Static because the loader keeps the pointer. The values follow the field order of
    // AvPluginApi.
    static const AvPluginApi api = {kAvAbiVersion, &versions, &createInput, &createOutput};
    // Network inputs (RTSP, HTTP) need the network layer once per process.
    static const int network = avformat_network_init();
    (void)network;
    return &api;
}
