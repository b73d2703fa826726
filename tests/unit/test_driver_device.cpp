// The driver's control device served by the socket backend, driven through the Windows calls
// and checked at the harness.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "support/driver_harness.h"
#include "support/registry_fixture.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using vsptest::DriverHarness;

// Bounded waits for something that must happen, and the short look for something that must not.
constexpr DWORD kCompleteMs = 10000;
// A short wait whose timing out is the expected result, used to show that a request has not
// completed.
constexpr DWORD kStaysPendingMs = 200;

// The overlapped flag lets DeviceIoControl return FALSE with ERROR_IO_PENDING instead of blocking;
// share mode 0 opens the device exclusively.
HANDLE openDevice(const char* name = DRV_DEVICE_NAME) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

// Byte i is (i * 7 + seed) mod 256, so seed 0 gives 0, 7, 14, ...; a different seed gives each
// port or chunk its own stream for comparing what arrives.
std::string pattern(std::size_t size, int seed = 0) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return s;
}

// One overlapped request with its own event and output buffer. A request still pending when it
// goes out of scope is cancelled first, so the driver never writes into a dead block.
struct Request {
    // Not owned: the request never closes the device handle.
    HANDLE device;
    // Zeroed so the offset and status fields start clean; only hEvent is filled in by the
    // constructor.
    OVERLAPPED ovl{};
    // Its size is the output length given to the driver, which bounds how many bytes one read can
    // return.
    std::vector<BYTE> out;
    // The byte count written by DeviceIoControl; it is meaningful only when the call completed at
    // once.
    DWORD returned = 0;

