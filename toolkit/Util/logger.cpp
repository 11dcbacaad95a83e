/*
 * Turns log statements into records and delivers them to named channels. A LogContextCapture
 * builds a record when its level is enabled and hands it to Logger::write() on destruction or at a
 * stream manipulator. From there it goes straight to writeChannels(), or through the installed
 * writer; AsyncLogWriter queues it and calls writeChannels() later on its own thread. Writer and
 * channels are guarded by separate mutexes, and a writer is released with neither held, because
 * its destructor waits for records that still need the channel lock.
 */
#include "toolkit/Util/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace toolkit {

// ---------------------------------------------------------------- LogContext

LogContext::LogContext(LogLevel level, const char *file, const char *function, int line)
    : _level(level), _line(line), _file(file ? file : ""), _function(function ? function : ""),
      _thread_name(getThreadName()), _time(std::chrono::system_clock::now()) {}

// Keeps the last directory and the file name: "/a/b/c.cpp" has its last two slashes at 4 and 2 and
// gives "b/c.cpp". Paths with fewer than two slashes come back whole. The test for last == 0 also
// keeps last - 1 from wrapping around.
std::string LogContext::shortFile() const {
    size_t last = _file.rfind('/');
    if (last == std::string::npos || last == 0) {
        return _file;
    }
    size_t prev = _file.rfind('/', last - 1);
    return prev == std::string::npos ? _file : _file.substr(prev + 1);
}

std::string LogContext::timeStr() const {
    using namespace std::chrono;
    time_t secs = system_clock::to_time_t(_time);
    auto ms = duration_cast<milliseconds>(_time.time_since_epoch()).count() % 1000;
    struct tm tm;
    localtime_r(&secs, &tm);
    char buf[96];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, (int)ms);
    return buf;
}

// ---------------------------------------------------------------- channels

LogChannel::LogChannel(const std::string &name, LogLevel level) : _name(name), _level(level) {}

std::string LogChannel::format(const LogContextPtr &ctx) {
    static const char kLevel[] = {'T', 'D', 'I', 'W', 'E'};
    int lv = (int)ctx->_level;
    // A level outside the table prints as '?' instead of indexing past its end.
    char letter = (lv >= 0 && lv <= (int)LError) ? kLevel[lv] : '?';
    std::string out;
    out.reserve(96 + ctx->tellp());
    out += ctx->timeStr();
    out += ' ';
    out += letter;
    out += " [";
    out += ctx->_thread_name;
    out += "] ";
    out += ctx->shortFile();
    out += ':';
    out += std::to_string(ctx->_line);
    out += ' ';
    out += ctx->_function;
    out += " | ";
    out += ctx->str();
    out += '\n';
    return out;
}

ConsoleChannel::ConsoleChannel(const std::string &name, LogLevel level) : LogChannel(name, level) {}

