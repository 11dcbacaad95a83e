#pragma once
// The built-in hook receiver's answers to missing streams: "/index/hook/on_stream_not_found" pulls
// a sample RTSP stream, "/index/hook/on_stream_not_found_ffmpeg" runs ffmpeg on a sample HLS stream
// into the local RTMP port.
void installMissingStreamHookApi();
