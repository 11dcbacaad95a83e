/*
 * Stores the default queue budget, 8388608 bytes, at load time; the key must stay defined before
 * the token.
 */
#include "mediakit/Record/RecordConfig.h"

#include "toolkit/Util/mINI.h"
#include "toolkit/Util/util.h"

namespace mediakit {
namespace Record {

const std::string kWriteQueueBytes = "record.writeQueueBytes";

static toolkit::onceToken token([]() { toolkit::mINI::Instance()[kWriteQueueBytes] = 8 * 1024 * 1024; });

} // namespace Record
} // namespace mediakit
