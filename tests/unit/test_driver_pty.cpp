// The driver's control device served by the pty backend: real pseudo-terminals, an application
// played by this test (or a child process) on the port's link, the device driven through the
// Windows calls as the engine drives it.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/src/deferred_flush.h"
#include "../../platform/src/driver_crypto.h"
#include "../../platform/src/driver_pty_gather.h"
#include "platform/driver.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "support/registry_fixture.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kCompleteMs = 10000;  // bound for what must happen
constexpr int kQuietMs = 300;         // the short look for what must not

constexpr BYTE kPort = 0;    // COM5
constexpr BYTE kOther = 1;   // COM7
constexpr BYTE kNoName = 2;  // Port2 missing: no pseudo-terminal

void setDword(HKEY key, const char* name, DWORD value) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
}

void writePortList() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, DRV_SERVICE_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    setDword(key, "NumPorts", 3);
    setDword(key, "Port0", 5);
    setDword(key, "Port1", 7);
    RegCloseKey(key);
}

HANDLE openDevice() {
    return CreateFileA(DRV_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

std::string allByteValues(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    return s;
}

std::string linkTarget(const std::string& link) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(link, ec);
    return ec ? std::string() : target.string();
}

// The application's side: the port opened through its link, as a serial program opens a tty.
class App {
  public:
    explicit App(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~App() { close(); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    bool ok() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    termios2 get() const {
        termios2 t{};
        EXPECT_EQ(::ioctl(fd_, TCGETS2, &t), 0);
        return t;
    }
    void set(const termios2& t) { ASSERT_EQ(::ioctl(fd_, TCSETS2, &t), 0) << std::strerror(errno); }
    // Raw mode as serial programs set it; EXTPROC, which they do not know of, stays as found.
    void makeRaw() {
        termios2 t = get();
        t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        t.c_oflag &= ~OPOST;
        t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~(CSIZE | PARENB);
        t.c_cflag |= CS8;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        set(t);
    }
    void flush(int which) { ASSERT_EQ(::ioctl(fd_, TCFLSH, which), 0); }

    void write(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
    }
    bool writeWithin(const std::string& data, std::chrono::milliseconds timeout) {
        return vsptest::writeWithin(fd_, data, timeout);
    }
    // Reads until `size` bytes came or nothing more comes for `quietMs`.
    std::string read(std::size_t size, int quietMs = static_cast<int>(kCompleteMs)) {
        std::string got;
        char buffer[4096];
        while (got.size() < size) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, quietMs) != 1) break;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    int fd_;
};

class PtyDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("VSP_DRIVER", std::nullopt);  // the default backend
        writePortList();
        shared.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        readOvl.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        device = openDevice();
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
        // As the engine does once connected: reads are served from here on.
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
    }
    void TearDown() override {
        closeDevice();
        CloseHandle(shared.hEvent);
        CloseHandle(readOvl.hEvent);
    }
    void closeDevice() {
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        device = INVALID_HANDLE_VALUE;
    }

    std::string link(const char* name = "COM5") const { return env.path("dev") + "/" + name; }

    // The next command of a port, or nullopt when none comes within `ms`.
    std::optional<DrvCommandOutput> command(BYTE port, DWORD ms = kCompleteMs) {
        OVERLAPPED ovl{};
        ovl.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        BYTE in[DRV_WAIT_REQUEST_SIZE] = {port};
        DrvCommandOutput out{};
        DWORD n = 0;
        bool done =
            DeviceIoControl(device, IOCTL_DRV_WAIT_CMDS, in, sizeof in, &out, sizeof out, &n, &ovl);
        if (!done && GetLastError() == static_cast<DWORD>(ERROR_IO_PENDING))
            done = WaitForSingleObject(ovl.hEvent, ms) == WAIT_OBJECT_0;
        if (!done) {
            CancelIo(device);
            GetOverlappedResult(device, &ovl, &n, TRUE);
        }
        CloseHandle(ovl.hEvent);
        if (!done) return std::nullopt;
        return out;
    }
    // Waits for a command and checks its bits.
    DrvCommandOutput expectCommand(BYTE port, DWORD bits) {
        const auto c = command(port);
        EXPECT_TRUE(c.has_value()) << "no command 0x" << std::hex << bits;
        if (!c) return {};
        EXPECT_EQ(c->bits, bits) << std::hex << c->bits;
        return *c;
    }
    void expectNoCommand(BYTE port) {
        const auto c = command(port, kQuietMs);
        EXPECT_FALSE(c.has_value()) << "unexpected command 0x" << std::hex << c->bits;
    }

    // On the fixture's block, or on `block` for a thread of the test's own. An announcement (2
    // or 7) is followed by the key block of a port without encryption, as the engine hands one
    // after every connection it makes.
    BOOL subf(BYTE port, BYTE code, OVERLAPPED* block = nullptr) {
        const BOOL done = keylessSubf(port, code, 0, block);
        if (done && (code == DRV_SUBF_CONNECTED_INBAND || code == DRV_SUBF_CONNECTED_TRANSPARENT))
            return sendKey(port, DrvKeyBlock{}, block);
        return done;
    }
    BOOL keylessSubf(BYTE port, BYTE code, DWORD argument = 0, OVERLAPPED* block = nullptr) {
        BYTE in[DRV_SUBF_REQUEST_SIZE] = {port, code};
        std::memcpy(in + 4, &argument, sizeof argument);
        BYTE out[16];
        DWORD n = 0;
        return DeviceIoControl(device, IOCTL_DRV_SUBF, in, sizeof in, out, sizeof out, &n,
                               block ? block : &shared);
    }
    // Sub-function 13 with `key`, its address in the request as the engine passes it.
    BOOL sendKey(BYTE port, const DrvKeyBlock& key, OVERLAPPED* block = nullptr) {
        BYTE in[DRV_SUBF_REQUEST_SIZE] = {port, DRV_SUBF_SET_KEY};
        const std::uint64_t address = reinterpret_cast<std::uintptr_t>(&key);
        std::memcpy(in + 4, &address, sizeof address);
        BYTE out[16];
        DWORD n = 0;
        return DeviceIoControl(device, IOCTL_DRV_SUBF, in, sizeof in, out, sizeof out, &n,
                               block ? block : &shared);
    }
    BOOL write(BYTE port, const std::string& data) {
        std::string in(1, static_cast<char>(port));
        in += data;
        BYTE out[4];
        DWORD n = 0;
        OVERLAPPED ovl{};
        return DeviceIoControl(device, IOCTL_DRV_WRITE, in.data(), static_cast<DWORD>(in.size()),
                               out, sizeof out, &n, &ovl);
    }
    // The engine's writer, done with what it received, blocks to wait for more: what its writes
    // gathered is written to the pseudo-terminal then.
    static void writerWaits() { platform::runDeferredFlush(); }
    // Issues a read as the engine's reader does; true when it completed at once.
    bool issueRead(BYTE port) {
        BYTE in[DRV_WAIT_REQUEST_SIZE] = {port};
        DWORD n = 0;
        const BOOL done = DeviceIoControl(device, IOCTL_DRV_READ, in, sizeof in, readBuf,
                                          sizeof readBuf, &n, &readOvl);
        if (!done) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        return done;
    }
    // One read, waited for with GetOverlappedResult as the engine's reader waits.
    std::string readOnce(BYTE port) {
        issueRead(port);
        DWORD n = 0;
        EXPECT_TRUE(GetOverlappedResult(device, &readOvl, &n, TRUE)) << GetLastError();
        return std::string(reinterpret_cast<const char*>(readBuf), n);
    }
    std::string readAll(BYTE port, std::size_t size) {
        std::string got;
        while (got.size() < size && !HasFailure()) {
            const std::string part = readOnce(port);
            EXPECT_LE(part.size(), DRV_READ_MAX);
            got += part;
        }
        return got;
    }

    // The reader has come back, which lets the held close go; its read is not wanted after.
    void readerBackForTheClose() {
        EXPECT_FALSE(issueRead(kPort));
        expectCommand(kPort, DRV_CMD_CLOSE);
        CancelIo(device);
        DWORD n = 0;
        GetOverlappedResult(device, &readOvl, &n, TRUE);
    }

    // The next application opens the port, writes `data` and is connected: the engine's first
    // read must be its data and nothing else. The application stays open.
    std::unique_ptr<App> nextApplicationSends(const std::string& data) {
        auto next = std::make_unique<App>(link());
        next->makeRaw();
        expectCommand(kPort, DRV_CMD_OPEN);
        next->write(data);
        EXPECT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        EXPECT_EQ(readOnce(kPort), data);
        return next;
    }

    vsptest::TempEnv env;
    HANDLE device = INVALID_HANDLE_VALUE;
    OVERLAPPED shared{};
    OVERLAPPED readOvl{};
    BYTE readBuf[DRV_READ_MAX];
};

