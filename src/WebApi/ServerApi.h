#pragma once
// Routes for the operator of the server: thread loads, reading and changing the configuration,
// the route list, a delayed restart of the process, and live-object statistics.
#include <functional>

#include <json/value.h>

// Registers "/index/api/getThreadsLoad", "getWorkThreadsLoad", "getServerConfig",
// "setServerConfig", "getApiList", "/index/" and "restartServer", in this order.
void installServerApi();
// Registers "/index/api/getStatistic".
void installStatisticApi();

// The live-instance counters of the counted classes of the media library and the toolkit, as one
// object; `cb` is called with it once, before this returns.
void getStatisticJson(const std::function<void(Json::Value &val)> &cb);
