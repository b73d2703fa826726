// The device search end to end on loopback: devsim answers as a device server on an address of
// its own, and the search's interface is another loopback address given as a broadcast-capable
// interface. The discover query goes to devsim's address instead of the limited broadcast, so
// nothing leaves loopback. The search in network namespaces, with a real broadcast, is in
// tests/integration/test_discovery_netns.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "config/discovery/device_rows.h"
#include "config/discovery/device_search.h"
#include "config/discovery/query_workers.h"
#include "platform/winsock.h"
#include "support/devsim_support.h"
#include "support/test_env.h"

namespace {

using namespace discovery;
using namespace std::chrono_literals;

// Each test gets its own temporary environment, a fresh loopback address for the interface and one
// DeviceSearch that is reused across its runs.
class LoopbackSearch : public ::testing::Test {
  protected:
    // An up, broadcast-capable interface on a loopback address of this test; the mask decides
    // whether devsim's address lies in its subnet.
    SearchRequest request(const vsptest::Devsim& device, const char* mask, int timeout = 1) {
        SearchRequest r;
        r.timeoutSeconds = timeout;
        r.interfaces = std::vector<NetInterface>{
            {IFF_UP | IFF_BROADCAST | IFF_MULTICAST, inet_addr(ifIp_.c_str()), inet_addr(mask)}};
        r.discoverAddr = inet_addr(device.ip().c_str());
        ParseProductFile("\"X1\",\"One\",a,b,\"1\"\r\n\"X2\",\"Two\",a,b,\"2\"\r\n", &r.products);
        return r;
    }
    std::unique_ptr<vsptest::Devsim> devsim(std::vector<std::string> args) {
        // Both flags go in front of the test's own arguments, and each devsim gets its own
        // loopback address.
        args.insert(args.begin(), "--no-control");
        args.insert(args.begin(), "--discovery");
        auto d = std::make_unique<vsptest::Devsim>(vsptest::uniqueLoopbackAddress(),
                                                   env_.path("devsim.log"), args);
        // Checked with EXPECT, so a devsim that fails to start is reported and the test carries on
        // to fail at its own checks.
        EXPECT_TRUE(d->ready());
        return d;
    }
    // The count check comes first because at() throws std::out_of_range for an event without that
    // key.
    static bool queried(const vsptest::Devsim& d, const char* command) {
        for (const auto& e : d.events())
            if (e.count("event") && e.at("event") == "discovery" && e.at("cmd") == command)
                return true;
        return false;
    }

    vsptest::TempEnv env_;
    // An address distinct from any devsim's, so queries can be told apart by sender.
    std::string ifIp_ = vsptest::uniqueLoopbackAddress();
    DeviceSearch search_;
};

TEST_F(LoopbackSearch, FindsADeviceAndAsksItForPortsAndNamesOnEverySearch) {
    auto d = devsim({"--product-id", "X2", "--port-count", "2", "--mac", "0200000000AB",
                     "--device-name", "Lab Box", "--port-name", "Line A", "--port-name", "Line B",
                     "--tcp-port", "4001", "--tcp-port", "4002"});
    const auto req = request(*d, "255.0.0.0");
    // The second search runs on the query workers the first one made.
    for (int round = 0; round < 2; ++round) {
        const auto found = search_.Run(req);
        ASSERT_EQ(found.size(), 1u) << "round " << round;
        const DeviceRecord& r = found[0];
        EXPECT_EQ(r.ip, d->ip());
        EXPECT_FALSE(r.unreachable);
        EXPECT_EQ(r.interfaceAddr, inet_addr(ifIp_.c_str()));
        EXPECT_EQ(r.portCount, 2);
        EXPECT_EQ(r.tcpPorts[0], 4001);
        EXPECT_EQ(r.tcpPorts[1], 4002);
        EXPECT_EQ(r.deviceName, "Lab Box");
        EXPECT_EQ(r.portNames[0], "Line A");
        EXPECT_EQ(r.portNames[1], "Line B");
        // The device is reachable, so the marker is empty. The second row is port 2 with 4002, and
        // the type "Two" comes from the product table.
        const auto rows = DeviceRows(found, req.products);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1], (DeviceRow{"", "Lab Box", "Line B", d->ip(), "4002", "02-00-00-00-00-AB",
                                      "Two"}));
    }
    // The device queries come from the workers' ports on the interface's address.
    const auto f8 = d->waitEvent([](const vsptest::LogEvent& e) {
        return e.at("event") == "discovery" && e.at("cmd") == "f8";
    });
    ASSERT_TRUE(f8);
    const std::string from = f8->at("from");
    EXPECT_EQ(from.substr(0, from.find(':')), ifIp_);
    const int port = std::stoi(from.substr(from.find(':') + 1));
    EXPECT_GE(port, 37531);
    EXPECT_LE(port, 37535);
}