// ----- ports and links ---------------------------------------------------------------------------

// The backend is chosen when VSP_DRIVER is unset (the fixture), empty or "pty".
TEST(PtyDriverOpen, PtyIsTheBackendByNameAndWhenEmpty) {
    for (const char* setting : {"pty", ""}) {
        SCOPED_TRACE(setting);
        vsptest::TempEnv env;
        env.set("VSP_DRIVER", setting);
        writePortList();
        const HANDLE device = openDevice();
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(linkTarget(env.path("dev/COM5")).rfind("/dev/pts/", 0), 0u);
        CloseHandle(device);
    }
}

TEST(PtyDriverOpen, On95FamilyThePortsAreTheRootEnumeratedOnes) {
    vsptest::TempEnv env;
    env.set("VSP_DRIVER", std::nullopt);
    env.set("VSP_PLATFORM", "95");
    writePortList();  // the NT family's list, not read here
    vsptest::installDriver95();
    const struct {
        const char* subkey;
        const char* mfg;
        const char* name;
    } devices[] = {
        {"0000", "Other", "COM3"}, {"0001", "Halvane", "COM9"}, {"0002", "Halvane", "COM4"}};
    for (const auto& d : devices) {
        HKEY key = nullptr;
        const std::string path = std::string("Enum\\Root\\Ports\\") + d.subkey;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "Mfg", 0, REG_SZ, reinterpret_cast<const BYTE*>(d.mfg),
                       static_cast<DWORD>(std::strlen(d.mfg) + 1));
        RegSetValueExA(key, "PORTNAME", 0, REG_SZ, reinterpret_cast<const BYTE*>(d.name),
                       static_cast<DWORD>(std::strlen(d.name) + 1));
        RegCloseKey(key);
    }
    const HANDLE device = openDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(env.path("dev")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"COM4", "COM9"}));

    // Port 1 is COM4, the second matching device.
    OVERLAPPED ovl{};
    ovl.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    BYTE in[DRV_WAIT_REQUEST_SIZE] = {1};
    DrvCommandOutput out{};
    DWORD n = 0;
    ASSERT_FALSE(
        DeviceIoControl(device, IOCTL_DRV_WAIT_CMDS, in, sizeof in, &out, sizeof out, &n, &ovl));
    {
        App app(env.path("dev/COM4"));
        ASSERT_EQ(WaitForSingleObject(ovl.hEvent, kCompleteMs), WAIT_OBJECT_0);
        EXPECT_EQ(out.bits, DRV_CMD_OPEN);
    }
    CloseHandle(device);
    CloseHandle(ovl.hEvent);
}

TEST(PtyDriverOpen, LinksGoAtExitAlsoWhenTheDeviceWasNotClosed) {
    vsptest::TempEnv env;
    env.set("VSP_DRIVER", std::nullopt);
    writePortList();
    std::string out;
    ASSERT_EQ(vsptest::runProgram({vsptest::testBinPath("pty_device_exit")}, &out), 0);
    EXPECT_EQ(out, "linked\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(env.path("dev/COM5"))));
}

TEST_F(PtyDriver, LinksEachNamedPortWhileTheDeviceIsOpen) {
    for (const char* name : {"COM5", "COM7"}) {
        const std::string target = linkTarget(link(name));
        EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << name << " -> " << target;
    }
    EXPECT_NE(linkTarget(link("COM5")), linkTarget(link("COM7")));
    // Only the ports of the list: Port2 is missing.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.path("dev")),
                            std::filesystem::directory_iterator()),
              2);

    closeDevice();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link("COM5"))));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link("COM7"))));
}

TEST_F(PtyDriver, AStaleLinkIsReplacedAndSomethingElseIsLeftAlone) {
    closeDevice();
    std::filesystem::create_symlink("/dev/pts/nonexistent", link("COM5"));
    { std::ofstream(link("COM7")) << "not ours"; }
    device = openDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);

    EXPECT_EQ(linkTarget(link("COM5")).rfind("/dev/pts/", 0), 0u);
    App app(link("COM5"));
    EXPECT_TRUE(app.ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(link("COM7"))));

    closeDevice();
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(link("COM7"))));
}

TEST_F(PtyDriver, ALinkTakenOverByAnotherDeviceIsNotRemovedByTheFirst) {
    const std::string first = linkTarget(link("COM5"));
    const HANDLE second = openDevice();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    const std::string taken = linkTarget(link("COM5"));
    EXPECT_NE(taken, first);
    closeDevice();
    EXPECT_EQ(linkTarget(link("COM5")), taken);
    CloseHandle(second);
    EXPECT_EQ(linkTarget(link("COM5")), "");
}

// ----- open and close
// ------------------------------------------------------------------------------

TEST_F(PtyDriver, OpenAndLastCloseBecomeCommandsWithTheCurrentSettings) {
    {
        App app(link());
        ASSERT_TRUE(app.ok());
        const DrvCommandOutput open = expectCommand(kPort, DRV_CMD_OPEN);
        // What an application finds at its first open.
        EXPECT_EQ(open.baud, 9600u);
        EXPECT_EQ(open.flow, DRV_FLOW_NONE);
        EXPECT_EQ(open.line, drvLineCode(8, DrvParity::None, false));
        EXPECT_EQ(app.get().c_lflag & (ECHO | ICANON), 0u);

        // A second descriptor is no new open, and closing it no close.
        App again(link());
        ASSERT_TRUE(again.ok());
        again.close();
        expectNoCommand(kPort);
        expectNoCommand(kOther);
    }
    expectCommand(kPort, DRV_CMD_CLOSE);
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));  // as the engine answers a close

    // The port can be opened again, and keeps the settings the last application left.
    App next(link());
    ASSERT_TRUE(next.ok());
    termios2 t = next.get();
    t.c_ospeed = t.c_ispeed = 19200;
    t.c_cflag = (t.c_cflag & ~CBAUD) | BOTHER;
    expectCommand(kPort, DRV_CMD_OPEN);
    next.set(t);
    EXPECT_EQ(expectCommand(kPort, DRV_CMD_SETTINGS).baud, 19200u);
    next.close();
    expectCommand(kPort, DRV_CMD_CLOSE);
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
    App last(link());
    EXPECT_EQ(expectCommand(kPort, DRV_CMD_OPEN).baud, 19200u);
}

