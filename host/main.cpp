// qxzlmk-host: loads the module as a device's host application does and simulates the device
// behind it. Only the module's exported headers and its shared library are used.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "HostLog.h"
#include "HostOptions.h"
#include "SimDevice.h"
#include "qx/zlmk/qxZlmk.h"

using namespace qx::host;

namespace {

// The module's callback is a plain function; it reaches the device through this pointer, which
// is emptied before the device goes away (the module keeps the callback past its own stop).
std::mutex g_deviceMtx;
std::shared_ptr<SimDevice> g_device;

void onModuleMessage(std::shared_ptr<qx::zlmk::t_zlmk_msg_base> msg) {
    std::shared_ptr<SimDevice> device;
    {
        std::lock_guard<std::mutex> lock(g_deviceMtx);
        device = g_device;
    }
    if (device) {
        device->onMessage(std::move(msg));
    }
}

void setDevice(std::shared_ptr<SimDevice> device) {
    std::lock_guard<std::mutex> lock(g_deviceMtx);
    g_device = std::move(device);
}

// Children and files must never land on descriptors 0 to 2 when the host was started without them.
void ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", O_RDWR);
        }
    }
}

bool makeFolder(const std::string &path, std::string &error) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return true;
        }
        error = path + " exists and is not a folder";
        return false;
    }
    error = "cannot create " + path + ": " + strerror(errno);
    return false;
}

std::string absolutePath(const std::string &path, const std::string &cwd) {
    return path.empty() || path[0] == '/' ? path : cwd + "/" + path;
}

} // namespace

int main(int argc, char **argv) {
    ensureStandardDescriptors();

    HostOptions opts;
    std::string error;
    if (!parseHostOptions(argc, argv, opts, error)) {
        fprintf(stderr, "qxzlmk-host: %s\nTry \"qxzlmk-host --help\".\n", error.c_str());
        return 2;
    }
    if (opts.help) {
        fputs(hostUsage("qxzlmk-host").c_str(), stdout);
        return 0;
    }

    // Blocked before any thread exists, so every thread (the module's too) inherits the block and
    // the signals wait for sigwait() below instead of interrupting some thread.
    sigset_t control;
    sigemptyset(&control);
    sigaddset(&control, SIGINT);
    sigaddset(&control, SIGTERM);
    sigaddset(&control, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &control, nullptr);
    // A player that hangs up must not end the process.
    signal(SIGPIPE, SIG_IGN);

    char cwdBuf[PATH_MAX];
    if (!getcwd(cwdBuf, sizeof(cwdBuf))) {
        fprintf(stderr, "qxzlmk-host: cannot read the working folder: %s\n", strerror(errno));
        return 1;
    }
    const std::string cwd = cwdBuf;
    const std::string runDir = cwd + "/run";
    if (!makeFolder(runDir, error)) {
        HOST_LOG_ERROR("%s", error.c_str());
        return 1;
    }

    std::string config;
    if (opts.configPath.empty()) {
        config = runDir + "/qxZlmkConfig.ini";
        const std::string root = runDir + "/www";
        bool created = false;
        if (!makeFolder(root, error) || !writeDevelopmentConfig(config, root, created, error)) {
            HOST_LOG_ERROR("%s", error.c_str());
            return 1;
        }
        if (created) {
            HOST_LOG_INFO("wrote the development configuration %s", config.c_str());
        }
    } else {
        config = absolutePath(opts.configPath, cwd);
        if (access(config.c_str(), F_OK) != 0) {
            HOST_LOG_WARN("%s does not exist; the module writes its own defaults there", config.c_str());
        }
    }
    setenv("QXZLMK_CONFIG", config.c_str(), 1);
    HOST_LOG_INFO("configuration %s", config.c_str());

    const std::string ffmpeg = findProgram("ffmpeg");
    if (ffmpeg.empty()) {
        HOST_LOG_ERROR("no ffmpeg in PATH: live and playback pushes cannot start (scripts/setup installs it)");
    }

    auto device = std::make_shared<SimDevice>(opts.channels, runDir, ffmpeg);
    {
        qx::zlmk::qxZlmk module;
        device->start(
            [&module](std::shared_ptr<qx::zlmk::t_zlmk_msg_base> msg) { module.PostOnMsgAck(std::move(msg)); });
        module.OnInit();
        setDevice(device);
        module.SetCallback(&onModuleMessage);

        const std::string httpPort = readIniValue(config, "http.port");
        HOST_LOG_INFO("running (pid %d, HTTP port %s); SIGINT or SIGTERM stops, SIGUSR1 starts a recorded-video export",
                      (int)getpid(), httpPort.empty() ? "from the module's defaults" : httpPort.c_str());

        for (;;) {
            int sig = 0;
            if (sigwait(&control, &sig) != 0) {
                continue;
            }
            if (sig == SIGUSR1) {
                device->startRecordedExport();
                continue;
            }
            HOST_LOG_INFO("%s received: stopping", strsignal(sig));
            break;
        }

        // A second interrupt while stopping ends the process at once; the kernel then ends the
        // ffmpeg children, which are bound to the host's life.
        std::thread([control]() {
            int sig = 0;
            for (;;) {
                if (sigwait(&control, &sig) == 0 && sig != SIGUSR1) {
                    HOST_LOG_WARN("second %s: exiting without waiting", strsignal(sig));
                    _exit(1);
                }
            }
        }).detach();

        // The facade must not be posted to while it stops; the pushes end first, while the
        // module's RTMP server still takes their closing messages.
        device->stopAnswering();
        device->stopPushes();
        module.OnExit();
    }
    device->shutdown();
    setDevice(nullptr);
    // The module's process-wide threads end here, in their stated order, rather than in exit
    // handlers that run beside whatever else the process is tearing down.
    qx::zlmk::qxZlmk::OnProcessExit();
    HOST_LOG_INFO("stopped");
    return 0;
}
