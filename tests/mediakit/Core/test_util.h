#pragma once
// Small helpers shared by the tests of mediakit/Common.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/Util/logger.h"

namespace mctest {

// Waits (generous deadline) until pred holds; true when it did.
inline bool waitFor(const std::function<bool()> &pred, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Collects the texts of log records while it is registered with the logger.
class CaptureChannel : public toolkit::LogChannel {
public:
    CaptureChannel() : toolkit::LogChannel("mediacommon-capture", toolkit::LTrace) {}
    void write(const toolkit::Logger &, const toolkit::LogContextPtr &ctx) override {
        std::lock_guard<std::mutex> lck(_mtx);
        _lines.push_back(ctx->str());
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _lines;
    }
    bool contains(const std::string &text) {
        for (auto &l : lines()) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex _mtx;
    std::vector<std::string> _lines;
};

// Registers a capture channel for the lifetime of the object.
class LogCapture {
public:
    LogCapture() : _channel(std::make_shared<CaptureChannel>()) { toolkit::Logger::Instance().add(_channel); }
    ~LogCapture() { toolkit::Logger::Instance().del(_channel->name()); }
    CaptureChannel &operator*() { return *_channel; }
    CaptureChannel *operator->() { return _channel.get(); }

private:
    std::shared_ptr<CaptureChannel> _channel;
};

} // namespace mctest
