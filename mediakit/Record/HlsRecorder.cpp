/*
 * Cuts a stream's frames into segments with an HlsMaker and keeps them on disk beside a playlist.
 * A run begins with the first frame after tracks are known and ends in flush(), which a track
 * change, a reset and the destructor also trigger. The maker's callbacks turn new and expired
 * segments into tasks for the RecordWriter. Those tasks capture copies rather than the recorder,
 * and their posting order matters: a segment goes before the playlist that lists it.
 */
#include "mediakit/Record/HlsRecorder.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>

#include "mediakit/Core/config.h"
#include "mediakit/Record/RecordFiles.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

StatisticImp(mediakit::HlsRecorder);

namespace mediakit {

namespace {

constexpr uint64_t kHlsDropLogIntervalMs = 5000;

// Removes the segments an earlier run's playlist lists, then the playlist itself.
void removeOldRun(const std::string &folder, const std::string &playlist) {
    std::string text = toolkit::File::loadFile(folder + playlist);
    if (text.empty()) {
        return;
    }
    std::istringstream in(text);
    std::string line;
    size_t removed = 0;
    while (std::getline(in, line)) {
        // With CRLF line ends the '\r' would become part of the file name and the delete would
        // miss.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Lines starting with '#' are playlist tags, the others name segments. The path check
        // keeps a damaged or edited playlist from deleting files outside the folder.
        if (line.empty() || line[0] == '#' || !record_files::isSafeRelativePath(line)) {
            continue;
        }
        if (toolkit::File::delete_file(folder + line, true, false) == 0) {
            ++removed;
        }
    }
    toolkit::File::delete_file(folder + playlist);
    DebugL << "hls record: removed the earlier playlist of " << folder << " and " << removed << " segments";
}

} // namespace

HlsRecorder::HlsRecorder(const MediaTuple &tuple, Options options) : _tuple(tuple), _options(std::move(options)) {
    _writer = RecordWriter::create("hls writer", _options.max_queue_bytes, nullptr);
    InfoL << "hls recording " << _tuple.shortUrl() << " into " << playlistPath();
}

HlsRecorder::~HlsRecorder() {
    // flush() posts the last playlist and deletions, so it has to come before the writer is
    // closed.
    flush();
    _writer->close();
    InfoL << "hls recording of " << _tuple.shortUrl() << " stopped";
}

bool HlsRecorder::addTrack(const Track::Ptr &track) {
    if (!track) {
        return false;
    }
    auto codec = track->getCodecId();
    if (codec != CodecH264 && codec != CodecH265 && codec != CodecAAC) {
        WarnL << "hls recording of " << _tuple.shortUrl() << " leaves out the " << track->getCodecName() << " track";
        return false;
    }
    // One track per type: a second video or audio track is refused and the first stays.
    for (auto &t : _tracks) {
        if (t->getTrackType() == track->getTrackType()) {
            return false;
        }
    }
    if (_maker) {
        // The next run carries the new track.
        flush();
    }
    _tracks.push_back(track);
    return true;
}

void HlsRecorder::resetTracks() {
    flush();
    _tracks.clear();
}

// Without tracks no run is started, so frames that come too early leave no files behind.
bool HlsRecorder::inputFrame(const Frame::Ptr &frame) {
    if (!frame || _tracks.empty()) {
        return false;
    }
    if (!_maker) {
        startRun();
    }
    return _maker->inputFrame(frame);
}

void HlsRecorder::startRun() {
    _run_wall_ms = _options.nowMs();
    _have_anchor = false;
    _on_disk.clear();
    time_t sec = static_cast<time_t>(_run_wall_ms / 1000);
    char ms[8];
    // Padding keeps the name's width fixed: a run started at 14:05:09 and 7 ms gets the prefix
    // part "14-05-09-007_".
    snprintf(ms, sizeof(ms), "%03u", static_cast<unsigned>(_run_wall_ms % 1000));
    HlsMaker::Options opt;
    opt.segment_duration = _options.segment_duration;
    // Zero is what the maker gets when everything is kept, so a configured size of 0 is raised to
    // 1 to stay distinct from it.
    opt.playlist_size = _options.keep_all ? 0 : std::max<size_t>(1, _options.playlist_size);
    opt.delete_delay = _options.delete_delay;
    opt.keep_in_memory = false;
    // Segments of one run share its start time, so runs never overwrite each other's files.
    opt.uri_prefix = toolkit::getTimeStr("%Y-%m-%d", sec) + "/" + toolkit::getTimeStr("%H-%M-%S", sec) + "-" + ms + "_";
    _maker = std::make_shared<HlsMaker>(opt);
    _maker->setOnSegmentAdded([this](const HlsMaker::Segment::Ptr &s) { onSegment(s); });
    _maker->setOnSegmentRemoved([this](const HlsMaker::Segment::Ptr &s) { onSegmentRemoved(s); });
    for (auto &t : _tracks) {
        _maker->addTrack(t);
    }
    // Posted before any segment of this run, so the old playlist is read before a new one replaces
    // it. With keep_all the earlier files stay.
    if (!_options.keep_all) {
        std::string folder = _options.folder;
        _writer->post([folder]() { removeOldRun(folder, Recorder::kHlsPlaylistName); });
    }
}

void HlsRecorder::flush() {
    if (!_maker) {
        return;
    }
    // Closing the maker can still deliver a last segment through onSegment(), so the playlist is
    // fetched afterwards.
    _maker->flush();
    std::string playlist = _maker->getPlaylist();
    std::string folder = _options.folder;
    std::vector<std::string> stale;
    if (!_options.keep_all) {
        // The ended playlist lists the last window; what only waited for deletion can go now.
        size_t listed = std::max<size_t>(1, _options.playlist_size);
        // onSegment() appends, so the front is the oldest. With a playlist size of 3 and 5 files
        // on disk, the first two are deleted.
        while (_on_disk.size() > listed) {
            stale.push_back(_on_disk.front());
            _on_disk.pop_front();
        }
    }
    // The final playlist is written before the stale files go, so it is already in place when they
    // disappear. An empty one is not written.
    _writer->post([folder, playlist, stale]() {
        if (!playlist.empty() && !record_files::replaceFile(folder + Recorder::kHlsPlaylistName, playlist)) {
            ErrorL << "hls record cannot write " << folder << Recorder::kHlsPlaylistName;
        }
        for (auto &uri : stale) {
            toolkit::File::delete_file(folder + uri, true, false);
        }
    });
    _maker.reset();
    _on_disk.clear();
}

void HlsRecorder::onSegment(const HlsMaker::Segment::Ptr &seg) {
    if (!seg || !seg->data) {
        return;
    }
    // The run's first segment ties stream time to the wall clock; later start times follow the
    // stream and not the moment a segment happens to be finished.
    if (!_have_anchor) {
        _have_anchor = true;
        _anchor_wall_ms = _run_wall_ms;
        _anchor_stream_ms = seg->start_ms;
    }
    _on_disk.push_back(seg->uri);

    RecordInfo info;
    static_cast<MediaTuple &>(info) = _tuple;
    // With a run start of 1000000 ms and an anchor of 5000, a segment at 11000 starts at 1006000
    // ms, stored as 1006 s. A stamp below the anchor counts as 0, because the unsigned subtraction
    // would wrap.
    uint64_t start_ms = _anchor_wall_ms + (seg->start_ms >= _anchor_stream_ms ? seg->start_ms - _anchor_stream_ms : 0);
    info.start_time = start_ms / 1000;
    info.file_size = seg->data->size();
    info.time_len = static_cast<double>(seg->duration_ms) / 1000.0;
    info.file_path = _options.folder + seg->uri;
    auto slash = info.file_path.rfind('/');
    info.folder = info.file_path.substr(0, slash + 1);
    info.file_name = info.file_path.substr(slash + 1);
    info.url = record_files::relativeUrl(_options.root, info.file_path);

    auto data = seg->data;
    bool ok = _writer->post(
        [info, data]() {
            if (!record_files::replaceFile(info.file_path, *data)) {
                ErrorL << "hls record cannot write " << info.file_path;
                return;
            }
            // Listeners are told only once the file is in place, and a standard exception from one
            // is logged here so that it does not escape into the writer.
            try {
                NOTICE_EMIT(BroadcastRecordTsArgs, Broadcast::kBroadcastRecordTs, info);
            } catch (const std::exception &ex) {
                ErrorL << "kBroadcastRecordTs listener failed: " << ex.what();
            }
        },
        data->size());
    // A refused segment is counted. The first is logged at once, later ones at most every 5
    // seconds, with the running total.
    if (!ok) {
        uint64_t dropped = ++_dropped;
        uint64_t now = toolkit::getCurrentMillisecond();
        if (dropped == 1 || now - _last_drop_log >= kHlsDropLogIntervalMs) {
            _last_drop_log = now;
            WarnL << "hls recording of " << _tuple.shortUrl() << ": disk too slow, " << dropped
                  << " segments dropped so far";
        }
    }
    std::string playlist = _maker->getPlaylist();
    std::string path = playlistPath();
    _writer->post([path, playlist]() {
        if (!record_files::replaceFile(path, playlist)) {
            ErrorL << "hls record cannot write " << path;
        }
    });
}

void HlsRecorder::onSegmentRemoved(const HlsMaker::Segment::Ptr &seg) {
    if (!seg) {
        return;
    }
    // Taken off the list so that flush() does not delete it a second time.
    auto it = std::find(_on_disk.begin(), _on_disk.end(), seg->uri);
    if (it != _on_disk.end()) {
        _on_disk.erase(it);
    }
    std::string path = _options.folder + seg->uri;
    _writer->post([path]() { toolkit::File::delete_file(path, true, false); });
}

} // namespace mediakit