// The engine answers a close with sub-function 3 once it has shut the connection down, or with
// 5 when the attempt the close came into fails; until then it still counts the port as
// connected (and only re-announces it on an open) or busy. An application that opens the port
// meanwhile has its open reported once that has ended, and nothing of its data goes to the
// connection being ended.
TEST_F(PtyDriver, AnOpenWhileTheEngineEndsTheLastConnectionIsReportedWhenItHasEnded) {
    struct Case {
        const char* name;
        bool announced;    // the connection was up when the application closed, else coming
        bool oldAnnounce;  // the old connection is announced after the reopen
        BYTE end;          // how the engine ends it
    };
    for (const Case c : {Case{"connection ending", true, true, DRV_SUBF_CLOSED},
                         Case{"attempt fails", false, false, DRV_SUBF_CONNECT_FAILED},
                         Case{"attempt succeeds, then ends", false, true, DRV_SUBF_CLOSED}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        if (c.announced) {
            ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        }
        auto app = std::make_unique<App>(link());
        expectCommand(kPort, DRV_CMD_OPEN);
        app.reset();
        expectCommand(kPort, DRV_CMD_CLOSE);
        app = std::make_unique<App>(link());
        app->makeRaw();
        app->write("new");
        expectNoCommand(kPort);
        ASSERT_FALSE(issueRead(kPort));
        if (c.oldAnnounce) {
            ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
        DWORD n = 0;
        EXPECT_FALSE(GetOverlappedResult(device, &readOvl, &n, FALSE)) << "read for the old one";
        ASSERT_TRUE(subf(kPort, c.end));
        expectCommand(kPort, DRV_CMD_OPEN);
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        EXPECT_TRUE(GetOverlappedResult(device, &readOvl, &n, TRUE));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(readBuf), n), "new");
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        expectNoCommand(kPort);
        app.reset();
        expectCommand(kPort, DRV_CMD_CLOSE);
    }
    // A connection the server ends while the application holds the port is not reopened.
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
    App app(link());
    expectCommand(kPort, DRV_CMD_OPEN);
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
    expectNoCommand(kPort);
}

TEST_F(PtyDriver, AnApplicationKilledWhileHoldingThePortCountsAsAClose) {
    const std::string script =
        "import os, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
        "print('open', flush=True)\n"
        "time.sleep(60)\n";
    vsptest::ChildProcess child({"/usr/bin/python3", "-c", script, link()});
    expectCommand(kPort, DRV_CMD_OPEN);
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait(10s).has_value());
    expectCommand(kPort, DRV_CMD_CLOSE);
}

// ----- settings and purges
// ------------------------------------------------------------------------

struct SettingsCase {
    const char* name;
    void (*change)(termios2&);
    DWORD baud;
    DWORD flow;
    DWORD line;
};

void speed(termios2& t, unsigned bps) {
    t.c_cflag = (t.c_cflag & ~CBAUD) | BOTHER;
    t.c_ispeed = t.c_ospeed = bps;
}

const DWORD k8N1 = drvLineCode(8, DrvParity::None, false);

class PtySettings : public PtyDriver, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(PtySettings, ATcsetattrBecomesTheSettingsCommand) {
    const SettingsCase& c = GetParam();
    App app(link());
    ASSERT_TRUE(app.ok());
    expectCommand(kPort, DRV_CMD_OPEN);
    // From 1200 baud, so that a change to the first speed, 9600, is a change too.
    termios2 t = app.get();
    speed(t, 1200);
    app.set(t);
    EXPECT_EQ(expectCommand(kPort, DRV_CMD_SETTINGS).baud, 1200u);
    c.change(t);
    app.set(t);
    const DrvCommandOutput s = expectCommand(kPort, DRV_CMD_SETTINGS);
    EXPECT_EQ(s.baud, c.baud);
    EXPECT_EQ(s.flow, c.flow);
    EXPECT_EQ(s.line, c.line);
    // Setting the same again changes nothing.
    app.set(app.get());
    expectNoCommand(kPort);
}

INSTANTIATE_TEST_SUITE_P(
    Pty, PtySettings,
    ::testing::Values(
        // Speeds as the B constants of cfsetospeed give them, and as any number (BOTHER).
        SettingsCase{"Baud9600", [](termios2& t) { t.c_cflag = (t.c_cflag & ~CBAUD) | B9600; },
                     9600, 0, k8N1},
        SettingsCase{"Baud115200", [](termios2& t) { t.c_cflag = (t.c_cflag & ~CBAUD) | B115200; },
                     115200, 0, k8N1},
        SettingsCase{"Baud600", [](termios2& t) { t.c_cflag = (t.c_cflag & ~CBAUD) | B600; }, 600,
                     0, k8N1},
        SettingsCase{"Baud14400", [](termios2& t) { speed(t, 14400); }, 14400, 0, k8N1},
        SettingsCase{"RtsCts", [](termios2& t) { t.c_cflag |= CRTSCTS; }, 1200, DRV_FLOW_RTSCTS,
                     k8N1},
        SettingsCase{"XonXoff", [](termios2& t) { t.c_iflag |= IXON | IXOFF; }, 1200,
                     DRV_FLOW_XONXOFF, k8N1},
        SettingsCase{"XoffOnly", [](termios2& t) { t.c_iflag |= IXOFF; }, 1200, DRV_FLOW_XONXOFF,
                     k8N1},
        SettingsCase{"TwoStopBits", [](termios2& t) { t.c_cflag |= CSTOPB; }, 1200, 0,
                     drvLineCode(8, DrvParity::None, true)},
        // The kernel keeps a pty slave at 8 data bits without parity: only the stop bits and
        // the speed of this request get through.
        SettingsCase{"SevenEvenTwoIsCutTo8N2",
                     [](termios2& t) {
                         t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
                         speed(t, 2400);
                     },
                     2400, 0, drvLineCode(8, DrvParity::None, true)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PtyDriver, SettingsAreFollowedAfterAnApplicationClearsEveryLocalFlag) {
    App app(link());
    expectCommand(kPort, DRV_CMD_OPEN);
    // Programs that build their termios from zero clear EXTPROC too, after which the kernel
    // announces no more changes.
    termios2 t = app.get();
    t.c_lflag = 0;
    speed(t, 57600);
    app.set(t);
    EXPECT_EQ(expectCommand(kPort, DRV_CMD_SETTINGS).baud, 57600u);
    speed(t, 1200);
    app.set(t);
    EXPECT_EQ(expectCommand(kPort, DRV_CMD_SETTINGS).baud, 1200u);
    t.c_cflag |= CRTSCTS;
    app.set(t);
    EXPECT_EQ(expectCommand(kPort, DRV_CMD_SETTINGS).flow, DRV_FLOW_RTSCTS);
}

TEST_F(PtyDriver, TcflushBecomesThePurgeBits) {
    App app(link());
    expectCommand(kPort, DRV_CMD_OPEN);
    const struct {
        int which;
        DWORD bits;
    } cases[] = {{TCIFLUSH, DRV_CMD_PURGE_RX},
                 {TCOFLUSH, DRV_CMD_PURGE_TX},
                 {TCIOFLUSH, DRV_CMD_PURGE_RX | DRV_CMD_PURGE_TX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        app.flush(c.which);
        expectCommand(kPort, c.bits);
    }
}

TEST_F(PtyDriver, AControlByteTheReaderMeetsStillBecomesACommand) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    // The reader waits on the pseudo-terminal too: the change and the data that follows it
    // may reach it first. Either way the command comes once, and the data stays data.
    std::string got;
    std::thread reader([&] { got = readAll(kPort, 3); });
    termios2 t = app.get();
    speed(t, 38400);
    app.set(t);
    app.write("abc");
    reader.join();
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(expectCommand(kPort, DRV_CMD_SETTINGS).baud, 38400u);
    expectNoCommand(kPort);
}

// ----- data
// ------------------------------------------------------------------------------------------

TEST_F(PtyDriver, DataFlowsBothWaysByteExact) {
    App app(link());
    ASSERT_TRUE(app.ok());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);

    // Application to engine: every byte value, more than one read's worth, 0xFF included.
    const std::string up = allByteValues(5000) + std::string(16, '\xFF');
    std::thread writer([&] { app.write(up); });
    EXPECT_EQ(readAll(kPort, up.size()), up);
    writer.join();

    // Engine to application.
    const std::string down = allByteValues(3000) + std::string(16, '\xFF');
    std::string got;
    std::thread reader([&] { got = app.read(down.size()); });
    for (std::size_t at = 0; at < down.size(); at += 700)
        ASSERT_TRUE(write(kPort, down.substr(at, 700))) << GetLastError();
    writerWaits();
    reader.join();
    EXPECT_EQ(got, down);
}

TEST_F(PtyDriver, DataWaitsInThePortUntilTheEngineReads) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    app.write("early");
    // Nobody reads until the engine connects; then its first read gets the bytes.
    expectNoCommand(kPort);
    EXPECT_EQ(readOnce(kPort), "early");
}

