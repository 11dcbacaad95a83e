#!/usr/bin/python3
# A GStreamer RTSP server for tests: serves a looping H.264 + AAC file (FLV) at
# rtsp://127.0.0.1:PORT/test.   usage: rtsp_server.py PORT FILE
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
port, clip = sys.argv[1], sys.argv[2]
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(
    "( multifilesrc location=%s loop=true ! flvdemux name=d "
    "d.video ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1 "
    "d.audio ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )" % clip
)
factory.set_shared(True)
server.get_mount_points().add_factory("/test", factory)
server.attach(None)
print("ready", flush=True)
GLib.MainLoop().run()
