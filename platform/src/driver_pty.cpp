// The driver's pty backend: every port of the port list is a pseudo-terminal whose slave is
// linked as $VSP_DEVDIR/<COM name> while the device is open, so an application opens the same
// path across the engine's connections and reconnections, as it would a serial port.
//
// A port's life as the driver sees it, in two states (PtyPort::app and PtyPort::connection):
//
//   app   Closed ──open──▶ Open ──last close──▶ Closed          (the close reported at once)
//                           │  ▲
//              last close,  │  │ opened again: the same session goes on, the tail first
//              data pending ▼  │
//                          CloseHeld ──tail gone / no connection / 30 s──▶ Closed
//
//   An open and close that both came before the monitor looked are taken in that order: an
//   application that opened, wrote and closed at once has its close held like any other, and
//   one that did so during a held close went on that session, its data after the tail.
//
//   connection  None ──open reported──▶ Connecting ──2, 7──▶ Up ──3──▶ None
//               Connecting ──5──▶ None                        (any state ──3, 4──▶ None)
//               Up ──close reported──▶ Ending ──3──▶ None
//               Connecting ──close reported──▶ Abandoned ──5──▶ None, or ──2, 7──▶ Ending
//
// - The monitor thread moves `app` and reports opens and closes (which move `connection` out
//   of None, Up and Connecting); the threads that send sub-functions move `connection`; a
//   reader ends a held close when its tail has gone. Every move is made under the port's
//   readLock; threads that only choose what to wait for read the states without it.
// - Only on an Up connection is what the application writes read for the engine; on
//   Connecting, Ending and Abandoned it waits in the pseudo-terminal, for the connection to
//   come or for the next one; on None nothing will take it: the monitor reads and drops it
//   (counted in the trace), so that a writer is not stalled by a port whose connection is gone.
//   So it does while the engine makes a new connection in place of a lost one (below). Meanwhile
//   the watch reports the application's writes as well (IN_MODIFY): when the next application
//   opens, writes and closes before the last one's close was seen, the pseudo-terminal holds
//   the bytes of both, and the driver knows from this whether any of the last one's can be left
//   among them (noteReopen).
// - A reported close drops what the application left unread, and a held close keeps its tail
//   (what was unread when it came) apart from the pseudo-terminal: the next application's
//   connection carries only that application's bytes.
// - openOwed: an application opened the port while the engine was still ending the last
//   application's connection (Ending) or attempt (Abandoned), or reopened it while its close
//   was held during an attempt (Connecting). Its open is reported once that ends without a
//   connection (3 or 5; 2 or 7 during Ending is the old connection and is not taken), or is
//   served by the connection that comes (2 or 7 on Connecting): every open gets its attempt.
//   An application that goes again before its open was reported is not reported either,
//   unless it left data: then its close is held with that tail, its open is reported when the
//   last connection has ended, and the attempt takes the tail (the tail taken during Ending or
//   Abandoned can only be the owed open's own).
//
// Threads:
// - The monitor thread (one per device) notices an application opening a port (inotify IN_OPEN
//   on the slave, then the master no longer polls POLLHUP), its last close, also by a process
//   that dies (the master polls POLLHUP again), and its settings changes and purges (packet-mode
//   control bytes, POLLPRI), and reports them as commands.
// - On an in-band connection a device server reads a lone 0xFF as the start of a command: each
//   0xFF the application writes goes doubled, and of what the server sends a doubled 0xFF
//   becomes one and its own two-byte commands are dropped (a pseudo-terminal has no modem lines
//   or status to show them on).
// - A thread that issues or waits for a read request reads the master itself (pullData,
//   waitForData), and a write request writes the master on the caller's thread: data never
//   hops between threads here. Until a read asks for it, what the application writes stays in
//   the pseudo-terminal, as it would in a serial port's driver buffer.
// - Gathering: the engine writes the server's bytes a few at a time (one write per receive of a
//   few bytes). A port gathers what its writes hand over (escapes undone, records opened) and
//   writes it to the master in one system call: when the writing thread would block (the write
//   is put off with deferFlush; waits, sleeps, socket receives and the thread's end run it),
//   when the gather buffer is full, or when one of the events below comes. No byte waits for a
//   timer or for more data. A deferred flush that finds no room leaves the rest to the monitor,
//   which writes it once the master polls POLLOUT: a thread never blocks in a flush it did not
//   ask for. Only a writer that fills the buffer waits for room, as every writer waited before.
//   Against the events that end or change what is written, the gathered bytes are:
//   - sub-functions 3 and 4, and the backend's shutdown: written first, as much as the
//     pseudo-terminal takes at once; the rest is dropped, as a writer waiting for room gave up
//     on its bytes once the connection they came from ended (writeEpoch);
//   - an announcement (2, 7) and a new key (13): left in place. They are the application's
//     bytes already (unescaped, opened), and go before anything unescaped or opened after;
//   - the application's last close, held or not: dropped at the write when no application
//     holds the port, as every write without an application is; a close between the gathering
//     and the write is a close before the write;
//   - the application's purge of its input (a FLUSHREAD control byte), which the driver learns
//     of only after the fact: what is still gathered then is dropped, with what the kernel
//     dropped. Bytes written in between survive the purge, and bytes gathered after it may go
//     with it: either way bytes that were on their way when the application purged, as bytes
//     between two of the engine's writes always were; never an answer to what the application
//     sent after it (that reaches the engine only once a read has taken the control byte).
// - The connection's key (sub-function 13, after 2 or 7 and after every reconnection) decides
//   how data passes: in clear, or as records sealed and opened by the record layer
//   (driver_crypto.h), one record per read of the pseudo-terminal. Until it has come for a
//   connection nothing passes either way, so no byte of an encrypted port leaves in clear: the
//   reader waits as for the announcement, a writer waits for the key. A close (3) and the
//   engine's exit (4) take the key back; a close that keeps the connection (3 with
//   DRV_CLOSED_KEPT) keeps it, and what the server sends meanwhile is still opened, so the
//   record stream stays whole for the next application. When the connection is lost and the
//   engine makes the next one in its place (5 with DRV_CONNECT_REPLACING, before the next
//   connection exists; the driver is not told of that one again, only given its key), the key
//   is taken back as well: no byte of the next connection is sealed in the lost one's session
//   or goes in clear because the lost one was, and the next one's records are opened only by
//   its own opener. Until that key comes, what the application writes is dropped, as the
//   engine always dropped what was written while it reconnected, and no close is held.
// - A record from the server that fails ends what reaches the application from that
//   connection, and every write request of it fails with ERROR_INVALID_DATA from then on: the
//   engine learns of it from its write, as of any failing write.
// - An application's last close is reported only once what it wrote has left: as a serial
//   port's close waits for its output to drain, the close is held while its tail is unread (or
//   the last read's data not yet taken by the engine, whose reader comes back for more only once
//   it sent it) and a connection is up or on its way. Otherwise the tail of what it wrote would
//   be lost with the connection. A held close ends when the data has gone, when no connection
//   is coming, or after kCloseDrainWait; what is left then is dropped.
//
// Locks: per port, readLock serialises every read of the master, every move of the port's
// states and every report of its commands, so commands leave in the order the application acted
// and a control byte meant for one thread is never taken by another as data. openLock guards
// the opening of the server's records and the key's state. Lock order: a port's readLock, then
// its openLock, then the device's lock (inside the sink). Writers take openLock, and never while
// they write the master. gatherLock serialises every write of the master's data and guards the
// port's gathered bytes; it is taken after readLock and never held while waiting for room.
//
// The masters stay open until the backend is destroyed, after the device's last user: a late
// reader never polls a reused descriptor, and the links' targets stay valid.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "deferred_flush.h"
#include "driver_backend.h"
#include "driver_crypto.h"
#include "driver_pty_gather.h"
#include "driver_pty_links.h"
#include "driver_pty_termios.h"
#include "driver_trace.h"
#include "platform/kernel.h"
#include "unique_fd.h"
#include "wait_fd.h"
#include "waitable.h"

