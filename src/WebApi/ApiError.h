#pragma once
// Exceptions of the HTTP API handlers and the API's result codes. The framework answers every
// exception that escapes a handler with its XML error reply; the code only tells the kind.
#include <stdexcept>
#include <string>

namespace API {

// The "code" member of JSON replies and the code an exception carries.
enum ApiErr : int {
    Success = 0,        // success
    OtherFailed = -1,   // tried and failed, or the target is gone
    InvalidArgs = -300, // a required argument missing or empty, or a body of the wrong type
    NotFound = -500,    // the named stream or source does not exist
};

} // namespace API

class ApiRetException : public std::runtime_error {
public:
    ApiRetException(const std::string &what, int code) : std::runtime_error(what), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

class InvalidArgsException : public ApiRetException {
public:
    explicit InvalidArgsException(const std::string &what) : ApiRetException(what, API::InvalidArgs) {}
};