    Request(HANDLE dev, std::size_t outSize) : device(dev), out(outSize) {
        // Auto-reset: one satisfied wait clears the event, so `signalled` sees each completion
        // once.
        ovl.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    // If the request is still incomplete it is cancelled and then waited for with TRUE, so the
    // driver has finished with `ovl` and `out` before this object's memory goes.
    ~Request() {
        DWORD n = 0;
        if (!GetOverlappedResult(device, &ovl, &n, FALSE) &&
            GetLastError() == static_cast<DWORD>(ERROR_IO_INCOMPLETE)) {
            CancelIo(device);
            GetOverlappedResult(device, &ovl, &n, TRUE);
        }
        CloseHandle(ovl.hEvent);
    }
    // The OVERLAPPED block's address must stay fixed while a request is pending, so requests
    // cannot be copied.
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Issues a request whose input is the 12-byte port request; true when it completed at once.
    bool issue(DWORD code, BYTE port) {
        // The port is byte 0; the other eleven bytes are zero.
        BYTE in[12] = {port};
        // Cleared so a request that goes pending does not leave the count of an earlier one.
        returned = 0;
        // TRUE only on completion at once; FALSE with ERROR_IO_PENDING when the request was
        // queued.
        return DeviceIoControl(device, code, in, sizeof in, out.data(),
                               static_cast<DWORD>(out.size()), &returned, &ovl);
    }
    // Issues the request and waits for it: true once it has completed, at once or later.
    bool completes(DWORD code, BYTE port) {
        // Completed at once.
        if (issue(code, port)) return true;
        // False for any error other than pending, or when the event is not set within kCompleteMs.
        return GetLastError() == static_cast<DWORD>(ERROR_IO_PENDING) && signalled();
    }
    // The default bound is for something that must happen; pass kStaysPendingMs to check that it
    // does not.
    bool signalled(DWORD ms = kCompleteMs) {
        return WaitForSingleObject(ovl.hEvent, ms) == WAIT_OBJECT_0;
    }
    // The completed request's data (after its event was seen or it completed at once).
    std::string result() {
        DWORD n = 0;
        // Does not wait: the request must already be complete, and a failure is reported with its
        // error code.
        EXPECT_TRUE(GetOverlappedResult(device, &ovl, &n, FALSE)) << GetLastError();
        return std::string(reinterpret_cast<const char*>(out.data()), n);
    }
    // A command completion must carry exactly one DrvCommandOutput; its bytes are copied out of
    // the buffer.
    DrvCommandOutput command() {
        DrvCommandOutput c{};
        EXPECT_EQ(result().size(), sizeof c);
        std::memcpy(&c, out.data(), sizeof c);
        return c;
    }
};

// Meaningful only straight after a call that returned FALSE.
bool pendingError() {
    return GetLastError() == static_cast<DWORD>(ERROR_IO_PENDING);
}

// ----- opening ---------------------------------------------------------------------------------

struct OpenCase {
    const char* what;
    bool serviceKey;
    const char* driver;  // VSP_DRIVER; "HARNESS" = the harness's socket, null = unset
    const char* name;
};

// Each case names a setup under which opening the device must fail.
class DriverOpenFails : public ::testing::TestWithParam<OpenCase> {};

// Opening fails with ERROR_FILE_NOT_FOUND, and the harness never saw a connection, so the failure
// came before any attempt to reach it.
TEST_P(DriverOpenFails, WithFileNotFound) {
    const OpenCase& c = GetParam();
    vsptest::TempEnv env;
    DriverHarness harness(env.path("driver.sock"));
    // Only cases that need the driver installed get the service key.
    if (c.serviceKey) vsptest::createDriverServiceKey();
    std::optional<std::string> setting;
    // "HARNESS" stands for the harness's own setting; any other string is used literally, and null
    // leaves the variable unset.
    if (c.driver) setting = std::string(c.driver) == "HARNESS" ? harness.driverSetting() : c.driver;
    env.set("VSP_DRIVER", setting);

    // Cleared so the error checked below comes from this open alone.
    SetLastError(0);
    EXPECT_EQ(openDevice(c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(harness.connectionCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, DriverOpenFails,
    ::testing::Values(OpenCase{"no service key", false, "HARNESS", DRV_DEVICE_NAME},
                      OpenCase{"nothing listening", true, "socket:/nonexistent/driver.sock",
                               DRV_DEVICE_NAME},
                      OpenCase{"unknown backend", true, "serial:/dev/null", DRV_DEVICE_NAME},
                      OpenCase{"another device", true, "HARNESS", "\\\\.\\COM1"}),
    [](const auto& info) {
        // Test names must be identifiers: every non-alphanumeric character becomes '_', so "no
        // service key" becomes "no_service_key".
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// A lowercase spelling of the device name still opens the device and connects.
TEST(DriverOpen, ConnectsToTheHarnessWhateverTheCaseOfTheName) {
    vsptest::TempEnv env;
    DriverHarness harness(env.path("driver.sock"));
    vsptest::createDriverServiceKey();
    env.set("VSP_DRIVER", harness.driverSetting());
    const HANDLE device = openDevice("\\\\.\\hvxredsc");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(harness.waitConnected());
    EXPECT_TRUE(CloseHandle(device));
    // Closing the handle ends the harness connection.
    EXPECT_TRUE(harness.waitDisconnected());
}

// The driver is there when its family's installation says so: the NT family's service key, or
// a Ports-class driver key of the 95 family whose "PortDriver" is ours.
TEST(DriverOpen, TheFamilysInstallationDecidesWhetherTheDriverIsThere) {
    struct Case {
        const char* what;
        const char* platform;
        bool serviceKey;
        const char* portDriver;  // "PortDriver" of Class\Ports\0001, or null for no such key
        bool opens;
    } const cases[] = {
        {"NT with the service key", "nt", true, nullptr, true},
        {"NT with only a 95 driver key", "nt", false, "hvxred.vxd", false},
        {"95 with our port driver", "95", false, "hvxred.vxd", true},
        {"95, name in another case", "95", false, "HVXRED.VXD", true},
        {"95 with another port driver", "95", false, "serial.vxd", false},
        {"95 with only the NT service key", "95", true, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from its own environment and harness.
        vsptest::TempEnv env;
        DriverHarness harness(env.path("driver.sock"));
        env.set("VSP_DRIVER", harness.driverSetting());
        // Picks which family's installation the driver consults.
        env.set("VSP_PLATFORM", c.platform);
        if (c.serviceKey) vsptest::createDriverServiceKey();
        HKEY key = nullptr;
        // The Ports class key exists in every case, so whether the driver opens depends only on
        // the subkeys below it.
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, DRV_PORTS_CLASS_KEY, &key), ERROR_SUCCESS);
        if (c.portDriver) {
            HKEY driver = nullptr;
            // A subkey without "PortDriver" comes first, so the search must pass over it to reach
            // 0001.
            ASSERT_EQ(RegCreateKeyA(key, "0000", &driver), ERROR_SUCCESS);  // another driver
            RegCloseKey(driver);
            ASSERT_EQ(RegCreateKeyA(key, "0001", &driver), ERROR_SUCCESS);
            // The size includes the terminating zero: strlen + 1.
            ASSERT_EQ(RegSetValueExA(driver, "PortDriver", 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(c.portDriver),
                                     static_cast<DWORD>(std::strlen(c.portDriver) + 1)),
                      ERROR_SUCCESS);
            RegCloseKey(driver);
        }
        RegCloseKey(key);
        const HANDLE device = openDevice();
        EXPECT_EQ(device != INVALID_HANDLE_VALUE, c.opens) << GetLastError();
        if (device != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(harness.waitConnected());
            CloseHandle(device);
        } else {
            // A missing installation fails the same way as the DriverOpenFails cases.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
    }
}

// ----- requests against an open device ----------------------------------------------------------

class DriverDevice : public ::testing::Test {
  protected:
    // The service key and VSP_DRIVER must be in place before the device is opened, since opening
    // reads them.
    void SetUp() override {
        vsptest::createDriverServiceKey();
        harness = std::make_unique<DriverHarness>(env.path("driver.sock"));
        env.set("VSP_DRIVER", harness->driverSetting());
        // As in the engine: one block with an auto-reset event for every sub-function.
        shared.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        device = openDevice();
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
        // Opening must also have connected to the harness before a test starts.
        ASSERT_TRUE(harness->waitConnected());
    }
    void TearDown() override {
        // The device is closed before the shared event, so any request still using it is ended
        // first.
        closeDevice();
        CloseHandle(shared.hEvent);
    }
    void closeDevice() {
        // Setting the handle to invalid lets tests close the device early without TearDown closing
        // it again.
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        device = INVALID_HANDLE_VALUE;
    }

    // A sub-function request of the 12-byte form with a 64-bit argument.
    BOOL subf(BYTE port, BYTE code, std::uint64_t argument, DWORD* result = nullptr) {
        // Byte 0 is the port, byte 1 the sub-function, bytes 2 and 3 zero, and the argument
        // little-endian in 4 to 11; 0x0000000100000000 sets only byte 8 to 1.
        BYTE in[12] = {port, code};
        for (int i = 0; i < 8; ++i) in[4 + i] = static_cast<BYTE>(argument >> (8 * i));
        BYTE out[16];
        // Filled with 0xEE so a result the driver did not write cannot pass as 0.
        std::memset(out, 0xEE, sizeof out);
        DWORD returned = 0;
        const BOOL ok = DeviceIoControl(device, IOCTL_DRV_SUBF, in, sizeof in, out, sizeof out,
                                        &returned, &shared);
        // Only the first 4 bytes, the result, are copied, and only on success.
        if (ok && result) std::memcpy(result, out, 4);
        return ok;
    }
    // The input is the port byte followed by the data; the 4-byte output receives the count the
    // driver reports.
    BOOL write(BYTE port, const std::string& data, DWORD* count = nullptr) {
        std::string in(1, static_cast<char>(port));
        in += data;
        BYTE out[4] = {};
        DWORD returned = 0;
        const BOOL ok =
            DeviceIoControl(device, IOCTL_DRV_WRITE, in.data(), static_cast<DWORD>(in.size()), out,
                            sizeof out, &returned, &writeOvl);
        if (ok && count) std::memcpy(count, out, 4);
        return ok;
    }

    vsptest::TempEnv env;
    std::unique_ptr<DriverHarness> harness;
    HANDLE device = INVALID_HANDLE_VALUE;
    OVERLAPPED shared{};
    OVERLAPPED writeOvl{};
};

// A read of port 3 stays pending until port 3 has data; 2500 bytes arrive in three completions of
// 1024, 1024 and 452 bytes, and port 4's record stays queued for port 4.
TEST_F(DriverDevice, ReadPendsUntilDataAndCarriesAtMost1024BytesPerCompletion) {
    Request read(device, DRV_READ_MAX);
    ASSERT_FALSE(read.issue(IOCTL_DRV_READ, 3));
    ASSERT_TRUE(pendingError());
    EXPECT_FALSE(read.signalled(kStaysPendingMs));

    const std::string sent = pattern(2500);
    // Sent first, so port 3's read must skip over another port's data.
    ASSERT_TRUE(harness->sendData(4, "other port"));
    ASSERT_TRUE(harness->sendData(3, sent));
    ASSERT_TRUE(read.signalled());
    EXPECT_EQ(read.result(), sent.substr(0, 1024));

    // The rest waits for the next reads, which complete at once.
    ASSERT_TRUE(read.issue(IOCTL_DRV_READ, 3));
    // Completed at once, so the count comes straight from DeviceIoControl.
    EXPECT_EQ(read.returned, 1024u);
    EXPECT_EQ(read.result(), sent.substr(1024, 1024));
    ASSERT_TRUE(read.issue(IOCTL_DRV_READ, 3));
    // The last 2500 - 2048 = 452 bytes.
    EXPECT_EQ(read.result(), sent.substr(2048));

    // The queue is empty again, so the read pends; the Request destructor cancels it.
    ASSERT_FALSE(read.issue(IOCTL_DRV_READ, 3));
    EXPECT_TRUE(pendingError());

    Request other(device, 64);
    ASSERT_TRUE(other.issue(IOCTL_DRV_READ, 4));
    EXPECT_EQ(other.result(), "other port");
}

// Two records, "abc" and "defgh", read through a 4-byte output: completions may join the records
// but none carries more than 4 bytes, and all 8 bytes arrive in order.
TEST_F(DriverDevice, ReadJoinsQueuedRecordsAndRespectsASmallOutput) {
    ASSERT_TRUE(harness->sendData(0, "abc"));
    ASSERT_TRUE(harness->sendData(0, "defgh"));
    Request small(device, 4);
    // Both records are there once the first read that waits for them completes.
    ASSERT_TRUE(small.completes(IOCTL_DRV_READ, 0));
    std::string got = small.result();
    while (got.size() < 8) {
        // Checks the completion just appended before issuing the next read.
        ASSERT_LE(small.result().size(), 4u);
        ASSERT_TRUE(small.completes(IOCTL_DRV_READ, 0));
        got += small.result();
    }
    EXPECT_EQ(got, "abcdefgh");
}

// Each write completes at once, reports its full data size, and reaches the harness as one data
// record, even at 5000 bytes.
TEST_F(DriverDevice, WriteCompletesAtOnceAfterSendingOneDataRecord) {
    const std::string big = pattern(5000, 3);
    struct {
        BYTE port;
        std::string data;
    } cases[] = {{5, "hello"}, {63, big}};
    for (const auto& c : cases) {
        DWORD count = 0;
        ASSERT_TRUE(write(c.port, c.data, &count)) << GetLastError();
        EXPECT_EQ(count, c.data.size());
    }
    // Waits for all 5000 bytes of port 63, the later write, so both records are there.
    ASSERT_TRUE(harness->waitData(63, big.size()));
    const auto records = harness->dataRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].port, 5);
    EXPECT_EQ(records[0].data, "hello");
    EXPECT_EQ(records[1].port, 63);
    EXPECT_EQ(records[1].data, big);
}

TEST_F(DriverDevice, ARequestCompletedAtOnceStillCompletesItsBlockAndEvent) {
    // The engine ignores the block of a request that returned TRUE, but the block must read as
    // a finished request all the same: its event set once and its count for GetOverlappedResult.
    struct Case {
        const char* what;
        std::string in;  // port, then the request's own bytes
        DWORD code;
        DWORD count;  // what GetOverlappedResult reports
    } cases[] = {
        {"write",
         std::string("\x05"
                     "abcd",
                     5),
         IOCTL_DRV_WRITE, 4},
        {"empty write", std::string("\x05", 1), IOCTL_DRV_WRITE, 4},
        {"sub-function", std::string("\x06\x03\0\0\0\0\0\0\0\0\0\0", 12), IOCTL_DRV_SUBF, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request request(device, 4);
        // A stale status from an earlier use; a request completed at once must overwrite it.
        request.ovl.Internal = ERROR_IO_PENDING;  // left over from an earlier use of the block
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(device, c.code, const_cast<char*>(c.in.data()),
                                    static_cast<DWORD>(c.in.size()), request.out.data(), 4,
                                    &returned, &request.ovl))
            << GetLastError();
        // The count is the 4-byte output, so the 4-byte write, the empty write and the
        // sub-function all report 4.
        EXPECT_EQ(returned, c.count);
        // The auto-reset event reads signalled once and then not, which proves it was set once.
        EXPECT_EQ(WaitForSingleObject(request.ovl.hEvent, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(request.ovl.hEvent, 0), WAIT_TIMEOUT) << "set twice";
        DWORD n = 0;
        // Waiting with TRUE returns at once, since the request is already complete.
        EXPECT_TRUE(GetOverlappedResult(device, &request.ovl, &n, TRUE)) << GetLastError();
        EXPECT_EQ(n, c.count);
    }
    // A request that fails at once leaves its event alone.
    Request bad(device, 4);
    // 0x7E is a sub-function the driver rejects.
    BYTE unknown[12] = {5, 0x7E};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_DRV_SUBF, unknown, sizeof unknown, bad.out.data(), 4,
                                 &returned, &bad.ovl));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The event of a failed request is never set.
    EXPECT_EQ(WaitForSingleObject(bad.ovl.hEvent, 0), WAIT_TIMEOUT);
}

// Each sub-function completes at once with result 0; for the connected kinds the harness receives
// 1 for a nonzero argument and 0 for zero, so 0x0000000100000000 still gives 1.
TEST_F(DriverDevice, SubFunctionsCompleteAtOnceAndReachTheHarness) {
    struct Case {
        BYTE port, code;
        std::uint64_t argument;
        std::uint32_t sent;  // the argument as the harness sees it
    } cases[] = {
        {1, DRV_SUBF_CONNECTED_INBAND, 0x00007FFF12345678ull, 1},
        {1, DRV_SUBF_CONNECTED_INBAND, 0, 0},
        // A pointer whose low half is zero still counts as a channel.
        {2, DRV_SUBF_CONNECTED_TRANSPARENT, 0x0000000100000000ull, 1},
        {2, DRV_SUBF_CONNECTED_TRANSPARENT, 0, 0},
        {3, DRV_SUBF_CLOSED, 0, 0},
        {4, DRV_SUBF_CONNECT_FAILED, 0, 0},
        {5, DRV_SUBF_STATUS_TIMEOUT, 0, 0},
        {6, DRV_SUBF_INCOMING_ACCEPTED, 0, 0},
        {7, DRV_SUBF_ENGINE_EXIT, 0, 0},
    };
    for (const auto& c : cases) {
        // Preset to all ones so the 0 must have been written by the driver.
        DWORD result = 0xFFFFFFFF;
        EXPECT_TRUE(subf(c.port, c.code, c.argument, &result)) << int(c.code);
        EXPECT_EQ(result, 0u);
    }
    // The harness sees sub-functions in the order they were sent, so once the last is there, the
    // others are too.
    ASSERT_TRUE(harness->waitSubf(7, DRV_SUBF_ENGINE_EXIT));
    const auto seen = harness->subfunctions();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].port, cases[i].port);
        EXPECT_EQ(seen[i].subf, cases[i].code);
        EXPECT_EQ(seen[i].argument, cases[i].sent);
        EXPECT_EQ(seen[i].extra, "");
    }
}

