#include "mediakit/Record/MP4Recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "mediakit/Core/config.h"
#include "mediakit/Codec/H264.h"
#include "mediakit/Codec/H265.h"
#include "mediakit/Codec/NalUtil.h"
#include "mediakit/Record/RecordFiles.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

StatisticImp(mediakit::MP4Recorder);

namespace mediakit {

namespace {

constexpr int kVideo = 0;
constexpr int kAudio = 1;
// Used for the last frame of a file when no earlier frame tells its length.
constexpr uint64_t kDefaultVideoFrameMs = 40;
constexpr uint64_t kDropLogIntervalMs = 5000;

std::string avError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

// ".HH-MM-SS-<id>.mp4": the hidden name a file has while it is written.
bool unfinishedName(const std::string &name) {
    if (name.size() < 15 || name[0] != '.' || name.compare(name.size() - 4, 4, ".mp4") != 0) {
        return false;
    }
    for (size_t i = 1; i < 9; ++i) {
        const char c = name[i];
        if ((i == 3 || i == 6) ? c != '-' : !isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    if (name[9] != '-') {
        return false;
    }
    for (size_t i = 10; i < name.size() - 4; ++i) {
        if (!isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// Files that a recorder of this stream left unfinished (power loss, a killed process) stay hidden
// and unplayable (no index); on a device they would fill the disk over time. One not written for
// `idle_s` is no longer anybody's file.
void removeUnfinished(const std::string &stream_folder, uint64_t idle_s) {
    const time_t now = time(nullptr);
    toolkit::File::scanDir(
        stream_folder,
        [&](const std::string &path, bool is_dir) {
            if (is_dir) {
                return true;
            }
            const auto slash = path.rfind('/');
            const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            struct stat st;
            if (!unfinishedName(name) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime > now ||
                uint64_t(now - st.st_mtime) < idle_s) {
                return true;
            }
            if (::unlink(path.c_str()) == 0) {
                WarnL << "removed an unfinished recording left by an earlier run: " << path << " (" << st.st_size
                      << " bytes)";
            }
            return true;
        },
        true, true);
}

} // namespace

// What a new file holds: decided on the input thread, used on the writer thread.
struct Mp4FileParams {
    struct Stream {
        bool present = false;
        CodecId codec = CodecInvalid;
        std::string extradata;
        int width = 0, height = 0;
        int sample_rate = 0, channels = 0;
    };
    MediaTuple tuple;
    std::string root;   // RecordInfo::url is relative to it
    std::string folder; // day folder, ending with "/"
    std::string hms;    // "HH-MM-SS" of the start time
    uint64_t start_ms = 0;
    uint64_t id = 0; // makes the hidden name unique
    bool fast_start = false;
    Stream streams[2];
};

// One MP4 file at a time, on the writer thread only.
class Mp4FileWriter {
public:
    ~Mp4FileWriter() { close(); }

    void open(const Mp4FileParams &params) {
        close();
        _params = params;
        _tmp = params.folder + "." + params.hms + "-" + std::to_string(params.id) + ".mp4";
        _packets = 0;
        _end_ms = 0;
        _broken = false;
        for (int i = 0; i < 2; ++i) {
            _index[i] = -1;
            _have_dts[i] = false;
            _last_dts[i] = 0;
        }
        if (!toolkit::File::create_path(params.folder, 0755)) {
            ErrorL << "cannot create record folder " << params.folder << ": " << strerror(errno);
            return;
        }
        int ret = avformat_alloc_output_context2(&_ctx, nullptr, "mp4", _tmp.c_str());
        if (ret < 0 || !_ctx) {
            ErrorL << "mp4 muxer unavailable: " << avError(ret);
            _ctx = nullptr;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            const auto &s = params.streams[i];
            if (!s.present) {
                continue;
            }
            AVStream *st = avformat_new_stream(_ctx, nullptr);
            if (!st) {
                fail("cannot add a stream");
                return;
            }
            st->time_base = AVRational{1, 1000};
            AVCodecParameters *par = st->codecpar;
            if (i == kVideo) {
                par->codec_type = AVMEDIA_TYPE_VIDEO;
                par->codec_id = s.codec == CodecH265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
                par->width = s.width;
                par->height = s.height;
                if (s.codec == CodecH265) {
                    // Parameter sets only in the hvcC record, as "hvc1" requires (and Apple players want).
                    par->codec_tag = MKTAG('h', 'v', 'c', '1');
                }
            } else {
                par->codec_type = AVMEDIA_TYPE_AUDIO;
                par->codec_id = AV_CODEC_ID_AAC;
                par->sample_rate = s.sample_rate;
                av_channel_layout_default(&par->ch_layout, s.channels > 0 ? s.channels : 2);
                par->frame_size = 1024;
            }
            par->extradata = static_cast<uint8_t *>(av_mallocz(s.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata) {
                fail("out of memory");
                return;
            }
            memcpy(par->extradata, s.extradata.data(), s.extradata.size());
            par->extradata_size = static_cast<int>(s.extradata.size());
            _index[i] = st->index;
        }
        ret = avio_open(&_ctx->pb, _tmp.c_str(), AVIO_FLAG_WRITE);
        if (ret < 0) {
            fail("cannot create " + _tmp + ": " + avError(ret));
            return;
        }
        AVDictionary *opts = nullptr;
        if (params.fast_start) {
            av_dict_set(&opts, "movflags", "+faststart", 0);
        }
        ret = avformat_write_header(_ctx, &opts);
        av_dict_free(&opts);
        if (ret < 0) {
            fail("cannot start " + _tmp + ": " + avError(ret));
            return;
        }
        DebugL << "mp4 record started: " << _tmp;
    }

    void write(int stream, const std::string &data, uint64_t dts, uint64_t pts, uint64_t duration, bool key) {
        if (!_ctx || _broken || _index[stream] < 0) {
            return;
        }
        // The muxer refuses decode times that do not increase; repair small glitches of the input.
        if (_have_dts[stream] && dts <= _last_dts[stream]) {
            dts = _last_dts[stream] + 1;
        }
        if (pts < dts) {
            pts = dts;
        }
        _have_dts[stream] = true;
        _last_dts[stream] = dts;

        AVPacket *pkt = av_packet_alloc();
        if (!pkt || av_new_packet(pkt, static_cast<int>(data.size())) < 0) {
            av_packet_free(&pkt);
            fail("out of memory");
            return;
        }
        memcpy(pkt->data, data.data(), data.size());
        pkt->stream_index = _index[stream];
        pkt->dts = static_cast<int64_t>(dts);
        pkt->pts = static_cast<int64_t>(pts);
        pkt->duration = static_cast<int64_t>(duration);
        if (key) {
            pkt->flags |= AV_PKT_FLAG_KEY;
        }
        av_packet_rescale_ts(pkt, AVRational{1, 1000}, _ctx->streams[_index[stream]]->time_base);
        int ret = av_write_frame(_ctx, pkt);
        av_packet_free(&pkt);
        if (ret < 0) {
            // Typically a full disk: keep what is written and finish the file at close.
            ErrorL << "mp4 record write failed on " << _tmp << ": " << avError(ret);
            _broken = true;
            return;
        }
        ++_packets;
        // Presentation end, as players (and ffprobe) report a file's length.
        _end_ms = std::max(_end_ms, pts + duration);
    }

    // Finishes the file, gives it its final name and announces it.
    void close() {
        if (!_ctx) {
            return;
        }
        bool ok = _packets > 0;
        bool started = _ctx->pb != nullptr;
        if (started) {
            int ret = av_write_trailer(_ctx);
            if (ret < 0) {
                ErrorL << "mp4 record cannot finish " << _tmp << ": " << avError(ret);
                ok = false;
            }
            avio_closep(&_ctx->pb);
        }
        avformat_free_context(_ctx);
        _ctx = nullptr;
        if (!ok) {
            if (started && !_packets) {
                DebugL << "mp4 record without frames dropped: " << _tmp;
            }
            toolkit::File::delete_file(_tmp);
            return;
        }
        std::string name;
        std::string path;
        for (unsigned n = 0;; ++n) {
            name = _params.hms + "-" + std::to_string(n) + ".mp4";
            path = _params.folder + name;
            int err = record_files::renameNoReplace(_tmp, path);
            if (!err) {
                break;
            }
            if (err != EEXIST || n >= 10000) {
                ErrorL << "mp4 record cannot rename " << _tmp << " to " << path << ": " << strerror(err);
                return;
            }
        }
        RecordInfo info;
        static_cast<MediaTuple &>(info) = _params.tuple;
        info.start_time = _params.start_ms / 1000;
        info.file_size = toolkit::File::fileSize(path);
        info.time_len = static_cast<double>(_end_ms) / 1000.0;
        info.file_path = path;
        info.file_name = name;
        info.folder = _params.folder;
        info.url = record_files::relativeUrl(_params.root, path);
        InfoL << "mp4 recorded: " << path << ", " << info.file_size << " bytes, " << info.time_len << " s";
        try {
            NOTICE_EMIT(BroadcastRecordMP4Args, Broadcast::kBroadcastRecordMP4, info);
        } catch (const std::exception &ex) {
            ErrorL << "kBroadcastRecordMP4 listener failed: " << ex.what();
        }
    }

private:
    void fail(const std::string &why) {
        ErrorL << "mp4 record: " << why;
        if (_ctx) {
            if (_ctx->pb) {
                avio_closep(&_ctx->pb);
            }
            avformat_free_context(_ctx);
            _ctx = nullptr;
        }
        toolkit::File::delete_file(_tmp);
    }

    Mp4FileParams _params;
    std::string _tmp;
    AVFormatContext *_ctx = nullptr;
    int _index[2] = {-1, -1};
    bool _have_dts[2] = {false, false};
    uint64_t _last_dts[2] = {0, 0};
    uint64_t _packets = 0;
    uint64_t _end_ms = 0;
    bool _broken = false;
};

MP4Recorder::MP4Recorder(const MediaTuple &tuple, Options options) : _tuple(tuple), _options(std::move(options)) {
    _file_writer = std::make_shared<Mp4FileWriter>();
    auto fw = _file_writer;
    // If the process ends while this recorder still exists, the writer finishes the file itself.
    _writer = RecordWriter::create("mp4 writer", _options.max_queue_bytes, [fw]() { fw->close(); });
    // A file being written changes every few seconds; twice the file length (at least ten minutes)
    // without a change means its writer is gone.
    const uint64_t idle_s = std::max<uint64_t>(600, 2 * uint64_t(_options.max_second));
    _writer->post([folder = _options.folder, idle_s]() { removeUnfinished(folder, idle_s); });
    InfoL << "mp4 recording " << _tuple.shortUrl() << " into " << _options.folder << ", files of "
          << _options.max_second << " s";
}

MP4Recorder::~MP4Recorder() {
    flush();
    _writer->close();
    InfoL << "mp4 recording of " << _tuple.shortUrl() << " stopped";
}

bool MP4Recorder::addTrack(const Track::Ptr &track) {
    if (!track) {
        return false;
    }
    int index;
    switch (track->getCodecId()) {
    case CodecH264:
    case CodecH265:
        index = kVideo;
        break;
    case CodecAAC:
        index = kAudio;
        break;
    default:
        WarnL << "mp4 recording of " << _tuple.shortUrl() << " leaves out the " << track->getCodecName() << " track";
        return false;
    }
    if (_streams[index].track) {
        return false;
    }
    if (_file_open) {
        // The next file carries the new track.
        flush();
    }
    _streams[index].track = track;
    return true;
}

void MP4Recorder::resetTracks() {
    flush();
    for (auto &st : _streams) {
        st = StreamState();
    }
    _need_key = false;
}

void MP4Recorder::flush() {
    finishAccessUnit();
    releaseSamples(true);
    if (_file_open) {
        closeFile();
    }
}

bool MP4Recorder::inputFrame(const Frame::Ptr &frame) {
    if (!frame) {
        return false;
    }
    int index = frame->getTrackType() == TrackVideo ? kVideo : kAudio;
    if (frame->getTrackType() == TrackInvalid || !_streams[index].track ||
        _streams[index].track->getCodecId() != frame->getCodecId()) {
        return false;
    }
    if (frame->size() <= frame->prefixSize()) {
        return false;
    }
    if (index == kVideo) {
        inputVideoNal(frame);
        return true;
    }
    Sample s;
    s.stream = kAudio;
    s.dts = frame->dts();
    s.pts = frame->pts();
    s.key = true;
    s.data = std::make_shared<std::string>(frame->data() + frame->prefixSize(), frame->size() - frame->prefixSize());
    queueSample(std::move(s));
    return true;
}

void MP4Recorder::inputVideoNal(const Frame::Ptr &frame) {
    if (_au_open && frame->dts() != _au_dts) {
        finishAccessUnit();
    }
    const char *nal = frame->data() + frame->prefixSize();
    size_t size = frame->size() - frame->prefixSize();
    if (frame->configFrame()) {
        // Carried by the sample entry.
        return;
    }
    uint8_t header = static_cast<uint8_t>(nal[0]);
    bool aud = frame->getCodecId() == CodecH264 ? (header & 0x1F) == H264Frame::NAL_AUD
                                                : ((header >> 1) & 0x3F) == H265Frame::NAL_AUD;
    if (aud) {
        return;
    }
    if (!_au_open) {
        _au_open = true;
        _au_dts = frame->dts();
        _au_pts = frame->pts();
        _au_key = false;
        _au.clear();
    }
    putBe32(_au, static_cast<uint32_t>(size));
    _au.append(nal, size);
    _au_key = _au_key || frame->keyFrame();
}

void MP4Recorder::finishAccessUnit() {
    if (!_au_open) {
        return;
    }
    _au_open = false;
    if (_au.empty()) {
        return;
    }
    Sample s;
    s.stream = kVideo;
    s.dts = _au_dts;
    s.pts = _au_pts;
    s.key = _au_key;
    s.data = std::make_shared<std::string>(std::move(_au));
    _au = std::string();
    queueSample(std::move(s));
}

void MP4Recorder::queueSample(Sample sample) {
    auto &st = _streams[sample.stream];
    if (st.input_any && sample.dts + kMaxInterleaveMs < st.input_dts) {
        // The stream's clock went back (a publisher reconnected, a source restarted): what came
        // before is finished, and the other track will jump the same way.
        WarnL << "mp4 recording of " << _tuple.shortUrl() << ": timestamps went back from " << st.input_dts << " to "
              << sample.dts << " ms, starting a new file";
        flush();
        _have_anchor = false;
        for (auto &other : _streams) {
            other.input_any = false;
        }
    }
    st.input_any = true;
    st.input_dts = sample.dts;
    st.queue.push_back(std::move(sample));
    releaseSamples(false);
}

void MP4Recorder::releaseSamples(bool all) {
    auto &v = _streams[kVideo];
    auto &a = _streams[kAudio];
    for (;;) {
        StreamState *pick = nullptr;
        if (!v.queue.empty() && !a.queue.empty()) {
            pick = v.queue.front().dts <= a.queue.front().dts ? &v : &a;
        } else {
            StreamState *only = !v.queue.empty() ? &v : (!a.queue.empty() ? &a : nullptr);
            StreamState *other = only == &v ? &a : &v;
            // Wait for the other track, but not for longer than a lagging track may take.
            if (only && (all || !other->track || only->queue.back().dts < only->queue.front().dts ||
                         only->queue.back().dts - only->queue.front().dts > kMaxInterleaveMs)) {
                pick = only;
            }
        }
        if (!pick) {
            return;
        }
        Sample s = std::move(pick->queue.front());
        pick->queue.pop_front();
        processSample(s);
    }
}

void MP4Recorder::processSample(Sample &s) {
    auto &st = _streams[s.stream];
    const bool has_video = _streams[kVideo].track != nullptr;
    const uint64_t max_ms = static_cast<uint64_t>(_options.max_second ? _options.max_second : 1) * 1000;

    if (!_file_open) {
        if (has_video && !(s.stream == kVideo && s.key)) {
            return;
        }
        openFile(s);
        if (!_file_open) {
            return;
        }
    } else {
        bool cut = false;
        if (!has_video || (s.stream == kVideo && s.key)) {
            if (s.dts >= _file_start_dts + max_ms) {
                cut = true;
            } else if (has_video && _streams[kVideo].track->getExtraData() != _file_extradata) {
                InfoL << "mp4 recording of " << _tuple.shortUrl() << ": video parameters changed, new file";
                cut = true;
            }
        }
        if (cut) {
            closeFile();
            openFile(s);
            if (!_file_open) {
                return;
            }
        }
    }
    if (!st.in_file || s.dts < _file_start_dts) {
        return;
    }
    if (st.have_last) {
        uint64_t duration = s.dts > st.last.dts ? s.dts - st.last.dts : 0;
        writeSample(st.last, duration);
        if (duration) {
            st.last_duration = duration;
        }
        st.have_last = false;
    }
    if (_need_key) {
        // Audio goes too until the picture is back, so no stretch of a file has sound alone.
        if (s.stream != kVideo || !s.key) {
            ++_dropped;
            return;
        }
        _need_key = false;
    }
    st.last = std::move(s);
    st.have_last = true;
}

void MP4Recorder::openFile(const Sample &first) {
    static std::atomic<uint64_t> s_file_id{0};
    Mp4FileParams params;
    for (int i = 0; i < 2; ++i) {
        auto &track = _streams[i].track;
        auto &p = params.streams[i];
        if (!track || !track->ready()) {
            continue;
        }
        p.extradata = track->getExtraData();
        if (p.extradata.empty()) {
            continue;
        }
        p.present = true;
        p.codec = track->getCodecId();
        if (auto video = std::dynamic_pointer_cast<VideoTrack>(track)) {
            p.width = video->getVideoWidth();
            p.height = video->getVideoHeight();
        } else if (auto audio = std::dynamic_pointer_cast<AudioTrack>(track)) {
            p.sample_rate = audio->getAudioSampleRate();
            p.channels = audio->getAudioChannel();
        }
    }
    if (_streams[kVideo].track && !params.streams[kVideo].present) {
        // The key frame came before the parameter sets; wait for the next one.
        return;
    }
    if (!_have_anchor) {
        _have_anchor = true;
        _anchor_wall_ms = _options.nowMs();
        _anchor_dts = first.dts;
    }
    params.start_ms = _anchor_wall_ms + (first.dts >= _anchor_dts ? first.dts - _anchor_dts : 0);
    time_t start_sec = static_cast<time_t>(params.start_ms / 1000);
    params.tuple = _tuple;
    params.root = _options.root;
    params.folder = _options.folder + toolkit::getTimeStr("%Y-%m-%d", start_sec) + "/";
    params.hms = toolkit::getTimeStr("%H-%M-%S", start_sec);
    params.id = ++s_file_id;
    params.fast_start = _options.fast_start;

    _file_extradata = params.streams[kVideo].extradata;
    _file_open = true;
    _file_start_dts = first.dts;
    ++_files_started;
    for (int i = 0; i < 2; ++i) {
        _streams[i].in_file = params.streams[i].present;
        _streams[i].have_last = false;
    }
    auto fw = _file_writer;
    _writer->post([fw, params]() { fw->open(params); });
}

void MP4Recorder::closeFile() {
    for (int i = 0; i < 2; ++i) {
        auto &st = _streams[i];
        if (st.in_file && st.have_last) {
            uint64_t duration = st.last_duration;
            if (!duration) {
                duration = kDefaultVideoFrameMs;
                if (i == kAudio) {
                    auto audio = std::dynamic_pointer_cast<AudioTrack>(st.track);
                    int rate = audio ? audio->getAudioSampleRate() : 0;
                    duration = rate > 0 ? (1024 * 1000 + rate - 1) / rate : 23;
                }
            }
            writeSample(st.last, duration);
        }
        st.have_last = false;
        st.in_file = false;
        st.last_duration = 0;
    }
    _file_open = false;
    auto fw = _file_writer;
    _writer->post([fw]() { fw->close(); });
}

void MP4Recorder::writeSample(const Sample &s, uint64_t duration) {
    uint64_t dts = s.dts - _file_start_dts;
    uint64_t pts = s.pts >= _file_start_dts ? s.pts - _file_start_dts : 0;
    auto fw = _file_writer;
    auto data = s.data;
    int stream = s.stream;
    bool key = s.key;
    bool ok = _writer->post(
        [fw, stream, data, dts, pts, duration, key]() { fw->write(stream, *data, dts, pts, duration, key); },
        data->size());
    if (ok) {
        return;
    }
    ++_dropped;
    if (stream == kVideo) {
        // A picture is missing: what follows cannot be decoded before the next key frame.
        _need_key = true;
    }
    uint64_t now = toolkit::getCurrentMillisecond();
    if (!_last_drop_log || now - _last_drop_log >= kDropLogIntervalMs) {
        _last_drop_log = now;
        WarnL << "mp4 recording of " << _tuple.shortUrl() << ": disk too slow, " << _dropped.load()
              << " frames dropped so far (" << _writer->pendingBytes() << " bytes waiting)";
    }
}

} // namespace mediakit
