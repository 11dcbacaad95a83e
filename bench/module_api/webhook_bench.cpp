// Hook throughput of the module's hook poster against a local receiver that answers at once:
// hooks per second, and the module's CPU time per hook (the process's CPU time less the receiver
// thread's). Arg: hooks kept in flight at a time.
//
//   build/release/bench_webhook_bench --benchmark_min_time=3
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "qx/zlmk/qx_zlmk_hook.h"

namespace {

// One thread, epoll, answers every request with {"code":0} and closes.
class FastReceiver {
public:
    // Binds to port 0 on loopback, so the kernel picks a free port and getsockname reads it back
    // for port(). The thread starts last because run() uses the listening socket and the epoll
    // descriptor as soon as it begins.
    FastReceiver() {
        _lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(_lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(_lfd, reinterpret_cast<sockaddr *>(&addr), &len);
        _port = ntohs(addr.sin_port);
        ::listen(_lfd, 1024);
        _ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = _lfd;
        ::epoll_ctl(_ep, EPOLL_CTL_ADD, _lfd, &ev);
        _thread = std::thread([this]() { run(); });
    }
    // The join comes before any close, so run() no longer touches the descriptors or the map. It
    // returns within about one 20 ms epoll timeout of _stop being set, even with no traffic.
    ~FastReceiver() {
        _stop = true;
        _thread.join();
        for (auto &kv : _in) {
            ::close(kv.first);
        }
        ::close(_ep);
        ::close(_lfd);
    }
    uint16_t port() const { return _port; }
    // CPU time of the receiver thread, microseconds.
    uint64_t cpuMicros() const { return _cpu_us.load(); }

private:
    void run() {
        // The length of 11 counts the ten characters of the JSON object and its trailing newline.
        static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                         "11\r\nConnection: close\r\n\r\n{\"code\":0}\n";
        epoll_event events[256];
        char buf[16384];
        while (!_stop) {
            int n = ::epoll_wait(_ep, events, 256, 20);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == _lfd) {
                    int c;
                    // The listener is non-blocking, so one wake-up takes every queued connection
                    // and the loop ends when accept4 fails.
                    while ((c = ::accept4(_lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.fd = c;
                        ::epoll_ctl(_ep, EPOLL_CTL_ADD, c, &ev);
                        _in[c].clear();
                    }
                    continue;
                }
                auto &in = _in[fd];
                bool closed = false;
                for (;;) {
                    auto r = ::recv(fd, buf, sizeof(buf), 0);
                    if (r > 0) {
                        in.append(buf, static_cast<size_t>(r));
                        continue;
                    }
                    // EAGAIN only means the socket is drained for now: the partial request stays
                    // in _in until the next event. End of stream or another error ends the
                    // connection.
                    closed = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    break;
                }
                auto head = in.find("\r\n\r\n");
                bool whole = false;
                if (head != std::string::npos) {
                    auto cl = in.find("Content-Length: ");
                    // The 16 skips "Content-Length: ", and a missing header counts as an empty
                    // body. With the blank line found at offset 120 and a length of 80, the
                    // request is whole at 204 bytes.
                    size_t body = cl != std::string::npos && cl < head ? std::stoul(in.substr(cl + 16)) : 0;
                    whole = in.size() >= head + 4 + body;
                }
                if (whole) {
                    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                if (whole || closed) {
                    ::epoll_ctl(_ep, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    _in.erase(fd);
                }
            }
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            // Refreshed on every pass, including idle ones, so a reader sees a figure from the
            // last finished pass.
            _cpu_us = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
        }
    }

    int _lfd = -1;
    int _ep = -1;
    uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _cpu_us{0};
    // Bytes received so far, by connection descriptor. Only the receiver thread touches it until
    // the join, so it needs no lock.
    std::map<int, std::string> _in;
    std::thread _thread;
};

uint64_t processCpuMicros() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval &tv) { return static_cast<uint64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

// Built on the first call and shared by every benchmark argument, so its CPU counter keeps growing
// and callers must take differences.
FastReceiver &receiver() {
    static FastReceiver r;
    return r;
}

void BM_HookToFastReceiver(benchmark::State &state) {
    const int inflight = static_cast<int>(state.range(0));
    const std::string url = "http://127.0.0.1:" + std::to_string(receiver().port()) + "/index/hook/on_play";
    std::mutex mtx;
    std::condition_variable cv;
    int pending = 0;
    uint64_t failures = 0;
    uint64_t hooks = 0;
    // Notifying under the lock keeps the waiter from returning, and destroying cv, before
    // notify_one is done.
    HookResultCallback done = [&](const Json::Value &, const std::string &err) {
        std::lock_guard<std::mutex> lck(mtx);
        --pending;
        failures += err.empty() ? 0 : 1;
        cv.notify_one();
    };
    auto cpu0 = processCpuMicros();
    auto rcpu0 = receiver().cpuMicros();
    for (auto _ : state) {
        {
            std::unique_lock<std::mutex> lck(mtx);
            cv.wait(lck, [&]() { return pending < inflight; });
            // Counted before the hook is posted, so a callback that finishes at once cannot
            // decrement first. With an argument of 1, each hook waits for the previous callback.
            ++pending;
        }
        Json::Value body;
        body["app"] = "live";
        body["stream"] = "bench";
        body["vhost"] = "__defaultVhost__";
        body["ip"] = "127.0.0.1";
        body["port"] = 5000;
        body["params"] = "";
        do_http_hook(url, body, done, 0);
        ++hooks;
    }
    {
        std::unique_lock<std::mutex> lck(mtx);
        // The callbacks hold references to this function's locals, so it must not return while one
        // is outstanding.
        cv.wait(lck, [&]() { return pending == 0; });
    }
    // If the process used 900000 us and the receiver 300000 us over 10000 hooks, the result is 60
    // us per hook. Building the JSON bodies in the loop is included.
    auto module_cpu = (processCpuMicros() - cpu0) - (receiver().cpuMicros() - rcpu0);
    state.SetItemsProcessed(static_cast<int64_t>(hooks));
    state.counters["module_cpu_us_per_hook"] = hooks ? static_cast<double>(module_cpu) / hooks : 0;
    state.counters["failures"] = static_cast<double>(failures);
}
// Wall time is used because the loop spends part of its time blocked on callbacks, which its own
// CPU time would not show.
BENCHMARK(BM_HookToFastReceiver)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