namespace platform {
namespace {

// How often the monitor re-reads settings that the kernel no longer announces (an application
// cleared EXTPROC), and how often a blocked writer looks whether it should give up.
constexpr int kRecheckMs = 100;
// How long a close waits for the application's last data to leave, as a serial port's close
// waits for its output (the same 30 seconds as Linux serial ports by default).
constexpr auto kCloseDrainWait = std::chrono::milliseconds(30000);
// Reads of what an application writes to a port without a connection, dropped per look.
constexpr int kDiscardReads = 16;

bool hungUp(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

bool readable(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & events);
}

// The driver's view of the port's application (see the top of the file).
enum class App : std::uint8_t { Closed, Open, CloseHeld };
// The driver's view of the port's connection.
enum class Link : std::uint8_t { None, Connecting, Up, Ending, Abandoned };
// How the connection's data passes, as its key said: not yet known; not yet known because the
// connection was lost and the engine makes the next one in its place (sub-function 5 with
// DRV_CONNECT_REPLACING: what the application writes meanwhile is dropped); in clear; sealed in
// records; or not at all (a key that cannot be used).
enum class Cipher : std::uint8_t { Awaiting, Replacing, Clear, Sealed, Refused };

static_assert(DRV_READ_MAX <= kRecordMaxData, "one read of the application fits one record");

struct PtyPort {
    std::string name;   // COM name; empty: the port list has none, nothing is served
    std::string slave;  // /dev/pts/N
    std::string link;   // empty when no link could be made
    UniqueFd master;    // non-blocking, packet mode
    // eventfd: a reader waiting for an application looks again (an open was noticed, or a
    // closed application's tail was set aside)
    UniqueFd readerWake;
    int watch = -1;  // inotify watch on the slave

    std::mutex readLock;
    // Moved under readLock; read without it by the threads that only choose what to wait for.
    std::atomic<App> app{App::Closed};
    std::atomic<Link> connection{Link::None};
    bool openOwed = false;  // readLock
    PtySettings reported;   // settings in the last report (readLock)
    // Bumped by sub-functions 3 and 4 (under gatherLock): a write blocked on an application that
    // does not read gives up when the connection it came from is gone.
    std::atomic<unsigned> writeEpoch{0};
    // What the engine wrote for the application and is not yet written to the master (see
    // Gathering at the top); all of it from the current writeEpoch. Every write of the
    // master's data is made under gatherLock, from the front of `gathered`, so bytes never
    // overtake each other whichever thread writes them.
    std::mutex gatherLock;
    GatherBuffer gathered;  // gatherLock
    // A deferred flush found no room: the monitor writes the rest once there is. Written under
    // gatherLock; the monitor reads it without, to choose what to poll.
    std::atomic<bool> gatherStalled{false};
    // Whether the connection is in-band (2).
    std::atomic<bool> inband{false};
    UniqueFd announcedFd;  // eventfd, signalled when the connection is announced
    // In-band data to the application ended on an escape whose partner is still to come.
    std::atomic<bool> escapePending{false};
    // The last read's data has not yet been taken: the engine's reader comes back for more only
    // once it has sent it (readLock).
    bool readerOut = false;
    // What the application that closed last had written and nobody read yet, taken out of the
    // pseudo-terminal at its close so that it never mixes with the next application's bytes;
    // at most what the kernel held for the pseudo-terminal (readLock).
    std::string tail;
    std::chrono::steady_clock::time_point heldSince;  // app == CloseHeld (readLock)
    // Bytes the application wrote that no connection took, for the trace (readLock).
    std::uint64_t dropped = 0;
    // While the port drops what its application writes: some of it may still be in the
    // pseudo-terminal, as a write was seen or bytes were dropped since a look last found nothing
    // there (readLock). See noteReopen.
    bool staleInput = false;
    // The events the watch reports: writes as well while the port drops them (readLock).
    std::uint32_t watchMask = IN_OPEN;

    // Moved under readLock and openLock; read without them by the threads that choose.
    std::atomic<Cipher> cipher{Cipher::Awaiting};
    std::optional<RecordSealer> sealer;  // what the application writes (readLock)
    std::mutex openLock;
    std::optional<RecordOpener> opener;  // what the server sends (openLock)
    std::condition_variable keyCame;     // cipher left Awaiting (openLock)
};

class PtyBackend final : public DriverBackend, private GatherTarget {
  public:
    explicit PtyBackend(DriverSink& sink) : sink_(sink) {}
    ~PtyBackend() override { shutdown(); }

    bool start();
    void startMonitor() {
        monitor_ = std::thread([this] { monitor(); });
    }
    void addPort(BYTE index, const std::string& name, const std::string& directory);

    DWORD writeData(BYTE port, const BYTE* data, std::size_t size) override;
    DWORD subfunction(const DrvSubfunction& request) override;
    void shutdown() override;
    bool pullsData() const override { return true; }
    void pullData(BYTE port) override;
    DataWait waitForData(BYTE port, HANDLE event, int timeoutMs) override;

  private:
    // A reader's wait for `fd` (an eventfd) or the event, as waitForData answers.
    static DataWait waitFor(HANDLE event, int fd, int timeoutMs);
    static DataWait dataWait(FdWait woken);

    void monitor();
    void checkClosedPorts(const std::bitset<DRV_MAX_PORTS>& openSeen, bool all);
    // What one read of the watch's events saw, per port.
    struct WatchSeen {
        std::bitset<DRV_MAX_PORTS> opened;
        std::bitset<DRV_MAX_PORTS> written;
        // A write before the batch's first open of the port (or in a batch without one): by an
        // application that held the port before the one that opened.
        std::bitset<DRV_MAX_PORTS> writtenBefore;
        bool overflow = false;
    };
    void readInotify(WatchSeen* seen);