// An application's last close is held while what it wrote has not left: until the engine's
// reader, having taken the last of it, comes back for more (it does once it has sent it), or
// until no connection will take it, which drops it so the next application starts clean.
TEST_F(PtyDriver, ALastCloseWaitsForWhatTheApplicationWroteToLeave) {
    // The open is reported on its own: the close waits for the data.
    const auto writeAndClose = [&](const std::string& data) {
        {
            App app(link());
            app.makeRaw();
            app.write(data);
        }
        expectCommand(kPort, DRV_CMD_OPEN);
        expectNoCommand(kPort);
    };

    {
        SCOPED_TRACE("connected");
        const std::string data = allByteValues(3000);
        writeAndClose(data);
        EXPECT_EQ(readAll(kPort, data.size()), data);
        // Taken, but perhaps not yet sent.
        expectNoCommand(kPort);
        readerBackForTheClose();
    }
    {
        SCOPED_TRACE("the connection fails");
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        writeAndClose("stale");
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECT_FAILED));
        expectCommand(kPort, DRV_CMD_CLOSE);
        // The next application's connection gets its own data only.
        nextApplicationSends("fresh")->close();
        expectNoCommand(kPort);
        readerBackForTheClose();
    }
    {
        SCOPED_TRACE("the connection comes after the close");
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        writeAndClose("late");
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        EXPECT_EQ(readOnce(kPort), "late");
        readerBackForTheClose();
    }
    {
        SCOPED_TRACE("the server closes the connection first");
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        writeAndClose("unsent");
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        expectCommand(kPort, DRV_CMD_CLOSE);
    }
    {
        SCOPED_TRACE("reopened while the close is held");
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        writeAndClose("first;");
        App again(link());
        again.makeRaw();
        again.write("second");
        // One session for the engine: no close, no new open, the data in order.
        expectNoCommand(kPort);
        EXPECT_EQ(readAll(kPort, 12), "first;second");
        again.close();
        readerBackForTheClose();
    }
}

TEST_F(PtyDriver, NothingIsReadBeforeTheEngineAnnouncesTheConnection) {
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));  // the connection is gone again
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    app.write("\xff\x01 early");
    ASSERT_FALSE(issueRead(kPort));
    std::string got;
    std::thread reader([&] {
        DWORD n = 0;
        EXPECT_TRUE(GetOverlappedResult(device, &readOvl, &n, TRUE)) << GetLastError();
        got.assign(reinterpret_cast<const char*>(readBuf), n);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(readOvl.Internal, static_cast<ULONG_PTR>(ERROR_IO_PENDING));
    // Announced in-band: the waiting reader gets the bytes, escaped for the server.
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_INBAND));
    reader.join();
    EXPECT_EQ(got, "\xff\xff\x01 early");
}

// On an in-band connection the server reads a lone 0xFF as a command: the application's 0xFF
// goes doubled, and the server's doubled 0xFF arrives single, its commands not at all, also
// when a pair is split between two writes.
TEST_F(PtyDriver, InBandDataHasItsEscapesAddedAndRemoved) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_INBAND));
    const std::string up = std::string("\xff") + allByteValues(600) + "\xff\xff";
    std::string escaped;
    for (const char c : up) escaped += c == '\xff' ? std::string(2, c) : std::string(1, c);
    app.write(up);
    EXPECT_EQ(readAll(kPort, escaped.size()), escaped);

    const std::string fromServer(
        "a\xff\xff"
        "b\xff\x14"
        "c\xff\xff",
        9);
    for (std::size_t split = 0; split <= fromServer.size(); ++split) {
        SCOPED_TRACE(split);
        ASSERT_TRUE(write(kPort, fromServer.substr(0, split)));
        ASSERT_TRUE(write(kPort, fromServer.substr(split)));
        writerWaits();
        EXPECT_EQ(app.read(5),
                  "a\xff"
                  "bc\xff");
    }

    // A transparent connection after it carries the bytes as they are.
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
    app.write("\xff\x14");
    EXPECT_EQ(readAll(kPort, 2), "\xff\x14");
    ASSERT_TRUE(write(kPort, "\xff\x14"));
    writerWaits();
    EXPECT_EQ(app.read(2), "\xff\x14");
}

TEST_F(PtyDriver, AReadIssuedBeforeAnyApplicationGetsItsFirstBytes) {
    std::string got;
    std::thread reader([&] { got = readAll(kPort, 5); });
    App app(link());
    app.makeRaw();
    app.write("first");
    reader.join();
    EXPECT_EQ(got, "first");
    expectCommand(kPort, DRV_CMD_OPEN);
}

// ----- a port's data across closes and connection ends
// ------------------------------------------------------------------------

// With no connection and none coming (the attempt failed, or the server ended the connection),
// what the application writes goes nowhere: its writes do not stall however much it writes,
// and nothing of it, also what it left unread at its close, goes out on the next application's
// connection.
TEST_F(PtyDriver, WithoutAConnectionWrittenDataIsDroppedAndNeverReachesTheNext) {
    struct How {
        const char* name;
        bool attempt;  // an attempt that fails (else a connection the server ends)
    };
    for (const How how : {How{"attempt failed", true}, How{"connection ended", false}}) {
        for (const std::size_t size : {std::size_t{3}, std::size_t{256 * 1024}}) {
            SCOPED_TRACE(std::string(how.name) + ", " + std::to_string(size) + " bytes");
            ASSERT_TRUE(
                subf(kPort, how.attempt ? DRV_SUBF_CLOSED : DRV_SUBF_CONNECTED_TRANSPARENT));
            auto old = std::make_unique<App>(link());
            old->makeRaw();
            expectCommand(kPort, DRV_CMD_OPEN);
            ASSERT_TRUE(subf(kPort, how.attempt ? DRV_SUBF_CONNECT_FAILED : DRV_SUBF_CLOSED));
            // Far more than a pseudo-terminal holds: a writer nobody reads for would stall.
            EXPECT_TRUE(old->writeWithin(std::string(size, 'O'), 10s));
            old.reset();
            expectCommand(kPort, DRV_CMD_CLOSE);

            auto next = nextApplicationSends("NEW");
            ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
            next->close();
            expectCommand(kPort, DRV_CMD_CLOSE);
        }
    }
}

// As above, but the next application opens the port the moment the last one closed, while the
// pseudo-terminal still holds far more of the last one's bytes than the driver drops in one
// look: its connection carries none of them, whether or not the driver saw the close.
TEST_F(PtyDriver, AReopenRightAfterACloseWithoutAConnectionCarriesNoneOfTheLastBytes) {
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
    for (int round = 0; round < 5 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto old = std::make_unique<App>(link());
        old->makeRaw();
        expectCommand(kPort, DRV_CMD_OPEN);
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECT_FAILED));
        EXPECT_TRUE(old->writeWithin(std::string(256 * 1024, 'O'), 10s));
        old.reset();
        App next(link());
        next.makeRaw();
        // The close is reported when the driver saw it before the open, else only the open.
        auto c = command(kPort);
        if (c && c->bits == DRV_CMD_CLOSE) c = command(kPort);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->bits, DRV_CMD_OPEN) << std::hex << c->bits;
        next.write("NEW");
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        EXPECT_EQ(readOnce(kPort), "NEW");
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        next.close();
        expectCommand(kPort, DRV_CMD_CLOSE);
    }
}

