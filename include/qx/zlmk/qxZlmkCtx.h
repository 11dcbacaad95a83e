#pragma once
// The service context: start-up and shutdown of the servers, the HTTP API and the web hooks, and
// the relay of the host's callback and acknowledgements to the device bridge. Created, used and
// destroyed on the service thread "qx_zlmk" only.
#include <map>
#include <memory>
#include <string>

#include "qx/zlmk/qx_zlmk_export.h"
#include "qx/zlmk/qx_zlmk_msg.h"

namespace toolkit {
class TcpServer;
class UdpServer;
} // namespace toolkit

namespace qx {
namespace zlmk {

// Default path of the configuration file; the environment variable QXZLMK_CONFIG overrides it.
#define QX_ZLMK_DEFAULT_CONFIG "/appset/conf/qxZlmkConfig.ini"

class QX_ZLMK_API qxZlmkCtx {
public:
    // Fixes the configuration path (and copies it to g_ini_file). Starts nothing.
    qxZlmkCtx();
    virtual ~qxZlmkCtx();

    qxZlmkCtx(const qxZlmkCtx &) = delete;
    qxZlmkCtx &operator=(const qxZlmkCtx &) = delete;

    // Routes the library log into the device log, loads and rewrites the configuration file,
    // opens the RTMP, RTMPS and HTTP listeners, installs the HTTP API and the web hooks and gives
    // the bridge its ports. False (after a one-second pause) when a listener could not be opened;
    // the API and the hooks are then not installed.
    bool StartService();
    // Closes the listeners, removes the API (stopping the bridge thread) and the hooks.
    void StopService();

    // Stores the host callback in the bridge; a null callback is ignored.
    void SetMsgCallback(t_zlmk_msg_callback cb);
    // Hands a host answer to the bridge; an empty pointer is ignored.
    void PostMsgAck(std::shared_ptr<t_zlmk_msg_base> msg);

private:
    std::string _ini_path;
    int _console_level; // toolkit::LogLevel of the console channel; 0 passes every record
    std::map<unsigned, std::shared_ptr<toolkit::TcpServer>> _tcp_servers;
    std::map<unsigned, std::shared_ptr<toolkit::UdpServer>> _udp_servers;
};

// Forwards one record of the media library's log to the device log as "ZLMK %s": library error
// (4) at severity 300, warning (3) at 400, everything else at 600.
QX_ZLMK_API void zlmkLogHook(int level, const char *function, int line, const char *text);

} // namespace zlmk
} // namespace qx