TEST_F(LoopbackSearch, ADeviceOutsideTheInterfacesSubnetIsUnreachableButStillQueried) {
    // The name and port count still arrive, because the device is queried even when unreachable.
    auto d = devsim({"--device-name", "Far"});
    const auto found = search_.Run(request(*d, "255.255.255.255"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].unreachable);
    EXPECT_EQ(found[0].deviceName, "Far");
    EXPECT_EQ(found[0].portCount, 1);
}

TEST_F(LoopbackSearch, IgnoredProductsAreNotListed) {
    // A7 is not in the product table, so the device is dropped before the f8 query is ever sent.
    auto d = devsim({"--product-id", "A7"});
    EXPECT_TRUE(search_.Run(request(*d, "255.0.0.0")).empty());
    EXPECT_FALSE(queried(*d, "f8"));
}

TEST_F(LoopbackSearch, InterfacesThatCannotBroadcastAreNotSearched) {
    // No case has an up, broadcast-capable, non-loopback interface with an address, so no query
    // leaves at all: devsim logs no discovery event within 300 ms.
    auto d = devsim({});
    auto req = request(*d, "255.0.0.0");
    const ULONG addr = inet_addr(ifIp_.c_str());
    const ULONG mask = inet_addr("255.0.0.0");
    const struct {
        const char* what;
        std::vector<NetInterface> list;
    } cases[] = {
        {"only loopback", {{IFF_UP | IFF_BROADCAST | IFF_LOOPBACK, addr, mask}}},
        {"down, no broadcast, no address",
         {{IFF_BROADCAST, addr, mask}, {IFF_UP, addr, mask}, {IFF_UP | IFF_BROADCAST, 0, mask}}},
        {"loopback beside one that is down",
         {{IFF_UP | IFF_LOOPBACK, addr, mask}, {IFF_BROADCAST, addr, mask}}},
    };
    for (const auto& c : cases) {
        req.interfaces = c.list;
        EXPECT_TRUE(search_.Run(req).empty()) << c.what;
    }
    EXPECT_FALSE(d->waitEvent([](const auto& e) { return e.at("event") == "discovery"; }, 300ms));
}

TEST_F(LoopbackSearch, AReplyLaterThanTheTimeOutLeavesItsFieldsUnknown) {
    // Only the f8 answer is delayed, 1500 ms against a 1 s time-out, so its TCP port stays 0 while
    // the name from another query arrives.
    auto d = devsim(
        {"--discovery-delay-cmd", "f8", "--discovery-delay-ms", "1500", "--device-name", "Slow"});
    const auto found = search_.Run(request(*d, "255.0.0.0", 1));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].tcpPorts[0], 0);
    EXPECT_EQ(found[0].deviceName, "Slow");
}