void ConsoleChannel::write(const Logger &, const LogContextPtr &ctx) {
    if ((int)ctx->_level < (int)_level.load()) {
        return;
    }
    // An installed hook replaces stdout output. It gets the bare message without the formatted
    // prefix, and the text pointer is valid only during the call.
    Hook hook = logHook.load();
    if (hook) {
        std::string text = ctx->str();
        hook((int)ctx->_level, ctx->_function.c_str(), ctx->_line, text.c_str());
        return;
    }
    std::string line = format(ctx);
    // One write per record keeps lines whole even when other code prints to stdout too.
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

// ---------------------------------------------------------------- AsyncLogWriter

AsyncLogWriter::AsyncLogWriter(size_t max_queue_bytes) : _state(std::make_shared<State>()) {
    _state->max_bytes = max_queue_bytes ? max_queue_bytes : kDefaultMaxQueueBytes;
    // The thread owns a share of the state and never touches the writer object, so it can go on
    // after a detach when the AsyncLogWriter is already gone.
    std::shared_ptr<State> state = _state;
    _thread = std::thread([state]() { run(state); });
}

AsyncLogWriter::~AsyncLogWriter() {
    {
        // Set under the mutex so that the change cannot fall between the thread's check of its
        // wait condition and its going to sleep, which would lose the wake-up and hang the join.
        std::lock_guard<std::mutex> lck(_state->mtx);
        _state->exit = true;
    }
    _state->cv.notify_all();
    if (!_thread.joinable()) {
        return;
    }
    if (_thread.get_id() == std::this_thread::get_id()) {
        // Released by a channel on the writer's own thread: it finishes what is queued and
        // ends by itself.
        _thread.detach();
        return;
    }
    _thread.join();
}

// An estimate of the memory a queued record holds, used for the queue bound. A failed stream
// reports tellp() as -1, which counts as no text.
size_t AsyncLogWriter::cost(const LogContextPtr &ctx) {
    auto len = ctx->tellp();
    return kRecordOverhead + (len > 0 ? (size_t)len : 0) + ctx->_file.size() + ctx->_function.size();
}

uint64_t AsyncLogWriter::droppedCount() const {
    std::lock_guard<std::mutex> lck(_state->mtx);
    return _state->dropped_total;
}

void AsyncLogWriter::write(const LogContextPtr &ctx, Logger &logger) {
    const size_t bytes = cost(ctx);
    {
        std::lock_guard<std::mutex> lck(_state->mtx);
        if (!_state->exit) {
            // A record that fills the bound exactly is still accepted: with a bound of 1000 and
            // 900 pending, one of 100 bytes is queued and one of 150 is dropped.
            if (_state->pending_bytes + bytes > _state->max_bytes) {
                // This count restarts with each batch and feeds the "lines dropped" note, while
                // dropped_total keeps running for droppedCount().
                ++_state->dropped;
                ++_state->dropped_total;
                _state->dropped_logger = &logger;
                // Wakes a writer that waits with nothing queued (a record above the bound).
                _state->cv.notify_one();
                return;
            }
            _state->pending_bytes += bytes;
            _state->pending.emplace_back(ctx, &logger);
            _state->cv.notify_one();
            return;
        }
    }
    // The writer is shutting down: do not lose the record.
    logger.writeChannels(ctx);
}

void AsyncLogWriter::run(const std::shared_ptr<State> &state) {
    setThreadName("async log");
    std::deque<std::pair<LogContextPtr, Logger *>> batch;
    for (;;) {
        uint64_t dropped = 0;
        Logger *dropped_logger = nullptr;
        size_t batch_bytes = 0;
        {
            std::unique_lock<std::mutex> lck(state->mtx);
            state->cv.wait(lck, [&]() { return state->exit || !state->pending.empty() || state->dropped; });
            // Exit is honoured only when no records or unreported drops remain, so everything
            // accepted before shutdown is still written.
            if (state->pending.empty() && state->exit && !state->dropped) {
                return;
            }
            // batch is empty here, so the swap leaves an empty queue. Channels then run without
            // this mutex, and threads that log are not held up by slow output.
            batch.swap(state->pending);
            // The batch stays on the queue's account until it is written: the bound covers
            // what this thread holds too.
            batch_bytes = state->pending_bytes;
            dropped = state->dropped;
            dropped_logger = state->dropped_logger;
            state->dropped = 0;
        }
        for (auto &item : batch) {
            item.second->writeChannels(item.first);
        }
        batch.clear();
        {
            std::lock_guard<std::mutex> lck(state->mtx);
            // Subtracts rather than zeroes, because other threads may have queued records while
            // the batch was being written.
            state->pending_bytes -= batch_bytes;
        }
        if (dropped && dropped_logger) {
            // After the records that were queued before the drops, so the gap shows where it was.
            auto note = std::make_shared<LogContext>(LWarn, __FILE__, "AsyncLogWriter", __LINE__);
            (*note) << dropped << " log lines dropped";
            // Goes directly to the channels, so the note cannot itself be dropped by a full queue.
            dropped_logger->writeChannels(note);
        }
    }
}

// ---------------------------------------------------------------- Logger

static void drainLoggerAtExit() {
    // Stop the async thread while the process is still whole; later records go synchronously.
    Logger::Instance().setWriter(nullptr);
}

Logger &Logger::Instance() {
    static Logger *s_logger = new Logger(exeName());
    return *s_logger;
}

Logger::Logger(const std::string &name) : _name(name) {}

// The writer is released in the destructor body, while the channels still exist, because an
// AsyncLogWriter writes its remaining records through them before it joins.
Logger::~Logger() {
    std::shared_ptr<LogWriter> writer;
    {
        std::lock_guard<std::mutex> lck(_writer_mtx);
        writer.swap(_writer);
    }
    writer.reset();
}

void Logger::add(const std::shared_ptr<LogChannel> &channel) {
    if (!channel) {
        return;
    }
    std::lock_guard<std::mutex> lck(_channel_mtx);
    _channels[channel->name()] = channel;
    updateThreshold();
}

void Logger::del(const std::string &name) {
    // Holds the removed channel past the inner scope, so if this is the last reference its
    // destructor runs without the channel lock.
    std::shared_ptr<LogChannel> old;
    {
        std::lock_guard<std::mutex> lck(_channel_mtx);
        auto it = _channels.find(name);
        if (it == _channels.end()) {
            return;
        }
        old = it->second;
        _channels.erase(it);
        updateThreshold();
    }
}

std::shared_ptr<LogChannel> Logger::get(const std::string &name) {
    std::lock_guard<std::mutex> lck(_channel_mtx);
    auto it = _channels.find(name);
    return it == _channels.end() ? nullptr : it->second;
}

void Logger::setWriter(const std::shared_ptr<LogWriter> &writer) {
    static std::once_flag s_atexit;
    // The exit handler drains only the global instance, so other loggers do not register it. It is
    // registered once, however often the writer is replaced.
    if (writer && this == &Instance()) {
        std::call_once(s_atexit, []() { std::atexit(drainLoggerAtExit); });
    }
    std::shared_ptr<LogWriter> old;
    {
        std::lock_guard<std::mutex> lck(_writer_mtx);
        old = _writer;
        _writer = writer;
    }
    // The old writer flushes what it holds when released, outside our locks.
    old.reset();
}

void Logger::setLevel(LogLevel level) {
    std::lock_guard<std::mutex> lck(_channel_mtx);
    _level = level;
    updateThreshold();
}

// Call with _channel_mtx held, since it reads _channels. Without channels the threshold lies above
// LError, which disables every level.
void Logger::updateThreshold() {
    // Channel levels may change at any time, so only the logger's own level and the
    // presence of a channel decide whether a record is built at all.
    _threshold = _channels.empty() ? (int)LError + 1 : (int)_level.load();
}

void Logger::write(const LogContextPtr &ctx) {
    // The local reference keeps the writer alive through the call even if setWriter() replaces it
    // meanwhile.
    std::shared_ptr<LogWriter> writer;
    {
        std::lock_guard<std::mutex> lck(_writer_mtx);
        writer = _writer;
    }
    if (writer) {
        writer->write(ctx, *this);
    } else {
        writeChannels(ctx);
    }
}

void Logger::writeChannels(const LogContextPtr &ctx) {
    // Checked again here because the level may have been raised while the record was queued, and
    // because the dropped-lines note never passed the threshold test.
    if ((int)ctx->_level < (int)_level.load()) {
        return;
    }
    // Held across the channel writes, so channels of one logger run one at a time. The mutex is
    // not recursive: a channel must not call add(), del(), get() or setLevel() on this logger from
    // its write().
    std::lock_guard<std::mutex> lck(_channel_mtx);
    for (auto &pr : _channels) {
        if ((int)ctx->_level >= (int)pr.second->level()) {
            pr.second->write(*this, ctx);
        }
    }
}

// ---------------------------------------------------------------- LogContextCapture

LogContextCapture::LogContextCapture(Logger &logger, LogLevel level, const char *file, const char *function, int line)
    : _logger(logger) {
    // When the level is disabled _ctx stays null, and the destructor and the manipulator operator
    // then do nothing.
    if (logger.enabled(level)) {
        _ctx = std::make_shared<LogContext>(level, file, function, line);
    }
}

LogContextCapture::~LogContextCapture() {
    if (_ctx) {
        try {
            _logger.write(_ctx);
        } catch (...) {
            // Logging must never take the caller down.
        }
    }
}

// Any manipulator, such as std::endl, ends the record at once. It is not applied to the stream, as
// format() adds the newline itself. Resetting _ctx keeps the destructor from writing the record a
// second time.
LogContextCapture &LogContextCapture::operator<<(std::ostream &(*f)(std::ostream &)) {
    (void)f;
    if (_ctx) {
        _logger.write(_ctx);
        _ctx.reset();
    }
    return *this;
}

} // namespace toolkit
