/*
 * Implements codec lookups, frames that own or borrow their bytes, and the dispatcher that passes
 * frames on to delegates. Both frame classes here hand codec, bytes and prefix size to the traits
 * functions, so equal content is classified equally whoever owns the memory. The dispatcher treats
 * its delegate list as immutable: changes install a new list under the mutex, while dispatch takes
 * a reference under the mutex and then iterates without it.
 */
#include "mediakit/Codec/Frame.h"

#include <algorithm>
#include <strings.h>

#include "mediakit/Codec/FrameTraits.h"
#include "mediakit/Codec/NalUtil.h"

StatisticImp(mediakit::Frame);
StatisticImp(mediakit::FrameImp);

namespace mediakit {

const char *getCodecName(CodecId codec) {
    switch (codec) {
    case CodecH264:
        return "H264";
    case CodecH265:
        return "H265";
    case CodecAAC:
        return "AAC";
    case CodecG711A:
        return "PCMA";
    case CodecG711U:
        return "PCMU";
    case CodecOpus:
        return "opus";
    default:
        return "invalid";
    }
}

TrackType getTrackType(CodecId codec) {
    switch (codec) {
    case CodecH264:
    case CodecH265:
        return TrackVideo;
    case CodecAAC:
    case CodecG711A:
    case CodecG711U:
    case CodecOpus:
        return TrackAudio;
    default:
        return TrackInvalid;
    }
}

CodecId getCodecId(const std::string &name) {
    // Searches by way of getCodecName(), so names are spelled in one place. A new codec needs an
    // entry in this list as well as a case there.
    for (auto id : {CodecH264, CodecH265, CodecAAC, CodecG711A, CodecG711U, CodecOpus}) {
        if (strcasecmp(name.c_str(), mediakit::getCodecName(id)) == 0) return id;
    }
    return CodecInvalid;
}

// ---------------------------------------------------------------- Frame

TrackType Frame::getTrackType() const {
    // The namespace must be spelled out because the member of the same name hides the free
    // function.
    return mediakit::getTrackType(getCodecId());
}
const char *Frame::getCodecName() const {
    return mediakit::getCodecName(getCodecId());
}
uint64_t Frame::pts() const {
    return dts();
}
bool Frame::dropAble() const {
    return false;
}
bool Frame::cacheAble() const {
    return true;
}

// A null frame comes back as null. For borrowed bytes the copy keeps codec, times and prefix size,
// so it is classified like the source.
Frame::Ptr Frame::getCacheAbleFrame(const Ptr &frame) {
    if (!frame || frame->cacheAble()) return frame;
    auto ret = FrameImp::create(frame->getCodecId(), frame->data(), frame->size(), frame->dts(), frame->pts(),
                                frame->prefixSize());
    return ret;
}

// ---------------------------------------------------------------- FrameImp

FrameImp::Ptr FrameImp::create(CodecId codec, std::string buffer, uint64_t dts, uint64_t pts, size_t prefix_size) {
    // Without arguments this selects the template overload, not a recursive call.
    auto ret = create();
    ret->_codec_id = codec;
    ret->_buffer = std::move(buffer);
    ret->_dts = dts;
    // A pts of 0 stands for "same as dts"; pts() makes that substitution when read.
    ret->_pts = pts;
    ret->_prefix_size = prefix_size;
    return ret;
}

FrameImp::Ptr FrameImp::create(CodecId codec, const char *data, size_t size, uint64_t dts, uint64_t pts,
                               size_t prefix_size) {
    return create(codec, std::string(data, size), dts, pts, prefix_size);
}

bool FrameImp::keyFrame() const {
    // Worked out on each call instead of being stored, so later changes to the public buffer,
    // codec or prefix size are taken into account.
    return traits::isKeyFrame(_codec_id, data(), size(), _prefix_size);
}
bool FrameImp::configFrame() const {
    return traits::isConfigFrame(_codec_id, data(), size(), _prefix_size);
}
bool FrameImp::dropAble() const {
    return traits::isDropAble(_codec_id, data(), size(), _prefix_size);
}

// Leaves _codec_id alone, so the caller must set it for keyFrame() and the like to work. nal must
// not point into this frame's own _buffer, which is overwritten before nal is copied.
void FrameImp::assignNal(const char *nal, size_t size, uint64_t dts, uint64_t pts) {
    size_t sc = startCodeSize(nal, size);
    // A 10-byte input with a 3-byte start code needs 10 - 3 + 4 = 11 bytes.
    _buffer.reserve(size - sc + 4);
    // The explicit length is required: the literal starts with a zero byte, and a plain C string
    // would end there.
    _buffer.assign("\x00\x00\x00\x01", 4);
    _buffer.append(nal + sc, size - sc);
    _prefix_size = 4;
    _dts = dts;
    _pts = pts;
}

int FrameImp::nalHeader() const {
    if (size() <= _prefix_size) return -1;
    // The unsigned cast keeps a byte such as 0xff at 255, apart from the -1 for an empty frame.
    return static_cast<uint8_t>(_buffer[_prefix_size]);
}

// ---------------------------------------------------------------- FrameFromPtr

FrameFromPtr::FrameFromPtr(CodecId codec, const char *ptr, size_t size, uint64_t dts, uint64_t pts, size_t prefix_size,
                           std::shared_ptr<const void> holder)
    : _codec_id(codec), _ptr(ptr), _size(size), _dts(dts), _pts(pts), _prefix_size(prefix_size),
      _holder(std::move(holder)) {}

// Reads the borrowed memory, so that must still be alive when this or the two tests below are
// called.
bool FrameFromPtr::keyFrame() const {
    return traits::isKeyFrame(_codec_id, _ptr, _size, _prefix_size);
}
bool FrameFromPtr::configFrame() const {
    return traits::isConfigFrame(_codec_id, _ptr, _size, _prefix_size);
}
bool FrameFromPtr::dropAble() const {
    return traits::isDropAble(_codec_id, _ptr, _size, _prefix_size);
}

// ---------------------------------------------------------------- FrameDispatcher

FrameDispatcher::FrameDispatcher() : _delegates(std::make_shared<List>()) {}

bool FrameDispatcher::inputFrame(const Frame::Ptr &frame) {
    // Holding a reference keeps this list and its delegates alive throughout the loop. A delegate
    // removed meanwhile can therefore still receive this frame, and one added meanwhile starts
    // with a later one.
    std::shared_ptr<const List> list;
    {
        std::lock_guard<std::mutex> lock(_mtx);
        list = _delegates;
    }
    bool taken = false;
    for (auto &d : *list) {
        // No early exit: the remaining delegates get the frame even after one has taken it.
        if (d->inputFrame(frame)) taken = true;
    }
    return taken;
}

void FrameDispatcher::flush() {
    std::shared_ptr<const List> list;
    {
        std::lock_guard<std::mutex> lock(_mtx);
        list = _delegates;
    }
    for (auto &d : *list) d->flush();
}

void FrameDispatcher::addDelegate(FrameWriterInterface::Ptr delegate) {
    if (!delegate) return;
    // The lock spans both the duplicate test and the replacement, so two threads adding the same
    // delegate cannot both succeed.
    std::lock_guard<std::mutex> lock(_mtx);
    if (std::find(_delegates->begin(), _delegates->end(), delegate) != _delegates->end()) return;
    // A running dispatch may be iterating the current list, so the change goes into a copy.
    auto copy = std::make_shared<List>(*_delegates);
    copy->push_back(std::move(delegate));
    _delegates = std::move(copy);
}

// Each call makes a new helper, so passing the same callable twice adds two entries, each
// removable through its own pointer.
FrameWriterInterface::Ptr FrameDispatcher::addDelegate(std::function<bool(const Frame::Ptr &)> cb) {
    auto ret = std::make_shared<FrameWriterInterfaceHelper>(std::move(cb));
    addDelegate(ret);
    return ret;
}

bool FrameDispatcher::delDelegate(FrameWriterInterface *delegate) {
    std::lock_guard<std::mutex> lock(_mtx);
    auto it = std::find_if(_delegates->begin(), _delegates->end(),
                           [delegate](const FrameWriterInterface::Ptr &p) { return p.get() == delegate; });
    if (it == _delegates->end()) return false;
    auto copy = std::make_shared<List>(*_delegates);
    // The iterator belongs to the old list, so its offset is carried over to the copy.
    copy->erase(copy->begin() + (it - _delegates->begin()));
    _delegates = std::move(copy);
    return true;
}

void FrameDispatcher::clearDelegates() {
    std::lock_guard<std::mutex> lock(_mtx);
    // Installs an empty list instead of a null pointer, because the other methods dereference
    // _delegates without a test.
    _delegates = std::make_shared<List>();
}

size_t FrameDispatcher::sizeOfDelegates() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _delegates->size();
}

} // namespace mediakit