    // With the port's readLock held.
    void report(BYTE index, DWORD bits);
    bool refreshSettings(PtyPort& port);
    void noteOpen(BYTE index, DWORD extraBits = 0);
    void noteClosed(BYTE index);
    // The master polled POLLHUP: the application's last close, reported now or held.
    void noteHangUp(BYTE index);
    bool closeHeld(const PtyPort& port) const;
    void checkDrain(BYTE index);
    void control(BYTE index, BYTE status);
    void setLink(BYTE index, Link link);
    // Opened while we believed it open (held close, second descriptor, unseen close).
    void noteReopen(BYTE index);
    // The engine's answer left the port without a connection: an owed open is reported now.
    void connectionGone(BYTE index);
    // Reads what the pseudo-terminal holds while no application has it open into the tail.
    void takeTail(PtyPort& port);
    // Reads and drops what the application wrote, for a port whose connection is gone. True
    // when it dropped some.
    bool discardInput(BYTE index);
    // Writes are watched only while the port drops them: then a write just before a close is
    // known to be the closing application's. At other times each would wake the monitor.
    void watchWrites(PtyPort& port, bool on);
    // The port begins to drop what its application writes (with readLock held).
    void startDropping(PtyPort& port);
    // After the monitor's look at a port that drops what its application writes: when it found
    // nothing of it, with no write seen and nothing dropped (`active`), none is left.
    static void settleStale(PtyPort& port, bool active);
    // Drops everything the pseudo-terminal holds of what applications wrote, at once.
    void discardAllInput(PtyPort& port);
    static bool dropsInput(const PtyPort& port) {
        return port.app == App::Open &&
               ((port.connection == Link::None && !port.openOwed) || replacing(port));
    }
    // The application's connection was lost and the engine makes the next one in its place.
    static bool replacing(const PtyPort& port) {
        return port.connection == Link::Up && port.cipher == Cipher::Replacing;
    }
    void noteDropped(PtyPort& port, std::size_t size);
    void traceDropped(PtyPort& port);

    // Gathers data for the application; a full buffer is written first, waiting for room. False
    // once it gave up (the application went, the connection the data came from ended, the
    // backend stops).
    bool gather(BYTE index, const BYTE* data, std::size_t size, unsigned epoch);
    // What a write of the gathered bytes does when the master has no room for the rest.
    enum class NoRoom {
        Wait,   // waits for room without the lock; gives up when writeEpoch leaves `epoch`
        Watch,  // leaves the rest for the monitor to write once there is room
        Drop,   // drops the rest
    };
    // With gatherLock held (`lock`): writes the gathered bytes. False when they were dropped.
    bool writeGathered(BYTE index, std::unique_lock<std::mutex>& lock, NoRoom noRoom,
                       unsigned epoch = 0);
    // GatherTarget: a deferred flush, or the monitor once a stalled port has room.
    void flushGathered(BYTE index) override;
    // Sub-functions 3 and 4, the shutdown: the gathered bytes are written if there is room now
    // and dropped otherwise, and the writes of the connection that ends give up.
    void endWrites(BYTE index);
    // The application purged its input: with readLock held.
    void dropGathered(PtyPort& port);
    void setStalled(PtyPort& port, bool stalled);
    // The server's bytes (escapes undone), opened first on an encrypted connection; false once
    // nothing more of them is to be handed.
    bool deliver(PtyPort& port, const BYTE* data, std::size_t size, unsigned epoch);
    // Waits until the connection's key has come; false when the data is to be dropped instead.
    bool awaitKey(PtyPort& port, unsigned epoch);
    static bool keyed(const PtyPort& port) {
        return port.cipher == Cipher::Clear || port.cipher == Cipher::Sealed;
    }
    static bool keyPending(const PtyPort& port) {
        return port.cipher == Cipher::Awaiting || port.cipher == Cipher::Replacing;
    }
    // ERROR_INVALID_DATA once the server's records were refused on this connection.
    static DWORD writeResult(PtyPort& port);
    DWORD setKey(BYTE index, const DrvSubfunction& request);
    // With readLock held; `until` is Awaiting or Replacing.
    void forgetKey(PtyPort& port, Cipher until = Cipher::Awaiting);
    // The connection was lost and the engine makes the next one in its place: nothing of the
    // lost one's session goes on, nothing of the next passes before its own key.
    void replaceConnection(BYTE index);

    DriverSink& sink_;
    std::array<PtyPort, DRV_MAX_PORTS> ports_;
    UniqueFd wake_;     // eventfd: the monitor looks again (a port opened elsewhere, shutdown)
    UniqueFd inotify_;  // invalid: the monitor looks for opens every kRecheckMs instead
    std::atomic<bool> stopping_{false};
    std::thread monitor_;
    // After ports_: unregistered (waiting for a flush under way) before the ports go.
    GatherFlushes flushes_{*this};
};

bool PtyBackend::start() {
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) return false;
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) driverTrace(std::string("driver: inotify: ") + std::strerror(errno));
    return true;
}

void PtyBackend::addPort(BYTE index, const std::string& name, const std::string& directory) {
    PtyPort& port = ports_[index];
    auto fail = [&](const char* step) {
        driverTrace("driver: " + name + ": " + step + ": " + std::strerror(errno));
        port.master.reset();
    };
    port.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!port.master) return fail("posix_openpt");
    char slave[128];
    if (::grantpt(port.master.get()) != 0 || ::unlockpt(port.master.get()) != 0 ||
        ::ptsname_r(port.master.get(), slave, sizeof slave) != 0)
        return fail("pseudo-terminal set-up");
    port.slave = slave;
    shareWithSerialGroup(port.slave);
    if (!ptyPrepareMaster(port.master.get())) return fail("packet mode and settings");
    // A master whose slave was never opened does not poll POLLHUP; after one open and close it
    // does, until an application opens the slave. Done before the watch, so unseen by it.
    {
        UniqueFd once(::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!once) return fail("slave open");
    }
    port.readerWake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    port.announcedFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!port.readerWake || !port.announcedFd) return fail("eventfd");
    if (inotify_) port.watch = ::inotify_add_watch(inotify_.get(), slave, IN_OPEN);
    ptyReadSettings(port.master.get(), &port.reported);
    port.name = name;
    const std::string link = directory + "/" + name;
    if (makePortLink(link, port.slave)) port.link = link;
    driverTrace("driver: " + name + " is " + port.slave + (port.link.empty() ? "" : " at " + link));
}

void PtyBackend::report(BYTE index, DWORD bits) {
    const PtySettings& s = ports_[index].reported;
    sink_.portCommand(index, DrvCommandOutput{bits, s.baud, s.flow, s.line});
}

bool PtyBackend::refreshSettings(PtyPort& port) {
    PtySettings now;
    if (!ptyReadSettings(port.master.get(), &now)) return false;
    const bool changed = now.baud != port.reported.baud || now.flow != port.reported.flow ||
                         now.line != port.reported.line;
    port.reported = now;
    return changed;
}

void PtyBackend::setLink(BYTE index, Link link) {
    PtyPort& port = ports_[index];
    if (port.connection == Link::None && link != Link::None) traceDropped(port);
    port.connection = link;
}

