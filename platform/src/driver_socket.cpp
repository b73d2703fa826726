// The driver's socket backend: a test harness on a Unix socket plays the applications of all
// ports (records in driver_records.h).
//
// Threads: one reader thread per open device receives the harness's records and hands them to
// the device. Requests send their records on the caller's thread, one record at a time under
// sendLock_, so records of different threads never interleave. The socket stays open until
// shutdown(): the reader has been joined and no sender can reach it any more when it is closed.
//
// When the harness goes away (end of stream, a socket error, or a record stream we cannot
// follow) the backend tells the device once and from then on drops what the engine sends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "driver_backend.h"
#include "driver_records.h"
#include "driver_trace.h"
#include "fd_io.h"

namespace platform {
namespace {

class SocketBackend final : public DriverBackend {
  public:
    SocketBackend(int fd, DriverSink& sink) : fd_(fd), sink_(sink) {
        reader_ = std::thread([this] { readLoop(); });
    }
    ~SocketBackend() override { shutdown(); }

    DWORD writeData(BYTE port, const BYTE* data, std::size_t size) override {
        return sendRecord(encodeDataRecord(port, data, size));
    }

    DWORD subfunction(const DrvSubfunction& r) override {
        return sendRecord(encodeSubfRecord(r.port, r.subf, r.argument, r.extra, r.extraSize));
    }

    void shutdown() override {
        if (stopping_.exchange(true)) return;
        // Wakes the reader and any sender blocked on a harness that stopped reading.
        ::shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard guard(sendLock_);
            closed_ = true;
        }
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }

  private:
    DWORD sendRecord(const std::string& record) {
        std::lock_guard guard(sendLock_);
        if (closed_) return ERROR_INVALID_HANDLE;
        if (lost_.load()) return ERROR_SUCCESS;  // nobody listens: the data is dropped
        if (!sendAll(fd_, record)) {
            // The reader sees the same end of the harness and reports it.
            driverTrace(std::string("driver: send to harness: ") + std::strerror(errno));
            lost_ = true;
        }
        return ERROR_SUCCESS;
    }

    void readLoop() {
        RecordReader reader;
        BYTE buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reader.feed(buffer, static_cast<std::size_t>(n));
            if (!dispatch(reader)) break;
        }
        lost_ = true;
        if (!stopping_.load()) {
            // Let the harness see that we stopped listening.
            ::shutdown(fd_, SHUT_RDWR);
            sink_.backendLost();
        }
    }

    // Hands every complete record to the device; false when the stream cannot be followed.
    bool dispatch(RecordReader& reader) {
        HarnessRecord record;
        for (;;) {
            switch (reader.next(record)) {
                case RecordReader::Result::NeedMore:
                    return true;
                case RecordReader::Result::Broken:
                    driverTrace("driver: harness record with a bad length; stream abandoned");
                    return false;
                case RecordReader::Result::Record:
                    break;
            }
            if (auto* c = std::get_if<CommandRecord>(&record)) {
                sink_.portCommand(c->port, c->command);
            } else if (auto* d = std::get_if<DataRecord>(&record)) {
                sink_.portData(d->port, reinterpret_cast<const BYTE*>(d->data.data()),
                               d->data.size());
            } else {
                driverTrace("driver: ignoring " + std::get<UnknownRecord>(record).why);
            }
        }
    }

    const int fd_;
    DriverSink& sink_;
    std::mutex sendLock_;
    bool closed_ = false;  // guarded by sendLock_
    std::atomic<bool> lost_{false};
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace

std::unique_ptr<DriverBackend> openSocketBackend(const char* path, DriverSink& sink, DWORD* error) {
    // Whatever goes wrong, to the engine the driver is simply not there.
    *error = ERROR_FILE_NOT_FOUND;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) == 0 || std::strlen(path) >= sizeof address.sun_path) {
        driverTrace(std::string("driver: harness path unusable: ") + path);
        return nullptr;
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        driverTrace(std::string("driver: connect to harness ") + path + ": " +
                    std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SocketBackend>(fd, sink);
}

}  // namespace platform
