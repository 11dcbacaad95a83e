#pragma once
// Why a socket or session ended (or that an operation succeeded: Err_success).
#include <exception>
#include <ostream>
#include <string>

namespace toolkit {

enum ErrCode {
    Err_success = 0, // no error
    Err_eof,         // the peer closed the connection
    Err_timeout,     // connect, send or idle time limit
    Err_refused,     // connection refused
    Err_reset,       // connection reset by the peer
    Err_dns,         // name resolution failed
    Err_shutdown,    // closed by this side
    Err_other = 0xFF,
};

class SockException : public std::exception {
public:
    SockException(ErrCode code = Err_success, const std::string &msg = "", int custom_code = 0)
        : _code(code), _custom_code(custom_code), _msg(msg) {}

    void reset(ErrCode code, const std::string &msg, int custom_code = 0) {
        _code = code;
        _msg = msg;
        _custom_code = custom_code;
    }
    void reset() { reset(Err_success, "", 0); }

    const char *what() const noexcept override { return _msg.c_str(); }
    ErrCode getErrCode() const { return _code; }
    int getCustomCode() const { return _custom_code; }
    // True when this is an error.
    explicit operator bool() const { return _code != Err_success; }

private:
    ErrCode _code;
    int _custom_code;
    std::string _msg;
};

// "<code name>(<code>): <text>", custom code appended when set.
std::ostream &operator<<(std::ostream &out, const SockException &ex);
const char *getErrCodeName(ErrCode code);

} // namespace toolkit