void PtyBackend::noteOpen(BYTE index, DWORD extraBits) {
    PtyPort& port = ports_[index];
    if (port.app != App::Closed && !extraBits) return;
    refreshSettings(port);
    const bool stays = !(extraBits & DRV_CMD_CLOSE);
    if (stays) port.app = App::Open;
    if (port.connection == Link::Ending || port.connection == Link::Abandoned) {
        // The engine is still ending the last application's connection or attempt: this open
        // is reported once it has (and one that came and went not at all).
        port.openOwed = stays;
    } else {
        // Before the report: the engine's answer may come before this thread goes on.
        if (stays && port.connection == Link::None) setLink(index, Link::Connecting);
        report(index, DRV_CMD_OPEN | extraBits);
    }
    signalNotifyFd(port.readerWake.get());
    // The monitor now has to watch this master for the close.
    signalNotifyFd(wake_.get());
}

void PtyBackend::noteClosed(BYTE index) {
    PtyPort& port = ports_[index];
    if (port.app == App::Closed) return;
    // What the application left that no connection took is not the next application's to send.
    takeTail(port);
    noteDropped(port, port.tail.size());
    port.tail.clear();
    traceDropped(port);
    port.app = App::Closed;
    port.openOwed = false;
    const Link link = port.connection;
    // An open still owed was never reported, nor is its close.
    if (link == Link::Ending || link == Link::Abandoned) return;
    if (link == Link::Up)
        setLink(index, Link::Ending);
    else if (link == Link::Connecting)
        setLink(index, Link::Abandoned);
    report(index, DRV_CMD_CLOSE);
}

bool PtyBackend::closeHeld(const PtyPort& port) const {
    // While the engine makes the next connection in place of a lost one, nothing reads the tail
    // (that may go on for minutes): the close is reported, so that it ends the reconnection.
    const bool coming =
        (port.connection == Link::Up && !replacing(port)) || port.connection == Link::Connecting;
    // An owed open's tail waits for the attempt that open gets once the last connection ended.
    return (coming && port.readerOut) || ((coming || port.openOwed) && !port.tail.empty());
}

