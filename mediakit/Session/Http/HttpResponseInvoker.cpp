/*
 * Passes the answer to an HTTP request to a stored callback, at most once across all copies of an
 * invoker. The body overloads convert text and buffers to an HttpBody and end in the first
 * operator(), which guards the shared State. responseFile() builds its answer from a file or from
 * text and goes the same way.
 */
#include "mediakit/Session/Http/HttpResponseInvoker.h"

#include "mediakit/Session/Http/HttpFileManager.h"
#include "toolkit/Util/logger.h"

namespace mediakit {

// An empty function leaves _state null, so the invoker tests false and calling it just logs a
// warning.
HttpResponseInvokerImp::HttpResponseInvokerImp(HttpResponseInvokerLambda0 lambda) {
    if (lambda) {
        _state = std::make_shared<State>();
        _state->fn = std::move(lambda);
    }
}

HttpResponseInvokerImp::HttpResponseInvokerImp(const HttpResponseInvokerLambda1 &lambda) {
    if (!lambda) {
        return;
    }
    _state = std::make_shared<State>();
    // Adapts a text callback to the body-object form. The whole body is collected in memory before
    // the callback runs, so large files are costly here.
    _state->fn = [lambda](int code, const StrCaseMap &headerOut, const HttpBody::Ptr &body) {
        std::string text;
        if (body) {
            while (auto piece = body->readData(64 * 1024)) {
                text.append(piece->data(), piece->size());
            }
        }
        lambda(code, headerOut, text);
    };
}

void HttpResponseInvokerImp::operator()(int code, const StrCaseMap &headerOut, const HttpBody::Ptr &body) const {
    if (!_state) {
        WarnL << "an empty HTTP response invoker was called (status " << code << ")";
        return;
    }
    // exchange() sets the flag and returns its old value in one atomic step, so of two threads
    // calling together one sees false and answers.
    if (_state->done.exchange(true)) {
        WarnL << "HTTP response invoker called again (status " << code << "): the request was answered already";
        return;
    }
    _state->fn(code, headerOut, body);
}

void HttpResponseInvokerImp::operator()(int code, const StrCaseMap &headerOut, const std::string &body) const {
    (*this)(code, headerOut, body.empty() ? HttpBody::Ptr() : std::make_shared<HttpStringBody>(body));
}

void HttpResponseInvokerImp::operator()(int code, const StrCaseMap &headerOut, const toolkit::Buffer::Ptr &body) const {
    (*this)(code, headerOut,
            (!body || body->size() == 0) ? HttpBody::Ptr()
                                         : std::static_pointer_cast<HttpBody>(std::make_shared<HttpStringBody>(body)));
}

void HttpResponseInvokerImp::responseFile(const StrCaseMap &requestHeader, const StrCaseMap &responseHeader,
                                          const std::string &file, bool use_mmap, bool is_path) const {
    (void)use_mmap;
    if (!is_path) {
        (*this)(200, responseHeader, file);
        return;
    }
    auto ans = HttpFileManager::answerFile("GET", requestHeader, file);
    // The 404 is only logged here; the answer is still sent below.
    if (ans.code == 404) {
        WarnL << "file to answer with does not exist: " << file;
    }
    // The caller's fields win (a Content-Type or Content-Disposition of its own).
    for (auto &kv : responseHeader) {
        ans.headers.erase(kv.first);
    }
    // Adding is a second pass so that repeated fields survive: erasing and adding in one loop
    // would let a second Set-Cookie remove the first.
    for (auto &kv : responseHeader) {
        ans.headers.emplace_force(kv.first, kv.second);
    }
    (*this)(ans.code, ans.headers, ans.body);
}

} // namespace mediakit
