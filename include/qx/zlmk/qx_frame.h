#pragma once
// The platform's frame buffer record, as the messages carry it (tagZlmkYuvImage::frame).
// It is header code of the platform's asio library; re-exported here so that a host needs only
// the module's headers and the platform headers.
#include "qx/asio/qx_frame.h"
