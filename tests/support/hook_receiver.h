/*
 * Serves loopback connections from threads and lets the test both script the replies and inspect
 * what was asked. The accept thread gives each connection to a worker, which parses one request,
 * stores it, asks the responder for an answer and plays that answer out. The stored requests, the
 * responder and the worker list share one mutex, while the stop flag and the held count are
 * atomics. Socket waits last at most 50 ms at a time, so that the loops notice the stop flag. A
 * test sets the responder before it passes the URL on, waits for a count, then reads copies of the
 * requests.
 */
#pragma once
// A web-hook receiver for tests: an HTTP server on 127.0.0.1 written with plain sockets, one thread per
// connection. Every request is recorded (path, headers, body, parsed JSON, arrival time) and answered
// by the test's responder: a reply text, a JSON object to send with status 200, silence (the connection
// is held until the receiver stops) or an immediate close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "free_port.h"

namespace testsupport {

// A plain value: the worker fills it, stores a copy and passes its own to the responder, so
// neither a responder nor a test needs a lock to read one.
struct HookRequest {
    std::string method;
    std::string path;                           // without query
    std::string target;                         // as sent
    // A repeated header keeps its last value, because parseHead assigns by name.
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    Json::Value json; // null when the body is not strict JSON
    bool strictJson = false;
    // Taken once the whole body is in, not when the connection was accepted.
    std::chrono::steady_clock::time_point at;

