#pragma once
// The device platform's log call (libqx_log). This build's stand-in writes one line
// per record to stderr:
//   2024-01-02 03:04:05.678 INFO  [qx_zlmk] OnThreadInit:42 ZLMK: Start ZLMK Service
// Records whose severity number is above the QX_LOG_LEVEL environment setting are
// dropped. QX_LOG_LEVEL takes a number (300, 600, ...) or a name ("error", "warning",
// "info", "debug", "trace", "none"); it is read once, at the first record. Default: 600.

#ifdef __cplusplus
extern "C" {
#endif

// Lower numbers are more severe; the module uses 300, 400 and 600.
typedef int QX_LOG_SEVERITY_LEVEL;

#define QX_LOG_SEVERITY_FATAL 100
#define QX_LOG_SEVERITY_CRITICAL 200
#define QX_LOG_SEVERITY_ERROR 300
#define QX_LOG_SEVERITY_WARNING 400
#define QX_LOG_SEVERITY_NOTICE 500
#define QX_LOG_SEVERITY_INFO 600
#define QX_LOG_SEVERITY_DEBUG 700
#define QX_LOG_SEVERITY_TRACE 800

// Thread-safe; line breaks inside the text are written as "\n" so a record stays one line.
void x_log_entry(QX_LOG_SEVERITY_LEVEL severity, const char *function, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The threshold in force (records with a severity number above it are dropped).
int x_log_get_level(void);
// Overrides the environment setting at run time.
void x_log_set_level(int level);

#ifdef __cplusplus
}
#endif
