// The device search against a device that never stops answering: the collection on an
// interface ends at its limit (a few times T) instead of waiting for a silence that never comes,
// and the search hands its result back. On loopback, with the discover query sent to the
// scripted device's address; it takes several seconds, hence an integration test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "config/discovery/collect.h"
#include "config/discovery/device_search.h"
#include "platform/winsock.h"
#include "support/devsim_support.h"

namespace {

using namespace discovery;
using namespace std::chrono_literals;

TEST(DiscoveryLimits, ADeviceThatKeepsAnsweringCannotHoldTheSearch) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const std::string ifIp = vsptest::uniqueLoopbackAddress();
    const std::string deviceIp = vsptest::uniqueLoopbackAddress();
    SOCKET device = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kDevicePort);
    at.sin_addr.s_addr = inet_addr(deviceIp.c_str());
    ASSERT_EQ(bind(device, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    DWORD ms = 5000;
    setsockopt(device, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);

    // Answers the discover query every 20 ms for 15 s, and nothing else.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        char query[64];
        sockaddr_in from{};
        int length = sizeof from;
        if (recvfrom(device, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length) !=
            18)
            return;
        std::vector<char> reply(30, 0);
        reply[3] = static_cast<char>(0xF7);
        reply[8] = 'X';
        reply[9] = '1';
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (!stop && std::chrono::steady_clock::now() < end) {
            sendto(device, reply.data(), static_cast<int>(reply.size()), 0,
                   reinterpret_cast<sockaddr*>(&from), sizeof from);
            std::this_thread::sleep_for(20ms);
        }
    });

    SearchRequest request;
    request.timeoutSeconds = 1;
    request.interfaces = std::vector<NetInterface>{
        {IFF_UP | IFF_BROADCAST, inet_addr(ifIp.c_str()), inet_addr("255.0.0.0")}};
    request.discoverAddr = at.sin_addr.s_addr;
    DeviceSearch search;
    const auto start = std::chrono::steady_clock::now();
    const auto found = search.Run(request);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    flood.join();
    closesocket(device);
    WSACleanup();

    // The collection ends by 4 T + 1 s; the one device left after duplicate removal then costs
    // at most 2 T of unanswered queries.
    EXPECT_LT(took, 9s);
    EXPECT_GE(took, 4s);
    ASSERT_FALSE(found.empty());
    EXPECT_LE(found.size(), kMaxDevicesPerInterface);
    std::size_t listed = 0;
    for (const auto& r : found) listed += !r.duplicate;
    EXPECT_EQ(listed, 1u);
}

}  // namespace