// An application writes and closes while the attempt for its open is running: its close is
// held for its data. The next application opens the port meanwhile and keeps it. When the
// attempt fails, the next application's open is reported, so that it gets an attempt of its
// own, and that connection carries its bytes only.
TEST_F(PtyDriver, AnOpenDuringAHeldCloseGetsItsOwnAttemptWhenTheFirstFails) {
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
    {
        App first(link());
        first.makeRaw();
        first.write("OLD");
    }
    expectCommand(kPort, DRV_CMD_OPEN);
    expectNoCommand(kPort);  // the close is held: a connection is coming
    App second(link());
    second.makeRaw();
    second.write("NEW");
    expectNoCommand(kPort);  // one session until the attempt has an outcome
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECT_FAILED));
    expectCommand(kPort, DRV_CMD_OPEN);
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
    EXPECT_EQ(readOnce(kPort), "NEW");
    // Had the attempt succeeded, both would have gone on it, in order: see the held close.
}

// An application opens the port, writes and closes before the driver could look (within the
// same millisecond), in each state the last application may have left the port in. Its open
// gets its attempt, its data reaches that connection, and its close waits for it to leave; the
// next application's connection carries only its own bytes.
TEST_F(PtyDriver, AnOpenWriteAndCloseAtOnceStillSendsItsData) {
    enum class Before { Idle, ConnectionEnding, AttemptEnding, CloseHeld };
    struct Case {
        const char* name;
        Before before;
        BYTE end;  // how the engine ends what the last application left, if anything
        const char* expected;
    };
    for (const Case c :
         {Case{"idle", Before::Idle, 0, "quick"},
          Case{"last connection ending", Before::ConnectionEnding, DRV_SUBF_CLOSED, "quick"},
          Case{"last attempt ending", Before::AttemptEnding, DRV_SUBF_CONNECT_FAILED, "quick"},
          Case{"last close held", Before::CloseHeld, 0, "held;quick"}}) {
        SCOPED_TRACE(c.name);
        if (c.before != Before::ConnectionEnding) {
            ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        }
        if (c.before == Before::ConnectionEnding || c.before == Before::AttemptEnding) {
            App last(link());
            expectCommand(kPort, DRV_CMD_OPEN);
            last.close();
            expectCommand(kPort, DRV_CMD_CLOSE);
        } else if (c.before == Before::CloseHeld) {
            App last(link());
            last.makeRaw();
            last.write("held;");
            last.close();
            expectCommand(kPort, DRV_CMD_OPEN);
        }
        {
            App quick(link());
            quick.makeRaw();
            quick.write("quick");
        }
        if (c.end) {
            expectNoCommand(kPort);  // the engine is still ending the last one
            ASSERT_TRUE(subf(kPort, c.end));
        }
        if (c.before != Before::CloseHeld) expectCommand(kPort, DRV_CMD_OPEN);
        expectNoCommand(kPort);  // the close waits for the data
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        EXPECT_EQ(readAll(kPort, std::strlen(c.expected)), c.expected);
        readerBackForTheClose();
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        nextApplicationSends("fresh")->close();
        readerBackForTheClose();
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
    }
}

// An application closes the port and the next opens it at once and writes, purging first as
// pyserial does on open (a Modbus master reopens so after each failed request). The engine is
// played as it answers: a close shuts the connection down and says so (3) a moment later, an
// open of a port it still counts as connected is answered by announcing it again, any other
// open by a new connection. Every application's bytes reach a connection that is up, exactly
// once and in order: none is read for a connection being shut down. The reopen often comes
// before the close was seen, and the engine's reader, left waiting for an application by the
// close, must wake for the new one.
TEST_F(PtyDriver, BackToBackReopensLoseNothingToTheConnectionBeingShutDown) {
    enum class Conn { None, Up, Ending };
    std::mutex lock;
    Conn conn = Conn::None;
    std::string got;   // read while a connection was up
    std::string lost;  // read for a connection being shut down, or none
    std::atomic<bool> stop{false};
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
    OVERLAPPED commandBlock{};
    OVERLAPPED closerBlock{};
    std::vector<std::thread> closers;
    std::thread commands([&] {
        for (;;) {
            const auto c = command(kPort, INFINITE);
            if (!c || stop) break;
            std::lock_guard guard(lock);
            if (c->bits & DRV_CMD_OPEN) {
                if (conn == Conn::None) conn = Conn::Up;
                subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT, &commandBlock);
            } else if ((c->bits & DRV_CMD_CLOSE) && conn == Conn::Up) {
                conn = Conn::Ending;
                closers.emplace_back([&] {
                    std::this_thread::sleep_for(2ms);
                    std::lock_guard closing(lock);
                    conn = Conn::None;
                    subf(kPort, DRV_SUBF_CLOSED, &closerBlock);
                });
            }
        }
    });
    std::thread reader([&] {
        while (!stop) {
            issueRead(kPort);
            DWORD n = 0;
            if (!GetOverlappedResult(device, &readOvl, &n, TRUE)) break;  // released to stop
            std::lock_guard guard(lock);
            (conn == Conn::Up ? got : lost).append(reinterpret_cast<const char*>(readBuf), n);
        }
    });
    std::string expected;
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        const std::string data = "request " + std::to_string(round) + ";";
        expected += data;
        App app(link());
        app.makeRaw();
        app.flush(TCIOFLUSH);
        app.write(data);
        EXPECT_TRUE(vsptest::waitUntil(
            [&] {
                std::lock_guard guard(lock);
                return got.size() + lost.size() >= expected.size();
            },
            3s));
        std::lock_guard guard(lock);
        EXPECT_EQ(lost, "");
    }
    stop = true;
    SetEvent(readOvl.hEvent);
    reader.join();
    subf(kPort, DRV_SUBF_ENGINE_EXIT);  // ends the command wait
    commands.join();
    for (std::thread& t : closers) t.join();
    EXPECT_EQ(got, expected);
}

TEST_F(PtyDriver, WritesWithoutAnApplicationAreDroppedAtOnce) {
    // Far more than a pseudo-terminal holds: a write that waited for room would never return.
    const std::string data = allByteValues(256 * 1024);
    const auto writeReturns = [&](BYTE port) {
        std::atomic<bool> returned{false};
        std::thread writer([&] {
            EXPECT_TRUE(write(port, data));
            returned = true;
        });
        const bool ok = vsptest::waitUntil([&] { return returned.load(); }, 10s);
        while (!returned) subf(port, DRV_SUBF_CLOSED);  // the fault: get the writer back
        writer.join();
        return ok;
    };
    EXPECT_TRUE(writeReturns(kPort));
    EXPECT_TRUE(writeReturns(kNoName));
    App app(link());
    ASSERT_TRUE(app.ok());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    EXPECT_EQ(app.read(1, kQuietMs), "");
    // Once closed again, the same.
    app.close();
    expectCommand(kPort, DRV_CMD_CLOSE);
    EXPECT_TRUE(writeReturns(kPort));
}

TEST_F(PtyDriver, AWriteBlockedOnAnApplicationThatDoesNotReadEndsWithTheConnection) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        write(kPort, allByteValues(256 * 1024));
        returned = true;
    });
    EXPECT_FALSE(vsptest::waitUntil([&] { return returned.load(); }, 300ms));
    // Sent until it returns: a sub-function that came before the write began does not end it.
    EXPECT_TRUE(vsptest::waitUntil(
        [&] {
            subf(kPort, DRV_SUBF_CLOSED);
            return returned.load();
        },
        10s));
    app.close();  // gets a writer back that did not give up
    writer.join();
}

// ----- how waits end
// ----------------------------------------------------------------------------------

TEST_F(PtyDriver, SubFunction4EndsAPendingWait) {
    std::optional<DrvCommandOutput> got;
    std::thread waiter([&] { got = command(kPort); });
    std::this_thread::sleep_for(100ms);  // let the wait pend (it ends either way)
    ASSERT_TRUE(subf(kPort, DRV_SUBF_ENGINE_EXIT));
    waiter.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bits, 0u);
}

