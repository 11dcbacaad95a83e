#pragma once
// Media event hooks of the module (internal declarations; the exported entry points are in
// qx/zlmk/qx_zlmk_web.h).
#include <string>

#include "qx/zlmk/qx_zlmk_web.h" // installWebHook, unInstallWebHook, onProcessExited

namespace mediakit {
class MediaSource;
} // namespace mediakit

// Owner tag of every media event listener that installWebHook() registers, so that
// unInstallWebHook() removes them together.
extern void *const hookEventTag;

// A play of the request URL `url` ("rtmp://vhost/app/stream") started (true) or ended: passed
// to the bridge's player book under the stream name.
void parseMediaPlayEvent(const std::string &url, bool play);
// A media source was registered (true) or unregistered: passed to the bridge's source book.
void parseMediaRegistEvent(mediakit::MediaSource &source, bool regist);
