#pragma once
// The toolkit logger: records built with stream syntax (InfoL << ...), handed to a
// writer (synchronous by default, or AsyncLogWriter's own thread) and then to every
// channel whose level lets them through.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "toolkit/Util/util.h"

namespace toolkit {

enum LogLevel { LTrace = 0, LDebug, LInfo, LWarn, LError };

class Logger;

// One record: where it was made, by which thread, when, and its text (str()).
class LogContext : public std::ostringstream {
public:
    LogContext(LogLevel level, const char *file, const char *function, int line);

    LogLevel _level;
    int _line;
    std::string _file;
    std::string _function;
    std::string _thread_name;
    std::chrono::system_clock::time_point _time;

    // The file path shortened to its last two components ("src/WebApi.cpp").
    std::string shortFile() const;
    // Local time as "2024-01-02 03:04:05.678".
    std::string timeStr() const;
};
using LogContextPtr = std::shared_ptr<LogContext>;

class LogChannel : public noncopyable {
public:
    using Ptr = std::shared_ptr<LogChannel>;
    explicit LogChannel(const std::string &name, LogLevel level = LTrace);
    virtual ~LogChannel() = default;

    // Called with the logger's channel lock held, so one channel never sees two records at once.
    virtual void write(const Logger &logger, const LogContextPtr &ctx) = 0;

    const std::string &name() const { return _name; }
    void setLevel(LogLevel level) { _level = level; }
    LogLevel level() const { return _level; }

protected:
    // "2024-01-02 03:04:05.678 I [thread] file:line function | text"
    static std::string format(const LogContextPtr &ctx);

    std::string _name;
    std::atomic<LogLevel> _level;
};

// Writes to stdout; when `logHook` is set every record goes to the hook instead.
class ConsoleChannel : public LogChannel {
public:
    using Hook = void (*)(int level, const char *function, int line, const char *text);
    explicit ConsoleChannel(const std::string &name = "ConsoleChannel", LogLevel level = LTrace);
    void write(const Logger &logger, const LogContextPtr &ctx) override;

    // Atomic so that it may be set while records are flowing.
    std::atomic<Hook> logHook{nullptr};
};

class LogWriter : public noncopyable {
public:
    using Ptr = std::shared_ptr<LogWriter>;
    virtual ~LogWriter() = default;
    virtual void write(const LogContextPtr &ctx, Logger &logger) = 0;
};

// Queues records and hands them to the channels on its own thread ("async log").
// Destruction writes out everything queued before it returns.
//
// The queue is bounded in bytes (the records' texts plus a fixed cost per record): a flood of
// lines faster than the channels write them must not turn into memory. Records that find the
// queue full are dropped and counted; once the queue has room again the writer logs
// "N log lines dropped" (warning level) before the records that follow.
class AsyncLogWriter : public LogWriter {
public:
    static constexpr size_t kDefaultMaxQueueBytes = 1024 * 1024;
    // What a queued record costs beyond its text: the record object, its strings, the queue slot.
    static constexpr size_t kRecordOverhead = 512;

    explicit AsyncLogWriter(size_t max_queue_bytes = kDefaultMaxQueueBytes);
    ~AsyncLogWriter() override;
    void write(const LogContextPtr &ctx, Logger &logger) override;

    // Records dropped so far because the queue was full.
    uint64_t droppedCount() const;

private:
    // Shared with the thread, so that the writer may even be released on its own thread.
    struct State {
        std::mutex mtx;
        std::condition_variable cv;
        std::deque<std::pair<LogContextPtr, Logger *>> pending;
        size_t pending_bytes = 0;
        size_t max_bytes = kDefaultMaxQueueBytes;
        // Dropped since the last "log lines dropped" line, and in all.
        uint64_t dropped = 0;
        uint64_t dropped_total = 0;
        Logger *dropped_logger = nullptr;
        bool exit = false;
    };
    static void run(const std::shared_ptr<State> &state);
    static size_t cost(const LogContextPtr &ctx);

    std::shared_ptr<State> _state;
    std::thread _thread;
};

class Logger : public noncopyable {
public:
    // Process-wide logger. It is never destroyed, so logging from static destructors is
    // safe; at exit an async writer is drained and the logger falls back to synchronous writes.
    static Logger &Instance();

    explicit Logger(const std::string &name);
    ~Logger();

    // A channel with the name of an existing one replaces it.
    void add(const std::shared_ptr<LogChannel> &channel);
    void del(const std::string &name);
    std::shared_ptr<LogChannel> get(const std::string &name);
    // nullptr: records are written synchronously on the logging thread.
    void setWriter(const std::shared_ptr<LogWriter> &writer);
    // Records below this level are dropped before they are built.
    void setLevel(LogLevel level);
    LogLevel getLevel() const { return _level.load(std::memory_order_relaxed); }
    const std::string &getName() const { return _name; }

    // True when a record of this level would reach at least one channel.
    bool enabled(LogLevel level) const { return (int)level >= _threshold.load(std::memory_order_relaxed); }

    void write(const LogContextPtr &ctx);
    // Hands a record to the channels now, on the calling thread (used by writers).
    void writeChannels(const LogContextPtr &ctx);

private:
    void updateThreshold();

    std::string _name;
    std::atomic<LogLevel> _level{LTrace};
    // _level while a channel exists; above any level while there is none.
    std::atomic<int> _threshold{LError + 1};
    std::mutex _channel_mtx;
    std::map<std::string, std::shared_ptr<LogChannel>> _channels;
    std::mutex _writer_mtx;
    std::shared_ptr<LogWriter> _writer;
};

// Collects one record; the record is written when the capture ends (end of the
// statement) or at `<< endl`.
class LogContextCapture {
public:
    LogContextCapture(Logger &logger, LogLevel level, const char *file, const char *function, int line);
    LogContextCapture(const LogContextCapture &) = delete;
    LogContextCapture &operator=(const LogContextCapture &) = delete;
    ~LogContextCapture();

    LogContextCapture &operator<<(std::ostream &(*f)(std::ostream &));
    template <typename T> LogContextCapture &operator<<(T &&data) {
        if (_ctx) {
            (*_ctx) << std::forward<T>(data);
        }
        return *this;
    }
    void clear() { _ctx.reset(); }

private:
    LogContextPtr _ctx;
    Logger &_logger;
};

// Lets the logging macros be expressions whose operands are not evaluated when filtered.
struct LogVoidify {
    void operator&(const LogContextCapture &) const {}
};

} // namespace toolkit

#define WriteL(level)                                                                                                  \
    !::toolkit::Logger::Instance().enabled(level)                                                                      \
        ? (void)0                                                                                                      \
        : ::toolkit::LogVoidify() &                                                                                    \
              ::toolkit::LogContextCapture(::toolkit::Logger::Instance(), level, __FILE__, __FUNCTION__, __LINE__)

#define TraceL WriteL(::toolkit::LTrace)
#define DebugL WriteL(::toolkit::LDebug)
#define InfoL WriteL(::toolkit::LInfo)
#define WarnL WriteL(::toolkit::LWarn)
#define ErrorL WriteL(::toolkit::LError)
