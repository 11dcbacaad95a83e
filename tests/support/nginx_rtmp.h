// nginx with Debian's RTMP module as the remote RTMP server of a test: its own folder and
// configuration, a free loopback port, started in the foreground and stopped with the object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "free_port.h"

namespace testsupport {

// Construction only writes the configuration. The start and stop calls may then alternate on the
// same port and folder, which lets a test take the remote server away and bring it back.
class NginxRtmp {
public:
    // port 0: a free one.
    explicit NginxRtmp(uint16_t port = 0) : port(port ? port : freePort()) {
        char tmpl[] = "/tmp/qxtest-nginx-XXXXXX";
        _dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        ::mkdir((_dir + "/logs").c_str(), 0755);
        std::ofstream conf(_dir + "/nginx.conf");
        // Without a daemon or master process, the forked child itself is the server, so _pid is
        // the one process to watch and kill. The port is read through this-> because the parameter
        // of the same name may be 0.
        conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
             << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "error_log " << _dir << "/logs/error.log warn;\npid " << _dir << "/nginx.pid;\n"
             << "events { worker_connections 256; }\n"
             << "rtmp { server { listen 127.0.0.1:" << this->port << "; chunk_size 4096;\n"
             << "  application live { live on; play_restart on; } } }\n";
    }
    ~NginxRtmp() {
        stop();
        std::string cmd = "rm -rf '" + _dir + "'";
        (void)!std::system(cmd.c_str());
    }
    NginxRtmp(const NginxRtmp &) = delete;
    NginxRtmp &operator=(const NginxRtmp &) = delete;

    // Starts nginx and waits until it accepts connections.
    bool start() {
        if (_pid > 0) {
            return true;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            ::execl("/usr/sbin/nginx", "nginx", "-p", _dir.c_str(), "-c", (_dir + "/nginx.conf").c_str(),
                    (char *)nullptr);
            ::_exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts()) {
                return true;
            }
            int status;
            // An nginx that exits early, for instance because the port is taken, ends the wait at
            // once. It is reaped here, so _pid is cleared to keep stop from signalling a number
            // that may be reused.
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On timeout the process keeps running and _pid is kept, so stop can still end it.
        return false;
    }
    // Waiting after the kill reaps the child. The folder stays, so errorLog still works
    // afterwards.
    void stop() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int status;
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
    }
    std::string url(const std::string &stream, const std::string &app = "live") const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app + "/" + stream;
    }
    // Empty when the log does not exist yet.
    std::string errorLog() const {
        std::ifstream in(_dir + "/logs/error.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    const uint16_t port;

private:
    // Makes a real connection and drops it at once, so nginx sees short connections without any
    // RTMP data during startup.
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        return ok;
    }

    std::string _dir;
    // Positive only while there is a child that has not been reaped.
    pid_t _pid = -1;
};

} // namespace testsupport
