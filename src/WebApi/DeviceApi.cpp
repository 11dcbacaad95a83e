// Device routes and the host-wait pool they (and the "/api/" commands) wait on.
#include "src/WebApi/DeviceApi.h"

#include <pthread.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qx/zlmk/qx_zlmk_xml.h"
#include "src/WebApi/WebApi.h"
#include "src/qxZlmkVa.h"
#include "src/zlmkLog.h"

using namespace toolkit;
using namespace mediakit;

namespace {

// Registers the device's camera routes and runs the thread pool on which their slow bridge calls,
// and those of the "/api/" commands, wait for the host. A handler converts its arguments on the
// calling thread and passes a work function to answerAfterHostWait, which posts it to the pool; a
// pool thread runs it, turns the reply object into XML and answers. Installing opens the pool and
// stopHostWaits closes it, after which new and queued requests get an error reply. The argument,
// time and XML helpers at the end serve both sets of handlers.
constexpr const char *kSource = "src/WebApi";
constexpr const char *kXmlContentType = "application/xml; charset=UTF-8";
constexpr const char *kStoppingText = "the service is stopping";

// Threads that run bridge calls waiting for the host. A thread is added whenever a job finds
// none idle, up to the cap; beyond it jobs queue. Each waits at most a few seconds per bridge
// call, so the cap bounds threads, not service.
class HostWaitPool {
public:
    static constexpr size_t kMaxThreads = 32;

    static HostWaitPool &Instance() {
        // Never destroyed: stopHostWaits() joins the threads while the module is still whole, and
        // a process that exits without stopping must not run a destructor over running threads.
        static HostWaitPool *pool = new HostWaitPool();
        return *pool;
    }

    // Starts no threads; post() adds them on demand. Needed again after close(), which leaves the
    // pool refusing every job.
    void open() {
        std::lock_guard<std::mutex> lck(_mtx);
        _open = true;
        _stopping = false;
    }

    // Takes _mtx, which is not recursive, so it must not be called with the lock held. Jobs may
    // call it, since work() releases the lock before it runs them.
    bool stopping() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _stopping;
    }

    // `run` on a pool thread; `refuse` on this thread instead when the pool is closed.
    void post(std::function<void()> run, std::function<void()> refuse) {
        {
            std::lock_guard<std::mutex> lck(_mtx);
            if (_open) {
                _jobs.push_back(Job{std::move(run), std::move(refuse)});
                // A thread that has been notified but has not yet woken still counts as idle,
                // hence the comparison with the queue length and not with zero. With one idle
                // thread, the first job gives 1 < 1 and adds none; a second job queued before it
                // wakes gives 1 < 2 and adds a thread.
                if (_idle < _jobs.size() && _threads.size() < kMaxThreads) {
                    _threads.emplace_back([this]() { work(); });
                }
                _cv.notify_one();
                return;
            }
        }
        ZLMK_SOURCE_LOG(LWarn, kSource, "hostWait") << "request refused: " << kStoppingText;
        // Reached only when the pool was closed, so `refuse` has not been moved from. The lock is
        // already released, and the reply is sent without holding up other posts.
        refuse();
    }