TEST_F(DriverDevice, ReportsAndKeyBlockTravelWithTheirSubFunction) {
    // Bit vector: port, sub-function, n, the n bytes, one unused byte.
    const BYTE status[] = {9, DRV_SUBF_STATUS_REPORT, 3, 0xA1, 0x00, 0xFF, 0};
    const BYTE caps[] = {9, DRV_SUBF_CAPS_REPORT, 0, 0};
    // Each pair is an input array and its size, 7 bytes for the status report and 4 for the caps
    // report, sent without the 12-byte form.
    for (const auto& [in, size] :
         {std::pair{status, sizeof status}, std::pair{caps, sizeof caps}}) {
        DWORD returned = 0;
        BYTE out[4];
        EXPECT_TRUE(DeviceIoControl(device, IOCTL_DRV_SUBF, const_cast<BYTE*>(in),
                                    static_cast<DWORD>(size), out, sizeof out, &returned, &shared));
    }
    // Key bytes run 0xC0 to 0xDF; the block is passed by its address as the 64-bit argument.
    DrvKeyBlock key{};
    key.keyBits = 128;
    key.listenKind = -1;
    for (int i = 0; i < 32; ++i) key.key[i] = static_cast<BYTE>(0xC0 + i);
    // The driver reads the block at this address, and the harness receives its bytes as the
    // sub-function's extra data.
    EXPECT_TRUE(subf(9, DRV_SUBF_SET_KEY, reinterpret_cast<std::uintptr_t>(&key)));

    // Named by the sub-function numbers 9, 10 and 13.
    auto s9 = harness->waitSubf(9, DRV_SUBF_STATUS_REPORT);
    auto s10 = harness->waitSubf(9, DRV_SUBF_CAPS_REPORT);
    auto s13 = harness->waitSubf(9, DRV_SUBF_SET_KEY);
    ASSERT_TRUE(s9 && s10 && s13);
    // A report's argument is its byte count n, and its extra is those n bytes.
    EXPECT_EQ(s9->argument, 3u);
    EXPECT_EQ(s9->extra, std::string("\xA1\x00\xFF", 3));
    EXPECT_EQ(s10->argument, 0u);
    EXPECT_EQ(s10->extra, "");
    // The key block reaches the harness whole, byte for byte.
    EXPECT_EQ(s13->extra, std::string(reinterpret_cast<const char*>(&key), sizeof key));
}

