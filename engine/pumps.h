// The data pump threads of a connected port: KtoNThread moves what the application writes from
// the driver to the data socket, paced to the serial speed; NtoKThread moves what the server
// sends into the driver.
#pragma once

#include "platform/windows.h"

// Creates the port's pump threads (only NtoKThread for a listening port; its accept starts
// KtoNThread). Nothing when they exist.
void StartNetworkThreads(BYTE port);
// Starts the sending thread of a port whose pump threads run (a listening port's accept).
void StartSendingThread(BYTE port);
// Brings KtoNThread's wait on a driver read issued for the lost connection back, and waits (up to
// 1000 ms) until its read is for the port's current connection or it holds none. A reconnection
// calls it before the driver gets the new key, which is before the application's bytes for the
// new connection can complete a read.
void ReleaseReaderForConnection(BYTE port);
// Ends the port's pump threads: releases them and waits up to 1000 ms. Main thread.
void StopNetworkThreads(BYTE port);

DWORD WINAPI KtoNThread(LPVOID argument);
DWORD WINAPI NtoKThread(LPVOID argument);

// Pacing of the sending direction, engine-wide: at most byteLimit bytes per 1000 ms window
// before a pause of (count - limit) / rate milliseconds. The baud of whichever port last
// reported new settings sets it. A baud below 10 would give a limit of 0 and a rate of 0 (a
// division by zero in the pause): such a baud turns pacing off instead, as before the first
// settings, since it carries no usable speed.
struct RateLimit {
    DWORD byteLimit;  // bytes per 1000 ms window
    float rate;       // bytes per millisecond
};
constexpr RateLimit RATE_UNPACED = {0xFFFFFFFFu, 999999.0f};
void SetRateLimit(DWORD baud);
RateLimit GetRateLimit();

// Counts `count` more bytes sent at tick `now` into the window that started at *windowStart
// with *txCount bytes (a window older than 1000 ms starts afresh). True when the count reached
// the limit: the caller pauses *pauseMs milliseconds and then starts a new window.
bool RateCount(const RateLimit& limit, DWORD now, DWORD count, DWORD* txCount, DWORD* windowStart,
               DWORD* pauseMs);