    void close() {
        std::deque<Job> queued;
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lck(_mtx);
            _open = false;
            _stopping = true;
            // Taking both containers under the lock means each queued job is either run by a
            // worker or refused here, never both. It also leaves _threads empty, so a later open()
            // counts towards the cap from zero.
            queued.swap(_jobs);
            threads.swap(_threads);
        }
        _cv.notify_all();
        if (!queued.empty()) {
            ZLMK_SOURCE_LOG(LWarn, kSource, "hostWait")
                << queued.size() << " queued request(s) refused: " << kStoppingText;
        }
        // Refused before the joins, so queued clients get their answer without waiting for the
        // running bridge calls to end.
        for (auto &job : queued) {
            job.refuse();
        }
        for (auto &thread : threads) {
            // A thread cannot join itself, so if a job is what led to this call, its own thread is
            // detached and ends once that job returns. Joining happens without _mtx, which the
            // workers need in order to leave.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

private:
    struct Job {
        // Exactly one of the two is called for each job, which is what gives each request a single
        // answer.
        std::function<void()> run;
        std::function<void()> refuse;
    };

    HostWaitPool() = default;

    void work() {
        pthread_setname_np(pthread_self(), "qx_api_wait");
        std::unique_lock<std::mutex> lck(_mtx);
        for (;;) {
            // The condition is tested again after each wake-up, since another worker may have
            // taken the job or the wake-up may be spurious. _idle changes only under _mtx, so
            // post() reads an exact count.
            while (_open && _jobs.empty()) {
                ++_idle;
                _cv.wait(lck);
                --_idle;
            }
            // No job left after the wait means the pool was closed, and the thread ends. A job
            // still in the queue would be run first.
            if (_jobs.empty()) {
                return;
            }
            Job job = std::move(_jobs.front());
            _jobs.pop_front();
            lck.unlock();
            // An exception leaving a thread's function would end the whole process, so it is
            // logged here and the worker goes on to the next job.
            try {
                job.run();
            } catch (const std::exception &ex) {
                ZLMK_SOURCE_LOG(LError, kSource, "hostWait") << "request failed: " << ex.what();
            }
            // Destroys the captured invoker and arguments while the lock is still free. Left to
            // the end of the loop body, their destructors would run with _mtx held.
            job = Job();
            lck.lock();
        }
    }

    // Guards all the fields below except _cv.
    std::mutex _mtx;
    std::condition_variable _cv;
    std::deque<Job> _jobs;
    std::vector<std::thread> _threads;
    size_t _idle = 0;
    // Always the opposite of _stopping: both change together under the lock, in open() and
    // close().
    bool _open = true;
    bool _stopping = false;
};

qx::zlmk::qxZlmkVa &bridge() {
    return *qx::zlmk::qxZlmkVa::getInstance();
}

std::string arg(const HttpAllArgs<ArgsMap> &allArgs, const char *name) {
    return allArgs[name];
}

// "count" and, when there are any, "data" with one {key: url} object per URL, in key order.
void putUrls(Json::Value &val, const std::map<std::string, std::string> &urls) {
    val["count"] = (Json::UInt)urls.size();
    for (const auto &url : urls) {
        Json::Value item;
        item[url.first] = url.second;
        // Appending to a member not yet set makes it an array, so with no URLs the reply has
        // "count" 0 and no "data" at all.
        val["data"].append(item);
    }
}

void installChannelRoute() {
    api_regist("/index/get_stream_channel", [](API_ARGS_MAP_ASYNC) {
        answerAfterHostWait(invoker, Json::Value(), [](Json::Value &val) {
            std::vector<int> channels;
            bridge().GetVideoChannel(channels);
            for (int channel : channels) {
                Json::Value item;
                item["channel"] = channel;
                val["data"].append(item);
            }
        });
    });
}

void installLiveRoutes() {
    api_regist("/index/start_stream", [](API_ARGS_MAP_ASYNC) {
        requireArgs(allArgs, {"channel", "streamtype"});
        const unsigned channel = (unsigned)lenientInt(arg(allArgs, "channel"));
        const unsigned streamType = (unsigned)lenientInt(arg(allArgs, "streamtype"));
        // One attempt, where the "real_play" command makes up to five. The bridge's return value
        // is not used; the reply shows the URLs that came back.
        answerAfterHostWait(invoker, Json::Value(), [channel, streamType](Json::Value &val) {
            std::map<std::string, std::string> urls;
            // Only the FLV form: the device's own players speak HTTP-FLV.
            bridge().PlayRealVideo(channel, streamType, 1, urls);
            putUrls(val, urls);
        });
    });

    // Answered by the framework when the handler returns, so the stop runs on the calling thread
    // and not on the pool.
    api_regist("/index/stop_stream", [](API_ARGS_MAP) {
        requireArgs(allArgs, {"channel"});
        bridge().StopRealVideo((unsigned)lenientInt(arg(allArgs, "channel")));
    });
}

void installCaptureRoute() {
    api_regist("/index/capture", [](API_ARGS_MAP_ASYNC) {
        requireArgs(allArgs, {"channel", "width", "height", "quality"});
        // Converted here and not inside the work function, so that a bad number throws out of the
        // handler before a job is posted.
        const unsigned channel = (unsigned)strictInt(arg(allArgs, "channel"));
        const unsigned width = (unsigned)strictInt(arg(allArgs, "width"));
        const unsigned height = (unsigned)strictInt(arg(allArgs, "height"));
        const unsigned quality = (unsigned)strictInt(arg(allArgs, "quality"));
        answerAfterHostWait(invoker, Json::Value(), [channel, width, height, quality](Json::Value &val) {
            val["data"] = bridge().SanpPicture(channel, width, height, quality);
        });
    });
}

void installHistoryRoutes() {
    api_regist("/index/get_history_video", [](API_ARGS_MAP_ASYNC) {
        requireArgs(allArgs, {"start_time", "end_time", "video_channel"});
        const std::string start = arg(allArgs, "start_time");
        const std::string end = arg(allArgs, "end_time");
        const unsigned channel = (unsigned)lenientInt(arg(allArgs, "video_channel"));
        answerAfterHostWait(invoker, Json::Value(), [start, end, channel](Json::Value &val) {
            std::vector<qx::zlmk::tag_historyquery_item> items;
            bridge().GetHistoryVideo(channel, start, end, items);
            val["count"] = (Json::UInt)items.size();
            if (items.empty()) {
                // A text and not an empty array, so "data" is present even when "count" is 0.
                val["data"] = "[]";
                return;
            }
            for (const auto &piece : items) {
                Json::Value item;
                // The identifier is the recording's start time, so it is distinct only among
                // recordings that start at different times.
                item["media_id"] = (Json::UInt)piece.startTime;
                item["start_time"] = std::string(piece.startText);
                item["end_time"] = std::string(piece.endText);
                item["video_channel"] = (Json::UInt)piece.channel;
                val["data"].append(item);
            }
        });
    });

    api_regist("/index/play_history_video", [](API_ARGS_MAP_ASYNC) {
        requireArgs(allArgs, {"start_time", "end_time", "video_channel", "streamtype"});
        const std::string start = arg(allArgs, "start_time");
        const std::string end = arg(allArgs, "end_time");
        const unsigned channel = (unsigned)lenientInt(arg(allArgs, "video_channel"));
        const unsigned streamType = (unsigned)lenientInt(arg(allArgs, "streamtype"));
        answerAfterHostWait(invoker, Json::Value(), [start, end, channel, streamType](Json::Value &val) {
            std::map<std::string, std::string> urls;
            bridge().PlayHistoryVideo(channel, start, end, streamType, 1, urls);
            putUrls(val, urls);
        });
    });

    api_regist("/index/stop_history_video", [](API_ARGS_MAP) { bridge().StopHistoryVideo(); });
}

void installHeartRoute() {
    api_regist("/index/heart", [](API_ARGS_MAP) { val["time"] = deviceTimeText(); });
}

} // namespace

