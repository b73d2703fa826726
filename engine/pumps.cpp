// The data pump threads.
//
// Threads: per connected port one KtoNThread (driver read -> socket send) and one NtoKThread
// (socket receive -> driver write). Both carry the port's pump generation they were started with
// and end when it changes (StopNetworkThreads), or when the port goes offline. The end of a
// connection is handled on NtoKThread only (PumpShutdown: keep, reconnect in place, or shut
// down): KtoNThread reports its errors by shutting the socket down (ReportSendError), which wakes
// NtoKThread, and goes on reading the driver, dropping what the application writes until the
// port is online again. So one thread reconnects and the other never waits for it. A block goes
// only to the connection that was current when its read was issued: the driver may have read it
// before it learnt that connection was lost (sealed in the lost connection's key session, or in
// clear). So the reconnection brings the reader back from a read issued for the lost connection,
// and waits until it reads for the new one, before the driver gets the new key
// (ReleaseReaderForConnection).
// The socket is taken for each call through PortSocketUse, so a close on the main thread never
// lets the number be reused by another port under a running call.
#include "engine/pumps.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine/cmdthread.h"
#include "engine/conn.h"
#include "engine/driver.h"
#include "engine/ports.h"
#include "platform/driver.h"
#include "platform/winsock.h"

namespace {

// The pump threads' stacks, as small as the work needs (the platform may round it up).
constexpr std::size_t kPumpStackSize = 1280;
// StopNetworkThreads waits this long for the threads to end.
constexpr DWORD kPumpStopWaitMs = 1000;
// A reconnection waits this long at most for KtoNThread to read for the new connection.
constexpr DWORD kReaderReturnWaitMs = 1000;
// Bytes NtoKThread takes from the socket per driver write.
constexpr int kReceiveChunk = 4;
// The rate-limit window.
constexpr DWORD kRateWindowMs = 1000;
// A pause or a wait for a writable socket is taken in slices of this length, so that a stopped
// thread ends promptly instead of sleeping on for the next connection.
constexpr DWORD kSliceMs = 50;
constexpr long kWritableSliceUs = 200 * 1000;

// The pump threads' driver requests of each port. Not on a thread's stack: a request may
// complete after the thread that issued it has ended (see ComPort::readPending).
struct PumpRequests {
    OVERLAPPED read;    // KtoNThread's read; event readEvent; output readBuf
    OVERLAPPED write;   // NtoKThread's write; event writeEvent
    DWORD writeResult;  // output of the write request (the count, not used)
};
PumpRequests pumpRequests[MAX_PORTS];

// The byte limit and the rate change together: one atomic word holds both.
std::atomic<std::uint64_t> rateLimitWord{0};
std::atomic<bool> rateLimitSet{false};

std::uint64_t packRate(const RateLimit& limit) {
    std::uint32_t rateBits;
    static_assert(sizeof rateBits == sizeof limit.rate);
    std::memcpy(&rateBits, &limit.rate, sizeof rateBits);
    return std::uint64_t{limit.byteLimit} << 32 | rateBits;
}

RateLimit unpackRate(std::uint64_t word) {
    RateLimit limit;
    limit.byteLimit = static_cast<DWORD>(word >> 32);
    const std::uint32_t rateBits = static_cast<std::uint32_t>(word);
    std::memcpy(&limit.rate, &rateBits, sizeof rateBits);
    return limit;
}

// The thread argument: port index in the low byte, the pump generation above it.
LPVOID packArgument(BYTE port, DWORD generation) {
    return reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(generation) << 8 | port);
}
BYTE portOf(LPVOID argument) {
    return static_cast<BYTE>(reinterpret_cast<std::uintptr_t>(argument) & 0xFF);
}
DWORD generationOf(LPVOID argument) {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(argument) >> 8);
}

HANDLE startThread(LPTHREAD_START_ROUTINE routine, BYTE port, DWORD generation) {
    return CreateThread(nullptr, kPumpStackSize, routine, packArgument(port, generation), 0,
                        nullptr);
}

// Replaces a thread handle slot; an old thread that outlived its stop is no longer ours to
// wait for (its generation is stale, so it ends by itself).
void storeThread(std::atomic<HANDLE>& slot, HANDLE thread) {
    if (HANDLE old = slot.exchange(thread)) CloseHandle(old);
}

// Issues, or collects, the port's driver read. 1 with *count bytes in readBuf; 0 when the wait
// was released while the read is still pending; -1 when the read failed.
int readDriver(BYTE port, DWORD* count) {
    ComPort& com = comPort[port];
    OVERLAPPED& block = pumpRequests[port].read;
    const HANDLE driver = hDriver.load();
    *count = 0;
    if (!com.readPending) {
        BYTE request[DRV_WAIT_REQUEST_SIZE] = {port};
        block.hEvent = com.readEvent;
        if (DeviceIoControl(driver, IOCTL_DRV_READ, request, sizeof request, com.readBuf,
                            sizeof com.readBuf, count, &block))
            return 1;
        if (GetLastError() != static_cast<DWORD>(ERROR_IO_PENDING)) return -1;
        com.readPending = 1;
    }
    if (GetOverlappedResult(driver, &block, count, TRUE)) {
        com.readPending = 0;
        return 1;
    }
    if (GetLastError() == static_cast<DWORD>(ERROR_IO_INCOMPLETE)) return 0;
    com.readPending = 0;
    return -1;
}

