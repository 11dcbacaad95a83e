/*
 * Runs a real server on loopback for each test and gives the test a client to talk to it. SetUp
 * puts the temporary root into the configuration, starts the server and stores its port; a test
 * then connects to that port and sends request text, often built by get(). The client's read()
 * alternates between its response reader and the socket until an answer is whole or reading fails.
 * Reader and end-of-stream flag live as long as the connection, so several requests can follow
 * each other on it.
 */
#pragma once
// A real HTTP server (HttpSession on an ephemeral loopback port) with its own file root, and a plain
// socket client that reads answers with the library's response reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Wire/Http/HttpMessageReader.h"
#include "mediakit/Session/Http/HttpSession.h"
#include "tests/support/child_process.h"
#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Network/TcpServer.h"
#include "tests/support/scoped_config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mINI.h"

namespace httptest {

using nettest::waitFor;

using testsupport::ConfigOverride;

using testsupport::shellQuote;

// A directory removed with everything in it at the end.
class TempTree {
public:
    TempTree() {
        // mkdtemp fills in the X's in place, so this has to be a writable array. On failure the
        // path stays empty.
        char tmpl[] = "/tmp/qx_http_test_XXXXXX";
        if (mkdtemp(tmpl)) {
            _path = tmpl;
        }
    }
    ~TempTree() {
        // With no directory created there is nothing to remove, and rm must not run on an empty
        // path.
        if (!_path.empty()) {
            std::string cmd = "rm -rf " + shellQuote(_path);
            if (system(cmd.c_str()) != 0) {
                fprintf(stderr, "could not remove %s\n", _path.c_str());
            }
        }
    }
    const std::string &path() const { return _path; }
    std::string file(const std::string &rel) const { return _path + "/" + rel; }

    void write(const std::string &rel, const std::string &data) const {
        std::string full = file(rel);
        mkdirs(full.substr(0, full.rfind('/')));
        FILE *fp = fopen(full.c_str(), "wb");
        // A fatal check leaves only this method; the calling test runs on with the failure
        // recorded.
        ASSERT_NE(fp, nullptr) << full;
        fwrite(data.data(), 1, data.size(), fp);
        fclose(fp);
    }
    void mkdir(const std::string &rel) const { mkdirs(file(rel)); }

private:
    static void mkdirs(const std::string &dir) {
        for (size_t pos = 1; pos != std::string::npos;) {
            // Creates the prefixes from the top down: /tmp/a/b gives /tmp, /tmp/a, then the whole
            // path when no slash is left. Results are ignored because a prefix that exists already
            // is an error to mkdir; in write() a real failure shows when the file is opened.
            pos = dir.find('/', pos + 1);
            ::mkdir(dir.substr(0, pos).c_str(), 0755);
        }
    }
    std::string _path;
};

// ok speaks of the reading, not of the status: a complete 404 has ok true.
struct Response {
    bool ok = false; // a whole answer was read
    int status = 0;
    mediakit::StrCaseMap headers;
    std::string body;
    const std::string &operator[](const char *name) const { return headers.getValue(name); }
};

// A blocking client connection.
class HttpClient {
public:
    explicit HttpClient(uint16_t port, const char *ip = "127.0.0.1") : _fd(nettest::connectTcp(ip, port)) {}
    ~HttpClient() { close(); }
    // The client owns its descriptor, and a copy would close it a second time.
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    bool connected() const { return _fd >= 0; }
    int fd() const { return _fd; }
    void close() {
        if (_fd >= 0) {
            ::close(_fd);
            // Marks it closed, so the destructor does nothing after an explicit close().
            _fd = -1;
        }
    }
    bool send(const std::string &data) { return nettest::sendAll(_fd, data); }

    // Reads one answer (to a request with `method`); ok false on time-out or a closed connection.
    Response read(const std::string &method = "GET", int timeout_ms = 10000) {
        Response out;
        // The reader needs the method to find where an answer ends: one to HEAD has no body even
        // with a Content-Length.
        _reader.setRequestMethod(method);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // The reader is asked before the socket, so an answer completed by bytes fed earlier
            // is returned without waiting.
            auto ev = _reader.next();
            if (ev == mediakit::HttpMessageReader::Event::Complete) {
                auto msg = _reader.takeMessage();
                out.ok = true;
                out.status = msg.status();
                out.headers = msg.getHeader();
                out.body = msg.content();
                return out;
            }
            if (ev == mediakit::HttpMessageReader::Event::Error) {
                return out;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            // The end of the stream is tested only after the reader had another turn, so a body
            // that ends with the connection can still complete.
            if (left <= 0 || _eof) {
                return out;
            }
            pollfd pfd{_fd, POLLIN, 0};
            if (::poll(&pfd, 1, (int)left) <= 0) {
                // A time-out or an interrupted wait goes round again, and the time left decides
                // whether to stop.
                continue;
            }
            char buf[65536];
            auto n = ::recv(_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                _eof = true;
                _reader.finish();
                continue;
            }
            _reader.feed(buf, (size_t)n);
        }
    }

    Response request(const std::string &raw, const std::string &method = "GET") {
        if (!send(raw)) {
            return Response();
        }
        return read(method);
    }

    // True when the server closed the connection (after any bytes still unread).
    bool waitClosed(int timeout_ms = 10000) {
        // read() may already have met the end of the stream, and then the socket need not be asked
        // again.
        if (_eof) {
            return true;
        }
        return nettest::waitClosed(_fd, timeout_ms);
    }

private:
    int _fd;
    bool _eof = false;
    mediakit::HttpResponseReader _reader;
};

inline std::string get(const std::string &path, const std::string &extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// An HTTP server on an ephemeral port serving a temporary root. Listeners of kBroadcastHttpRequest
// added through listen() are removed with the fixture.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the server starts, so that no session can see another root. A derived fixture
        // has to call this SetUp before it uses the server.
        _config.set(mediakit::Http::kRootPath, _root.path());
        _server = std::make_shared<toolkit::TcpServer>();
        // Port 0 lets the system pick a free one, so tests can run side by side; the chosen port
        // is read back below.
        _server->start<mediakit::HttpSession>(0, "127.0.0.1");
        _port = _server->getPort();
        ASSERT_NE(_port, 0);
    }
    void TearDown() override {
        // listen() registers under this fixture's address, so one call removes its listeners
        // before the fixture goes away.
        toolkit::NoticeCenter::Instance().delListener(this);
        _server.reset();
    }

    template <typename F> void listen(const std::string &event, F &&f) {
        toolkit::NoticeCenter::Instance().addListener(this, event, std::forward<F>(f));
    }

    ConfigOverride _config;
    TempTree _root;
    std::shared_ptr<toolkit::TcpServer> _server;
    uint16_t _port = 0;
};

} // namespace httptest
