#pragma once
// Logging helpers of the module.
//
// The bridge and the service code log through the platform's x_log_entry with the severities
// the device's log understands; their texts begin "ZLMK: ".
//
// The web layer, the hooks, the ffmpeg source and the process runner log through the toolkit
// logger under a fixed source name ("src/WebApi", "src/WebHook", ...) rather than the file the
// line happens to sit in, so that a unit split over several files still logs as one source.
#include "qx/log/x_log.h"
#include "toolkit/Util/logger.h"

#define ZLMK_LOG_ERROR(...) x_log_entry(QX_LOG_SEVERITY_ERROR, __FUNCTION__, __LINE__, __VA_ARGS__)
#define ZLMK_LOG_WARN(...) x_log_entry(QX_LOG_SEVERITY_WARNING, __FUNCTION__, __LINE__, __VA_ARGS__)
#define ZLMK_LOG_INFO(...) x_log_entry(QX_LOG_SEVERITY_INFO, __FUNCTION__, __LINE__, __VA_ARGS__)

// A toolkit log record from `source` under the function name `function`:
//   ZLMK_SOURCE_LOG(::toolkit::LWarn, "src/WebApi", "getAllArgs") << "invalid Content-Type:" << type;
#define ZLMK_SOURCE_LOG(level, source, function)                                                                       \
    !::toolkit::Logger::Instance().enabled(level)                                                                      \
        ? (void)0                                                                                                      \
        : ::toolkit::LogVoidify() &                                                                                    \
              ::toolkit::LogContextCapture(::toolkit::Logger::Instance(), level, source, function, __LINE__)