// A read issued before the application wrote, and waited for only after it closed with its data
// unread (the close held, the data set aside) and the next application opened and stays silent:
// the waiting reader gets that data at once, without waiting for the next application to write.
TEST_F(PtyDriver, AReaderWaitingAfterAHeldCloseGetsItsDataWhileTheNextApplicationIsSilent) {
    ASSERT_FALSE(issueRead(kPort));
    {
        App first(link());
        first.makeRaw();
        first.write("held");
    }
    expectCommand(kPort, DRV_CMD_OPEN);
    // Time for the driver to see the close and set the data aside. (Not looked for with
    // expectNoCommand: its CancelIo would end the read.)
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    App next(link());
    next.makeRaw();
    std::atomic<bool> done{false};
    BOOL result = FALSE;
    DWORD n = 0;
    std::thread reader([&] {
        result = GetOverlappedResult(device, &readOvl, &n, TRUE);
        done = true;
    });
    const bool came = vsptest::waitUntil([&] { return done.load(); }, 5s);
    if (!came) SetEvent(readOvl.hEvent);  // lets a reader that missed it go
    reader.join();
    ASSERT_TRUE(came) << "the reader is still waiting";
    ASSERT_TRUE(result) << GetLastError();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(readBuf), n), "held");
}

class PtyReadRelease : public PtyDriver, public ::testing::WithParamInterface<bool> {};

// The engine gets its reader back by setting the read's event; the read itself stays pending.
TEST_P(PtyReadRelease, SettingTheEventReleasesTheWaitingReader) {
    std::optional<App> app;
    if (GetParam()) {
        app.emplace(link());
        expectCommand(kPort, DRV_CMD_OPEN);
    }
    ASSERT_FALSE(issueRead(kPort));
    std::atomic<int> result{-1};
    std::atomic<DWORD> error{0};
    std::thread reader([&] {
        DWORD n = 0;
        result = GetOverlappedResult(device, &readOvl, &n, TRUE);
        error = GetLastError();
    });
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(SetEvent(readOvl.hEvent));
    reader.join();
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    // Closing the device aborts it.
    closeDevice();
    EXPECT_EQ(readOvl.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
}

INSTANTIATE_TEST_SUITE_P(Pty, PtyReadRelease, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "ApplicationIdle" : "NoApplication");
});

// ----- encrypted ports
// ------------------------------------------------------------------------------

// A key block of `bits` bits whose key bytes are 1, 2, 3, ...
DrvKeyBlock keyBlock(LONG bits) {
    DrvKeyBlock block{};
    block.keyBits = bits;
    for (int i = 0; i < 32; ++i) block.key[i] = static_cast<BYTE>(i + 1);
    return block;
}

std::span<const std::uint8_t> keyOf(const DrvKeyBlock& block) {
    return {block.key, static_cast<std::size_t>(block.keyBits / 8)};
}

std::string doubled(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) out += c == '\xff' ? std::string(2, c) : std::string(1, c);
    return out;
}

// What the device server sends: `data` sealed in records of at most `piece` bytes.
std::string sealFromServer(const DrvKeyBlock& key, const std::string& data, std::size_t piece) {
    platform::RecordSealer sealer(keyOf(key), platform::kFromServer);
    std::string wire;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        std::uint8_t record[platform::kRecordMax];
        const std::size_t n = std::min(piece, data.size() - at);
        const std::size_t size =
            sealer.seal(reinterpret_cast<const std::uint8_t*>(data.data() + at), n, record);
        EXPECT_EQ(size, n + platform::kRecordOverhead);
        wire.append(reinterpret_cast<const char*>(record), size);
    }
    return wire;
}

struct SealedCase {
    const char* name;
    BYTE announce;
    LONG bits;
};

// An encrypted port: nothing the application wrote is read before the connection's key came,
// then it leaves sealed, in records the server opens; the server's records, written in the
// engine's 4-byte pieces, reach the application opened. In-band, the records go escaped.
TEST_F(PtyDriver, AnEncryptedPortPassesOnlyRecordsAndOnlyOnceItsKeyCame) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    const SealedCase cases[] = {{"transparent, 128 bits", DRV_SUBF_CONNECTED_TRANSPARENT, 128},
                                {"in-band, 192 bits", DRV_SUBF_CONNECTED_INBAND, 192},
                                {"transparent, 256 bits", DRV_SUBF_CONNECTED_TRANSPARENT, 256}};
    for (const SealedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool inband = c.announce == DRV_SUBF_CONNECTED_INBAND;
        const DrvKeyBlock key = keyBlock(c.bits);
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        ASSERT_TRUE(keylessSubf(kPort, c.announce));
        const std::string up = allByteValues(3000);
        app.write(up);
        ASSERT_FALSE(issueRead(kPort));
        std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
        EXPECT_EQ(readOvl.Internal, static_cast<ULONG_PTR>(ERROR_IO_PENDING)) << "read before key";
        ASSERT_TRUE(sendKey(kPort, key));
        DWORD n = 0;
        ASSERT_TRUE(GetOverlappedResult(device, &readOvl, &n, TRUE));
        std::string wire(reinterpret_cast<const char*>(readBuf), n);

        platform::RecordOpener opener(keyOf(key), platform::kFromPort);
        std::string opened;
        bool escape = false;  // in-band: the last byte read was a 0xFF whose partner is to come
        while (opened.size() < up.size() && !HasFailure()) {
            if (!inband) {
                // One whole record per read, so that each leaves in one send.
                ASSERT_GE(wire.size(), platform::kRecordOverhead);
                const auto length = std::size_t{static_cast<std::uint8_t>(wire[1])} << 8 |
                                    static_cast<std::uint8_t>(wire[2]);
                EXPECT_EQ(wire.size(), platform::kRecordOverhead + length);
            }
            std::string records;
            for (const char ch : wire) {
                if (escape) {
                    escape = false;
                    continue;
                }
                records += ch;
                escape = inband && ch == '\xff';
            }
            std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(records.data()),
                                             records.size());
            std::span<const std::uint8_t> data;
            for (;;) {
                const auto step = opener.feed(in, &data);
                ASSERT_NE(step, platform::RecordOpener::Step::Refused) << opener.refusal();
                if (step == platform::RecordOpener::Step::More) break;
                opened.append(reinterpret_cast<const char*>(data.data()), data.size());
            }
            if (opened.size() < up.size()) wire = readOnce(kPort);
        }
        EXPECT_EQ(opened, up);

        const std::string reply = allByteValues(2500);
        std::string fromServer = sealFromServer(key, reply, 700);
        if (inband) fromServer = doubled(fromServer);
        for (std::size_t at = 0; at < fromServer.size(); at += 4)
            ASSERT_TRUE(write(kPort, fromServer.substr(at, 4)));
        writerWaits();
        EXPECT_EQ(app.read(reply.size()), reply);
    }
}