TEST_F(LoopbackSearch, ACancelledSearchLetsGoOfItsThreadsAtOnce) {
    // A silent device and a time-out of 100 s: uncancelled, the collection would take that long.
    auto d = devsim({"--discovery-silent"});
    std::atomic<bool> told{false};
    // A second Start is refused while the first search runs. After Cancel, Wait returns at once
    // with no records and the callback has still run.
    ASSERT_TRUE(search_.Start(request(*d, "255.0.0.0", 100), [&] { told = true; }));
    EXPECT_FALSE(search_.Start(request(*d, "255.0.0.0", 100)));
    ASSERT_TRUE(d->waitEvent([](const auto& e) { return e.at("event") == "discovery"; }));
    const auto start = std::chrono::steady_clock::now();
    search_.Cancel();
    EXPECT_TRUE(search_.Wait().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(told);
    EXPECT_TRUE(search_.Finished());
}

TEST_F(LoopbackSearch, DestroyingTheSearchEndsARunningOne) {
    // The destructor must end a search with a 100 s time-out. The bound allows 7 s.
    auto d = devsim({"--discovery-silent"});
    const auto start = std::chrono::steady_clock::now();
    {
        DeviceSearch search;
        ASSERT_TRUE(search.Start(request(*d, "255.0.0.0", 100)));
        ASSERT_TRUE(d->waitEvent([](const auto& e) { return e.at("event") == "discovery"; }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
}

// A worker's queries against scripted sockets: stray datagrams that reach the worker's port
// while it waits must not be taken for the queried device's answer.
class WorkerQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }

    // Port 0 takes any free port. The 5 s receive time-out makes a missing query fail the test
    // instead of hanging it.
    static SOCKET udp(const std::string& ip, u_short port) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = inet_addr(ip.c_str());
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << ip << ":" << port;
        DWORD ms = 5000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
        return s;
    }
    static std::vector<std::uint8_t> answer(std::uint8_t command, std::uint16_t port,
                                            const char* name) {
        // A 130-byte answer: the command at byte 3, the TCP port low byte first at bytes 24 and
        // 25, and the name from byte 97. The rest stays zero, which terminates the name.
        std::vector<std::uint8_t> b(130, 0);
        b[3] = command;
        b[24] = static_cast<std::uint8_t>(port & 0xFF);
        b[25] = static_cast<std::uint8_t>(port >> 8);
        std::memcpy(b.data() + 97, name, std::strlen(name));
        return b;
    }
    static void sendTo(SOCKET s, const std::vector<std::uint8_t>& b, const sockaddr_in& to) {
        ASSERT_EQ(sendto(s, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<int>(b.size()));
    }
    // Receives the worker's next query on the device socket; returns where it came from.
    static sockaddr_in takeQuery(SOCKET device, std::uint8_t command) {
        // Each query is 18 bytes, with its command at byte 3 as in the answers.
        char q[64];
        sockaddr_in from{};
        int length = sizeof from;
        EXPECT_EQ(recvfrom(device, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &length),
                  18);
        EXPECT_EQ(static_cast<std::uint8_t>(q[3]), command);
        return from;
    }
};

// Only a datagram from the device's own address and kDevicePort that answers the current query
// counts. So the ports query takes 3333, the names query takes "Right", and the late 4444 leaves
// the ports untouched.
TEST_F(WorkerQuery, TakesOnlyTheQueriedDevicesAnswerToThisQuery) {
    const std::string ifIp = vsptest::uniqueLoopbackAddress();
    const std::string deviceIp = vsptest::uniqueLoopbackAddress();
    const std::string otherIp = vsptest::uniqueLoopbackAddress();
    const SOCKET device = udp(deviceIp, kDevicePort);
    const SOCKET deviceOtherPort = udp(deviceIp, 0);
    const SOCKET otherDevice = udp(otherIp, kDevicePort);

    QueryBatch batch;
    batch.timeoutSeconds = 5;
    // Added once before the worker starts, so the reference stays valid while the worker writes
    // through it.
    DeviceRecord& record = batch.records.emplace_back();
    record.interfaceAddr = inet_addr(ifIp.c_str());
    record.ipAddr = inet_addr(deviceIp.c_str());
    record.ip = deviceIp;
    // Worker index 2 makes the worker send from kFirstQueryPort + 2.
    std::thread worker([&] { QueryDevice(record, 2, batch); });

    sockaddr_in from = takeQuery(device, kGetPorts);
    EXPECT_EQ(ntohs(from.sin_port), kFirstQueryPort + 2);
    // What an earlier device answered late, the same device from another port, and this
    // device's own late answer to another query, before the real answer.
    sendTo(otherDevice, answer(kPortsReply, 1111, "Other"), from);
    sendTo(deviceOtherPort, answer(kPortsReply, 2222, "Port"), from);
    sendTo(device, answer(kNamesReply, 0, "Early"), from);
    sendTo(device, answer(kPortsReply, 3333, ""), from);

    from = takeQuery(device, kGetNames);
    sendTo(otherDevice, answer(kNamesReply, 0, "Other"), from);
    sendTo(device, answer(kPortsReply, 4444, ""), from);
    sendTo(device, answer(kNamesReply, 0, "Right"), from);
    worker.join();

    EXPECT_EQ(record.tcpPorts[0], 3333);
    EXPECT_EQ(record.deviceName, "Right");
    for (SOCKET s : {device, deviceOtherPort, otherDevice}) closesocket(s);
}

// The device never answers. With a 100 s time-out, only the cancelled flag lets the worker return
// within 3 s.
TEST_F(WorkerQuery, AStoppedBatchEndsTheWaitEarly) {
    const std::string ifIp = vsptest::uniqueLoopbackAddress();
    const std::string deviceIp = vsptest::uniqueLoopbackAddress();
    const SOCKET device = udp(deviceIp, kDevicePort);
    std::atomic<bool> cancelled{false};
    QueryBatch batch;
    batch.timeoutSeconds = 100;
    batch.cancelled = &cancelled;
    DeviceRecord& record = batch.records.emplace_back();
    record.interfaceAddr = inet_addr(ifIp.c_str());
    record.ipAddr = inet_addr(deviceIp.c_str());
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] { QueryDevice(record, 0, batch); });
    takeQuery(device, kGetPorts);
    cancelled = true;
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    closesocket(device);
}

}  // namespace
