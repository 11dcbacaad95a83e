#pragma once
// Routes over the media library's registries: the registered sources and their players, and every
// network session of the server. Also the JSON descriptions of a source, a media tuple and a
// socket, which the media event hooks put into their bodies too.
#include <json/value.h>

#include "mediakit/Source/MediaSource.h"
#include "toolkit/Network/Socket.h"

// Every member of a source's description, tracks included. "loss" is present only when called on
// the source's own poller thread (the loss rate may be read only there).
Json::Value makeMediaSourceJson(mediakit::MediaSource &media);
// "vhost", "app" and "stream" of the tuple, written into `item`.
void dumpMediaTuple(const mediakit::MediaTuple &tuple, Json::Value &item);
// "peer_ip", "peer_port", "local_port", "local_ip", "identifier" of a connection, written into `item`.
void describeSocket(Json::Value &item, toolkit::SockInfo &sock);
// The demangled class name of a session or player object.
std::string describeTypeName(const toolkit::SockInfo &sock);

// Registers "/index/api/getMediaList", "isMediaOnline", "getMediaPlayerList", "getMediaInfo",
// "close_stream", "close_streams", "getAllSession", "kick_session" and "kick_sessions", in this
// order.
void installMediaApi();