// Sleeps `ms` in slices while the thread is still current.
void pause(const ComPort& com, DWORD generation, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms || com.pumpGen != generation) return;
        const DWORD left = ms - elapsed;
        Sleep(left < kSliceMs ? left : kSliceMs);
    }
}

void applyRateLimit(ComPort& com, DWORD generation, DWORD sent) {
    DWORD txCount = com.txCount;
    DWORD windowStart = com.txWindowStart;
    DWORD pauseMs = 0;
    const bool reached =
        RateCount(GetRateLimit(), GetTickCount(), sent, &txCount, &windowStart, &pauseMs);
    if (reached) {
        pause(com, generation, pauseMs);
        txCount = 0;
        windowStart = GetTickCount();
    }
    com.txCount = txCount;
    com.txWindowStart = windowStart;
}

// Waits until the socket can take more, in slices. False when the thread is no longer current.
bool waitWritable(const ComPort& com, DWORD generation, SOCKET s) {
    while (com.pumpGen == generation) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        timeval slice{0, kWritableSliceUs};
        const int ready = select(0, nullptr, &writable, nullptr, &slice);
        if (ready != 0) return true;  // writable, or an error the next send reports
    }
    return false;
}

// Sends one block read from the driver for connection `readFor`, all of it: a send that takes
// only part of the block is followed by another for the rest, each count feeding the rate limit.
// What is left of it when that connection is gone is dropped: the next connection's data must
// start with its own (its first record, on an encrypted port). False when the thread is no
// longer current.
bool sendBlock(BYTE port, DWORD generation, DWORD count, DWORD readFor) {
    ComPort& com = comPort[port];
    DWORD offset = 0;
    while (offset < count) {
        int error = 0;
        int sent = 0;
        DWORD serial = 0;
        {
            PortSocketUse use(port);
            serial = use.serial();
            if (serial != readFor) break;
            if (use.socket() == INVALID_SOCKET) {
                error = WSAENOTSOCK;
            } else {
                sent = wcs_95(use.socket(), reinterpret_cast<const char*>(com.readBuf) + offset,
                              static_cast<int>(count - offset), &error);
                if (sent == 0 && error == WSAEWOULDBLOCK) {
                    if (!waitWritable(com, generation, use.socket())) return false;
                    continue;
                }
            }
        }
        applyRateLimit(com, generation, static_cast<DWORD>(sent));
        if (sent > 0) {
            com.bytesToServer += static_cast<std::uint64_t>(sent);
            offset += static_cast<DWORD>(sent);
            continue;
        }
        // The rest of this block is lost with the connection.
        ReportSendError(port, serial);
        break;
    }
    return com.pumpGen == generation;
}

}  // namespace

void SetRateLimit(DWORD baud) {
    RateLimit limit = RATE_UNPACED;
    if (baud >= 10) {
        limit.byteLimit = baud / 10;
        limit.rate = static_cast<float>(limit.byteLimit * 0.001);
    }
    rateLimitWord = packRate(limit);
    rateLimitSet = true;
}

RateLimit GetRateLimit() {
    if (!rateLimitSet) return RATE_UNPACED;
    return unpackRate(rateLimitWord);
}

bool RateCount(const RateLimit& limit, DWORD now, DWORD count, DWORD* txCount, DWORD* windowStart,
               DWORD* pauseMs) {
    *pauseMs = 0;
    if (now - *windowStart > kRateWindowMs) {
        *txCount = 0;
        *windowStart = now;
    }
    *txCount += count;
    if (*txCount < limit.byteLimit) return false;
    if (limit.rate > 0) *pauseMs = static_cast<DWORD>((*txCount - limit.byteLimit) / limit.rate);
    return true;
}

void StartNetworkThreads(BYTE port) {
    ComPort& com = comPort[port];
    DWORD expected = 0;
    if (!com.threadsStarted.compare_exchange_strong(expected, 1)) return;
    const DWORD generation = com.pumpGen;
    if (portCfg[port].connState != CONN_LISTENING)
        storeThread(com.ktonThread, startThread(KtoNThread, port, generation));
    storeThread(com.ntokThread, startThread(NtoKThread, port, generation));
}

void ReleaseReaderForConnection(BYTE port) {
    ComPort& com = comPort[port];
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD readingFor = com.readingFor;
        if (readingFor == READ_FOR_NONE || readingFor == com.connSerial) return;
        if (GetTickCount() - start >= kReaderReturnWaitMs) return;
        // Set again on each turn: a read issued after the last one may have taken its signal.
        SetEvent(com.readEvent);
        Sleep(1);
    }
}

