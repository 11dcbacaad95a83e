#pragma once
// What the stream muxer feeds: a protocol form or a recorder taking the tracks and frames of one
// stream. Declared below the forms and recorders so that they need not know the muxer.
#include <memory>

#include "mediakit/Codec/Frame.h"
#include "mediakit/Codec/Track.h"

namespace mediakit {

// One protocol form fed with the tracks and frames of a stream.
class MediaSinkInterface : public FrameWriterInterface {
public:
    using Ptr = std::shared_ptr<MediaSinkInterface>;
    ~MediaSinkInterface() override = default;

    // A track of the stream, before any of its frames. False: the form cannot carry it.
    virtual bool addTrack(const Track::Ptr &track) = 0;
    // Every track of the stream is known.
    virtual void addTrackCompleted() {}
    // The stream starts over (its tracks will be added again).
    virtual void resetTracks() = 0;
    // Readers of this form, for the stream's total.
    virtual int readerCount() { return 0; }
    // The producer revises timestamps itself before frames arrive (a sink that would revise them
    // leaves them as they are). Before the first frame.
    virtual void producerRevisesStamps() {}
};

} // namespace mediakit