// Each malformed request fails at once with its own error code: a port of 64, beyond ports 0 to
// 63; no input; an 8-byte output for a command; sub-function 6; sub-function 13 with a zero
// address; a report claiming 5 bytes with 3 after its count; and a control code the driver does
// not handle.
TEST_F(DriverDevice, MalformedRequestsFailAtOnceAndSendNothing) {
    struct Case {
        const char* what;
        DWORD code;
        std::vector<BYTE> in;
        DWORD outSize;
        LONG error;
    } cases[] = {
        {"port beyond the table",
         IOCTL_DRV_READ,
         {64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         1024,
         ERROR_INVALID_PARAMETER},
        {"no input", IOCTL_DRV_WRITE, {}, 4, ERROR_INVALID_PARAMETER},
        {"command output too small",
         IOCTL_DRV_WAIT_CMDS,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         8,
         ERROR_INSUFFICIENT_BUFFER},
        {"unknown sub-function",
         IOCTL_DRV_SUBF,
         {0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         16,
         ERROR_INVALID_PARAMETER},
        {"key block without address",
         IOCTL_DRV_SUBF,
         {0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         16,
         ERROR_INVALID_PARAMETER},
        {"report longer than the input",
         IOCTL_DRV_SUBF,
         {0, 9, 5, 1, 2, 0},
         4,
         ERROR_INVALID_PARAMETER},
        {"unknown control code",
         0x830020D4,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         16,
         ERROR_INVALID_FUNCTION},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        BYTE out[1024];
        DWORD returned = 0;
        SetLastError(0);
        // No input buffer at all when the case has no input bytes.
        EXPECT_FALSE(DeviceIoControl(device, c.code, c.in.empty() ? nullptr : c.in.data(),
                                     static_cast<DWORD>(c.in.size()), out, c.outSize, &returned,
                                     &shared));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
    }
    // A valid request after them is the first thing the harness sees.
    ASSERT_TRUE(subf(0, DRV_SUBF_CLOSED, 0));
    ASSERT_TRUE(harness->waitSubf(0, DRV_SUBF_CLOSED));
    EXPECT_EQ(harness->subfunctions().size(), 1u);
    EXPECT_TRUE(harness->dataRecords().empty());
}

// A command wait pends until the application acts, then completes with its bits, baud, flow and
// line code.
TEST_F(DriverDevice, WaitForCommandsCompletesWithTheApplicationsAction) {
    Request wait(device, DRV_COMMAND_OUTPUT_SIZE);
    ASSERT_FALSE(wait.issue(IOCTL_DRV_WAIT_CMDS, 2));
    ASSERT_TRUE(pendingError());
    EXPECT_FALSE(wait.signalled(kStaysPendingMs));

    // The line code is built here and compared as the driver returns it.
    const DWORD line = drvLineCode(7, DrvParity::Even, true);
    ASSERT_TRUE(
        harness->sendCommand(2, DRV_CMD_OPEN | DRV_CMD_SETTINGS, 115200, DRV_FLOW_RTSCTS, line));
    ASSERT_TRUE(wait.signalled());
    const DrvCommandOutput got = wait.command();
    EXPECT_EQ(got.bits, DRV_CMD_OPEN | DRV_CMD_SETTINGS);
    EXPECT_EQ(got.baud, 115200u);
    EXPECT_EQ(got.flow, DRV_FLOW_RTSCTS);
    EXPECT_EQ(got.line, line);
}

// Commands sent before any wait are queued and handed out one per wait in their order; once the
// queue is empty, the next wait pends.
TEST_F(DriverDevice, CommandsBeforeAWaitAreQueuedInOrder) {
    ASSERT_TRUE(harness->sendCommand(1, DRV_CMD_OPEN, 9600));
    ASSERT_TRUE(harness->sendCommand(1, DRV_CMD_BREAK | DRV_CMD_RAISE_RTS, 9600));
    ASSERT_TRUE(harness->sendCommand(1, DRV_CMD_CLOSE, 9600));

    Request wait(device, DRV_COMMAND_OUTPUT_SIZE);
    for (DWORD expected : {DRV_CMD_OPEN, DRV_CMD_BREAK | DRV_CMD_RAISE_RTS, DRV_CMD_CLOSE}) {
        ASSERT_TRUE(wait.completes(IOCTL_DRV_WAIT_CMDS, 1));
        EXPECT_EQ(wait.command().bits, expected);
    }
    ASSERT_FALSE(wait.issue(IOCTL_DRV_WAIT_CMDS, 1));
    EXPECT_TRUE(pendingError());
}

TEST_F(DriverDevice, EngineExitEndsThePortsWaitWithItsLastSettings) {
    ASSERT_TRUE(harness->sendCommand(0, DRV_CMD_SETTINGS, 19200, DRV_FLOW_XONXOFF, 0x03));
    Request first(device, DRV_COMMAND_OUTPUT_SIZE);
    // Consumes the queued settings command, so the later waits pend; the driver keeps port 0's
    // last settings.
    ASSERT_TRUE(first.completes(IOCTL_DRV_WAIT_CMDS, 0));

    Request port0(device, DRV_COMMAND_OUTPUT_SIZE), port1(device, DRV_COMMAND_OUTPUT_SIZE);
    ASSERT_FALSE(port0.issue(IOCTL_DRV_WAIT_CMDS, 0));
    ASSERT_FALSE(port1.issue(IOCTL_DRV_WAIT_CMDS, 1));
    // The exit on port 0 ends only port 0's pending wait, with bits 0 and the last settings.
    ASSERT_TRUE(subf(0, DRV_SUBF_ENGINE_EXIT, 0));
    ASSERT_TRUE(port0.signalled());
    const DrvCommandOutput got = port0.command();
    EXPECT_EQ(got.bits, 0u);
    EXPECT_EQ(got.baud, 19200u);
    EXPECT_EQ(got.flow, DRV_FLOW_XONXOFF);
    // Port 1's wait must still be pending after the short look.
    EXPECT_FALSE(port1.signalled(kStaysPendingMs)) << "another port's wait ended";
    EXPECT_TRUE(harness->waitSubf(0, DRV_SUBF_ENGINE_EXIT));
}

// An exit with no wait pending is kept, so the next wait on that port completes at once with bits
// 0; the exit is used once, and the wait after it pends.
TEST_F(DriverDevice, EngineExitBetweenTwoWaitsEndsTheNextWaitOnce) {
    // The command thread may be busy when the exit comes; its next wait must not block.
    ASSERT_TRUE(subf(5, DRV_SUBF_ENGINE_EXIT, 0));
    Request wait(device, DRV_COMMAND_OUTPUT_SIZE);
    ASSERT_TRUE(wait.issue(IOCTL_DRV_WAIT_CMDS, 5));
    EXPECT_EQ(wait.command().bits, 0u);
    ASSERT_FALSE(wait.issue(IOCTL_DRV_WAIT_CMDS, 5));
    EXPECT_TRUE(pendingError());
}

// Without an OVERLAPPED block, DeviceIoControl blocks in the calling thread until the command
// arrives, here from another thread.
TEST_F(DriverDevice, BlockingCallerWithoutOverlappedWaitsForCompletion) {
    DrvCommandOutput got{};
    std::atomic<bool> ok{false};
    // The waiter blocks in the call; `ok` records both success and a full-size output.
    std::thread waiter([&] {
        BYTE in[12] = {8};
        DWORD returned = 0;
        ok = DeviceIoControl(device, IOCTL_DRV_WAIT_CMDS, in, sizeof in, &got, sizeof got,
                             &returned, nullptr) &&
             returned == sizeof got;
    });
    // Unblocks the waiter; join then returns.
    ASSERT_TRUE(harness->sendCommand(8, DRV_CMD_STATUS_REQUEST));
    waiter.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got.bits, DRV_CMD_STATUS_REQUEST);
}

TEST_F(DriverDevice, WaiterReleasedByItsEventSeesTheRequestStillPending) {
    // A pump thread is told to stop by setting its event; GetOverlappedResult then reports the
    // read as incomplete, and the read still receives the next data.
    Request read(device, DRV_READ_MAX);
    ASSERT_FALSE(read.issue(IOCTL_DRV_READ, 0));
    // Setting the event from another thread wakes the blocking wait before the read has completed.
    std::thread stopper([&] { SetEvent(read.ovl.hEvent); });
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &read.ovl, &n, TRUE));
    // Woken by the event alone, GetOverlappedResult reports the read as not yet complete.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    stopper.join();

    ASSERT_TRUE(harness->sendData(0, "late"));
    // The same read is still pending and completes with the data sent later.
    ASSERT_TRUE(GetOverlappedResult(device, &read.ovl, &n, TRUE));
    EXPECT_EQ(read.result(), "late");
}

