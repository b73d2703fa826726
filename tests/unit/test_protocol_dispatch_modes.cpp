// The port operations by connection mode: frames on the port's channel, two-byte commands on its
// data socket, or nothing. The control connection goes to a loopback listener of the test (on
// port 11000 of an address of this process's own), the data connection is a loopback pair, and
// what each peer receives before a marker is what the operation sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/ports.h"
#include "engine/protocol.h"
#include "engine/streams.h"
#include "support/devsim_support.h"
#include "support/engine_window.h"
#include "support/test_env.h"
#include "winsock_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// The comPort and portCfg index that configure sets up and that every Send* call in runOp targets.
constexpr int kPort = 5;
constexpr BYTE kId = 0x21;  // the id the fixture binds the channel to
// Written to both connections after each operation so readUntilMarker can cut off exactly what the
// operation sent; an expected output that itself ended with these bytes would stop the read early.
const Bytes kMarker = {0x00, 'M', 'A', 'R', 'K', 0x00};

// configure maps each mode onto port state: a channel for Control and ListeningControl,
// transparent for those two plus Transparent, SS_READY only for NotConnected, and CONN_LISTENING
// for the two Listening modes.
enum class Mode {
    Control,           // channel on a stream; data transparent
    Inband,            // no channel, data carries in-band commands
    Transparent,       // no channel, clean data (raw)
    ListeningControl,  // a listening port that has a channel
    ListeningInband,   // a listening port without one
    NotConnected,      // in-band, but sockState is not "connected"
};

enum class Op {
    Settings,
    Caps,
    Break,
    FlushRx,
    FlushTx,
    RaiseRts,
    LowerRts,
    RaiseDtr,
    LowerDtr,
    StatReq
};

// Cases that give fewer values keep the remaining defaults, so {9600, 1, 3} still marks all three
// settings as changed, while {9600, 2, 0x1B, 0, 0, 1} marks only the line as changed.
struct Settings {
    DWORD baud = 9600, flow = 1, line = 3;
    DWORD baudChanged = 1, flowChanged = 1, lineChanged = 1;
};

