#pragma once
// Finishing MP4 recordings, and repairing the ones a crash left unfinished.
//
// A file being recorded is hidden (".HH-MM-SS-<id>.mp4", see Recorder.h) and fragmented (see
// mediakit/Wire/Mp4/Mp4FragmentedFile.h), so whatever reached the disk before a power cut or a
// kill stays readable. publish() turns such a file into a finished one under its normal name
// ("HH-MM-SS-<n>.mp4", the lowest free n) and announces it with kBroadcastRecordMP4; the
// recorder calls it when it cuts a file, and a repair calls it for every unfinished file that
// no writer of this process owns. A repaired file is never deleted: one that cannot be read is
// left where it is with a warning; only a file that holds no media at all is removed.
//
// Threads: writer threads (RecordWriter) only; files in use are claimed so that a writer and a
// repair never work on the same file.
#include <cstdint>
#include <string>

#include "mediakit/Source/MediaSource.h"

namespace mediakit {
namespace mp4_recordings {

// ".HH-MM-SS-<id>.mp4"
bool isUnfinishedName(const std::string &name);

// Marks a hidden file as used by this process (false: someone else has it).
bool claim(const std::string &path);
void release(const std::string &path);

struct PublishResult {
    std::string path; // the finished file
    uint64_t file_size = 0;
    double duration = 0;
    uint64_t dropped_bytes = 0; // of a fragment cut off by a crash
    bool no_media = false;      // nothing to keep: the hidden file was removed
    std::string error;
};

// Finishes the hidden file `tmp` (claimed by the caller), gives it its final name in the same
// folder, and raises kBroadcastRecordMP4 with `tuple`, `start_ms` and the URL relative to
// `root`. False when it could not be finished (see above).
bool publish(const std::string &tmp, const MediaTuple &tuple, uint64_t start_ms, const std::string &root,
             bool fast_start, PublishResult &result);

// Repairs every unfinished recording below `folder` (recursively) that nobody in this process
// writes; URLs are relative to `root`. The number of files repaired.
size_t repairBelow(const std::string &folder, const std::string &root, bool fast_start);

// In the background (a writer thread of its own): repairs the unfinished recordings below the
// configured MP4 root. For the service's start.
void repairConfiguredRootInBackground();

} // namespace mp4_recordings
} // namespace mediakit
