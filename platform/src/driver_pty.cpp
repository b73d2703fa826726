// The driver's pty backend: every port of the port list is a pseudo-terminal whose slave is
// linked as $VSP_DEVDIR/<COM name> while the device is open, so an application opens the same
// path across the engine's connections and reconnections, as it would a serial port.
//
// Threads:
// - The monitor thread (one per device) notices an application opening a port (inotify IN_OPEN
//   on the slave, then the master no longer polls POLLHUP), its last close, also by a process
//   that dies (the master polls POLLHUP again), and its settings changes and purges (packet-mode
//   control bytes, POLLPRI), and reports them as commands.
// - Data is read for the engine only once it has announced the port's connection (sub-function
//   2 or 7), so that it knows whether the connection is in-band. On an in-band connection a
//   device server reads a lone 0xFF as the start of a command: each 0xFF the application writes
//   goes doubled, and of what the server sends a doubled 0xFF becomes one and its own two-byte
//   commands are dropped (a pseudo-terminal has no modem lines or status to show them on).
// - A thread that issues or waits for a read request reads the master itself (pullData,
//   waitForData), and a write request writes the master on the caller's thread: data never
//   hops between threads here. Until a read asks for it, what the application writes stays in
//   the pseudo-terminal, as it would in a serial port's driver buffer.
// - An application's last close is reported only once what it wrote has left: as a serial
//   port's close waits for its output to drain, the close is held while data is still unread
//   (or the last read's data not yet taken by the engine, whose reader comes back for more only
//   once it sent it) and a connection is up or on its way. Otherwise the tail of what it wrote
//   would be lost with the connection, or go to whichever application opens the port next. A
//   held close ends when the data has gone, when no connection is coming, or after
//   kCloseDrainWait; what is left then is dropped.
//
// Locks: per port, readLock serialises every read of the master and every report of the port's
// commands, so commands leave in the order the application acted and a control byte meant for
// one thread is never taken by another as data. Lock order: a port's readLock, then the
// device's lock (inside the sink). Writers take no lock.
//
// The masters stay open until the backend is destroyed, after the device's last user: a late
// reader never polls a reused descriptor, and the links' targets stay valid.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_backend.h"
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

bool hungUp(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

bool readable(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & events);
}

