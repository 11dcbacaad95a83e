#include "mediakit/Record/MP4Recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "mediakit/Core/config.h"
#include "mediakit/Codec/H264.h"
#include "mediakit/Codec/H265.h"
#include "mediakit/Codec/NalUtil.h"
#include "mediakit/Wire/Mp4/Mp4FragmentedFile.h"
#include "mediakit/Record/MP4Repair.h"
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
constexpr uint64_t kMp4DropLogIntervalMs = 5000;

// A fragment is written (and flushed to the disk) at every video key frame and at least this
// often, so a power cut loses about this much media.
constexpr uint64_t kMaxFragmentMs = 1000;
constexpr uint32_t kAacFrameSamples = 1024;

} // namespace

// What a new file holds: decided on the input thread, used on the writer thread.
struct Mp4FileParams {
    struct Stream {
        bool present = false;
        CodecId codec = CodecInvalid;
        std::string extradata;
        int width = 0, height = 0;
        int sample_rate = 0, channels = 0;
        uint32_t bitrate = 0;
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

// One MP4 file at a time, on the writer thread only: a fragmented file while it is written,
// finished into the usual layout when it is closed (MP4Repair.h).
class Mp4FileWriter {
public:
    ~Mp4FileWriter() { close(); }

    void open(const Mp4FileParams &params) {
        close();
        _params = params;
        _tmp = params.folder + "." + params.hms + "-" + std::to_string(params.id) + ".mp4";
        _packets = 0;
        _broken = false;
        _tracks.clear();
        for (int i = 0; i < 2; ++i) {
            _track_of[i] = -1;
            _next[i] = 0;
            _started[i] = false;
            const auto &s = params.streams[i];
            if (!s.present) {
                continue;
            }
            Mp4TrackParams t;
            t.codec = s.codec;
            t.extradata = s.extradata;
            t.width = s.width;
            t.height = s.height;
            t.sample_rate = s.sample_rate;
            t.channels = s.channels;
            t.bitrate = s.bitrate;
            _track_of[i] = static_cast<int>(_tracks.size());
            _tracks.push_back(std::move(t));
        }
        _builder.reset(new Mp4FragmentBuilder(_tracks.size()));
        if (!toolkit::File::create_path(params.folder, 0755)) {
            ErrorL << "cannot create record folder " << params.folder << ": " << strerror(errno);
            return;
        }
        if (!mp4_recordings::claim(_tmp)) {
            ErrorL << "mp4 record: " << _tmp << " is in use";
            return;
        }
        _fd = ::open(_tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (_fd < 0) {
            ErrorL << "mp4 record: cannot create " << _tmp << ": " << strerror(errno);
            mp4_recordings::release(_tmp);
            return;
        }
        // Repairs (of this or another process) leave a locked file alone.
        (void)flock(_fd, LOCK_EX | LOCK_NB);
        Mp4RecordingInfo info;
        info.vhost = params.tuple.vhost;
        info.app = params.tuple.app;
        info.stream = params.tuple.stream;
        info.start_ms = params.start_ms;
        if (!writeAll(mp4RecordingHeader(_tracks, info))) {
            ErrorL << "mp4 record: cannot write " << _tmp << ": " << strerror(errno);
            ::close(_fd);
            _fd = -1;
            toolkit::File::delete_file(_tmp);
            mp4_recordings::release(_tmp);
            return;
        }
        // The new name must survive a power cut too.
        int dir = ::open(params.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            ::close(dir);
        }
        DebugL << "mp4 record started: " << _tmp;
    }

    // dts, pts, duration: milliseconds from the file's start.
    void write(int stream, const std::string &data, uint64_t dts, uint64_t pts, uint64_t duration, bool key) {
        if (_fd < 0 || _broken || _track_of[stream] < 0) {
            return;
        }
        const size_t ti = static_cast<size_t>(_track_of[stream]);
        const Mp4TrackParams &t = _tracks[ti];
        if (stream == kVideo && key && !_builder->empty()) {
            // Each fragment starts with a picture that decodes alone.
            flushFragment();
        }
        const uint64_t scale = t.timescale();
        if (!_started[stream]) {
            _started[stream] = true;
            _next[stream] = dts * scale / 1000;
        }
        // Samples follow each other without gaps; their durations carry the timing.
        const uint64_t start = _next[stream];
        const uint64_t raw_end = (dts + duration) * scale / 1000;
        uint64_t end = std::max(raw_end, start + 1);
        if (!t.video()) {
            // Millisecond timestamps jitter against the sample clock: whole AAC frames while the
            // two agree within half a frame.
            const uint64_t grid = start + kAacFrameSamples;
            if (raw_end + kAacFrameSamples / 2 >= grid && raw_end <= grid + kAacFrameSamples / 2) {
                end = grid;
            }
        }
        int64_t cts = static_cast<int64_t>(pts * scale / 1000) - static_cast<int64_t>(start);
        cts = std::max<int64_t>(0, std::min<int64_t>(cts, INT32_MAX));
        _builder->add(ti, start, static_cast<uint32_t>(std::min<uint64_t>(end - start, UINT32_MAX)),
                      static_cast<int32_t>(cts), key, data);
        _next[stream] = end;
        ++_packets;
        if (_builder->spanMs(_tracks) >= kMaxFragmentMs) {
            flushFragment();
        }
    }

    // Finishes the file, gives it its final name and announces it.
    void close() {
        if (_fd < 0) {
            return;
        }
        if (!_broken) {
            flushFragment();
        }
        // The lock is held (the descriptor open) until the file has its final name.
        const int fd = _fd;
        _fd = -1;
        if (!_packets) {
            DebugL << "mp4 record without frames dropped: " << _tmp;
            toolkit::File::delete_file(_tmp);
            ::close(fd);
            mp4_recordings::release(_tmp);
            return;
        }
        mp4_recordings::PublishResult result;
        if (mp4_recordings::publish(_tmp, _params.tuple, _params.start_ms, _params.root, _params.fast_start, result)) {
            InfoL << "mp4 recorded: " << result.path << ", " << result.file_size << " bytes, " << result.duration
                  << " s";
        } else if (!result.no_media) {
            ErrorL << "mp4 record cannot finish " << _tmp << ": " << result.error
                   << "; it is repaired at the next start";
        }
        ::close(fd);
        mp4_recordings::release(_tmp);
    }

private:
    bool writeAll(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(_fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void flushFragment() {
        if (_builder->empty()) {
            return;
        }
        if (!writeAll(_builder->take())) {
            // Typically a full disk: what is written stays, a partial fragment is cut off when
            // the file is finished.
            ErrorL << "mp4 record write failed on " << _tmp << ": " << strerror(errno);
            _broken = true;
            return;
        }
        // On the disk, not only in the page cache: this is what a power cut keeps.
        fdatasync(_fd);
    }

    Mp4FileParams _params;
    std::string _tmp;
    int _fd = -1;
    std::vector<Mp4TrackParams> _tracks;
    std::unique_ptr<Mp4FragmentBuilder> _builder;
    int _track_of[2] = {-1, -1};
    uint64_t _next[2] = {0, 0};
    bool _started[2] = {false, false};
    uint64_t _packets = 0;
    bool _broken = false;
};

MP4Recorder::MP4Recorder(const MediaTuple &tuple, Options options) : _tuple(tuple), _options(std::move(options)) {
    _file_writer = std::make_shared<Mp4FileWriter>();
    auto fw = _file_writer;
    // If the process ends while this recorder still exists, the writer finishes the file itself.
    _writer = RecordWriter::create("mp4 writer", _options.max_queue_bytes, [fw]() { fw->close(); });
    // Files an earlier run could not finish (power loss, a killed process) become finished files
    // under their normal names; the ones this process writes are claimed and left alone.
    _writer->post([folder = _options.folder, root = _options.root, fast = _options.fast_start]() {
        mp4_recordings::repairBelow(folder, root, fast);
    });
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
        p.bitrate = static_cast<uint32_t>(std::max(0, track->getBitRate()));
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
    if (!_last_drop_log || now - _last_drop_log >= kMp4DropLogIntervalMs) {
        _last_drop_log = now;
        WarnL << "mp4 recording of " << _tuple.shortUrl() << ": disk too slow, " << _dropped.load()
              << " frames dropped so far (" << _writer->pendingBytes() << " bytes waiting)";
    }
}

} // namespace mediakit