void installDeviceApi() {
    // Opened before the first route exists, so no request can meet a pool that an earlier
    // stopHostWaits() left closed.
    HostWaitPool::Instance().open();
    installChannelRoute();
    installLiveRoutes();
    installCaptureRoute();
    installHistoryRoutes();
    installHeartRoute();
}

void stopHostWaits() {
    HostWaitPool::Instance().close();
}

bool hostWaitsStopping() {
    return HostWaitPool::Instance().stopping();
}

void answerXml(const HttpResponseInvokerImp &invoker, const Json::Value &val) {
    StrCaseMap headerOut;
    headerOut["Content-Type"] = kXmlContentType;
    invoker(200, headerOut, jsonToXml(val, "response"));
}

void answerAfterHostWait(const HttpResponseInvokerImp &invoker, Json::Value val,
                         std::function<void(Json::Value &val)> work) {
    // Shared because std::function needs a copyable callable: copies of the lambda all refer to
    // one reply object, and `work` can change it although the lambda's own captures are const.
    auto reply = std::make_shared<Json::Value>(std::move(val));
    HostWaitPool::Instance().post(
        [invoker, reply, work]() {
            std::string body;
            // Covers both the work and the XML conversion, but not the sending below. An exception
            // from the invoker therefore cannot lead to a second answer for the same request.
            try {
                work(*reply);
                body = jsonToXml(*reply, "response");
            } catch (const std::exception &ex) {
                respondApiError(ex.what(), invoker);
                return;
            }
            StrCaseMap headerOut;
            headerOut["Content-Type"] = kXmlContentType;
            invoker(200, headerOut, body);
        },
        [invoker]() { respondApiError(kStoppingText, invoker); });
}

void requireArgs(const HttpAllArgs<ArgsMap> &allArgs, std::initializer_list<const char *> names) {
    // Stops at the first gap: with "appkey" and "cmd" both missing from {"ver", "appkey", "cmd"},
    // the error names only "appkey".
    for (const char *name : names) {
        if (!checkArgs(allArgs, name)) {
            throw InvalidArgsException(missParamText({name}));
        }
    }
}

int lenientInt(const std::string &text) {
    // "12abc" gives 12 and "abc" gives 0. Where long has 64 bits, "3000000000" is read in full and
    // then cut to 2147483647. Negative values pass through, so a caller that casts to unsigned
    // turns "-1" into 4294967295.
    long value = strtol(text.c_str(), nullptr, 10);
    // Kept within int as a 32-bit device's strtol would.
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return (int)value;
}

int strictInt(const std::string &text) {
    // Digits followed by other text are accepted, so "12abc" gives 12 here too. "abc", an empty
    // text and "3000000000" throw, and both exception types derive from std::exception.
    return std::stoi(text);
}

std::string deviceTimeText() {
    time_t now = time(nullptr);
    struct tm local;
    // The reentrant form fills a struct of the caller's own, so handlers on different threads do
    // not overwrite each other's time.
    localtime_r(&now, &local);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as "2024-01".
    snprintf(text, sizeof(text), "%02d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}
