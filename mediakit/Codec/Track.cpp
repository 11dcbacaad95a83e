/*
 * Holds per-codec stream state, keeps it current from the frames passing through, and hands those
 * frames on to the dispatcher. Track::inputFrame checks the codec, splits video frames holding
 * several NAL units, and sends each piece through dispatchOne, which calls the codec's
 * inputFrame_l, then the statistics, then FrameDispatcher. The H.264, H.265 and AAC tracks learn
 * their configuration from constructors, setExtraData or the frames themselves, and turn ready
 * once it is complete. A mutex guards the stored configuration, while the ready flag and the media
 * properties are atomics that can be read without it.
 */
#include "mediakit/Codec/Track.h"

#include "mediakit/Codec/AAC.h"
#include "mediakit/Codec/H264.h"
#include "mediakit/Codec/H265.h"
#include "mediakit/Codec/NalUtil.h"

namespace mediakit {

// ---------------------------------------------------------------- Track

Track::Track(const Track &other) : FrameDispatcher() {
    // The dispatcher base is default-constructed and the frame statistics are not copied, so a
    // copy takes over only the bit rate from this level.
    _bit_rate.store(other.getBitRate());
}

TrackType Track::getTrackType() const {
    // The namespace qualifier is required: the member of the same name would otherwise hide the
    // free function.
    return mediakit::getTrackType(getCodecId());
}
const char *Track::getCodecName() const {
    return mediakit::getCodecName(getCodecId());
}
bool Track::setExtraData(const std::string &) {
    // Default for codecs without out-of-band configuration; tracks that have one override this.
    return false;
}
bool Track::isNewPicture(const Frame::Ptr &) const {
    // By default each frame counts as a picture. Codecs that spread a picture over several slices
    // override this so that it is counted once.
    return true;
}

bool Track::inputFrame(const Frame::Ptr &frame) {
    if (!frame || frame->getCodecId() != getCodecId()) return false;
    if (getTrackType() != TrackVideo) return dispatchOne(frame);
    const char *data = frame->data();
    size_t size = frame->size();
    size_t prefix = frame->prefixSize();
    // An inconsistent prefix would put the start of the search below outside the buffer.
    if (prefix > size) return false;
    // The search starts behind the frame's own start code, so a hit means a second NAL unit. A
    // single unit goes on as the original frame object, without a new wrapper.
    if (findStartCode(data, size, prefix, nullptr) == size) return dispatchOne(frame);
    // Several NAL units in one frame: hand them on one by one, each keeping the original buffer alive.
    bool taken = false;
    splitAnnexB(data, size, [&](const char *ptr, size_t len, size_t pre) {
        auto sub =
            std::make_shared<FrameFromPtr>(frame->getCodecId(), ptr, len, frame->dts(), frame->pts(), pre, frame);
        // One accepted unit is enough for success; a refused one does not stop those after it.
        if (dispatchOne(sub)) taken = true;
    });
    return taken;
}

bool Track::dispatchOne(const Frame::Ptr &frame) {
    // The codec hook runs first, so a parameter set is already stored when the receivers see its
    // frame. A refused frame is neither counted nor dispatched.
    if (!inputFrame_l(frame)) return false;
    updateStatistics(frame);
    return FrameDispatcher::inputFrame(frame);
}

void Track::updateStatistics(const Frame::Ptr &frame) {
    if (getTrackType() != TrackVideo) {
        // Each audio frame counts; the key frame and GOP figures are for video only.
        _frames.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Parameter sets, droppable units and further slices of the same picture would inflate the
    // frame count and the GOP size.
    if (frame->configFrame() || frame->dropAble() || !isNewPicture(frame)) return;
    _frames.fetch_add(1, std::memory_order_relaxed);
    if (!frame->keyFrame()) {
        // Pictures before the first key frame belong to no measurable GOP.
        if (_have_key) ++_frames_since_key;
        return;
    }
    uint64_t dts = frame->dts();
    // A GOP is measured when the next key frame closes it: keys at dts 1000 and 3000 with 49 other
    // pictures between them give size 50 and interval 2000.
    if (_have_key) {
        _gop_size.store(_frames_since_key, std::memory_order_relaxed);
        // If dts has gone backwards, the unsigned difference would wrap to a huge value, so 0 is
        // stored.
        _gop_interval_ms.store(dts >= _last_key_dts ? static_cast<size_t>(dts - _last_key_dts) : 0,
                               std::memory_order_relaxed);
    }
    _key_frames.fetch_add(1, std::memory_order_relaxed);
    _have_key = true;
    _last_key_dts = dts;
    // The key frame itself is the first picture of its GOP, hence 1 and not 0.
    _frames_since_key = 1;
}

// ---------------------------------------------------------------- VideoTrack / AudioTrack

VideoTrack::VideoTrack(const VideoTrack &other) : Track(other) {
    // Atomics cannot be copied, so the values are loaded and stored one by one.
    setVideoInfo(other.getVideoWidth(), other.getVideoHeight(), other.getVideoFps());
}

// Each value is atomic by itself, but the three are not published as one unit.
void VideoTrack::setVideoInfo(int width, int height, float fps) {
    _width.store(width, std::memory_order_relaxed);
    _height.store(height, std::memory_order_relaxed);
    _fps.store(fps, std::memory_order_relaxed);
}

AudioTrack::AudioTrack(const AudioTrack &other) : Track(other) {
    setAudioInfo(other.getAudioSampleRate(), other.getAudioChannel(), other.getAudioSampleBit());
}

void AudioTrack::setAudioInfo(int sample_rate, int channels, int sample_bit) {
    _sample_rate.store(sample_rate, std::memory_order_relaxed);
    _channels.store(channels, std::memory_order_relaxed);
    _sample_bit.store(sample_bit, std::memory_order_relaxed);
}

namespace {
// Payload of a frame without its start code.
std::string payloadOf(const Frame::Ptr &frame) {
    // The caller must have checked that the frame is at least as long as its prefix, or the length
    // would wrap. Both inputFrame_l users do so.
    return std::string(frame->data() + frame->prefixSize(), frame->size() - frame->prefixSize());
}
} // namespace

// ---------------------------------------------------------------- H264Track

H264Track::H264Track(const std::string &sps, const std::string &pps) {
    // The setters look at the first byte as the NAL header and compare sets bytewise, so start
    // codes have to go first.
    if (!sps.empty()) setSps(stripStartCode(sps));
    if (!pps.empty()) setPps(stripStartCode(pps));
}

H264Track::H264Track(const H264Track &other) : VideoTrack(other) {
    // Locking the source gives a matching pair of sets and ready flag, since its setters change
    // them under this mutex. The new object is not shared yet and needs no lock of its own.
    std::lock_guard<std::mutex> lock(other._mtx);
    _sps = other._sps;
    _pps = other._pps;
    _ready.store(other._ready.load());
}

bool H264Track::ready() const {
    // Pairs with the release stores in the setters.
    return _ready.load(std::memory_order_acquire);
}
Track::Ptr H264Track::clone() const {
    return Track::Ptr(new H264Track(*this));
}

std::string H264Track::getSps() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _sps;
}

std::string H264Track::getPps() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _pps;
}