void PtyBackend::takeTail(PtyPort& port) {
    BYTE buffer[1 + DRV_READ_MAX];
    // Looked at before each read: an application that opened meanwhile writes its own bytes.
    while (hungUp(port.master.get())) {
        const ssize_t n = ::read(port.master.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (buffer[0] == TIOCPKT_DATA)
            port.tail.append(reinterpret_cast<const char*>(buffer + 1),
                             static_cast<std::size_t>(n - 1));
    }
}

void PtyBackend::noteHangUp(BYTE index) {
    PtyPort& port = ports_[index];
    if (port.app != App::Open) return;
    takeTail(port);
    if (!hungUp(port.master.get())) {
        // Opened again before the close could be taken (what the next one writes stays in the
        // pseudo-terminal, after the tail): a reopen, as if the close had gone unseen.
        signalNotifyFd(port.readerWake.get());
        return noteReopen(index);
    }
    if (!closeHeld(port)) return noteClosed(index);
    port.app = App::CloseHeld;
    port.heldSince = std::chrono::steady_clock::now();
    // A reader waiting for an application is to take the tail.
    if (!port.tail.empty()) signalNotifyFd(port.readerWake.get());
}

void PtyBackend::checkDrain(BYTE index) {
    PtyPort& port = ports_[index];
    if (port.app != App::CloseHeld) return;
    // Opened again meanwhile: the session goes on, with the tail first.
    if (!hungUp(port.master.get())) return noteReopen(index);
    // Opened, written to and closed again before we looked: the session went on, and that
    // data follows the tail. What the application that closed wrote is in the tail already.
    takeTail(port);
    if (!port.tail.empty()) signalNotifyFd(port.readerWake.get());
    const bool expired = std::chrono::steady_clock::now() - port.heldSince >= kCloseDrainWait;
    if (expired || !closeHeld(port)) noteClosed(index);  // what is left is dropped
}

void PtyBackend::noteReopen(BYTE index) {
    PtyPort& port = ports_[index];
    const bool held = port.app == App::CloseHeld;
    port.app = App::Open;
    if (port.connection == Link::Connecting) {
        // The attempt under way is for the first open: should it fail, this one gets its own.
        port.openOwed = true;
    } else if (port.connection == Link::None) {
        // No connection is coming: this open gets an attempt. After a close that went unseen,
        // what the last application wrote had no connection to go to. The port dropped it as it
        // came: when none of it can be left (no write of it since the last look that found
        // nothing, no tail taken at its close), what the pseudo-terminal holds was written
        // after this open, and is the new application's first request. Otherwise the two
        // applications' bytes cannot be told apart, and none of them goes.
        if (!held && (port.staleInput || !port.tail.empty())) discardAllInput(port);
        port.staleInput = false;
        noteDropped(port, port.tail.size());
        port.tail.clear();
        port.app = App::Closed;
        noteOpen(index);
    }
}

void PtyBackend::connectionGone(BYTE index) {
    PtyPort& port = ports_[index];
    // While the last application's connection or attempt ended, the tail can only be the owed
    // open's own; else it is what the application of the connection now gone left, and no
    // connection is left to take it.
    const bool ownTail = port.connection == Link::Ending || port.connection == Link::Abandoned;
    setLink(index, Link::None);
    port.readerOut = false;
    if (!ownTail || !port.openOwed) {
        noteDropped(port, port.tail.size());
        port.tail.clear();
    }
    // An owed open whose application holds the port, or closed it with data waiting.
    if (port.openOwed && port.app != App::Closed) {
        port.openOwed = false;
        setLink(index, Link::Connecting);
        report(index, DRV_CMD_OPEN);
    }
    port.openOwed = false;
    checkDrain(index);
    // Without a connection the monitor drops what the application writes.
    if (dropsInput(port)) startDropping(port);
}

void PtyBackend::noteDropped(PtyPort& port, std::size_t size) {
    port.dropped += size;
}

void PtyBackend::traceDropped(PtyPort& port) {
    if (!port.dropped) return;
    driverTrace("driver: " + port.name + ": " + std::to_string(port.dropped) +
                " bytes the application wrote were dropped: no connection took them");
    port.dropped = 0;
}

bool PtyBackend::discardInput(BYTE index) {
    PtyPort& port = ports_[index];
    BYTE buffer[1 + DRV_READ_MAX];
    bool any = false;
    // A bounded share per look, so that a fast writer does not keep the monitor from the other
    // ports: the next poll comes back for the rest.
    for (int reads = 0; reads < kDiscardReads && dropsInput(port); ++reads) {
        const ssize_t n = ::read(port.master.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (buffer[0] != TIOCPKT_DATA) {
            control(index, buffer[0]);
        } else {
            noteDropped(port, static_cast<std::size_t>(n - 1));
            any = true;
        }
    }
    return any;
}

void PtyBackend::watchWrites(PtyPort& port, bool on) {
    const std::uint32_t mask = on ? IN_OPEN | IN_MODIFY : IN_OPEN;
    if (!inotify_ || port.watch < 0 || port.watchMask == mask) return;
    // The same watch, with the new events.
    if (::inotify_add_watch(inotify_.get(), port.slave.c_str(), mask) == port.watch)
        port.watchMask = mask;
}

void PtyBackend::startDropping(PtyPort& port) {
    // Writes are seen from here on; what came before is in the pseudo-terminal now.
    watchWrites(port, true);
    port.staleInput = readable(port.master.get(), POLLIN);
    signalNotifyFd(wake_.get());
}

void PtyBackend::settleStale(PtyPort& port, bool active) {
    if (!port.staleInput || !dropsInput(port) || active) return;
    // Only a port whose writes are watched: otherwise one just before a close would go unseen.
    if ((port.watchMask & IN_MODIFY) && !readable(port.master.get(), POLLIN))
        port.staleInput = false;
}

void PtyBackend::discardAllInput(PtyPort& port) {
    // Reading it out would take many looks when the last writer filled the pseudo-terminal, and
    // what the master cannot take yet waits in the kernel beyond what reads see; a flush takes
    // both. Counted for the trace by what reads would have seen.
    int held = 0;
    if (::ioctl(port.master.get(), FIONREAD, &held) == 0 && held > 0)
        noteDropped(port, static_cast<std::size_t>(held));
    if (::tcflush(port.master.get(), TCIFLUSH) != 0)
        driverTrace("driver: " + port.name + ": tcflush: " + std::strerror(errno));
}

void PtyBackend::control(BYTE index, BYTE status) {
    PtyPort& port = ports_[index];
    if (port.app == App::Closed && !hungUp(port.master.get())) noteOpen(index);
    DWORD bits = 0;
    // Seen from the master: FLUSHREAD is the slave's input (what the application would read),
    // FLUSHWRITE its output.
    if (status & TIOCPKT_FLUSHREAD) {
        // Gone with what the kernel dropped, before the engine hears of the purge.
        dropGathered(port);
        bits |= DRV_CMD_PURGE_RX;
    }
    if (status & TIOCPKT_FLUSHWRITE) bits |= DRV_CMD_PURGE_TX;
    // TIOCPKT_IOCTL (a tcsetattr while EXTPROC was set) and the flow-control state bytes: the
    // settings may have changed.
    if ((status & ~(TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) && refreshSettings(port))
        bits |= DRV_CMD_SETTINGS;
    if (bits) report(index, bits);
}

// Doubles each 0xFF of `data` into `out` (room for 2 * size); returns the count.
std::size_t escapeInband(const BYTE* data, std::size_t size, BYTE* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
        out[n++] = data[i];
        if (data[i] == 0xFF) out[n++] = 0xFF;
    }
    return n;
}

void PtyBackend::pullData(BYTE index) {
    PtyPort& port = ports_[index];
    if (!port.master || stopping_) return;
    std::lock_guard guard(port.readLock);
    // The engine's reader is back: what it read before has been sent.
    port.readerOut = false;
    BYTE buffer[1 + DRV_READ_MAX];
    BYTE sealed[kRecordMax];
    BYTE escaped[2 * kRecordMax];
    const auto hand = [&](const BYTE* data, std::size_t size) {
        port.readerOut = true;
        if (port.cipher == Cipher::Sealed) {
            size = port.sealer->seal(data, size, sealed);
            data = sealed;
            if (size == 0) {
                // Never sent in clear instead.
                driverTrace("driver: " + port.name + ": a record could not be sealed");
                return;
            }
        }
        if (port.inband)
            sink_.portData(index, escaped, escapeInband(data, size, escaped));
        else
            sink_.portData(index, data, size);
    };
    // Looked at under the lock, and again after each control byte (which may be a new
    // application's first sign): bytes read for a connection that is not up would be lost, and
    // bytes read before its key came could leave in clear.
    if (port.connection != Link::Up || !keyed(port)) return;
    // A reopen that closed again before the monitor looked: its data follows the tail.
    if (port.app == App::CloseHeld && port.tail.empty()) takeTail(port);
    // A record with its header and tag fits one read request of the engine's (DRV_READ_MAX), so
    // each record leaves in one send rather than a full one and a 31-byte rest.
    const std::size_t most =
        port.cipher == Cipher::Sealed ? DRV_READ_MAX - kRecordOverhead : DRV_READ_MAX;
    if (!port.tail.empty()) {
        const std::size_t size = std::min(port.tail.size(), most);
        std::memcpy(buffer, port.tail.data(), size);
        port.tail.erase(0, size);
        return hand(buffer, size);
    }
    if (port.app == App::CloseHeld) return noteClosed(index);  // its tail has gone
    // One packet per read: a control byte alone, or TIOCPKT_DATA and the data.
    for (;;) {
        const ssize_t n = ::read(port.master.get(), buffer, 1 + most);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing there (EAGAIN), or no application and no data left (EIO)
        if (buffer[0] != TIOCPKT_DATA) {
            control(index, buffer[0]);
            if (port.connection != Link::Up) return;
            continue;
        }
        if (n > 1) hand(buffer + 1, static_cast<std::size_t>(n - 1));
        return;
    }
}

DriverBackend::DataWait PtyBackend::waitForData(BYTE index, HANDLE event, int timeoutMs) {
    PtyPort& port = ports_[index];
    if (!port.master) {
        // A port without a pseudo-terminal never has data: only the event ends the wait.
        if (!event) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(timeoutMs < 0 ? kRecheckMs : timeoutMs));
            return DataWait::Timeout;
        }
        const DWORD r = WaitForSingleObject(event, timeoutMs < 0 ? INFINITE : DWORD(timeoutMs));
        return r == WAIT_OBJECT_0 ? DataWait::Event : DataWait::Timeout;
    }
    if (port.connection != Link::Up || !keyed(port)) {
        // Nothing is read before the connection is announced and its key came: wait for that.
        drainNotifyFd(port.announcedFd.get());
        if (port.connection == Link::Up && keyed(port)) return DataWait::Data;
        return waitFor(event, port.announcedFd.get(), timeoutMs);
    }
    // The application's data and control bytes, and the reader's wake-up: a tail set aside or
    // an application back since the reader last looked (the tail goes first). Asked in the same
    // wait, so that the common case, data, costs no look before it.
    pollfd watch[2] = {{port.master.get(), POLLIN | POLLPRI, 0},
                       {port.readerWake.get(), POLLIN, 0}};
    const FdWait woken = waitObjectOrFds(event, watch, timeoutMs);
    if (woken != FdWait::Fd) return dataWait(woken);
    if (watch[1].revents) {
        drainNotifyFd(port.readerWake.get());
        return DataWait::Data;
    }
    if (!(watch[0].revents & POLLHUP) || (watch[0].revents & (POLLIN | POLLPRI)))
        return DataWait::Data;
    // No application: the master polls POLLHUP without end, so wait for the next open, or for
    // the tail of the one that closed.
    if (!hungUp(port.master.get())) return DataWait::Data;
    {
        std::lock_guard guard(port.readLock);
        if (!port.tail.empty()) return DataWait::Data;
    }
    return waitFor(event, port.readerWake.get(), timeoutMs);
}

