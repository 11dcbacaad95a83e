#pragma once
// MP4 recording of a stream (ISO/IEC 14496-12/-15), written with our own MP4 code.
//
// Video samples are access units in length-prefixed form, with the parameter sets in the avcC/hvcC
// record of the sample entry; AAC samples are raw frames with the AudioSpecificConfig in the
// esds. Frames come in with millisecond times; the first frame of each file is at 0.
//
// Crash safety: the file being written is a fragmented MP4 with a fragment per key frame (and at
// least one a second), each flushed to the disk, so a power cut or a kill loses about the last
// second; the file is finished into the usual layout when it is cut (index last, or in front with
// "record.fastStart"), and one a crash left unfinished is repaired at the next start (MP4Repair.h,
// mediakit/Wire/Mp4/Mp4FragmentedFile.h).
//
// A file starts at a video key frame (audio before the first one is not recorded) or, without
// video, at the first audio frame. It is cut at the first key frame once it holds `max_second`
// seconds of media time, and also when the video parameter sets change. Cutting goes by the
// frames' timestamps, never by the wall clock, so a stream fed faster than real time gives the
// same files. Frames of the two tracks are put in timestamp order before they reach the file
// (waiting at most kMaxInterleaveMs for a track that lags), so a cut splits the audio exactly
// where the video is cut. Timestamps that go back by more than that (a publisher reconnected)
// finish the file; the next one starts at the next key frame.
//
// A disk that does not keep up never blocks the input: past the writer's budget frames are dropped
// and counted; once a picture is lost, both tracks are dropped until the next key frame, so every
// file stays decodable and in sync.
//
// Files live in one folder per day below the stream folder; see Recorder.h for names. The start
// time of a file is the wall clock at the recording's first frame plus the media time since then.
//
// Threads: tracks and frames come in on one thread (the stream's poller); the files are written
// on the recorder's own writer thread (RecordWriter), which also raises kBroadcastRecordMP4 for
// every finished file. The destructor and flush() finish the current file without waiting for
// the disk.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "mediakit/Record/RecordWriter.h"
#include "mediakit/Record/Recorder.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

class Mp4FileWriter;

class MP4Recorder : public MediaSinkInterface {
public:
    using Ptr = std::shared_ptr<MP4Recorder>;
    using Clock = RecorderOptions::Clock;

    static constexpr uint64_t kMaxInterleaveMs = 1000;

    struct Options : RecorderOptions {
        // File length in seconds of media time; 0 is taken as 1.
        uint32_t max_second = 3600;
        // Count the recorder as a reader of the stream.
        bool as_player = false;
        // Move the index in front of the media when a file is finished.
        bool fast_start = false;
    };

    MP4Recorder(const MediaTuple &tuple, Options options);
    ~MP4Recorder() override;

    // H.264, H.265 and AAC, one video and one audio track; false for anything else.
    bool addTrack(const Track::Ptr &track) override;
    // Finishes the current file and forgets the tracks.
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    // End of the stream: finishes the current file. Later frames start a new one.
    void flush() override;
    int readerCount() override { return _options.as_player ? 1 : 0; }

    // Frames dropped because the disk did not keep up.
    uint64_t droppedFrames() const { return _dropped.load(); }
    // Files started so far.
    uint64_t filesStarted() const { return _files_started; }

private:
    struct Sample {
        int stream = 0; // 0 video, 1 audio
        uint64_t dts = 0;
        uint64_t pts = 0;
        bool key = false;
        std::shared_ptr<std::string> data;
    };
    struct StreamState {
        Track::Ptr track;
        std::deque<Sample> queue; // interleaving
        bool in_file = false;     // the current file has this stream
        bool have_last = false;   // sample waiting for its duration
        Sample last;
        uint64_t last_duration = 0; // of the previous sample, for the final one
        uint64_t input_dts = 0;     // last one that came in
        bool input_any = false;
    };

    void inputVideoNal(const Frame::Ptr &frame);
    void finishAccessUnit();
    void queueSample(Sample sample);
    void releaseSamples(bool all);
    void processSample(Sample &sample);
    void openFile(const Sample &first);
    void closeFile();
    void writeSample(const Sample &sample, uint64_t duration);

private:
    const MediaTuple _tuple;
    const Options _options;
    RecordWriter::Ptr _writer;
    std::shared_ptr<Mp4FileWriter> _file_writer;

    StreamState _streams[2];
    // access unit being gathered
    bool _au_open = false;
    uint64_t _au_dts = 0;
    uint64_t _au_pts = 0;
    bool _au_key = false;
    std::string _au;

    bool _file_open = false;
    uint64_t _file_start_dts = 0;
    std::string _file_extradata;
    bool _need_key = false; // video dropped: skip (both tracks) to the next key frame
    bool _have_anchor = false;
    uint64_t _anchor_wall_ms = 0;
    uint64_t _anchor_dts = 0;
    uint64_t _files_started = 0;
    std::atomic<uint64_t> _dropped{0};
    uint64_t _last_drop_log = 0;

    toolkit::ObjectStatistic<MP4Recorder> _statistic;
};

} // namespace mediakit
