/*
 * Holds the tables from which the stream muxer makes its protocol sinks and its recorders. Each
 * entry joins a test on the stream's options to a function that creates the object, so the muxer
 * can walk a table without knowing the constructors. Both tables are built on first use and stay
 * constant afterwards.
 */
#include "mediakit/Muxer/MediaForms.h"

#include "mediakit/Forms/Fmp4/FMP4MediaSource.h"
#include "mediakit/Forms/Hls/HlsMediaSource.h"
#include "mediakit/Forms/HlsFmp4/HlsFmp4Format.h"
#include "mediakit/Forms/Rtmp/RtmpMuxer.h"
#include "mediakit/Forms/Rtsp/RtspMediaSource.h"
#include "mediakit/Forms/Ts/TSMediaSource.h"
#include "mediakit/Record/Recorder.h"

namespace mediakit {

namespace {
// Fits any sink whose constructor takes the tuple, the options and the listener in this order.
template <typename Sink> MediaFormFactory::Create makeForm() {
    return [](const MediaTuple &tuple, const ProtocolOption &option, const std::weak_ptr<MediaSourceEvent> &listener) {
        return std::make_shared<Sink>(tuple, option, listener);
    };
}

MediaFormFactory::Create makeHlsForm(const HlsFormat &format) {
    // The format is captured by reference and the table keeps this function until the program
    // exits, so the format object must live as long.
    return [&format](const MediaTuple &tuple, const ProtocolOption &option,
                     const std::weak_ptr<MediaSourceEvent> &listener) {
        return std::make_shared<HlsMediaSourceMuxer>(tuple, option, listener, format);
    };
}

RecorderFactory::Create makeRecorder(Recorder::type type) {
    return [type](const MediaTuple &tuple, const ProtocolOption &option, const std::string &custom_path) {
        return Recorder::createRecorder(type, tuple, option, custom_path);
    };
}
} // namespace

const std::vector<MediaFormFactory> &mediaForms() {
    static const std::vector<MediaFormFactory> forms = {
        {"rtmp", [](const ProtocolOption &o) { return o.enable_rtmp; }, makeForm<RtmpMuxer>()},
        {"rtsp", [](const ProtocolOption &o) { return o.enable_rtsp; }, makeForm<RtspMediaSourceMuxer>()},
        {"fmp4", [](const ProtocolOption &o) { return o.enable_fmp4; }, makeForm<FMP4MediaSourceMuxer>()},
        {"ts", [](const ProtocolOption &o) { return o.enable_ts; }, makeForm<TSMediaSourceMuxer>()},
        {"hls", [](const ProtocolOption &o) { return o.enable_hls; }, makeHlsForm(hlsTsFormat())},
        {"hls.fmp4", [](const ProtocolOption &o) { return o.enable_hls_fmp4; }, makeHlsForm(hlsFmp4Format())},
    };
    return forms;
}

const std::vector<RecorderFactory> &recorderTypes() {
    static const std::vector<RecorderFactory> types = {
        {Recorder::type_hls, "HLS", [](const ProtocolOption &) { return false; }, makeRecorder(Recorder::type_hls)},
        {Recorder::type_mp4, "MP4", [](const ProtocolOption &o) { return o.enable_mp4; },
         makeRecorder(Recorder::type_mp4)},
    };
    return types;
}

const RecorderFactory *findRecorderType(int type) {
    for (auto &r : recorderTypes()) {
        if (r.type == type) {
            // The pointer stays valid because the table is static and is not modified.
            return &r;
        }
    }
    return nullptr;
}

} // namespace mediakit