DriverBackend::DataWait PtyBackend::waitFor(HANDLE event, int fd, int timeoutMs) {
    return dataWait(waitObjectOrFd(event, fd, POLLIN, timeoutMs));
}

DriverBackend::DataWait PtyBackend::dataWait(FdWait woken) {
    switch (woken) {
        case FdWait::Fd:
            return DataWait::Data;
        case FdWait::Object:
            return DataWait::Event;
        case FdWait::Timeout:
            return DataWait::Timeout;
        case FdWait::Failed:
            break;
    }
    // Not expected (the event's handle was closed under the wait): do not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(kRecheckMs));
    return DataWait::Timeout;
}

DWORD PtyBackend::writeData(BYTE index, const BYTE* data, std::size_t size) {
    PtyPort& port = ports_[index];
    // Without an application the data has nowhere to go: it is dropped at once, so the engine
    // never blocks on a port nobody holds, and the next application does not read stale bytes.
    if (!port.master) return ERROR_SUCCESS;
    const unsigned epoch = port.writeEpoch;
    if (!awaitKey(port, epoch)) return ERROR_SUCCESS;
    if (!port.inband) {
        deliver(port, data, size, epoch);
        return writeResult(port);
    }
    // In-band: the server's data with its escapes undone, a piece at a time. An escape may end
    // one write and its partner begin the next.
    BYTE plain[256];
    std::size_t at = 0;
    while (at < size) {
        bool escape = port.escapePending;
        std::size_t n = 0;
        for (; at < size && n < sizeof plain; ++at) {
            const BYTE b = data[at];
            if (escape) {
                escape = false;
                if (b == 0xFF) plain[n++] = b;  // anything else is the server's command
            } else if (b == 0xFF) {
                escape = true;
            } else {
                plain[n++] = b;
            }
        }
        port.escapePending = escape;
        if (n && !deliver(port, plain, n, epoch)) break;
    }
    return writeResult(port);
}

DWORD PtyBackend::writeResult(PtyPort& port) {
    // Only a sealed connection has an opener that can refuse.
    if (port.cipher.load() != Cipher::Sealed) return ERROR_SUCCESS;
    std::lock_guard guard(port.openLock);
    // The engine learns of it this way: the connection's data cannot go on.
    return port.opener && port.opener->refused() ? DWORD(ERROR_INVALID_DATA) : ERROR_SUCCESS;
}

bool PtyBackend::gather(BYTE index, const BYTE* data, std::size_t size, unsigned epoch) {
    PtyPort& port = ports_[index];
    {
        std::unique_lock lock(port.gatherLock);
        for (;;) {
            // The connection the data came from ended, or the backend stops: nothing more of it
            // is handed over.
            if (stopping_ || port.writeEpoch != epoch) return false;
            const std::size_t taken = port.gathered.append(data, size);
            data += taken;
            size -= taken;
            if (!port.gathered.full()) break;
            // The bound: written now, waiting for room as a serial port's driver holds a writer.
            if (!writeGathered(index, lock, NoRoom::Wait, epoch)) return false;
            if (size == 0) return true;
        }
    }
    flushes_.defer(index);
    return true;
}

bool PtyBackend::writeGathered(BYTE index, std::unique_lock<std::mutex>& lock, NoRoom noRoom,
                               unsigned epoch) {
    PtyPort& port = ports_[index];
    const int fd = port.master.get();
    while (!port.gathered.empty()) {
        // Nobody to hand it to: dropped, as every write without an application is.
        if (hungUp(fd)) break;
        const std::span<const BYTE> pending = port.gathered.pending();
        const ssize_t n = ::write(fd, pending.data(), pending.size());
        if (n > 0) {
            port.gathered.consume(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            driverTrace("driver: " + port.name + ": write: " + std::strerror(errno));
            break;
        }
        // The application is not reading (or sent XOFF).
        if (noRoom == NoRoom::Drop) break;
        if (noRoom == NoRoom::Watch) {
            setStalled(port, true);
            return true;
        }
        // Waits for room, looking now and then whether to give up. Without the lock: a
        // sub-function that ends the connection must not wait for an application that does not
        // read, and the bytes stay at the front of the buffer, so nobody can overtake them.
        lock.unlock();
        // This thread blocks now: what it put off goes first.
        runDeferredFlush();
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, kRecheckMs);
        lock.lock();
        // Ended meanwhile, and what was gathered is ended with it (endWrites).
        if (stopping_ || port.writeEpoch != epoch) return false;
    }
    const bool written = port.gathered.empty();
    port.gathered.clear();
    setStalled(port, false);
    return written;
}

void PtyBackend::setStalled(PtyPort& port, bool stalled) {
    if (port.gatherStalled.exchange(stalled) == stalled) return;
    // The monitor now has to watch the master for room, or no longer.
    if (stalled) signalNotifyFd(wake_.get());
}

void PtyBackend::flushGathered(BYTE index) {
    PtyPort& port = ports_[index];
    std::unique_lock lock(port.gatherLock);
    if (!stopping_) writeGathered(index, lock, NoRoom::Watch);
}

void PtyBackend::endWrites(BYTE index) {
    PtyPort& port = ports_[index];
    if (!port.master) return;
    std::unique_lock lock(port.gatherLock);
    writeGathered(index, lock, NoRoom::Drop);
    ++port.writeEpoch;
}

void PtyBackend::dropGathered(PtyPort& port) {
    std::lock_guard lock(port.gatherLock);
    port.gathered.clear();
    setStalled(port, false);
}

bool PtyBackend::awaitKey(PtyPort& port, unsigned epoch) {
    // The key in place, as for every write of a connection after its first: no lock, which
    // would tell no more (the state may change the moment it is let go either way).
    const Cipher now = port.cipher.load();
    if (now == Cipher::Clear || now == Cipher::Sealed) return true;
    std::unique_lock lock(port.openLock);
    while (keyPending(port)) {
        // Nobody to hand it to, or the connection it came from ended before its key came.
        if (stopping_ || port.writeEpoch != epoch || hungUp(port.master.get())) return false;
        // This thread blocks now: what it put off goes first (another port's, in a test that
        // plays several writers on one thread; this port's own was written at the key's loss).
        lock.unlock();
        runDeferredFlush();
        lock.lock();
        if (port.cipher != Cipher::Awaiting) break;
        port.keyCame.wait_for(lock, std::chrono::milliseconds(kRecheckMs));
    }
    return port.cipher != Cipher::Refused;
}

