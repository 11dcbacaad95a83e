/*
 * Both collectors append under a mutex and hand out copies, so the test thread can read them while
 * hooks or loggers are still adding entries. A test passes Results::callback() to a hook, polls
 * through waitFor until enough calls have arrived, and then reads them by index. LogCapture
 * receives records between install() and uninstall(), and what it gathered stays readable as long
 * as the returned pointer is held.
 */
#pragma once
// Shared pieces of the hook tests that run inside the module's objects: configuration overrides that
// are undone afterwards, a capture of the toolkit logger, and a collector of hook callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "mediakit/Core/config.h"
#include "src/WebHook/WebHookTransport.h"
#include "tests/support/hook_receiver.h"
#include "tests/support/scoped_config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mINI.h"

namespace hooktest {

using namespace std::chrono_literals;
using testsupport::HookAnswer;
using testsupport::HookReceiver;
using testsupport::HookRequest;

// Polls pred about 5 ms apart and returns true as soon as it holds. The deadline is looked at
// after a failed check, so pred runs at least once even with a zero limit.
inline bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

using testsupport::ConfigOverride;

// Every record of the toolkit logger while it lives.
class LogCapture : public toolkit::LogChannel {
public:
    static std::shared_ptr<LogCapture> install() {
        auto ch = std::make_shared<LogCapture>();
        toolkit::Logger::Instance().add(ch);
        return ch;
    }
    LogCapture() : LogChannel("hook-test-capture", toolkit::LTrace) {}
    ~LogCapture() override = default;
    void uninstall() { toolkit::Logger::Instance().del(name()); }

    void write(const toolkit::Logger &, const toolkit::LogContextPtr &ctx) override {
        std::lock_guard<std::mutex> lck(_mtx);
        // The text is rendered here, so later searches depend on the stored string and not on the
        // context object.
        _records.push_back({ctx->_level, ctx->str()});
    }
    // A negative level matches all records; otherwise the level must be equal, not merely at least
    // as severe.
    std::vector<std::string> containing(const std::string &what, int level = -1) {
        std::lock_guard<std::mutex> lck(_mtx);
        std::vector<std::string> out;
        for (auto &r : _records) {
            if ((level < 0 || r.first == level) && r.second.find(what) != std::string::npos) {
                out.push_back(r.second);
            }
        }
        return out;
    }
    std::string all() {
        std::lock_guard<std::mutex> lck(_mtx);
        std::string out;
        for (auto &r : _records) {
            out += r.second + "\n";
        }
        return out;
    }

private:
    std::mutex _mtx;
    std::vector<std::pair<int, std::string>> _records;
};

// What the hook callbacks of one test were called with.
struct Results {
    struct Call {
        Json::Value obj;
        std::string err;
    };
    std::mutex mtx;
    std::vector<Call> calls;

    // The returned function keeps a bare this, so the Results object must outlive the hooks that
    // were given it.
    HookResultCallback callback() {
        return [this](const Json::Value &obj, const std::string &err) {
            std::lock_guard<std::mutex> lck(mtx);
            calls.push_back({obj, err});
        };
    }
    size_t size() {
        std::lock_guard<std::mutex> lck(mtx);
        return calls.size();
    }
    // Returns once at least n calls are in. Surplus calls do not fail it, so tests that expect
    // exactly one answer check size() afterwards.
    bool wait(size_t n, std::chrono::milliseconds limit = 30s) {
        return waitFor([&]() { return size() >= n; }, limit);
    }
    // Returns a copy, because a later push_back may move the elements. An index past the end
    // throws std::out_of_range.
    Call at(size_t i) {
        std::lock_guard<std::mutex> lck(mtx);
        return calls.at(i);
    }
};

inline uint64_t indexOf(const HookRequest &req) {
    return req.json["hook_index"].asUInt64();
}

} // namespace hooktest
