/*
 * Renders a SockException as one log line, such as "timeout(2): send timeout", adding the custom
 * code in brackets when it is not zero. Codes without a name of their own print as "other", so the
 * number still tells them apart.
 */
#include "toolkit/Network/SockException.h"

namespace toolkit {

const char *getErrCodeName(ErrCode code) {
    switch (code) {
    case Err_success:
        return "success";
    case Err_eof:
        return "eof";
    case Err_timeout:
        return "timeout";
    case Err_refused:
        return "refused";
    case Err_reset:
        return "reset";
    case Err_dns:
        return "dns";
    case Err_shutdown:
        return "shutdown";
    default:
        return "other";
    }
}

std::ostream &operator<<(std::ostream &out, const SockException &ex) {
    out << getErrCodeName(ex.getErrCode()) << "(" << (int)ex.getErrCode() << "): " << ex.what();
    if (ex.getCustomCode()) {
        out << " [" << ex.getCustomCode() << "]";
    }
    return out;
}

} // namespace toolkit
