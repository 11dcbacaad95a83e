#pragma once
// The host logs through the platform's log call, like the module, so that one stream on
// standard error shows both sides in order. Every host line begins "HOST: ".
#include "qx/log/x_log.h"

#define HOST_LOG_ERROR(fmt, ...) x_log_entry(QX_LOG_SEVERITY_ERROR, __func__, __LINE__, "HOST: " fmt, ##__VA_ARGS__)
#define HOST_LOG_WARN(fmt, ...) x_log_entry(QX_LOG_SEVERITY_WARNING, __func__, __LINE__, "HOST: " fmt, ##__VA_ARGS__)
#define HOST_LOG_INFO(fmt, ...) x_log_entry(QX_LOG_SEVERITY_INFO, __func__, __LINE__, "HOST: " fmt, ##__VA_ARGS__)
#define HOST_LOG_DEBUG(fmt, ...) x_log_entry(QX_LOG_SEVERITY_DEBUG, __func__, __LINE__, "HOST: " fmt, ##__VA_ARGS__)