// control and data are the exact bytes each peer must receive before the marker; traced marks the
// cases whose stderr must carry the ignored-break trace line.
struct ModeCase {
    const char* name;
    Mode mode;
    Op op;
    Settings settings;
    Bytes control;  // bytes on the control connection
    Bytes data;     // bytes on the data connection
    bool traced = false;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds the expected CMD_CONTROL frame: 0xFF, command, kId, bit count, then the bits; ctl({0x00,
// 0x04}) gives FF, CMD_CONTROL, 21, 02, 00, 04.
Bytes ctl(std::initializer_list<BYTE> bits) {
    Bytes f = {0xFF, CMD_CONTROL, kId, static_cast<BYTE>(bits.size())};
    for (const BYTE b : bits) f.push_back(b);
    return f;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<ModeCase>& cases() {
    // Every frame is 0xFF, command, channel id, payload length, payload; 9600 goes as the one-byte
    // code 4.
    static const Bytes baud9600 = {0xFF, CMD_BAUD, kId, 1, 4};
    static const Bytes flow1 = {0xFF, CMD_FLOW, kId, 1, 1};
    static const Bytes line3 = {0xFF, CMD_LINE, kId, 1, 3};
    // A changed uncoded rate goes as four big-endian bytes (14400 = 0x00003840). The in-band byte
    // ORs the baud code with 0x10 for flow 1 or 0x20 for flow 2: 9600 gives 0x04|0x10 = 0x14,
    // 115200 gives 0x08|0x20 = 0x28, and 921600 with flow 7 gives 0x0C alone.
    static const std::vector<ModeCase> all = {
        // Settings.
        {"ControlSendsEachChangedSettingInOrder",
         Mode::Control,
         Op::Settings,
         {},
         baud9600 + flow1 + line3,
         {}},
        {"ControlSendsOnlyChangedSettings",
         Mode::Control,
         Op::Settings,
         {9600, 2, 0x1B, 0, 0, 1},
         {0xFF, CMD_LINE, kId, 1, 0x1B},
         {}},
        {"ControlSendsUncodedRateAsFourBytes",
         Mode::Control,
         Op::Settings,
         {14400, 0, 3, 1, 0, 0},
         {0xFF, CMD_BAUD, kId, 4, 0x00, 0x00, 0x38, 0x40},
         {}},
        {"ControlSendsRateZeroAsFourBytes",
         Mode::Control,
         Op::Settings,
         {0, 0, 3, 1, 0, 0},
         {0xFF, CMD_BAUD, kId, 4, 0, 0, 0, 0},
         {}},
        {"Control600IsCode9",
         Mode::Control,
         Op::Settings,
         {600, 0, 3, 1, 0, 0},
         {0xFF, CMD_BAUD, kId, 1, 9},
         {}},
        {"ControlNothingChangedSendsNothing",
         Mode::Control,
         Op::Settings,
         {9600, 1, 3, 0, 0, 0},
         {},
         {}},
        {"Inband9600HardwareFlow", Mode::Inband, Op::Settings, {9600, 1, 3}, {}, {0xFF, 0x14}},
        {"Inband115200SoftwareFlow", Mode::Inband, Op::Settings, {115200, 2, 3}, {}, {0xFF, 0x28}},
        {"Inband600NoFlow", Mode::Inband, Op::Settings, {600, 0, 3}, {}, {0xFF, 0x09}},
        {"InbandOtherFlowCodesSetNoBit",
         Mode::Inband,
         Op::Settings,
         {921600, 7, 3},
         {},
         {0xFF, 0x0C}},
        {"InbandUncodedRateSendsNothing", Mode::Inband, Op::Settings, {14400, 1, 3}, {}, {}},
        {"InbandRateZeroSendsNothing", Mode::Inband, Op::Settings, {0, 1, 3}, {}, {}},
        {"TransparentSendsNoSettings", Mode::Transparent, Op::Settings, {}, {}, {}},
        {"ListeningSendsNoSettings", Mode::ListeningControl, Op::Settings, {}, {}, {}},
        {"ListeningInbandSendsNoSettings", Mode::ListeningInband, Op::Settings, {}, {}, {}},
        {"NotConnectedSendsNoSettings", Mode::NotConnected, Op::Settings, {}, {}, {}},
        // Break.
        {"ControlBreak", Mode::Control, Op::Break, {}, ctl({0x00, 0x04}), {}},
        {"InbandBreak", Mode::Inband, Op::Break, {}, {}, {0xFF, 0x40}},
        {"TransparentBreakIsOnlyTraced", Mode::Transparent, Op::Break, {}, {}, {}, true},
        {"ListeningBreakIsOnlyTraced", Mode::ListeningControl, Op::Break, {}, {}, {}, true},
        {"ListeningInbandBreakIsOnlyTraced", Mode::ListeningInband, Op::Break, {}, {}, {}, true},
        // Control bits.
        {"ControlFlushRx", Mode::Control, Op::FlushRx, {}, ctl({0x00, 0x01}), {}},
        {"ControlFlushTx", Mode::Control, Op::FlushTx, {}, ctl({0x00, 0x02}), {}},
        {"ControlRaiseRts", Mode::Control, Op::RaiseRts, {}, ctl({0x10}), {}},
        {"ControlLowerRts", Mode::Control, Op::LowerRts, {}, ctl({0x08}), {}},
        {"ControlRaiseDtr", Mode::Control, Op::RaiseDtr, {}, ctl({0x04}), {}},
        {"ControlLowerDtr", Mode::Control, Op::LowerDtr, {}, ctl({0x02}), {}},
        {"ControlCaps",
         Mode::Control,
         Op::Caps,
         {},
         {0xFF, CMD_CAPS, kId, 6, 0, 0, 0, 0, 0xFF, 0x0F},
         {}},
        {"InbandFlushRxSendsNothing", Mode::Inband, Op::FlushRx, {}, {}, {}},
        {"InbandRaiseDtrSendsNothing", Mode::Inband, Op::RaiseDtr, {}, {}, {}},
        {"InbandLowerDtrSendsNothing", Mode::Inband, Op::LowerDtr, {}, {}, {}},
        {"InbandCapsSendsNothing", Mode::Inband, Op::Caps, {}, {}, {}},
        {"InbandStatReqSendsNothing", Mode::Inband, Op::StatReq, {}, {}, {}},
        {"ListeningFlushTxSendsNothing", Mode::ListeningControl, Op::FlushTx, {}, {}, {}},
        {"ListeningCapsSendsNothing", Mode::ListeningControl, Op::Caps, {}, {}, {}},
        {"ListeningStatReqSendsNothing", Mode::ListeningControl, Op::StatReq, {}, {}, {}},
    };
    return all;
}

// Maps each Op onto the engine's Send* function for kPort and returns its result; every case
// expects 0, even in modes that send nothing, and -1 comes only from a value outside the enum.
int runOp(Op op) {
    switch (op) {
        case Op::Settings:
            return SendSettings(kPort);
        case Op::Caps:
            return SendCaps(kPort);
        case Op::Break:
            return SendBreak(kPort);
        case Op::FlushRx:
            return SendFlushRx(kPort);
        case Op::FlushTx:
            return SendFlushTx(kPort);
        case Op::RaiseRts:
            return SendRaiseRts(kPort);
        case Op::LowerRts:
            return SendLowerRts(kPort);
        case Op::RaiseDtr:
            return SendRaiseDtr(kPort);
        case Op::LowerDtr:
            return SendLowerDtr(kPort);
        case Op::StatReq:
            return SendStatReq(kPort);
    }
    return -1;
}

// Reads from a blocking socket until `marker` ends what arrived; returns what came before it.
Bytes readUntilMarker(SOCKET s, const Bytes& marker) {
    // The tail is compared after every recv, so a marker split across reads still ends the loop
    // once it is complete; the socket is blocking, so if the marker never arrives the test hangs
    // instead of failing.
    Bytes got;
    while (got.size() < marker.size() ||
           !std::equal(marker.begin(), marker.end(), got.end() - marker.size())) {
        char buf[256];
        const int n = recv(s, buf, sizeof buf, 0);
        // 0 means the peer closed and a negative value means an error; the failure is recorded and
        // whatever arrived is returned with no marker removed.
        if (n <= 0) {
            ADD_FAILURE() << "peer closed or failed: " << WSAGetLastError();
            return got;
        }
        got.insert(got.end(), buf, buf + n);
    }
    // Drops the marker, leaving only the bytes that came before it.
    got.resize(got.size() - marker.size());
    return got;
}

using wstest::endpoint;

// SO_REUSEADDR lets the fixed control port be bound again while an earlier socket on it lingers.
// Port 0 lets the system choose a port, which is read back with getsockname. On a bind or listen
// failure the socket is closed and INVALID_SOCKET is returned.
SOCKET listenOn(ULONG addr, u_short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    const BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    const sockaddr_in sa = endpoint(addr, port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 4) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

class PortModes : public ::testing::TestWithParam<ModeCase> {
  protected:
    // Tracing is switched on through the environment before the engine starts, because the traced
    // cases read that trace back from stderr; a failed ASSERT here returns from setup and skips
    // everything after it.
    static void SetUpTestSuite() {
        env = std::make_unique<vsptest::TempEnv>();
        env->set("VSP_TRACE", "1");
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
        ASSERT_EQ(CSInit(), 0);
        window = std::make_unique<vsptest::EngineWindowThread>();
        ASSERT_NE(window->window(), nullptr);

        // The device's control port, and the stream the channel lives on.
        const ULONG addr = inet_addr(vsptest::uniqueLoopbackAddress().c_str());
        // The listener must already accept on CS_CONTROL_PORT of this process's address before
        // CSAddStream connects to it; it is closed at the end of setup, while the accepted
        // controlPeer stays open.
        OwnedSocket listener(listenOn(addr, CS_CONTROL_PORT));
        ASSERT_NE(listener.get(), INVALID_SOCKET) << WSAGetLastError();
        ASSERT_EQ(CSAddStream(addr, htons(14001), kPort, 0, &channel), 0);
        ASSERT_NE(channel, nullptr);
        // The stream's connection waits in the listen backlog, so it can be accepted after
        // CSAddStream returns.
        controlPeer.reset(accept(listener.get(), nullptr, nullptr));
        ASSERT_NE(controlPeer.get(), INVALID_SOCKET);
        // The stream opened with its version; the rest of the suite reads only what follows.
        const Bytes ver = {0xFF, CMD_VER, 0xFF, 1, 3};
        // The version frame (unbound id 0xFF, version 3) is used as the marker: nothing may come
        // before it, and reading it means each case's reads start after it.
        ASSERT_EQ(readUntilMarker(controlPeer.get(), ver), Bytes{});
        {
            // Binds the channel to kId under the stream lock; every expected control frame carries
            // this id.
            CSLock lock;
            channel->id = kId;
        }

        // The data connection: a loopback pair.
        OwnedSocket dataListener(listenOn(htonl(INADDR_LOOPBACK), 0));
        sockaddr_in sa{};
        int length = sizeof sa;
        getsockname(dataListener.get(), reinterpret_cast<sockaddr*>(&sa), &length);
        dataClient.reset(socket(AF_INET, SOCK_STREAM, 0));
        // A blocking connect completes against the listen backlog before accept; dataClient
        // becomes the port's socket, and dataPeer receives whatever the port sends.
        ASSERT_EQ(connect(dataClient.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        dataPeer.reset(accept(dataListener.get(), nullptr, nullptr));
        ASSERT_NE(dataPeer.get(), INVALID_SOCKET);
    }

    // The port's pointers to the channel and the data socket are cleared before CSClosePort and
    // the socket resets, so the port no longer refers to them once they are closed.
    static void TearDownTestSuite() {
        comPort[kPort].cs = nullptr;
        portCfg[kPort].socket = 0;
        CSClosePort(channel);
        dataPeer.reset();
        dataClient.reset();
        controlPeer.reset();
        window.reset();
        WSACleanup();
        env.reset();
    }

    // The port's fields persist between parameterised cases, so every field an operation reads is
    // rewritten here, including the changed flags.
    static void configure(Mode mode, const Settings& s) {
        ComPort& p = comPort[kPort];
        const bool hasChannel = mode == Mode::Control || mode == Mode::ListeningControl;
        const bool listening = mode == Mode::ListeningControl || mode == Mode::ListeningInband;
        p.cs = hasChannel ? channel : nullptr;
        p.transparent = (hasChannel || mode == Mode::Transparent) ? 1 : 0;
        p.sockState = mode == Mode::NotConnected ? SS_READY : SS_CONNECTED;
        portCfg[kPort].connState = listening ? CONN_LISTENING : CONN_CONNECTED;
        // The data socket is set in every mode, so an empty data expectation shows that the
        // operation chose not to write.
        portCfg[kPort].socket = dataClient.get();
        p.baud = s.baud;
        p.flow = s.flow;
        p.line = s.line;
        p.baudChanged = s.baudChanged;
        p.flowChanged = s.flowChanged;
        p.lineChanged = s.lineChanged;
    }

    static std::unique_ptr<vsptest::TempEnv> env;
    static std::unique_ptr<vsptest::EngineWindowThread> window;
    static CSPort* channel;
    static OwnedSocket controlPeer, dataClient, dataPeer;
};

std::unique_ptr<vsptest::TempEnv> PortModes::env;
std::unique_ptr<vsptest::EngineWindowThread> PortModes::window;
CSPort* PortModes::channel = nullptr;
OwnedSocket PortModes::controlPeer, PortModes::dataClient, PortModes::dataPeer;

TEST_P(PortModes, SendsWhatTheModeAllows) {
    const ModeCase& c = GetParam();
    configure(c.mode, c.settings);

    // Only the operation's own stderr is captured, so the trace checks see nothing from the marker
    // writes.
    testing::internal::CaptureStderr();
    EXPECT_EQ(runOp(c.op), 0);
    const std::string trace = testing::internal::GetCapturedStderr();

    // The control marker goes through the stream with CSWrite and the data marker goes straight to
    // the data socket, each after whatever the operation sent on that connection.
    ASSERT_EQ(CSWrite(kMarker.data(), channel->owner, static_cast<int>(kMarker.size())), 0);
    ASSERT_EQ(send(dataClient.get(), reinterpret_cast<const char*>(kMarker.data()),
                   static_cast<int>(kMarker.size()), 0),
              static_cast<int>(kMarker.size()));
    EXPECT_EQ(readUntilMarker(controlPeer.get(), kMarker), c.control);
    EXPECT_EQ(readUntilMarker(dataPeer.get(), kMarker), c.data);

    if (c.traced) {
        // rfind with start 0 checks that the captured output begins with the trace prefix.
        EXPECT_EQ(trace.rfind("    [", 0), 0u) << trace;
        EXPECT_NE(trace.find("]vsprelay: Iface32: ignoring send break\n"), std::string::npos)
            << trace;
    } else {
        EXPECT_EQ(trace.find("Iface32"), std::string::npos) << trace;
    }
    // Also holds for ControlNothingChangedSendsNothing, whose flags were already 0.
    if (c.mode == Mode::Control && c.op == Op::Settings) {
        // Sent settings are no longer "changed".
        EXPECT_EQ(comPort[kPort].baudChanged.load(), 0u);
        EXPECT_EQ(comPort[kPort].flowChanged.load(), 0u);
        EXPECT_EQ(comPort[kPort].lineChanged.load(), 0u);
    }
}

// Test names come from each case's name, so the names must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Ops, PortModes, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