// What the server sends must open under the port's key, in its order and direction; the first
// record that does not ends what reaches the application on that connection, the good records
// after it included, and the write that brought it and every later one fail with
// ERROR_INVALID_DATA, which is how the engine learns of it. The next connection starts afresh.
TEST_F(PtyDriver, AServerRecordThatFailsAndAllAfterItNeverReachTheApplication) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    const DrvKeyBlock key = keyBlock(128);
    const std::string good = sealFromServer(key, "first", 64);
    const std::string twoRecords = sealFromServer(key, "one|two", 4);  // "one|", "two"
    const std::string second = twoRecords.substr(4 + platform::kRecordOverhead);
    std::string flipped = good;
    flipped[platform::kRecordHeader + 2] ^= 0x01;
    std::string reflected = good;
    reflected[0] = static_cast<char>(platform::kFromPort);
    const DrvKeyBlock otherKey = [] {
        DrvKeyBlock k = keyBlock(128);
        k.key[0] ^= 0x80;
        return k;
    }();
    const struct {
        const char* name;
        std::string bad;
        bool byItsHeader;  // refused once the header is whole, else once the record is
    } cases[] = {
        {"a flipped ciphertext bit", flipped, false},
        {"the port's own direction", reflected, true},
        {"another key", sealFromServer(otherKey, "first", 64), false},
        {"a record out of its place", second, false},
        {"clear text", std::string("plain text from a server without the key"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        ASSERT_TRUE(keylessSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        ASSERT_TRUE(sendKey(kPort, key));
        ASSERT_TRUE(write(kPort, good));
        writerWaits();
        EXPECT_EQ(app.read(5), "first");
        const std::size_t refusedAt = (c.byItsHeader ? platform::kRecordHeader : c.bad.size()) - 1;
        for (std::size_t at = 0; at < c.bad.size(); at += 4) {
            const bool refused = at + 4 > refusedAt;
            EXPECT_EQ(write(kPort, c.bad.substr(at, 4)), refused ? FALSE : TRUE) << at;
            if (refused) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
            }
        }
        EXPECT_FALSE(write(kPort, sealFromServer(key, "after", 64)));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
        writerWaits();
        EXPECT_EQ(app.read(1, kQuietMs), "");
    }
}

// A close that keeps the connection (NoDiscon) keeps its key: the next application's data goes
// on sealed without a new key. A close that ends it takes the key back: the next connection's
// data waits for its own. A key of a length AES has not is no reason to go in clear.
TEST_F(PtyDriver, TheKeyGoesWithTheConnectionAndAnUnusableOneLetsNothingPass) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    const DrvKeyBlock key = keyBlock(256);
    const auto firstReadOpens = [&] {
        platform::RecordOpener opener(keyOf(key), platform::kFromPort);
        const std::string wire = readOnce(kPort);
        std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(wire.data()),
                                         wire.size());
        std::span<const std::uint8_t> data;
        const auto step = opener.feed(in, &data);
        EXPECT_EQ(step, platform::RecordOpener::Step::Data) << opener.refusal();
        return step == platform::RecordOpener::Step::Data
                   ? std::string(reinterpret_cast<const char*>(data.data()), data.size())
                   : std::string();
    };
    ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
    ASSERT_TRUE(keylessSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
    ASSERT_TRUE(sendKey(kPort, key));
    app.write("before");
    EXPECT_EQ(firstReadOpens(), "before");

    ASSERT_TRUE(keylessSubf(kPort, DRV_SUBF_CLOSED, DRV_CLOSED_KEPT));
    ASSERT_TRUE(keylessSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
    app.write("kept");
    EXPECT_EQ(firstReadOpens(), "kept");

    ASSERT_TRUE(keylessSubf(kPort, DRV_SUBF_CLOSED));
    ASSERT_TRUE(keylessSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
    app.write("next");
    ASSERT_FALSE(issueRead(kPort));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(readOvl.Internal, static_cast<ULONG_PTR>(ERROR_IO_PENDING));
    // 64 bits: refused, and still nothing is read or written.
    EXPECT_FALSE(sendKey(kPort, keyBlock(64)));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(readOvl.Internal, static_cast<ULONG_PTR>(ERROR_IO_PENDING));
    ASSERT_TRUE(write(kPort, "clear"));
    writerWaits();
    EXPECT_EQ(app.read(1, kQuietMs), "");
    ASSERT_TRUE(sendKey(kPort, key));
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(device, &readOvl, &n, TRUE));
    EXPECT_EQ(n, 4 + platform::kRecordOverhead);
}

// The engine lost the connection and makes the next one in its place (5 with
// DRV_CONNECT_REPLACING): the lost connection's key session ends there. What the application
// writes until the next key is dropped, never sealed in the old session nor sent in clear because
// the old connection was; after the key its data leaves in a session of its own (a new salt, from
// sequence 0), and the server's records are opened by the new connection's opener alone.
TEST_F(PtyDriver, AConnectionReplacedInPlaceStartsItsOwnSessionWithItsKey) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    const DrvKeyBlock key = keyBlock(128);
    const struct {
        const char* name;
        LONG lostBits;  // the lost connection's key
    } cases[] = {{"sealed before", 128}, {"in clear before, encrypted after", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        ASSERT_TRUE(keylessSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        ASSERT_TRUE(sendKey(kPort, keyBlock(c.lostBits)));
        app.write("lost");
        const std::string lostWire = readOnce(kPort);
        // Half a record from the lost connection's server: no part of the next one's stream.
        if (c.lostBits) {
            ASSERT_TRUE(write(kPort, sealFromServer(key, "half", 64).substr(0, 20)));
        }

        ASSERT_TRUE(keylessSubf(kPort, DRV_SUBF_CONNECT_FAILED, DRV_CONNECT_REPLACING));
        ASSERT_FALSE(issueRead(kPort));
        app.write("written while reconnecting");
        std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
        EXPECT_EQ(readOvl.Internal, static_cast<ULONG_PTR>(ERROR_IO_PENDING)) << "read before key";
        ASSERT_TRUE(sendKey(kPort, key));
        app.write("next");
        DWORD n = 0;
        ASSERT_TRUE(GetOverlappedResult(device, &readOvl, &n, TRUE));
        const std::string wire(reinterpret_cast<const char*>(readBuf), n);
        ASSERT_EQ(wire.size(), 4 + platform::kRecordOverhead) << "only the next data, sealed";
        EXPECT_EQ(wire.substr(11, 4), std::string(4, '\0')) << "sequence 0";
        if (c.lostBits) {
            EXPECT_NE(wire.substr(3, 8), lostWire.substr(3, 8)) << "the same salt";
        }
        platform::RecordOpener opener(keyOf(key), platform::kFromPort);
        std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(wire.data()),
                                         wire.size());
        std::span<const std::uint8_t> data;
        ASSERT_EQ(opener.feed(in, &data), platform::RecordOpener::Step::Data) << opener.refusal();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), "next");

        ASSERT_TRUE(write(kPort, sealFromServer(key, "reply", 64)));
        writerWaits();
        EXPECT_EQ(app.read(5), "reply");
    }
}

// A close while the engine reconnects is not held for what the application wrote: nothing reads
// that until the next key, and the engine needs the close to stop reconnecting.
TEST_F(PtyDriver, ACloseWhileTheEngineReconnectsIsReportedAtOnce) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    ASSERT_TRUE(keylessSubf(kPort, DRV_SUBF_CONNECT_FAILED, DRV_CONNECT_REPLACING));
    app.write("never sent");
    app.close();
    const auto closed = command(kPort, 2000);
    ASSERT_TRUE(closed.has_value()) << "the close was held";
    EXPECT_EQ(closed->bits, DRV_CMD_CLOSE);
}

// ----- the engine's writes, gathered
// -------------------------------------------------------------------

// The engine writes the server's bytes at most 4 at a time. However the pieces fall, a reply
// reaches the application whole and in order once the writer blocks: in clear, in band with
// escape pairs split between writes, and sealed in records split between writes.
TEST_F(PtyDriver, FourByteWritesReachTheApplicationWholeAndInOrder) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    std::string reply = allByteValues(64);  // a Modbus-style reply
    reply[0] = reply[5] = reply[6] = reply[63] = '\xff';
    const DrvKeyBlock key = keyBlock(128);
    const struct {
        const char* name;
        BYTE announce;
        bool sealed;
    } cases[] = {{"transparent", DRV_SUBF_CONNECTED_TRANSPARENT, false},
                 {"in-band", DRV_SUBF_CONNECTED_INBAND, false},
                 {"sealed", DRV_SUBF_CONNECTED_TRANSPARENT, true},
                 {"sealed, in-band", DRV_SUBF_CONNECTED_INBAND, true}};
    for (const auto& c : cases) {
        for (std::size_t first = 0; first < 4; ++first) {
            SCOPED_TRACE(std::string(c.name) + ", first write " + std::to_string(first));
            // A connection of its own: the server's records start afresh.
            ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
            ASSERT_TRUE(keylessSubf(kPort, c.announce));
            ASSERT_TRUE(sendKey(kPort, c.sealed ? key : DrvKeyBlock{}));
            std::string wire = c.sealed ? sealFromServer(key, reply, 16) : reply;
            if (c.announce == DRV_SUBF_CONNECTED_INBAND) wire = doubled(wire);
            if (first) {
                ASSERT_TRUE(write(kPort, wire.substr(0, first)));
            }
            for (std::size_t at = first; at < wire.size(); at += 4)
                ASSERT_TRUE(write(kPort, wire.substr(at, 4)));
            writerWaits();
            EXPECT_EQ(app.read(reply.size()), reply);
        }
    }
    EXPECT_EQ(app.read(1, kQuietMs), "");
}

