#pragma once
// "/index/api/getSnap": a JPEG of any stream URL, made by ffmpeg and kept per URL for a while.
void installSnapApi();