// CancelIo ends both pending requests with ERROR_OPERATION_ABORTED, and a new read on the same
// port then works.
TEST_F(DriverDevice, CancelIoAbortsPendingRequestsAndTheDeviceGoesOn) {
    Request read(device, DRV_READ_MAX), wait(device, DRV_COMMAND_OUTPUT_SIZE);
    ASSERT_FALSE(read.issue(IOCTL_DRV_READ, 1));
    ASSERT_FALSE(wait.issue(IOCTL_DRV_WAIT_CMDS, 1));
    ASSERT_TRUE(CancelIo(device));
    for (Request* r : {&read, &wait}) {
        DWORD n = 0;
        EXPECT_FALSE(GetOverlappedResult(device, &r->ovl, &n, TRUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
    ASSERT_TRUE(harness->sendData(1, "after"));
    ASSERT_TRUE(read.completes(IOCTL_DRV_READ, 1));
    EXPECT_EQ(read.result(), "after");
}

// Closing the handle aborts six pending requests, a read and a command wait on each of ports 0, 17
// and 63, and ends the harness connection; the closed handle then fails with ERROR_INVALID_HANDLE.
TEST_F(DriverDevice, ClosingTheDeviceAbortsPendingRequests) {
    std::vector<std::unique_ptr<Request>> pending;
    for (BYTE port : {0, 17, 63}) {
        for (DWORD code : {IOCTL_DRV_READ, IOCTL_DRV_WAIT_CMDS}) {
            // A DRV_READ_MAX buffer is at least as large as either kind of request needs.
            pending.push_back(std::make_unique<Request>(device, DRV_READ_MAX));
            ASSERT_FALSE(pending.back()->issue(code, port));
            ASSERT_TRUE(pendingError());
        }
    }
    // The handle value is kept to show that calls through it fail after the close.
    const HANDLE closed = device;
    closeDevice();
    for (auto& r : pending) {
        ASSERT_TRUE(r->signalled());
        // Completed before the event was set; the event orders this read after that write.
        EXPECT_EQ(r->ovl.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
    }
    EXPECT_TRUE(harness->waitDisconnected());

    BYTE in[12] = {0};
    BYTE out[16];
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(closed, IOCTL_DRV_READ, in, sizeof in, out, sizeof out, &returned,
                                 &pending[0]->ovl));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// With the harness gone, writes and sub-functions still succeed and are dropped, while reads and
// waits stay pending; the engine's exit ends the wait, closing ends the read, and no second
// connection is made.
TEST_F(DriverDevice, WhenTheHarnessGoesAwayRequestsNeitherFailNorSpin) {
    Request read(device, DRV_READ_MAX), wait(device, DRV_COMMAND_OUTPUT_SIZE);
    ASSERT_FALSE(read.issue(IOCTL_DRV_READ, 0));
    ASSERT_FALSE(wait.issue(IOCTL_DRV_WAIT_CMDS, 0));
    harness->dropConnection();

    // Writes and sub-functions are taken and dropped; reads and waits stay pending.
    EXPECT_TRUE(write(0, "nobody listens"));
    EXPECT_TRUE(subf(0, DRV_SUBF_CLOSED, 0));
    EXPECT_FALSE(read.signalled(kStaysPendingMs));
    // Zero wait: the read's 200 ms look has already passed.
    EXPECT_FALSE(wait.signalled(0));
    Request second(device, DRV_COMMAND_OUTPUT_SIZE);
    ASSERT_FALSE(second.issue(IOCTL_DRV_WAIT_CMDS, 1));
    EXPECT_TRUE(pendingError());

    // The engine's exit still ends the waits, and closing ends the rest.
    EXPECT_TRUE(subf(0, DRV_SUBF_ENGINE_EXIT, 0));
    ASSERT_TRUE(wait.signalled());
    EXPECT_EQ(wait.command().bits, 0u);
    closeDevice();
    ASSERT_TRUE(read.signalled());
    EXPECT_EQ(read.ovl.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
    // The count stays at 1, so the driver did not reconnect after the drop.
    EXPECT_EQ(harness->connectionCount(), 1);
}

// Besides the unknown type and the short 'C' record, the 'W' record names port 0x50, 80, beyond
// the port table; none of them is delivered and the connection stays up.
TEST_F(DriverDevice, UnreadableHarnessRecordsAreSkipped) {
    // A record of an unknown type and one too short are skipped; the stream goes on.
    ASSERT_TRUE(harness->sendRaw(DriverHarness::record('Z', "junk")));
    ASSERT_TRUE(harness->sendRaw(DriverHarness::record('C', std::string("\x01\x02", 2))));
    ASSERT_TRUE(harness->sendRaw(DriverHarness::record('W', std::string("\x50xx", 3))));
    // A record delivered in pieces arrives whole.
    const std::string data = DriverHarness::record('W', std::string("\x01", 1) + "split");
    // One byte per send, so the driver must put the record together from the pieces.
    for (char byte : data) ASSERT_TRUE(harness->sendRaw(std::string(1, byte)));

    Request read(device, DRV_READ_MAX);
    ASSERT_TRUE(read.completes(IOCTL_DRV_READ, 1));
    // Only the split record's data reaches port 1; nothing from the skipped records does.
    EXPECT_EQ(read.result(), "split");
    EXPECT_TRUE(harness->connected());
}

TEST_F(DriverDevice, ARecordWithABrokenLengthEndsTheConnection) {
    // Four zero bytes give a record whose length the driver cannot accept, and it drops the
    // connection.
    ASSERT_TRUE(harness->sendRaw(std::string("\x00\x00\x00\x00", 4)));
    // The device handle stays open and still takes sub-functions, which go nowhere.
    EXPECT_TRUE(harness->waitDisconnected());
    // The device itself stays usable, deaf.
    EXPECT_TRUE(subf(0, DRV_SUBF_CLOSED, 0));
}

// Many ports at once, each with its own reader, writer and command waiter, and sub-functions
// from several threads through one shared block, as the engine runs them.
TEST_F(DriverDevice, ConcurrentRequestsForManyPortsStayInOrder) {
    // Each port reads 40 records of 300 bytes, 12000 in all, writes 40 chunks of 100 bytes and
    // waits for 20 commands; 4 threads send 50 sub-functions each, 200 in all.
    constexpr int kPorts = 16;
    constexpr int kChunks = 40;
    constexpr int kCommands = 20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    std::vector<std::string> readBack(kPorts);

    for (int p = 0; p < kPorts; ++p) {
        const BYTE port = static_cast<BYTE>(p);
        const std::string expected = pattern(kChunks * 300, p);
        // `expected` and `port` are captured by value; each reader writes only its own element of
        // `readBack`.
        threads.emplace_back([&, port, expected] {  // reader
            Request read(device, DRV_READ_MAX);
            std::string got;
            while (got.size() < expected.size()) {
                if (!read.completes(IOCTL_DRV_READ, port)) {
                    ++failures;
                    return;
                }
                got += read.result();
            }
            readBack[port] = got;
        });
        threads.emplace_back([&, port] {  // writer
            // Each writer has its own block, since its writes run alongside other threads.
            OVERLAPPED ovl{};
            ovl.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            for (int i = 0; i < kChunks; ++i) {
                std::string in(1, static_cast<char>(port));
                in += pattern(100, port + i);
                BYTE out[4];
                DWORD returned = 0;
                if (!DeviceIoControl(device, IOCTL_DRV_WRITE, in.data(),
                                     static_cast<DWORD>(in.size()), out, sizeof out, &returned,
                                     &ovl))
                    ++failures;
            }
            CloseHandle(ovl.hEvent);
        });
        threads.emplace_back([&, port] {  // command waiter
            Request wait(device, DRV_COMMAND_OUTPUT_SIZE);
            for (int i = 0; i < kCommands; ++i) {
                if (!wait.completes(IOCTL_DRV_WAIT_CMDS, port)) {
                    ++failures;
                    return;
                }
                // The application sends baud i as the i-th command, so a command out of order or
                // lost shows here.
                if (wait.command().baud != static_cast<DWORD>(i)) ++failures;
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        // Threads share the fixture's single block through `subf`, the one case where calls from
        // several threads use one OVERLAPPED.
        threads.emplace_back([&, t] {  // sub-functions from anywhere, one shared block
            for (int i = 0; i < 50; ++i)
                if (!subf(static_cast<BYTE>((t * 50 + i) % kPorts), DRV_SUBF_CLOSED, 0)) ++failures;
        });
    }
    // The applications: data and commands for every port, interleaved.
    for (int i = 0; i < std::max(kChunks, kCommands); ++i) {
        for (int p = 0; p < kPorts; ++p) {
            if (i < kChunks) {
                // Slice i of the same pattern the reader expects, so the port's records
                // concatenate to the whole stream.
                ASSERT_TRUE(harness->sendData(p, pattern(kChunks * 300, p).substr(i * 300, 300)));
            }
            if (i < kCommands) {
                ASSERT_TRUE(harness->sendCommand(p, DRV_CMD_SETTINGS, i));
            }
        }
    }
    // Readers and waiters finish only after everything sent above has arrived.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int p = 0; p < kPorts; ++p) {
        EXPECT_EQ(readBack[p], pattern(kChunks * 300, p)) << "port " << p;
        std::string written;
        // What the writer sent, in its order: the chunks pattern(100, p + i) for i from 0 to 39.
        for (int i = 0; i < kChunks; ++i) written += pattern(100, p + i);
        ASSERT_TRUE(harness->waitData(p, written.size()));
        EXPECT_EQ(harness->data(p), written) << "port " << p;
    }
    // The 200 sub-functions are spread unevenly over the ports by (t * 50 + i) % 16, so only the
    // total over all ports is checked.
    EXPECT_TRUE(vsptest::waitUntil(
        [&] {
            std::size_t n = 0;
            for (int p = 0; p < kPorts; ++p) n += harness->countSubf(p, DRV_SUBF_CLOSED);
            return n == 200;
        },
        10s));
}

}  // namespace
