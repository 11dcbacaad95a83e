#pragma once
// The device's own camera routes ("/index/get_stream_channel", "start_stream", "stop_stream",
// "capture", "get_history_video", "play_history_video", "stop_history_video", "heart"), thin
// handlers over the bridge, answered in XML.
//
// A handler that waits for the host (a channel list, a live or playback start, a snapshot, a
// recording list) checks its arguments on the poller, then runs the bridge call on the host-wait
// pool and answers through the response invoker: a host that takes five seconds to answer never
// stalls the streams served by the same poller. The reply is the same as if the handler had
// answered on return.
#include <functional>
#include <string>

#include <json/value.h>

#include "mediakit/Session/Http/HttpResponseInvoker.h"
#include "src/WebApi/HttpAllArgs.h"

// Registers the eight device routes, in the order above, and opens the host-wait pool.
void installDeviceApi();

// Refuses host waits not yet started (they are answered "the service is stopping"), lets the
// running ones end their current bridge call and joins the pool's threads. Called before the
// bridge thread stops, so that no request reaches the host after the bridge's exit stops.
void stopHostWaits();

// True from stopHostWaits() until the next installDeviceApi(): loops of repeated bridge calls
// give up between attempts.
bool hostWaitsStopping();

// Runs `work` on the host-wait pool with a reply object holding `val`, then answers the XML text
// of the reply object (root "response"). An exception from `work` is answered by the XML error
// reply with its text.
void answerAfterHostWait(const mediakit::HttpResponseInvokerImp &invoker, Json::Value val,
                         std::function<void(Json::Value &val)> work);

// The XML answer of a map-argument route: status 200, "application/xml; charset=UTF-8".
void answerXml(const mediakit::HttpResponseInvokerImp &invoker, const Json::Value &val);

// Throws the "miss param:" error (InvalidArgsException) of the first of `names` that is missing
// or empty.
void requireArgs(const HttpAllArgs<ArgsMap> &allArgs, std::initializer_list<const char *> names);

// Argument conversions of the device routes. Lenient: the leading decimal digits (after blanks
// and a sign), 0 when there are none, as strtol reads them. Strict: std::stoi, which throws
// ("stoi") for a text that is no number or does not fit.
int lenientInt(const std::string &text);
int strictInt(const std::string &text);

// The device's local time as "YYYY-MM-DD HH:MM:SS".
std::string deviceTimeText();
