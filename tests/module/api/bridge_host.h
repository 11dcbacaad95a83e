#pragma once
// Pieces of the tests that run the whole service against a device host of channels 1 and 2: the
// answer to the module's channel query, the short clip a push of channel 2 sends, the push
// command, and an HTTP-FLV player that counts what it gets.
#include <gtest/gtest.h>

#include "../../support/child_process.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "facade_host.h"

namespace bridgetest {

using testsupport::shellQuote;

// Answers the channel query (channels 1 and 2); false for every other message.
inline bool answerChannelQuery(const std::shared_ptr<qx::zlmk::t_zlmk_msg_base> &msg, qx::zlmk::qxZlmk *module) {
    auto num = std::dynamic_pointer_cast<qx::zlmk::t_zlmk_msg_get_video_num>(msg);
    if (!num) {
        return false;
    }
    num->channelMask = 0x3;
    num->result = 0;
    if (module) {
        module->PostOnMsgAck(msg);
    }
    return true;
}

// Two seconds of 320x240 H.264 (a key frame a second) in a file of this process, named by `tag`.
inline std::string makeVideoClip(const std::string &tag) {
    const std::string path = std::string(QX_BINARY_DIR) + "/" + tag + "_" + std::to_string(getpid()) + ".flv";
    std::string out;
    if (testsupport::runCapture("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                                "-t 2 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -f flv " +
                                    shellQuote(path) + " 2>&1",
                                &out, 120) != 0) {
        ADD_FAILURE() << "test clip not made: " << out;
    }
    return path;
}

// The clip pushed in a loop, at its own pace, to `rtmp`.
inline std::string pushCommand(const std::string &clip, const std::string &rtmp) {
    return "exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i " + shellQuote(clip) +
           " -c copy -t 120 -f flv " + shellQuote(rtmp) + " >/dev/null 2>&1";
}

// Bytes an HTTP-FLV player of `path` receives within `limit`, at most about `most` (connection
// held meanwhile); the first bytes in `head`.
inline size_t readPlayer(int fd, const std::string &path, std::chrono::milliseconds limit, std::string *head = nullptr,
                         size_t most = SIZE_MAX) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    size_t got = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            if (head && head->size() < 512) {
                head->append(buf, (size_t)n);
            }
            got += (size_t)n;
            if (got > most) {
                break;
            }
        }
    }
    return got;
}

} // namespace bridgetest
