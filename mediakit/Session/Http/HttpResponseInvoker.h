#pragma once
// The answer to one HTTP request, as a value that can be copied around and called later.
//
// A listener of kBroadcastHttpRequest that takes a request keeps a copy of the invoker and calls it
// once, now or later, from any thread. All copies share one state: the first call answers, every
// later call (through any copy) is ignored with a warning. The session behind an invoker is held
// weakly: calling it after the client has gone does nothing.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "mediakit/Session/Http/HttpBody.h"
#include "mediakit/Wire/Http/StrCaseMap.h"
#include "toolkit/Network/Buffer.h"

namespace mediakit {

class HttpResponseInvokerImp {
public:
    using HttpResponseInvokerLambda0 =
        std::function<void(int code, const StrCaseMap &headerOut, const HttpBody::Ptr &body)>;
    using HttpResponseInvokerLambda1 =
        std::function<void(int code, const StrCaseMap &headerOut, const std::string &body)>;

    HttpResponseInvokerImp() = default;
    HttpResponseInvokerImp(HttpResponseInvokerLambda0 lambda);
    HttpResponseInvokerImp(const HttpResponseInvokerLambda1 &lambda);
    // Any other callable of either form (a lambda that wraps another invoker, for instance).
    template <typename C, typename D = typename std::decay<C>::type,
              typename std::enable_if<!std::is_same<D, HttpResponseInvokerImp>::value &&
                                          !std::is_same<D, HttpResponseInvokerLambda0>::value &&
                                          !std::is_same<D, HttpResponseInvokerLambda1>::value,
                                      int>::type = 0>
    HttpResponseInvokerImp(C &&c) : HttpResponseInvokerImp(wrap(std::forward<C>(c))) {}

    // Answers with a status, header fields and a body (null or empty: no body). Content-Length,
    // Transfer-Encoding and Connection framing are the session's; a "Connection: close" among the
    // fields makes the session close after this answer.
    void operator()(int code, const StrCaseMap &headerOut, const HttpBody::Ptr &body) const;
    void operator()(int code, const StrCaseMap &headerOut, const std::string &body) const;
    void operator()(int code, const StrCaseMap &headerOut, const toolkit::Buffer::Ptr &body) const;
    void operator()(int code, const StrCaseMap &headerOut, const char *body) const {
        (*this)(code, headerOut, std::string(body ? body : ""));
    }

    // Answers with a file: `file` is a path when is_path (any file the caller chose; the request
    // headers decide ranges and cache validation: 200, 206, 304, 412 or 416, and 404 with the
    // not-found page when it cannot be opened), otherwise `file` is the body itself (status 200).
    // The reply headers are added to the answer. Files are always read piece by piece as the
    // socket drains; use_mmap is accepted for callers that ask for a memory-mapped read.
    void responseFile(const StrCaseMap &requestHeader, const StrCaseMap &responseHeader, const std::string &file,
                      bool use_mmap = true, bool is_path = true) const;

    // False for a default-constructed invoker.
    explicit operator bool() const { return static_cast<bool>(_state); }
    // Whether some copy of this invoker has been called.
    bool answered() const { return _state && _state->done.load(); }

private:
    template <typename C> static HttpResponseInvokerImp wrap(C &&c) {
        if constexpr (std::is_invocable<C, int, const StrCaseMap &, const HttpBody::Ptr &>::value) {
            return HttpResponseInvokerImp(HttpResponseInvokerLambda0(std::forward<C>(c)));
        } else {
            static_assert(std::is_invocable<C, int, const StrCaseMap &, const std::string &>::value,
                          "a response invoker takes (int, const StrCaseMap &, body object or text)");
            return HttpResponseInvokerImp(HttpResponseInvokerLambda1(std::forward<C>(c)));
        }
    }

    struct State {
        HttpResponseInvokerLambda0 fn;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> _state;
};

} // namespace mediakit
