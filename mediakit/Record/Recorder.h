#pragma once
// Recording of a live stream to disk, as MP4 files or as an HLS playlist with its TS segments.
//
// On-disk layout (roots are absolute, made so from the program's folder when configured relative):
//
//   MP4 (type_mp4): <mp4 root>/<record.appName>/<app>/<stream>/<YYYY-MM-DD>/<HH-MM-SS>-<n>.mp4
//     One folder per day (local time) holds the files that started that day; a file is named by
//     its start time, n being the lowest number that makes the name unique (normally 0). A file
//     being written is hidden (".<HH-MM-SS>-<id>.mp4") and renamed when it is complete; one a crash
//     left behind is repaired into its finished name at the next start (MP4Repair.h).
//   HLS (type_hls): <hls root>/<app>/<stream>/hls.m3u8
//                   <hls root>/<app>/<stream>/<YYYY-MM-DD>/<HH-MM-SS>-<mmm>_<sequence>.ts
//     The playlist lists segment paths relative to itself; a run of the recorder names its
//     segments after its start time.
//
// getRecordPath() gives the stream folder (the part up to and including "<stream>/").
//
// The stream's app and stream id become folder names: each "/"-separated part must be non-empty,
// not "." or "..", and hold no backslash or control character, else no path is given. A customized
// path is taken relative to the root (or, when absolute, must lie inside it): a path that would
// leave the root is refused the same way.
//
// Finished files are announced with Broadcast::kBroadcastRecordMP4 (one per MP4 file) and
// Broadcast::kBroadcastRecordTs (one per HLS segment), raised on the recorder's writer thread after
// the file is complete on disk under its final name.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Source/MediaSink.h"

namespace mediakit {

// One finished recording file.
struct RecordInfo : public MediaTuple {
    // Unix time of the file's first frame, seconds.
    uint64_t start_time = 0;
    // Bytes of the finished file.
    uint64_t file_size = 0;
    // Media duration of the file, seconds.
    double time_len = 0;
    // Absolute path of the file.
    std::string file_path;
    // Its name (the last part of file_path).
    std::string file_name;
    // The folder holding it, ending with "/": file_path == folder + file_name.
    std::string folder;
    // The file's path relative to the save root, "/"-separated; the HTTP root serves it under this
    // path when the save root is the HTTP root.
    std::string url;
};

// What both recorders are given: where their files go, the budget of the disk queue, the clock.
struct RecorderOptions {
    // Unix time now, milliseconds.
    using Clock = std::function<uint64_t()>;

    // Stream folder (Recorder::getRecordPath), ending with "/".
    std::string folder;
    // Save root that RecordInfo::url is relative to, ending with "/"; a prefix of folder.
    std::string root;
    // Budget of media bytes waiting for the disk.
    size_t max_queue_bytes = 8 * 1024 * 1024;
    // Null: the system clock.
    Clock clock;

    // Now by `clock`.
    uint64_t nowMs() const;
};

class Recorder {
public:
    // A fixed underlying type: callers pass any integer from a request, and values other than
    // these two are refused, not undefined.
    enum type : int { type_hls = 0, type_mp4 = 1 };

    // Name of the HLS playlist inside the stream folder.
    static const char *const kHlsPlaylistName;

    // The stream folder of a recording (see the layout above), ending with "/", or "" when the type
    // is unknown, the tuple's app or stream is not a safe folder name, or the customized path
    // would leave the root. The root is the configured "protocol.mp4_save_path" (MP4) or
    // "protocol.hls_save_path" (HLS).
    static std::string getRecordPath(type type, const MediaTuple &tuple, const std::string &customized_path);
    // The same below an explicit root (the per-stream save path of a ProtocolOption); an empty
    // root means the configured one.
    static std::string getRecordPath(type type, const MediaTuple &tuple, const std::string &customized_path,
                                     const std::string &save_root);

    // A recorder for the stream: feed it the tracks then the frames; releasing it finishes the
    // file being written (without waiting for the disk). Null, with a warning, when the type is
    // unknown or getRecordPath() refuses the path. Uses the option's save paths, its
    // "mp4_max_second" (0: the configured value) and "mp4_as_player".
    static std::shared_ptr<MediaSinkInterface> createRecorder(type type, const MediaTuple &tuple,
                                                              const ProtocolOption &option,
                                                              const std::string &customized_path = "");

    // The save root of a type as the recorders use it: absolute, ending with "/"; "" for an unknown
    // type. An empty `save_root` means the configured one.
    static std::string getSaveRoot(type type, const std::string &save_root = "");
};

} // namespace mediakit
