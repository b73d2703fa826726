// The driver harness: plays the applications of all virtual ports for the driver's socket
// backend (VSP_DRIVER=socket:PATH), in this process or for an engine in a child process.
//
// It listens on a Unix socket, accepts the driver's connection (a later connection replaces the
// current one), sends the applications' actions ('C') and data ('W'), and records everything the
// driver sends: sub-functions ('S') and the engine's data ('D'). Waits poll against a deadline.
//
//   vsptest::TempEnv env;
//   vsptest::DriverHarness harness(env.path("driver.sock"));
//   env.set("VSP_DRIVER", harness.driverSetting());
//   ... open the driver or start the engine with harness.envEntry() ...
//   harness.sendCommand(0, DRV_CMD_OPEN);
//   auto subf = harness.waitSubf(0, DRV_SUBF_CONNECT_FAILED);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vsptest {

// A sub-function as the driver reported it.
struct SubfRecord {
    int port;
    int subf;
    std::uint32_t argument;
    std::string extra;  // the report bytes (9, 10) or the 40-byte key block (13)
};

// One write request's data.
struct DataRecord {
    int port;
    std::string data;
};

class DriverHarness {
  public:
    static constexpr std::chrono::milliseconds kWait{10000};

    explicit DriverHarness(std::string path);
    ~DriverHarness();
    DriverHarness(const DriverHarness&) = delete;
    DriverHarness& operator=(const DriverHarness&) = delete;

    const std::string& path() const { return path_; }
    // The value of VSP_DRIVER that selects this harness, and the same as NAME=VALUE entry.
    std::string driverSetting() const { return "socket:" + path_; }
    std::string envEntry() const { return "VSP_DRIVER=" + driverSetting(); }

    // Connections: whether a driver is connected now, how many were accepted so far.
    bool waitConnected(std::chrono::milliseconds timeout = kWait);
    bool waitDisconnected(std::chrono::milliseconds timeout = kWait);
    bool connected() const;
    int connectionCount() const;
    // The harness goes away: closes the current connection (the listener stays).
    void dropConnection();

    // To the driver; each waits up to kWait for a connection. False when there is none or the
    // send failed.
    bool sendCommand(int port, std::uint32_t bits, std::uint32_t baud = 9600,
                     std::uint32_t flow = 0, std::uint32_t line = 0x03);
    bool sendData(int port, std::string_view data);
    // Any bytes, for records split into pieces or malformed on purpose.
    bool sendRaw(std::string_view bytes);
    // One record: length, type, payload.
    static std::string record(char type, std::string_view payload);

    // What the driver sent.
    std::vector<SubfRecord> subfunctions() const;
    std::size_t countSubf(int port, int subf) const;
    // The `occurrence`-th sub-function `subf` of the port (1 = the first), once it is there.
    std::optional<SubfRecord> waitSubf(int port, int subf,
                                       std::chrono::milliseconds timeout = kWait,
                                       std::size_t occurrence = 1);
    std::vector<DataRecord> dataRecords() const;
    // All data written to a port so far, concatenated.
    std::string data(int port) const;
    // Waits until at least n bytes were written to the port.
    bool waitData(int port, std::size_t n, std::chrono::milliseconds timeout = kWait);
    // Records we could not read (unknown type, short payload).
    int badRecords() const;

  private:
    void run();
    void readConnection();
    void closeConnectionLocked();
    template <typename Pred>
    bool waitFor(std::chrono::milliseconds timeout, Pred pred) const;

    std::string path_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::thread thread_;

    // Sending holds sendLock_ for the whole record; closing the connection takes sendLock_ and
    // then lock_, so a sender never writes to a closed (and perhaps reused) descriptor.
    std::mutex sendLock_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    int connFd_ = -1;  // guarded by lock_; changed only with sendLock_ held as well
    int connections_ = 0;
    std::string inBuffer_;  // only the harness thread
    std::vector<SubfRecord> subfs_;
    std::vector<DataRecord> data_;
    int bad_ = 0;
};

}  // namespace vsptest
