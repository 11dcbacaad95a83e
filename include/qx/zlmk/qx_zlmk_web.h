#pragma once
// Exported functions of the web layer. The service context calls them during start-up and
// shutdown; a host that drives the module through qxZlmk never needs them.
#include <string>

#include "qx/zlmk/qx_zlmk_export.h"

// Listens for HTTP requests, registers the API routes and starts the bridge thread.
QX_ZLMK_API void installWebApi();
// Empties the proxy, FFmpeg-source and pusher registries, stops the bridge thread and stops
// listening for HTTP requests. The route table itself stays.
QX_ZLMK_API void unInstallWebApi();

// Media event listeners, server start report and keepalive.
QX_ZLMK_API void installWebHook();
QX_ZLMK_API void unInstallWebHook();
// The server exit report.
QX_ZLMK_API void onProcessExited();

// Gives the bridge the RTMP port (for push URLs) and the HTTP port (for play URLs).
QX_ZLMK_API void setRtmpPort(unsigned int rtmpPort, unsigned int httpPort);

// Whether the file can be opened for reading.
QX_ZLMK_API bool fileExists(const std::string &path);
// Removes the file: true, with "File deleted: PATH" on standard output; false when the removal
// fails, or with "File does not exist: PATH" when there is no such file.
QX_ZLMK_API bool deleteFile(const std::string &path);

// Path of the configuration file in use: empty until the service context is created.
QX_ZLMK_API extern std::string g_ini_file;

namespace API {
// Name of the key holding the shared secret of the "/index/api/" routes ("api.secret").
QX_ZLMK_API extern const std::string kSecret;
} // namespace API

// Names of the RTMP and RTSP port keys of the configuration ("rtmp.port", "rtsp.port").
namespace mediakit {
namespace Rtmp {
QX_ZLMK_API extern const std::string kPort;
} // namespace Rtmp
namespace Rtsp {
QX_ZLMK_API extern const std::string kPort;
} // namespace Rtsp
} // namespace mediakit
