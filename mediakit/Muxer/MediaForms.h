#pragma once
// The protocol forms and recorders the stream muxer can make, one entry (a factory) each. A new form
// is one folder below mediakit/Forms and one line in MediaForms.cpp; a new recorder is a type in
// Recorder and one line there.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mediakit/Source/MediaSink.h"
#include "mediakit/Source/MediaSource.h"

namespace mediakit {

struct MediaFormFactory {
    using Create = std::function<MediaSinkInterface::Ptr(const MediaTuple &tuple, const ProtocolOption &option,
                                                         const std::weak_ptr<MediaSourceEvent> &listener)>;
    // The schema of the form's MediaSource ("rtmp", "fmp4", ...).
    std::string schema;
    // Whether a stream with these options has the form.
    std::function<bool(const ProtocolOption &option)> enabled;
    // The form's sink; it registers its source itself (listener: the stream's muxer).
    Create create;
};

struct RecorderFactory {
    using Create = std::function<MediaSinkInterface::Ptr(const MediaTuple &tuple, const ProtocolOption &option,
                                                         const std::string &custom_path)>;
    // The type of the recording API (Recorder::type).
    int type;
    // For log lines ("MP4", "HLS").
    std::string name;
    // Whether a stream with these options records from its first input on.
    std::function<bool(const ProtocolOption &option)> autostart;
    // Null when the recorder cannot start (a warning says why).
    Create create;
};

// In the order frames reach them.
const std::vector<MediaFormFactory> &mediaForms();
const std::vector<RecorderFactory> &recorderTypes();
// Null for a type not in the list.
const RecorderFactory *findRecorderType(int type);

} // namespace mediakit