bool H264Track::setSps(std::string sps) {
    H264SpsInfo info;
    // Parsing needs no shared state and stays outside the lock. A set that fails leaves the stored
    // one and the video info untouched.
    if (!parseH264Sps(sps.data(), sps.size(), info)) return false;
    std::lock_guard<std::mutex> lock(_mtx);
    // Streams often repeat their parameter sets; an identical one changes nothing and still counts
    // as success.
    if (sps == _sps) return true;
    _sps = std::move(sps);
    setVideoInfo(info.width, info.height, info.fps);
    // Whichever of the two sets arrives last turns the track ready, so SPS and PPS may come in
    // either order.
    _ready.store(!_pps.empty(), std::memory_order_release);
    return true;
}

void H264Track::setPps(std::string pps) {
    // Only the NAL type is checked, not the content; a header byte of 0x68 passes.
    if (pps.empty() || H264Frame::getNalType(static_cast<uint8_t>(pps[0])) != H264Frame::NAL_PPS) return;
    std::lock_guard<std::mutex> lock(_mtx);
    if (pps == _pps) return;
    _pps = std::move(pps);
    _ready.store(!_sps.empty(), std::memory_order_release);
}

std::string H264Track::getExtraData() const {
    std::string sps, pps;
    {
        // The lock covers only the copying; the record is built from the copies so that other
        // threads are not held up.
        std::lock_guard<std::mutex> lock(_mtx);
        if (_sps.empty() || _pps.empty()) return std::string();
        sps = _sps;
        pps = _pps;
    }
    return AVCDecoderConfigurationRecord::fromParameterSets(sps, pps).build();
}

