#pragma once
// The platform's frame buffer record (header-only, compiled into each user).
// Field order and widths are shared with the host.
#include <cstdint>
#include <memory>

namespace qx {
namespace asio {

class qx_frame {
public:
    qx_frame() = default;
    virtual ~qx_frame() { data.reset(); }

    // A fresh array of n bytes (contents not initialised, nothing copied); both sizes become n.
    // The previous buffer lives on while somebody else still holds it. Resize(0) leaves no buffer.
    void Resize(unsigned int n) {
        if (n == 0) {
            data.reset();
        } else {
            data = std::shared_ptr<unsigned char>(new unsigned char[n], std::default_delete<unsigned char[]>());
        }
        capacity = n;
        length = n;
    }

    std::shared_ptr<unsigned char> data;
    uint32_t capacity = 0;
    uint32_t length = 0;
};

} // namespace asio
} // namespace qx
