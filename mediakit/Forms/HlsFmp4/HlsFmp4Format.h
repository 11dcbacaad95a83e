#pragma once
// The "hls.fmp4" form of a stream: HLS with fMP4 segments (RFC 8216 version 7), played at
// "/APP/STREAM/hls.fmp4.m3u8". The playlist names the initialisation segment ("init-<n>.mp4",
// ftyp + moov) in an EXT-X-MAP; each media segment ("<n>.m4s") is a run of movie fragments
// (moof + mdat) from Fmp4Muxer that begins with a key frame. A new codec configuration (or a muxer
// restarted on new tracks) starts a new initialisation segment and a discontinuity.
//
// Everything but the container (segments in memory, players, on demand) is the HLS sink's, as
// for the "hls" form.
#include "mediakit/Forms/Hls/HlsPacker.h"

namespace mediakit {

const HlsFormat &hlsFmp4Format();

} // namespace mediakit