void drainCounter(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

struct PtyPort {
    std::string name;   // COM name; empty: the port list has none, nothing is served
    std::string slave;  // /dev/pts/N
    std::string link;   // empty when no link could be made
    UniqueFd master;    // non-blocking, packet mode
    UniqueFd opened;    // eventfd, signalled when the application's open is noticed
    int watch = -1;     // inotify watch on the slave

    std::mutex readLock;
    // The application holds the port open, as last reported. Written under readLock, read by
    // the monitor to choose what to poll.
    std::atomic<bool> appOpen{false};
    PtySettings reported;  // settings in the last report (readLock)
    // Bumped by sub-functions 3 and 4: a write blocked on an application that does not read
    // gives up when the connection it came from is gone.
    std::atomic<unsigned> writeEpoch{0};
    // The engine announced the connection (sub-function 2 or 7; cleared by 3 and 4), and
    // whether it is in-band (2). Until then what the application writes waits in the port.
    std::atomic<bool> announced{false};
    std::atomic<bool> inband{false};
    UniqueFd announcedFd;  // eventfd, signalled when the connection is announced
    // In-band data to the application ended on an escape whose partner is still to come.
    std::atomic<bool> escapePending{false};
    // The application closed the port while its connection was announced (readLock): the engine
    // answers with sub-function 3 once the connection is shut down. An open that comes before
    // that answer meets a port the engine still counts as connected, which it only re-announces;
    // so the open is reported again with the answer (reopenPending, readLock), and until then
    // nothing is read: the new application's data is for the next connection, not the old one.
    bool closedWhileAnnounced = false;
    bool reopenPending = false;
    // An open was reported and the engine has not yet answered with a connection or a failure.
    std::atomic<bool> connecting{false};
    // The last read's data has not yet been taken: the engine's reader comes back for more only
    // once it has sent it (readLock).
    bool readerOut = false;
    // The application closed the port, and the close is held until what it wrote has left
    // (written under readLock; read by the monitor to choose what to poll).
    std::atomic<bool> draining{false};
    std::chrono::steady_clock::time_point drainingSince;  // readLock
};

class PtyBackend final : public DriverBackend {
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
    void monitor();
    void checkClosedPorts(const std::bitset<DRV_MAX_PORTS>& openSeen, bool all);
    bool readInotify(std::bitset<DRV_MAX_PORTS>* openSeen);

    // With the port's readLock held.
    void report(BYTE index, DWORD bits);
    bool refreshSettings(PtyPort& port);
    void noteOpen(BYTE index, DWORD extraBits = 0);
    void noteClosed(BYTE index);
    // The master polled POLLHUP: the application's last close, reported now or held.
    void noteHangUp(BYTE index);
    bool closeHeld(const PtyPort& port) const;
    void checkDrain(BYTE index);
    void endDrain(BYTE index);
    void control(BYTE index, BYTE status);

    // Hands data to the application, waiting for room; false once it gave up (the application
    // went, the connection the data came from ended, the backend stops).
    bool writeAll(PtyPort& port, const BYTE* data, std::size_t size, unsigned epoch);

    DriverSink& sink_;
    std::array<PtyPort, DRV_MAX_PORTS> ports_;
    UniqueFd wake_;     // eventfd: the monitor looks again (a port opened elsewhere, shutdown)
    UniqueFd inotify_;  // invalid: the monitor looks for opens every kRecheckMs instead
    std::atomic<bool> stopping_{false};
    std::thread monitor_;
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
    port.opened.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    port.announcedFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!port.opened || !port.announcedFd) return fail("eventfd");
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

void PtyBackend::noteOpen(BYTE index, DWORD extraBits) {
    PtyPort& port = ports_[index];
    if (port.appOpen && !extraBits) return;
    refreshSettings(port);
    port.appOpen = !(extraBits & DRV_CMD_CLOSE);
    if (port.appOpen && port.closedWhileAnnounced) {
        port.reopenPending = true;
        port.announced = false;
    }
    // Before the report: the engine's answer may come before this thread goes on.
    if (port.appOpen) port.connecting = true;
    report(index, DRV_CMD_OPEN | extraBits);
    signalNotifyFd(port.opened.get());
    // The monitor now has to watch this master for the close.
    signalNotifyFd(wake_.get());
}

void PtyBackend::noteClosed(BYTE index) {
    PtyPort& port = ports_[index];
    if (!port.appOpen) return;
    port.appOpen = false;
    if (port.announced) port.closedWhileAnnounced = true;
    report(index, DRV_CMD_CLOSE);
}

bool PtyBackend::closeHeld(const PtyPort& port) const {
    return (port.announced || port.connecting) &&
           (port.readerOut || readable(port.master.get(), POLLIN));
}

void PtyBackend::noteHangUp(BYTE index) {
    PtyPort& port = ports_[index];
    if (!port.appOpen || port.draining) return;
    if (!closeHeld(port)) return noteClosed(index);
    port.draining = true;
    port.drainingSince = std::chrono::steady_clock::now();
}

void PtyBackend::checkDrain(BYTE index) {
    PtyPort& port = ports_[index];
    if (!port.draining) return;
    if (!hungUp(port.master.get())) {
        // Opened again meanwhile: the session goes on, with the data.
        port.draining = false;
        return;
    }
    const bool expired = std::chrono::steady_clock::now() - port.drainingSince >= kCloseDrainWait;
    if (expired || !closeHeld(port)) endDrain(index);
}

void PtyBackend::endDrain(BYTE index) {
    PtyPort& port = ports_[index];
    // What could not leave is dropped, so that the next application's connection starts clean.
    BYTE buffer[1 + DRV_READ_MAX];
    while (::read(port.master.get(), buffer, sizeof buffer) > 0) {
    }
    port.draining = false;
    noteClosed(index);
}

void PtyBackend::control(BYTE index, BYTE status) {
    PtyPort& port = ports_[index];
    if (!port.appOpen && !hungUp(port.master.get())) noteOpen(index);
    DWORD bits = 0;
    // Seen from the master: FLUSHREAD is the slave's input (what the application would read),
    // FLUSHWRITE its output.
    if (status & TIOCPKT_FLUSHREAD) bits |= DRV_CMD_PURGE_RX;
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
    if (!port.master || stopping_ || !port.announced) return;
    std::lock_guard guard(port.readLock);
    // The engine's reader is back: what it read before has been sent.
    port.readerOut = false;
    if (port.draining && !readable(port.master.get(), POLLIN)) return endDrain(index);
    // One packet per read: a control byte alone, or TIOCPKT_DATA and the data.
    BYTE buffer[1 + DRV_READ_MAX];
    BYTE escaped[2 * DRV_READ_MAX];
    for (;;) {
        const ssize_t n = ::read(port.master.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing there (EAGAIN), or no application and no data left (EIO)
        if (buffer[0] != TIOCPKT_DATA) {
            control(index, buffer[0]);
            continue;
        }
        const std::size_t size = static_cast<std::size_t>(n - 1);
        port.readerOut = size > 0;
        if (size && port.inband)
            sink_.portData(index, escaped, escapeInband(buffer + 1, size, escaped));
        else if (size)
            sink_.portData(index, buffer + 1, size);
        return;
    }
}

DriverBackend::DataWait PtyBackend::waitForData(BYTE index, HANDLE event, int timeoutMs) {
    PtyPort& port = ports_[index];
    int fd = port.master.get();
    short events = POLLIN | POLLPRI;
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
    if (!port.announced) {
        // Nothing is read before the connection is announced: wait for that instead.
        drainCounter(port.announcedFd.get());
        if (port.announced) return DataWait::Data;
        fd = port.announcedFd.get();
        events = POLLIN;
    } else if (hungUp(fd) && !readable(fd, POLLIN)) {
        // No application: the master polls POLLHUP without end, so wait for the next open.
        drainCounter(port.opened.get());
        if (!hungUp(fd)) return DataWait::Data;
        fd = port.opened.get();
        events = POLLIN;
    }
    switch (waitObjectOrFd(event, fd, events, timeoutMs)) {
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
    if (!port.inband) {
        writeAll(port, data, size, epoch);
        return ERROR_SUCCESS;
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
        if (n && !writeAll(port, plain, n, epoch)) break;
    }
    return ERROR_SUCCESS;
}

bool PtyBackend::writeAll(PtyPort& port, const BYTE* data, std::size_t size, unsigned epoch) {
    const int fd = port.master.get();
    std::size_t done = 0;
    while (done < size && !stopping_ && port.writeEpoch == epoch) {
        if (hungUp(fd)) break;
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            driverTrace("driver: " + port.name + ": write: " + std::strerror(errno));
            break;
        }
        // The application is not reading (or sent XOFF): wait for room, as a serial port's
        // driver would hold a writer, looking now and then whether to give up.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, kRecheckMs);
    }
    return done == size;
}

DWORD PtyBackend::subfunction(const DrvSubfunction& request) {
    PtyPort& port = ports_[request.port];
    switch (request.subf) {
        case DRV_SUBF_CONNECTED_INBAND:
        case DRV_SUBF_CONNECTED_TRANSPARENT: {
            const bool inband = request.subf == DRV_SUBF_CONNECTED_INBAND;
            {
                std::lock_guard guard(port.readLock);
                // The old connection re-announced to a reopen: it ends soon, not announced.
                if (port.reopenPending) break;
                if (!port.announced) port.closedWhileAnnounced = false;
                port.connecting = false;
            }
            // A repeated announcement (a reopen on a kept connection) keeps a pending escape.
            if (port.inband.exchange(inband) != inband || !port.announced)
                port.escapePending = false;
            port.announced = true;
            if (port.announcedFd) signalNotifyFd(port.announcedFd.get());
            break;
        }
        case DRV_SUBF_CLOSED:
        case DRV_SUBF_ENGINE_EXIT: {
            port.announced = false;
            ++port.writeEpoch;
            std::lock_guard guard(port.readLock);
            port.connecting = false;
            port.readerOut = false;
            if (request.subf == DRV_SUBF_CLOSED && port.reopenPending && port.appOpen) {
                port.connecting = true;
                report(request.port, DRV_CMD_OPEN);
            }
            port.closedWhileAnnounced = false;
            port.reopenPending = false;
            // A held close whose data no connection will take now ends here.
            checkDrain(request.port);
            break;
        }
        case DRV_SUBF_CONNECT_FAILED: {
            std::lock_guard guard(port.readLock);
            port.connecting = false;
            checkDrain(request.port);
            break;
        }
        default:
            break;
    }
    // The rest concerns the device server's side (failures, reports, key): a pseudo-terminal
    // has no modem lines or status to show them on.
    return ERROR_SUCCESS;
}

bool PtyBackend::readInotify(std::bitset<DRV_MAX_PORTS>* openSeen) {
    alignas(inotify_event) char buffer[4096];
    bool overflow = false;
    for (;;) {
        const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->mask & IN_Q_OVERFLOW) overflow = true;
            for (unsigned i = 0; i < DRV_MAX_PORTS; ++i)
                if (ports_[i].master && ports_[i].watch == e->wd && (e->mask & IN_OPEN))
                    openSeen->set(i);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return overflow;
}

void PtyBackend::checkClosedPorts(const std::bitset<DRV_MAX_PORTS>& openSeen, bool all) {
    for (unsigned i = 0; i < DRV_MAX_PORTS; ++i) {
        PtyPort& port = ports_[i];
        if (!port.master || !(all || openSeen[i])) continue;
        if (port.appOpen && !openSeen[i]) continue;
        std::lock_guard guard(port.readLock);
        const BYTE index = static_cast<BYTE>(i);
        if (port.appOpen) {
            // Opened while we believed it open: a second descriptor, or a new application that
            // opened before the last one's close was seen. Neither is a new open for the
            // engine, whose connection goes on; but a reader left waiting for an application
            // by that unseen close must wake for the new one.
            signalNotifyFd(port.opened.get());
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
    std::vector<int> owner;  // port index per entry, -1 for the wake and inotify descriptors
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
            if (!port.master || !port.appOpen) continue;
            // A held close: the master polls POLLHUP without end, so it is looked at by time.
            if (port.draining) {
                recheck = true;
                continue;
            }
            fds.push_back({port.master.get(), POLLPRI, 0});
            owner.push_back(static_cast<int>(i));
            std::lock_guard guard(port.readLock);
            if (!port.reported.extproc) recheck = true;
        }
        const int n = ::poll(fds.data(), fds.size(), recheck ? kRecheckMs : -1);
        // Drained before the stop is looked at: a wake that came after the look stays for the
        // next poll, so a shutdown is never slept through.
        drainCounter(wake_.get());
        if (stopping_) return;
        if (n < 0 && errno != EINTR) {
            driverTrace(std::string("driver: poll: ") + std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(kRecheckMs));
            continue;
        }

        std::bitset<DRV_MAX_PORTS> openSeen;
        bool all = !inotify_;
        if (inotify_ && (fds[1].revents & POLLIN)) all = readInotify(&openSeen) || all;
        checkClosedPorts(openSeen, all);

        for (std::size_t k = 0; k < fds.size(); ++k) {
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
            if (hungUp(port.master.get())) noteHangUp(index);
        }

        if (recheck) {
            for (unsigned i = 0; i < DRV_MAX_PORTS; ++i) {
                PtyPort& port = ports_[i];
                if (!port.master || !port.appOpen) continue;
                std::lock_guard guard(port.readLock);
                checkDrain(static_cast<BYTE>(i));
                if (!port.reported.extproc && port.appOpen && refreshSettings(port))
                    report(static_cast<BYTE>(i), DRV_CMD_SETTINGS);
            }
        }
    }
}

void PtyBackend::shutdown() {
    if (stopping_.exchange(true)) return;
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
