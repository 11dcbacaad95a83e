#pragma once
// Settings of the recorders that the shared key table does not hold. Registered with their
// defaults when the library is loaded, like every other key.
#include <string>

namespace mediakit {
namespace Record {
// Bytes of media that may wait for one recorder's writer thread. Past it, frames are dropped (once a
// picture is lost, both tracks until the next key frame) with a counted warning, so a slow disk never blocks the stream
// and the queue never grows without bound.
extern const std::string kWriteQueueBytes;
} // namespace Record
} // namespace mediakit