void StartSendingThread(BYTE port) {
    ComPort& com = comPort[port];
    storeThread(com.ktonThread, startThread(KtoNThread, port, com.pumpGen));
}

void StopNetworkThreads(BYTE port) {
    ComPort& com = comPort[port];
    DWORD expected = 1;
    if (!com.threadsStarted.compare_exchange_strong(expected, 0)) return;
    // From here the threads of the old generation end at their next turn.
    ++com.pumpGen;
    HANDLE threads[2];
    DWORD count = 0;
    if (HANDLE kton = com.ktonThread.load()) {
        SetEvent(com.readEvent);
        threads[count++] = kton;
    }
    if (HANDLE ntok = com.ntokThread.load()) {
        SetEvent(com.writeEvent);
        threads[count++] = ntok;
    }
    if (count == 0) return;
    const DWORD result = WaitForMultipleObjects(count, threads, TRUE, kPumpStopWaitMs);
    if (result < WAIT_OBJECT_0 + count) {
        storeThread(com.ktonThread, nullptr);
        storeThread(com.ntokThread, nullptr);
    }
    // Otherwise the handles stay; the next start or CloseAllHandles closes them.
}

DWORD WINAPI KtoNThread(LPVOID argument) {
    const BYTE port = portOf(argument);
    const DWORD generation = generationOf(argument);
    ComPort& com = comPort[port];
    const auto current = [&] { return com.pumpGen == generation; };
    DWORD stored = READ_FOR_NONE;  // what this thread last stored in readingFor
    while (current() && (com.online || com.sockState == SS_RECONNECTING)) {
        // Taken before the read: a block the driver gave before it learnt that this connection
        // was lost is sealed in that connection's session (or in clear), and goes on no other.
        const DWORD readFor = com.connSerial;
        com.readingFor = stored = readFor;
        // A reconnection that made its connection meanwhile waits for a read for that one.
        if (com.connSerial != readFor) continue;
        DWORD count = 0;
        const int read = readDriver(port, &count);
        if (read != 0) com.readingFor = stored = READ_FOR_NONE;
        if (read < 0) {
            if (com.online) ReportSendError(port, com.connSerial);
            // A driver that fails every read must not make this loop spin.
            pause(com, generation, kSliceMs);
            continue;
        }
        if (read == 0 || !current()) continue;
        if (!com.online) {
            // While the port reconnects, what the application writes is dropped.
            if (com.sockState == SS_RECONNECTING) continue;
            break;
        }
        if (count == 0) continue;
        if (!sendBlock(port, generation, count, readFor)) break;
    }
    // Unless a newer thread has stored its own since.
    com.readingFor.compare_exchange_strong(stored, READ_FOR_NONE);
    return 0;
}

DWORD WINAPI NtoKThread(LPVOID argument) {
    const BYTE port = portOf(argument);
    const DWORD generation = generationOf(argument);
    ComPort& com = comPort[port];
    const auto current = [&] { return com.pumpGen == generation; };
    if (portCfg[port].connState == CONN_LISTENING && !AcceptIncoming(port)) return 0;
    com.writeHdr = port;
    while (current() && com.online) {
        int error = 0;
        int received = 0;
        DWORD serial = 0;
        {
            PortSocketUse use(port);
            serial = use.serial();
            if (use.socket() == INVALID_SOCKET)
                error = WSAENOTSOCK;
            else
                received =
                    rcs(use.socket(), reinterpret_cast<char*>(com.writeBuf), kReceiveChunk, &error);
        }
        if (!current()) break;
        // A connection being replaced by another thread's reconnection is not the end.
        if (!com.online && com.sockState != SS_RECONNECTING) break;
        if (received == 0) {
            const int reason = error == 0 && !com.sendFailed ? CLOSE_BY_SERVER : CLOSE_NET_ERROR;
            if (!PumpShutdown(port, reason, serial)) break;
            continue;
        }
        com.bytesFromServer += static_cast<std::uint64_t>(received);
        PumpRequests& requests = pumpRequests[port];
        requests.write.hEvent = com.writeEvent;
        DWORD returned = 0;
        if (!DeviceIoControl(hDriver.load(), IOCTL_DRV_WRITE, &com.writeHdr,
                             static_cast<DWORD>(received) + 1, &requests.writeResult,
                             sizeof requests.writeResult, &returned, &requests.write)) {
            const DWORD failure = GetLastError();
            if (failure == static_cast<DWORD>(ERROR_IO_PENDING)) {
                WaitForSingleObject(com.writeEvent, INFINITE);
                continue;
            }
            // The server's data failed authentication: the connection's data cannot go on, and
            // the user is told why before it ends.
            if (failure == static_cast<DWORD>(ERROR_INVALID_DATA)) NoticeDataRefused(port);
            if (!PumpShutdown(port, CLOSE_NET_ERROR, serial)) break;
        }
    }
    return 0;
}