bool H264Track::setExtraData(const std::string &data) {
    AVCDecoderConfigurationRecord rec;
    if (!rec.parse(data) || rec.sps.empty() || rec.pps.empty()) return false;
    // The SPS goes first because it can be rejected; the stored PPS is then still unchanged. Only
    // the first set of each kind in the record is used.
    if (!setSps(rec.sps.front())) return false;
    setPps(rec.pps.front());
    return true;
}

bool H264Track::inputFrame_l(const Frame::Ptr &frame) {
    size_t prefix = frame->prefixSize();
    if (frame->size() <= prefix) return false; // nothing behind the start code
    int type = H264Frame::getNalType(static_cast<uint8_t>(frame->data()[prefix]));
    // A parameter set we cannot parse is still passed on: the decoder downstream is the judge.
    if (type == H264Frame::NAL_SPS)
        setSps(payloadOf(frame));
    else if (type == H264Frame::NAL_PPS)
        setPps(payloadOf(frame));
    return true;
}

bool H264Track::isNewPicture(const Frame::Ptr &frame) const {
    size_t prefix = frame->prefixSize();
    // One header byte and one byte of slice header are needed.
    if (frame->size() < prefix + 2) return false;
    auto p = reinterpret_cast<const uint8_t *>(frame->data()) + prefix;
    int type = H264Frame::getNalType(p[0]);
    // Slices only; first_mb_in_slice == 0 (ue(v) "1") marks the first slice of a picture.
    return type >= 1 && type <= 5 && (p[1] & 0x80);
}

// ---------------------------------------------------------------- H265Track

H265Track::H265Track(const std::string &vps, const std::string &sps, const std::string &pps) {
    if (!vps.empty()) setVps(stripStartCode(vps));
    if (!sps.empty()) setSps(stripStartCode(sps));
    if (!pps.empty()) setPps(stripStartCode(pps));
}

H265Track::H265Track(const H265Track &other) : VideoTrack(other) {
    // As in H264Track, the source's lock keeps its sets and ready flag consistent with each other.
    std::lock_guard<std::mutex> lock(other._mtx);
    _vps = other._vps;
    _sps = other._sps;
    _pps = other._pps;
    _ready.store(other._ready.load());
}

bool H265Track::ready() const {
    return _ready.load(std::memory_order_acquire);
}
Track::Ptr H265Track::clone() const {
    return Track::Ptr(new H265Track(*this));
}

std::string H265Track::getVps() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _vps;
}

std::string H265Track::getSps() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _sps;
}

std::string H265Track::getPps() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _pps;
}

bool H265Track::setSps(std::string sps) {
    H265SpsInfo info;
    if (!parseH265Sps(sps.data(), sps.size(), info)) return false;
    std::lock_guard<std::mutex> lock(_mtx);
    if (sps == _sps) return true;
    _sps = std::move(sps);
    setVideoInfo(info.width, info.height, info.fps);
    // Three sets are needed here, so each setter tests the other two; they may arrive in any
    // order.
    _ready.store(!_vps.empty() && !_pps.empty(), std::memory_order_release);
    return true;
}

void H265Track::setVps(std::string vps) {
    // The NAL header has two bytes, and the type sits in bits 1 to 6 of the first: 0x40 >> 1 is
    // 32, a VPS.
    if (vps.size() < 2 || H265Frame::getNalType(static_cast<uint8_t>(vps[0])) != H265Frame::NAL_VPS) return;
    std::lock_guard<std::mutex> lock(_mtx);
    if (vps == _vps) return;
    _vps = std::move(vps);
    _ready.store(!_sps.empty() && !_pps.empty(), std::memory_order_release);
}

void H265Track::setPps(std::string pps) {
    if (pps.size() < 2 || H265Frame::getNalType(static_cast<uint8_t>(pps[0])) != H265Frame::NAL_PPS) return;
    std::lock_guard<std::mutex> lock(_mtx);
    if (pps == _pps) return;
    _pps = std::move(pps);
    _ready.store(!_vps.empty() && !_sps.empty(), std::memory_order_release);
}

std::string H265Track::getExtraData() const {
    std::string vps, sps, pps;
    {
        std::lock_guard<std::mutex> lock(_mtx);
        if (_vps.empty() || _sps.empty() || _pps.empty()) return std::string();
        vps = _vps;
        sps = _sps;
        pps = _pps;
    }
    return HEVCDecoderConfigurationRecord::fromParameterSets(vps, sps, pps).build();
}

