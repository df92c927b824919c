// The API core's client log: the one CDebug of the process (g_pDebug, null
// while no log exists) and the calls through which the core creates, updates,
// writes and deletes it.
//
// g_pDebug is read by every API call while connects, disconnects and resets
// create and delete the log, so every use of it runs under one lock, and the
// log is never deleted or replaced while another call writes to it. The lock
// is a leaf: nothing here calls into a client or a device.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "api/client_log_settings.h"

namespace velko_rp1210 {

class CDebug;

// The log's level, 0 when no log exists.
int ApiLogLevel();
// The log's receive-filter flag, 0 when no log exists.
int ApiLogReceiveFilter();

// Creates the log with the settings, or updates the level, mode and receive
// filter of the existing one (its size limit stays), then writes
// "DebugLevel %d\r\n" and "DebugRxFilter %d\r\n".
void ApiLogApplySettings(const ClientLogSettings& settings);

// One line, formatted from narrow text (printf rules) and widened; nothing
// without a log. The text brings its own line end.
void ApiLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One narrow text taken as it is (at most 4095 characters).
void ApiLogText(const char* text, size_t length);

// A frame line: the prefix formatted from narrow text, then count bytes in
// hexadecimal (none for a count of 0 or less). Null bytes log nothing.
void ApiLogFrame(const unsigned char* bytes, int count, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Hands the queued lines to the Android log.
void ApiLogFlush();

// Deletes the log (its end line is written and flushed) when the client
// table holds no client; nothing without a log.
void ApiLogEndIfNoClients();

}  // namespace velko_rp1210
