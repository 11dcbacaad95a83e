#pragma once
// Routes over the recorders of live streams, the playback of recorded files, and the MP4
// recording folders on disk; the program-file download.
#include <string>

// Registers "/index/api/downloadBin", "startRecord", "setRecordSpeed", "seekRecordStamp",
// "stopRecord" and "isRecording", in this order.
void installRecordApi();
// Registers "/index/api/deleteRecordDirectory" and "getMp4RecordFile", in this order.
void installRecordFileApi();