    // The name must be given in lower case, since the map is searched as is. A missing header and
    // an empty one both give an empty string.
    std::string header(const std::string &lower) const {
        auto it = headers.find(lower);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Only Raw looks at raw and bytewise. A default-constructed answer is an empty Raw one: it sends
// nothing, then waits for the client to close.
struct HookAnswer {
    enum Kind { Raw, Hold, Close };
    Kind kind = Raw;
    // Sent exactly as given, status line and headers included, so a test can also supply a
    // malformed or cut-off reply.
    std::string raw;
    // Bytes written one at a time (with TCP_NODELAY).
    bool bytewise = false;

    static HookAnswer json(const Json::Value &v) { return status(200, v.toStyledString()); }
    // Content-Length counts the bytes of the body: {"a":1} gives 7.
    static HookAnswer status(int code, const std::string &body, const std::string &type = "application/json") {
        HookAnswer a;
        a.raw = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: " + type +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return a;
    }
    // The code goes into the JSON body only; the HTTP status stays 200 whatever its value.
    static HookAnswer code(int c) {
        Json::Value v;
        v["code"] = c;
        return json(v);
    }
    static HookAnswer hold() {
        HookAnswer a;
        a.kind = Hold;
        return a;
    }
    static HookAnswer close() {
        HookAnswer a;
        a.kind = Close;
        return a;
    }
};

class HookReceiver {
public:
    using Responder = std::function<HookAnswer(const HookRequest &req)>;

    // Answers {"code": 0} to everything until setResponder.
    HookReceiver() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Another process can take a port between freePort's check and this bind, so a failed bind
        // moves on to a new pick.
        for (int i = 0; i < 20 && !_port; ++i) {
            uint16_t port = freePort();
            addr.sin_port = htons(port);
            if (::bind(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
                _port = port;
            }
        }
        ::listen(_fd, 256);
        // Started last, when the socket is listening and all members, even those declared after
        // the thread, are initialised.
        _accepter = std::thread([this]() { acceptLoop(); });
    }
    ~HookReceiver() { stop(); }

    // The order matters: the flag ends the loops, joining the accepter guarantees that no more
    // workers are added, and the socket is closed once no thread uses it. A second call, such as
    // the destructor's after an explicit stop, returns at once. Never call it from a responder,
    // whose thread would have to join itself.
    void stop() {
        if (_stopped.exchange(true)) {
            return;
        }
        ::shutdown(_fd, SHUT_RDWR);
        _accepter.join();
        // Swapped out so that the joins run without the mutex: a worker may still need it to
        // record its request, and joining under the lock would deadlock.
        std::vector<Worker> workers;
        {
            std::lock_guard<std::mutex> lck(_mtx);
            workers.swap(_workers);
        }
        for (auto &w : workers) {
            w.thread.join();
        }
        ::close(_fd);
    }

    // A worker that has already copied the old responder still answers with it.
    void setResponder(Responder r) {
        std::lock_guard<std::mutex> lck(_mtx);
        _responder = std::move(r);
    }

    uint16_t port() const { return _port; }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

    // Requests come in the order in which the workers recorded them. Matching ignores the query,
    // so /hook?a=1 is found under /hook; an empty path selects all.
    std::vector<HookRequest> requests(const std::string &path = std::string()) {
        std::lock_guard<std::mutex> lck(_mtx);
        if (path.empty()) {
            return _requests;
        }
        std::vector<HookRequest> out;
        for (auto &r : _requests) {
            if (r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }
    size_t count(const std::string &path = std::string()) { return requests(path).size(); }
    void clear() {
        std::lock_guard<std::mutex> lck(_mtx);
        _requests.clear();
    }
    // Connections now held without an answer.
    int held() const { return _held.load(); }

    // Succeeds on n or more. The count is checked before the clock, so even a zero limit looks
    // once.
    bool waitCount(const std::string &path, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (count(path) < n) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void acceptLoop() {
        while (!_stopped) {
            pollfd pfd{_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) {
                continue;
            }
            int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::lock_guard<std::mutex> lck(_mtx);
            // Threads of answered connections are joined as new ones come.
            for (auto it = _workers.begin(); it != _workers.end();) {
                // The flag is set after serve has returned, so this join is short and cannot wait
                // for a thread that needs the mutex held here.
                if (it->done->load()) {
                    it->thread.join();
                    it = _workers.erase(it);
                } else {
                    ++it;
                }
            }
            // Shared because the thread starts before its Worker entry exists, and the entry moves
            // when the vector grows.
            auto done = std::make_shared<std::atomic<bool>>(false);
            _workers.push_back(Worker{std::thread([this, fd, done]() {
                                          serve(fd);
                                          ::close(fd);
                                          *done = true;
                                      }),
                                      done});
        }
    }

    void serve(int fd) {
        HookRequest req;
        if (!readRequest(fd, req)) {
            return;
        }
        Responder responder;
        {
            // The responder is copied here and called after the lock is released, so it may block
            // or call methods such as requests(). Calls from several connections can overlap.
            std::lock_guard<std::mutex> lck(_mtx);
            _requests.push_back(req);
            responder = _responder;
        }
        HookAnswer answer = responder ? responder(req) : HookAnswer::code(0);
        // The request is already recorded, so a connection closed without a reply still counts.
        if (answer.kind == HookAnswer::Close) {
            return;
        }
        if (answer.kind == HookAnswer::Hold) {
            ++_held;
            char buf[1024];
            // Whatever the client sends while held is read and dropped; the hold ends when it
            // closes or the receiver stops.
            while (!_stopped) {
                pollfd pfd{fd, POLLIN, 0};
                if (::poll(&pfd, 1, 50) > 0 && ::recv(fd, buf, sizeof(buf), 0) <= 0) {
                    break;
                }
            }
            --_held;
            return;
        }
        if (answer.bytewise) {
            int on = 1;
            // Turns off the gathering of small writes, so the client tends to see the reply in
            // fragments.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            for (char c : answer.raw) {
                if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
                    return;
                }
            }
        } else {
            size_t off = 0;
            while (off < answer.raw.size()) {
                // One send may take only part of the reply. MSG_NOSIGNAL turns a client that has
                // gone into an error here instead of a SIGPIPE that would end the test process.
                auto n = ::send(fd, answer.raw.data() + off, answer.raw.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;
                }
                off += static_cast<size_t>(n);
            }
        }
        // Let the client close first, as it does once the reply is whole.
        char buf[1024];
        // The limit covers clients that keep the connection alive; a further request on it is
        // dropped unrecorded.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!_stopped && std::chrono::steady_clock::now() < end) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) > 0 && ::recv(fd, buf, sizeof(buf), 0) <= 0) {
                break;
            }
        }
    }

    // Gives false, and so records nothing, when the client closes early, the receiver stops or 20
    // seconds pass before the request is whole.
    bool readRequest(int fd, HookRequest &req) {
        std::string in;
        size_t need = std::string::npos;
        size_t head_end = std::string::npos;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!_stopped && std::chrono::steady_clock::now() < end) {
            if (head_end == std::string::npos) {
                head_end = in.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    parseHead(in.substr(0, head_end), req);
                    // With the blank line found at 100 and a Content-Length of 7, need is 100 + 4
                    // + 7 = 111. Without that header atol yields 0 and the body is empty.
                    need = head_end + 4 + static_cast<size_t>(atol(req.header("content-length").c_str()));
                }
            }
            if (need != std::string::npos && in.size() >= need) {
                req.body = in.substr(head_end + 4, need - head_end - 4);
                req.at = std::chrono::steady_clock::now();
                Json::CharReaderBuilder b;
                Json::CharReaderBuilder::strictMode(&b.settings_);
                std::unique_ptr<Json::CharReader> r(b.newCharReader());
                req.strictJson = r->parse(req.body.data(), req.body.data() + req.body.size(), &req.json, nullptr);
                return true;
            }
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) {
                continue;
            }
            char buf[16384];
            auto n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                return false;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        return false;
    }

    // "POST /hook?a=1 HTTP/1.1" has spaces at 4 and 14, giving the target /hook?a=1 and the path
    // /hook.
    static void parseHead(const std::string &head, HookRequest &req) {
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        size_t sp1 = first.find(' ');
        size_t sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        req.path = req.target.substr(0, req.target.find('?'));
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
            pos = e == std::string::npos ? head.size() : e + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string name = line.substr(0, colon);
            for (auto &c : name) {
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            }
            // Only spaces before the value are skipped; a value of nothing but spaces becomes
            // empty.
            size_t v = line.find_first_not_of(' ', colon + 1);
            req.headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
    }

    int _fd = -1;
    uint16_t _port = 0;
    std::atomic<bool> _stopped{false};
    std::atomic<int> _held{0};
    std::thread _accepter;
    // Guards _workers, _requests and _responder.
    std::mutex _mtx;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> _workers;
    std::vector<HookRequest> _requests;
    Responder _responder;
};

} // namespace testsupport