bool PtyBackend::deliver(PtyPort& port, const BYTE* data, std::size_t size, unsigned epoch) {
    const auto index = static_cast<BYTE>(&port - ports_.data());
    if (port.cipher != Cipher::Sealed) return gather(index, data, size, epoch);
    std::span<const std::uint8_t> in(data, size);
    while (!in.empty()) {
        BYTE plain[kRecordMaxData];
        std::size_t n = 0;
        {
            std::lock_guard guard(port.openLock);
            if (!port.opener) return false;  // the key was taken back: the connection ended
            const bool refusedBefore = port.opener->refused();
            std::span<const std::uint8_t> opened;
            switch (port.opener->feed(in, &opened)) {
                case RecordOpener::Step::More:
                    return true;
                case RecordOpener::Step::Refused:
                    if (!refusedBefore)
                        driverTrace("driver: " + port.name + ": data from the server refused (" +
                                    port.opener->refusal() +
                                    "): nothing more of this connection reaches the application");
                    return false;
                case RecordOpener::Step::Data:
                    std::memcpy(plain, opened.data(), opened.size());
                    n = opened.size();
                    break;
            }
        }
        // Opened also while no application reads, so that the stream stays whole.
        gather(index, plain, n, epoch);
    }
    return true;
}

DWORD PtyBackend::setKey(BYTE index, const DrvSubfunction& request) {
    PtyPort& port = ports_[index];
    if (!port.master) return ERROR_SUCCESS;
    DrvKeyBlock block{};
    if (request.extra && request.extraSize >= sizeof block)
        std::memcpy(&block, request.extra, sizeof block);
    Cipher cipher = Cipher::Clear;
    std::optional<RecordSealer> sealer;
    std::optional<RecordOpener> opener;
    if (block.keyBits != 0) {
        cipher = Cipher::Refused;
        if (recordKeyBits(block.keyBits)) {
            const std::span<const std::uint8_t> key(block.key, std::size_t(block.keyBits) / 8);
            sealer.emplace(key, kFromPort);
            opener.emplace(key, kFromServer);
            if (sealer->ok() && opener->ok()) cipher = Cipher::Sealed;
        }
        // Never in clear instead: the user asked for an encrypted link.
        if (cipher == Cipher::Refused)
            driverTrace("driver: " + port.name + ": a key of " + std::to_string(block.keyBits) +
                        " bits cannot be used: no data passes on this connection");
    }
    OPENSSL_cleanse(block.key, sizeof block.key);
    std::lock_guard guard(port.readLock);
    {
        std::lock_guard open(port.openLock);
        port.opener = std::move(opener);
        port.cipher = cipher;
    }
    // A new session from here on: a fresh salt for what the application writes.
    port.sealer = std::move(sealer);
    // What was dropped while the engine made this connection in place of a lost one.
    traceDropped(port);
    port.keyCame.notify_all();
    signalNotifyFd(port.announcedFd.get());
    return cipher == Cipher::Refused ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

void PtyBackend::forgetKey(PtyPort& port, Cipher until) {
    {
        std::lock_guard open(port.openLock);
        port.opener.reset();
        port.cipher = until;
    }
    port.sealer.reset();
    port.keyCame.notify_all();
}

void PtyBackend::replaceConnection(BYTE index) {
    PtyPort& port = ports_[index];
    if (!port.master) return;
    // A write of the lost connection that waits for the application gives up.
    ++port.writeEpoch;
    std::lock_guard guard(port.readLock);
    // Its session ends here: no record of the next connection is sealed in it, and none of the
    // next one's records is opened by it. Nor does a port that was in clear stay so, should the
    // settings have switched encryption on meanwhile.
    forgetKey(port, Cipher::Replacing);
    // The last read's data went with the lost connection; an escape it left half is no part of
    // the next connection's stream.
    port.readerOut = false;
    port.escapePending = false;
    // A close held for the lost connection is reported now: nothing reads its tail any more.
    checkDrain(index);
    // Until the key comes the monitor drops what the application writes.
    if (dropsInput(port)) startDropping(port);
}

DWORD PtyBackend::subfunction(const DrvSubfunction& request) {
    const BYTE index = request.port;
    PtyPort& port = ports_[index];
    switch (request.subf) {
        case DRV_SUBF_CONNECTED_INBAND:
        case DRV_SUBF_CONNECTED_TRANSPARENT: {
            const bool inband = request.subf == DRV_SUBF_CONNECTED_INBAND;
            std::lock_guard guard(port.readLock);
            const Link link = port.connection;
            // The connection the application's close is ending, repeated to a reopen: not one
            // to read for. An attempt that succeeded after the close: it ends next.
            if (link == Link::Ending) break;
            if (link == Link::Abandoned) {
                setLink(index, Link::Ending);
                break;
            }
            // A repeated announcement (a reopen on a kept connection) keeps a pending escape.
            if (port.inband.exchange(inband) != inband || link != Link::Up)
                port.escapePending = false;
            // The open the attempt was for has its connection, whichever application holds it.
            port.openOwed = false;
            setLink(index, Link::Up);
            signalNotifyFd(port.announcedFd.get());
            break;
        }
        case DRV_SUBF_CLOSED:
        case DRV_SUBF_ENGINE_EXIT: {
            endWrites(index);
            std::lock_guard guard(port.readLock);
            // The engine that exits answers no open.
            if (request.subf == DRV_SUBF_ENGINE_EXIT) port.openOwed = false;
            // The next connection has a key of its own; a kept one goes on with this one's.
            if (request.subf == DRV_SUBF_ENGINE_EXIT || request.argument != DRV_CLOSED_KEPT)
                forgetKey(port);
            connectionGone(index);
            break;
        }
        case DRV_SUBF_CONNECT_FAILED: {
            if (request.argument == DRV_CONNECT_REPLACING) {
                replaceConnection(index);
                break;
            }
            std::lock_guard guard(port.readLock);
            // Only an attempt's failure: a reconnection answers the application's actions with
            // 5 too, while its connection stays.
            if (port.connection == Link::Connecting || port.connection == Link::Abandoned)
                connectionGone(index);
            break;
        }
        case DRV_SUBF_SET_KEY:
            return setKey(index, request);
        default:
            break;
    }
    // The rest concerns the device server's side (failures, reports): a pseudo-terminal
    // has no modem lines or status to show them on.
    return ERROR_SUCCESS;
}

void PtyBackend::readInotify(WatchSeen* seen) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->mask & IN_Q_OVERFLOW) seen->overflow = true;
            for (unsigned i = 0; i < DRV_MAX_PORTS; ++i) {
                if (!ports_[i].master || ports_[i].watch != e->wd) continue;
                if (e->mask & IN_MODIFY) {
                    seen->written.set(i);
                    if (!seen->opened[i]) seen->writtenBefore.set(i);
                }
                if (e->mask & IN_OPEN) seen->opened.set(i);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

void PtyBackend::checkClosedPorts(const std::bitset<DRV_MAX_PORTS>& openSeen, bool all) {
    for (unsigned i = 0; i < DRV_MAX_PORTS; ++i) {
        PtyPort& port = ports_[i];
        if (!port.master || !(all || openSeen[i])) continue;
        if (port.app != App::Closed && !openSeen[i]) continue;
        std::lock_guard guard(port.readLock);
        const BYTE index = static_cast<BYTE>(i);
        if (port.app != App::Closed) {
            // Opened while we believed it open: a second descriptor, or a new application that
            // opened before the last one's close was seen. Neither is a new open for the
            // engine while a connection is up or coming for the port (noteReopen); but a
            // reader left waiting for an application by that unseen close must wake for it.
            signalNotifyFd(port.readerWake.get());
            if (port.app == App::CloseHeld)
                checkDrain(index);
            else
                noteReopen(index);
            continue;
        }
        if (!hungUp(port.master.get()))
            noteOpen(index);
        else if (openSeen[i] && readable(port.master.get(), POLLIN)) {
            // Opened, written to and closed before we looked: the open now, the close once
            // what it wrote has left.
            noteOpen(index);
            noteHangUp(index);
        } else if (openSeen[i]) {
            // Opened and closed again before we looked: both in one command, as a serial
            // port's driver reports an open and close that came together.
            noteOpen(index, DRV_CMD_CLOSE);
        }
    }
}

void PtyBackend::monitor() {
    std::vector<pollfd> fds;
    std::vector<int> owner;     // port index per entry, -1 for the wake and inotify descriptors
    std::vector<BYTE> stalled;  // port index per entry from firstStalled on
    for (;;) {
        fds.clear();
        owner.clear();
        fds.push_back({wake_.get(), POLLIN, 0});
        owner.push_back(-1);
        if (inotify_) {
            fds.push_back({inotify_.get(), POLLIN, 0});
            owner.push_back(-1);
        }
        bool recheck = !inotify_;
        for (unsigned i = 0; i < DRV_MAX_PORTS; ++i) {
            PtyPort& port = ports_[i];
            if (!port.master) continue;
            std::lock_guard guard(port.readLock);
            watchWrites(port, dropsInput(port));
            if (port.app == App::Closed) continue;
            // A held close: the master polls POLLHUP without end, so it is looked at by time.
            if (port.app == App::CloseHeld) {
                recheck = true;
                continue;
            }
            fds.push_back({port.master.get(), short(POLLPRI | (dropsInput(port) ? POLLIN : 0)), 0});
            owner.push_back(static_cast<int>(i));
            // Looked at again until a look finds none of the dropped bytes left.
            if (!port.reported.extproc || (dropsInput(port) && port.staleInput)) recheck = true;
        }
        // Ports whose gathered bytes found no room: written once the master has some.
        const std::size_t firstStalled = fds.size();
        stalled.clear();
        for (unsigned i = 0; i < DRV_MAX_PORTS; ++i) {
            if (!ports_[i].master || !ports_[i].gatherStalled) continue;
            fds.push_back({ports_[i].master.get(), POLLOUT, 0});
            stalled.push_back(static_cast<BYTE>(i));
            recheck = true;
        }
        const int n = ::poll(fds.data(), fds.size(), recheck ? kRecheckMs : -1);
        // Drained before the stop is looked at: a wake that came after the look stays for the
        // next poll, so a shutdown is never slept through.
        drainNotifyFd(wake_.get());
        if (stopping_) return;
        if (n < 0 && errno != EINTR) {
            driverTrace(std::string("driver: poll: ") + std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(kRecheckMs));
            continue;
        }

        WatchSeen seen;
        if (inotify_ && (fds[1].revents & POLLIN)) readInotify(&seen);
        // Before the opens are taken: a write that came before one was the last application's.
        for (unsigned i = 0; i < DRV_MAX_PORTS; ++i) {
            if (!ports_[i].master || !(seen.overflow || seen.writtenBefore[i])) continue;
            std::lock_guard guard(ports_[i].readLock);
            ports_[i].staleInput = true;
        }
        checkClosedPorts(seen.opened, !inotify_ || seen.overflow);
        std::bitset<DRV_MAX_PORTS> dropped;

        for (std::size_t k = 0; k < firstStalled; ++k) {
            if (owner[k] < 0 || !fds[k].revents) continue;
            const BYTE index = static_cast<BYTE>(owner[k]);
            PtyPort& port = ports_[index];
            std::lock_guard guard(port.readLock);
            // Looked at again under the lock: a reader may have taken the control byte, and a
            // read now would take data instead.
            if (readable(port.master.get(), POLLPRI)) {
                BYTE status = 0;
                if (::read(port.master.get(), &status, 1) == 1 && status != TIOCPKT_DATA)
                    control(index, status);
            }
            if (discardInput(index)) {
                dropped.set(index);
                port.staleInput = true;
            }
            if (hungUp(port.master.get())) noteHangUp(index);
        }
        for (unsigned i = 0; i < DRV_MAX_PORTS; ++i) {
            if (!ports_[i].master || ports_[i].app != App::Open) continue;
            std::lock_guard guard(ports_[i].readLock);
            settleStale(ports_[i], seen.written[i] || dropped[i]);
        }
        // Also after a quiet poll: room that came without a wake-up is not waited for forever.
        for (std::size_t k = firstStalled; k < fds.size(); ++k)
            if (fds[k].revents || n == 0) flushGathered(stalled[k - firstStalled]);

        if (recheck) {
            for (unsigned i = 0; i < DRV_MAX_PORTS; ++i) {
                PtyPort& port = ports_[i];
                if (!port.master || port.app == App::Closed) continue;
                std::lock_guard guard(port.readLock);
                checkDrain(static_cast<BYTE>(i));
                if (!port.reported.extproc && port.app == App::Open && refreshSettings(port))
                    report(static_cast<BYTE>(i), DRV_CMD_SETTINGS);
            }
        }
    }
}

void PtyBackend::shutdown() {
    if (stopping_.exchange(true)) return;
    for (unsigned i = 0; i < DRV_MAX_PORTS; ++i) endWrites(static_cast<BYTE>(i));
    if (wake_) signalNotifyFd(wake_.get());
    if (monitor_.joinable()) monitor_.join();
    for (PtyPort& port : ports_)
        if (!port.link.empty()) removePortLink(port.link, port.slave);
}

}  // namespace

std::unique_ptr<DriverBackend> openPtyBackend(DriverSink& sink, DWORD* error) {
    auto backend = std::make_unique<PtyBackend>(sink);
    if (!backend->start()) {
        driverTrace(std::string("driver: eventfd: ") + std::strerror(errno));
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // Without a directory of our own for the links, applications could not find the ports, or
    // would find someone else's: the driver does not start.
    const auto directory = portLinkDirectory();
    if (!directory) {
        *error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    const auto names = readPortNames();
    for (unsigned i = 0; i < DRV_MAX_PORTS; ++i)
        if (!names[i].empty()) backend->addPort(static_cast<BYTE>(i), names[i], *directory);
    backend->startMonitor();
    return backend;
}

}  // namespace platform