bool H265Track::setExtraData(const std::string &data) {
    HEVCDecoderConfigurationRecord rec;
    if (!rec.parse(data)) return false;
    auto vps = rec.nalus(H265Frame::NAL_VPS), sps = rec.nalus(H265Frame::NAL_SPS), pps = rec.nalus(H265Frame::NAL_PPS);
    // All three kinds must be present before anything is stored, so an incomplete record does not
    // alter the track.
    if (vps.empty() || sps.empty() || pps.empty()) return false;
    // Of the three setters only this one reports failure, so it runs before the other two change
    // anything.
    if (!setSps(sps.front())) return false;
    setVps(vps.front());
    setPps(pps.front());
    return true;
}

bool H265Track::inputFrame_l(const Frame::Ptr &frame) {
    size_t prefix = frame->prefixSize();
    if (frame->size() < prefix + 2) return false; // no complete NAL header
    int type = H265Frame::getNalType(static_cast<uint8_t>(frame->data()[prefix]));
    if (type == H265Frame::NAL_VPS)
        setVps(payloadOf(frame));
    else if (type == H265Frame::NAL_SPS)
        setSps(payloadOf(frame));
    else if (type == H265Frame::NAL_PPS)
        setPps(payloadOf(frame));
    return true;
}

bool H265Track::isNewPicture(const Frame::Ptr &frame) const {
    size_t prefix = frame->prefixSize();
    // The flag tested below is in the third byte, behind the two-byte NAL header.
    if (frame->size() < prefix + 3) return false;
    auto p = reinterpret_cast<const uint8_t *>(frame->data()) + prefix;
    int type = H265Frame::getNalType(p[0]);
    // Slice segments only; first_slice_segment_in_pic_flag opens the picture.
    return H265Frame::isVclNal(type) && (p[2] & 0x80);
}

// ---------------------------------------------------------------- AACTrack

AACTrack::AACTrack(const std::string &config) {
    // A config that does not parse is not stored; a later ADTS frame or setConfig call can still
    // supply one.
    setConfig(config);
}

AACTrack::AACTrack(int sample_rate, int channels) {
    setConfig(makeAacConfig(sample_rate, channels));
}

AACTrack::AACTrack(const AACTrack &other) : AudioTrack(other) {
    std::lock_guard<std::mutex> lock(other._mtx);
    _config = other._config;
    _ready.store(other._ready.load());
}

bool AACTrack::ready() const {
    return _ready.load(std::memory_order_acquire);
}
Track::Ptr AACTrack::clone() const {
    return Track::Ptr(new AACTrack(*this));
}

std::string AACTrack::getConfig() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _config;
}

bool AACTrack::setConfig(const std::string &config) {
    AudioSpecificConfig asc;
    // A bad config returns before the lock, so the previous one stays in force.
    if (!asc.parse(config)) return false;
    std::lock_guard<std::mutex> lock(_mtx);
    _config = config;
    setAudioInfo(asc.outputSampleRate(), asc.channels(), 16);
    // Stored last, after the config and audio info it announces.
    _ready.store(true, std::memory_order_release);
    return true;
}

bool AACTrack::inputFrame_l(const Frame::Ptr &frame) {
    // An ADTS header takes at least 7 bytes, so a shorter prefix cannot hold one. Once the track
    // is ready, later headers are not examined.
    if (!ready() && frame->prefixSize() >= 7) {
        std::string config = getAacConfigFromAdts(frame->data(), frame->size());
        if (!config.empty()) setConfig(config);
    }
    // Frames pass even while no config is known; receivers can ask ready().
    return true;
}

// ---------------------------------------------------------------- AudioTrackImp / G711Track

AudioTrackImp::AudioTrackImp(CodecId codec, int sample_rate, int channels, int sample_bit) : _codec(codec) {
    setAudioInfo(sample_rate, channels, sample_bit);
}

Track::Ptr AudioTrackImp::clone() const {
    return Track::Ptr(new AudioTrackImp(*this));
}
bool AudioTrackImp::inputFrame_l(const Frame::Ptr &) {
    // There is no configuration to learn from the frames, so they are all accepted.
    return true;
}

// Any codec other than CodecG711U is taken as CodecG711A, and values of zero or below fall back to
// 8000 Hz, one channel and 16 bits.
G711Track::G711Track(CodecId codec, int sample_rate, int channels, int sample_bit)
    : AudioTrackImp(codec == CodecG711U ? CodecG711U : CodecG711A, sample_rate > 0 ? sample_rate : 8000,
                    channels > 0 ? channels : 1, sample_bit > 0 ? sample_bit : 16) {}

// Without this override, the inherited clone would return a plain AudioTrackImp instead of a
// G711Track.
Track::Ptr G711Track::clone() const {
    return Track::Ptr(new G711Track(*this));
}

} // namespace mediakit