DWORD WINAPI writeOneByteAndEnd(LPVOID device) {
    BYTE in[2] = {kPort, 'T'};
    BYTE out[4];
    DWORD n = 0;
    OVERLAPPED ovl{};
    DeviceIoControl(static_cast<HANDLE>(device), IOCTL_DRV_WRITE, in, sizeof in, out, sizeof out,
                    &n, &ovl);
    return 0;
}

// A byte with nothing after it needs no timer and no further byte: it is written as soon as its
// writer blocks, whatever blocks it, or when the writer's thread ends.
TEST_F(PtyDriver, ALoneByteReachesTheApplicationOnceItsWriterBlocks) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const struct {
        const char* name;
        void (*block)(HANDLE event);
    } cases[] = {
        {"a wait", [](HANDLE e) { WaitForSingleObject(e, 1); }},
        {"a wait for several", [](HANDLE e) { WaitForMultipleObjects(1, &e, FALSE, 1); }},
        {"a sleep", [](HANDLE) { Sleep(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write(kPort, "1"));
        c.block(event);
        EXPECT_EQ(app.read(1), "1");
    }
    HANDLE thread = CreateThread(nullptr, 0, writeOneByteAndEnd, device, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(app.read(1), "T");
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(event);
}

// What a port gathers is bounded: a writer that fills the buffer has it written without
// blocking, so a long run of writes reaches the application while the writer goes on.
TEST_F(PtyDriver, AFullGatherIsWrittenWithoutWaitingForTheWriterToBlock) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    const std::size_t bound = platform::GatherBuffer::kCapacity;
    const std::string data = allByteValues(bound + 8);
    std::promise<void> release;
    std::thread writer([&, released = release.get_future()] {
        for (std::size_t at = 0; at < data.size(); at += 4) write(kPort, data.substr(at, 4));
        released.wait();  // not a block of the system's: nothing put off runs before it
        writerWaits();
    });
    EXPECT_EQ(app.read(bound), data.substr(0, bound));
    release.set_value();
    EXPECT_EQ(app.read(8), data.substr(bound));
    writer.join();
}

// Events between gathered writes change nothing of the order, and bring nothing back: a purge
// of the application's input drops what was still gathered when the driver saw it, the end of
// the connection lets what was gathered go first, a new key lets what the old one opened go
// first.
TEST_F(PtyDriver, EventsBetweenGatheredWritesNeitherReorderNorBringBytesBack) {
    App app(link());
    app.makeRaw();
    expectCommand(kPort, DRV_CMD_OPEN);
    {
        SCOPED_TRACE("a purge");
        ASSERT_TRUE(write(kPort, "written;"));
        writerWaits();
        ASSERT_TRUE(write(kPort, "gathered;"));
        app.flush(TCIFLUSH);
        // Waited for on another thread: this one, the writer, does not block before the driver
        // has seen the purge.
        std::thread([&] { expectCommand(kPort, DRV_CMD_PURGE_RX); }).join();
        ASSERT_TRUE(write(kPort, "after"));
        writerWaits();
        EXPECT_EQ(app.read(5), "after");
    }
    {
        SCOPED_TRACE("the connection ends");
        ASSERT_TRUE(write(kPort, "before the end;"));
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        ASSERT_TRUE(write(kPort, "next"));
        writerWaits();
        EXPECT_EQ(app.read(19), "before the end;next");
    }
    {
        SCOPED_TRACE("a new key");
        const DrvKeyBlock oldKey = keyBlock(128);
        const DrvKeyBlock newKey = keyBlock(256);
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        ASSERT_TRUE(keylessSubf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        ASSERT_TRUE(sendKey(kPort, oldKey));
        const std::string before = sealFromServer(oldKey, "old key;", 64);
        for (std::size_t at = 0; at < before.size(); at += 4)
            ASSERT_TRUE(write(kPort, before.substr(at, 4)));
        ASSERT_TRUE(sendKey(kPort, newKey));
        const std::string after = sealFromServer(newKey, "new key", 64);
        for (std::size_t at = 0; at < after.size(); at += 4)
            ASSERT_TRUE(write(kPort, after.substr(at, 4)));
        writerWaits();
        EXPECT_EQ(app.read(15), "old key;new key");
    }
    {
        SCOPED_TRACE("the connection ends while the application does not read");
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CLOSED));
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        // Far more than the pseudo-terminal holds: the writer waits for room.
        std::atomic<bool> returned{false};
        std::thread writer([&] {
            write(kPort, std::string(256 * 1024, 'o'));
            returned = true;
        });
        EXPECT_TRUE(vsptest::waitUntil(
            [&] {
                subf(kPort, DRV_SUBF_CLOSED);
                return returned.load();
            },
            10s));
        writer.join();
        ASSERT_TRUE(subf(kPort, DRV_SUBF_CONNECTED_TRANSPARENT));
        ASSERT_TRUE(write(kPort, "fresh"));
        writerWaits();
        // What the pseudo-terminal took of the old connection, then the new one's bytes only.
        std::string got;
        while (!got.ends_with("fresh")) {
            const std::string part = app.read(1);
            if (part.empty()) break;
            got += part;
        }
        ASSERT_TRUE(got.ends_with("fresh")) << got.size() << " bytes";
        EXPECT_EQ(got.find_first_not_of('o'), got.size() - 5);
    }
    EXPECT_EQ(app.read(1, kQuietMs), "");
}

// ----- a real serial program
// ------------------------------------------------------------------------

TEST_F(PtyDriver, PyserialTalksThroughThePort) {
    if (vsptest::runProgram({"/usr/bin/python3", "-c", "import serial"}) != 0)
        GTEST_SKIP() << "python3-serial is not installed";
    const std::string script =
        "import serial, sys\n"
        "s = serial.Serial(sys.argv[1], baudrate=115200, rtscts=True, timeout=10)\n"
        "s.write(bytes(range(256)))\n"
        "s.flush()\n"
        "got = s.read(4)\n"
        "sys.exit(0 if got == b'\\x00\\xffok' else 1)\n";
    vsptest::ChildProcess child({"/usr/bin/python3", "-c", script, link()});

    // Commands until pyserial's settings show: with the open when they came before it was
    // noticed, else in a settings command (pyserial also purges on open).
    DWORD seen = 0;
    DrvCommandOutput last{};
    while (!(last.baud == 115200 && last.flow == DRV_FLOW_RTSCTS)) {
        const auto c = command(kPort);
        ASSERT_TRUE(c.has_value()) << "seen 0x" << std::hex << seen << std::dec << ", last baud "
                                   << last.baud << " flow " << last.flow;
        seen |= c->bits;
        last = *c;
    }
    EXPECT_TRUE(seen & DRV_CMD_OPEN);
    EXPECT_EQ(last.line, k8N1);

    std::string expected;
    for (int i = 0; i < 256; ++i) expected += static_cast<char>(i);
    EXPECT_EQ(readAll(kPort, 256), expected);
    ASSERT_TRUE(write(kPort, std::string("\x00\xffok", 4)));
    writerWaits();
    EXPECT_EQ(child.wait(20s), 0) << child.err();
    // The engine's reader comes back for more, which lets the close go; whatever came before,
    // the close comes last.
    issueRead(kPort);
    DWORD bits = 0;
    while (!(bits & DRV_CMD_CLOSE)) {
        const auto c = command(kPort);
        ASSERT_TRUE(c.has_value());
        bits = c->bits;
    }
}

}  // namespace
