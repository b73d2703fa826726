// Fault injection at the socket boundary, for tests.
//
// The socket calls consult a small table of one-shot faults before they reach the operating
// system, so that reconnection, short-write and time-out paths run for real without a
// misbehaving peer. The table is always compiled in and empty unless a test arms an entry; an
// empty table costs one atomic load per call. Faults are process-wide: they hit whichever socket
// makes the matching call.
//
//   ArmSocketFault(SocketCall::Send, 3, SocketFault::Fail, WSAECONNRESET);  // 3rd send from now
//   ArmSocketFault(SocketCall::Send, 1, SocketFault::Short, 5);  // next send takes 5 bytes at most
//   ArmSocketFault(SocketCall::Connect, 1, SocketFault::Stall);  // next connect never completes
#pragma once

namespace platform {

enum class SocketCall {
    Connect,
    Accept,
    Send,  // send and sendto
    Recv,  // recv and recvfrom
};

enum class SocketFault {
    // The call fails with the Windows Sockets error `value` without reaching the socket.
    Fail,
    // A send or recv moves at most `value` bytes (at least 1), as a partial transfer would.
    Short,
    // A connect does nothing and never completes: on a non-blocking socket it reports
    // WSAEWOULDBLOCK and the socket never turns writable for select or WSAAsyncSelect; a
    // blocking connect fails with WSAETIMEDOUT, as the system's own time-out would end it.
    Stall,
};

// Arms a fault for the nth call of `call` from now on (1: the next one). Each entry fires once and
// is then removed. Returns false when nth < 1, the fault does not fit the call, or the table (8
// entries) is full.
bool ArmSocketFault(SocketCall call, int nth, SocketFault fault, int value = 0);

// Empties the table.
void ClearSocketFaults();

}  // namespace platform
