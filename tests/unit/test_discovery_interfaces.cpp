// The interface list the search starts from: WSAIoctl(SIO_GET_INTERFACE_LIST), its reading into
// room for ten entries, the "Interfaces" box, and the stored time-out of the search.
#include <gtest/gtest.h>

#include <cstring>

#include "common/regkey.h"
#include "common/regvalue.h"
#include "config/discovery/interfaces.h"
#include "config/discovery/search_timeout.h"
#include "platform/interface_list.h"
#include "platform/msgbox.h"
#include "platform/winsock.h"
#include "support/test_env.h"

namespace {

using namespace discovery;
using platform::TestInterface;

// inet_addr gives network byte order, the order of the INTERFACE_INFO and NetInterface fields it
// is compared with.
ULONG ip(const char* text) {
    return inet_addr(text);
}

// TearDown passes std::nullopt so later tests read the machine's own interfaces again, as
// TheMachinesListHasItsLoopbackInterface needs.
class InterfaceList : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override {
        platform::SetInterfaceListForTests(std::nullopt);
        WSACleanup();
    }
    static std::vector<TestInterface> list(int n) {
        std::vector<TestInterface> l;
        for (int i = 0; i < n; ++i)
            l.push_back({htonl(0x0A000001U + (static_cast<ULONG>(i) << 8)), ip("255.255.255.0"),
                         htonl(0x0A0000FFU + (static_cast<ULONG>(i) << 8)),
                         IFF_UP | IFF_BROADCAST | IFF_MULTICAST});
        return l;
    }
};

// Each INTERFACE_INFO is 76 bytes, a flags word and three 24-byte sockaddr_gen. Two interfaces
// therefore fill 2 * 76 = 152 bytes of the three-entry buffer.
TEST_F(InterfaceList, WsaIoctlWritesOne76ByteEntryPerAddress) {
    platform::SetInterfaceListForTests(std::vector<TestInterface>{
        {ip("127.0.0.1"), ip("255.0.0.0"), 0, IFF_UP | IFF_LOOPBACK},
        {ip("192.168.7.20"), ip("255.255.255.0"), ip("192.168.7.255"), IFF_BROADCAST}});
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET);
    unsigned char buffer[3 * 76];
    // The 0xCC fill shows which bytes WSAIoctl wrote.
    std::memset(buffer, 0xCC, sizeof buffer);
    DWORD bytes = 0;
    ASSERT_EQ(WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, buffer, sizeof buffer, &bytes,
                       nullptr, nullptr),
              0);
    EXPECT_EQ(bytes, 152u);
    INTERFACE_INFO second;
    std::memcpy(&second, buffer + 76, sizeof second);
    EXPECT_EQ(second.iiFlags, IFF_BROADCAST);
    EXPECT_EQ(second.iiAddress.AddressIn.sin_family, AF_INET);
    EXPECT_EQ(second.iiAddress.AddressIn.sin_addr.s_addr, ip("192.168.7.20"));
    EXPECT_EQ(second.iiNetmask.AddressIn.sin_addr.s_addr, ip("255.255.255.0"));
    EXPECT_EQ(second.iiBroadcastAddress.AddressIn.sin_addr.s_addr, ip("192.168.7.255"));
    EXPECT_EQ(buffer[152], 0xCC);  // nothing beyond the entries

    // Too small for every entry: WSAEFAULT and nothing written.
    std::memset(buffer, 0xCC, sizeof buffer);
    // 151 bytes is one short of two entries, and the call fails whole instead of writing the first
    // entry.
    EXPECT_EQ(
        WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, buffer, 151, &bytes, nullptr, nullptr),
        SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(buffer[0], 0xCC);
    // An unknown control code gives WSAEINVAL.
    EXPECT_EQ(WSAIoctl(s, 0x12345678, nullptr, 0, buffer, sizeof buffer, &bytes, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(s);
    // A closed socket gives WSAENOTSOCK, even for a known code.
    EXPECT_EQ(WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, buffer, sizeof buffer, &bytes,
                       nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(InterfaceList, TheMachinesListHasItsLoopbackInterface) {
    std::vector<NetInterface> found;
    ASSERT_EQ(ReadInterfaceList(&found), 0);
    bool loopback = false;
    for (const auto& i : found)
        if (i.addr == ip("127.0.0.1"))
            loopback =
                (i.flags & IFF_LOOPBACK) && (i.flags & IFF_UP) && i.netmask == ip("255.0.0.0");
    EXPECT_TRUE(loopback);
}

// Ten is the most that fits. found[9] is interface i = 9.
TEST_F(InterfaceList, ReadsUpToTenInterfacesAndNoneWhenThereAreMore) {
    platform::SetInterfaceListForTests(list(10));
    std::vector<NetInterface> found;
    ASSERT_EQ(ReadInterfaceList(&found), 0);
    ASSERT_EQ(found.size(), 10u);
    EXPECT_EQ(found[9].addr, htonl(0x0A000901U));
    EXPECT_EQ(found[9].netmask, ip("255.255.255.0"));
    EXPECT_EQ(found[9].flags, IFF_UP | IFF_BROADCAST | IFF_MULTICAST);

    platform::SetInterfaceListForTests(list(11));
    // found still holds ten entries when this call starts, so the empty result shows that a failed
    // read clears it rather than keeping the old list.
    EXPECT_EQ(ReadInterfaceList(&found), WSAEFAULT);
    EXPECT_TRUE(found.empty());
}

TEST_F(InterfaceList, TheInterfacesBoxListsAddressMaskAndState) {
    platform::SetInterfaceListForTests(
        std::vector<TestInterface>{{ip("127.0.0.1"), ip("255.0.0.0"), 0, IFF_UP | IFF_LOOPBACK},
                                   {ip("10.1.2.3"), ip("255.255.0.0"), 0, IFF_BROADCAST}});
    platform::RecordingPresenter boxes;
    platform::setPresenter(&boxes);
    ShowInterfaceList();
    platform::setPresenter(nullptr);
    ASSERT_EQ(boxes.count(), 1u);
    const auto box = boxes.boxes()[0];
    EXPECT_EQ(box.caption, "Interfaces");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK));
    EXPECT_EQ(box.text,
              "List of interfaces found on this PC:\n"
              "IP Address\t\tNet Mask\t\t\tStatus\n"
              "===============\t===============\t======"
              "\n127.0.0.1 (loopback)\t255.0.0.0\t\tUP"
              "\n10.1.2.3\t\t255.255.0.0\t\tDOWN");

    // A list that cannot be read shows nothing.
    platform::SetInterfaceListForTests(list(11));
    platform::setPresenter(&boxes);
    ShowInterfaceList();
    platform::setPresenter(nullptr);
    // The count stays at 1: the failed read added no box.
    EXPECT_EQ(boxes.count(), 1u);
}

// With no value stored, the first read gives 1. Zero and negative inputs are stored and returned
// as 1, and a 0 written straight into the key also reads as 1.
TEST(SearchTimeout, ZeroOrMissingReadsAsOneAndOnlyPositiveValuesAreStored) {
    vsptest::TempEnv env;
    EXPECT_EQ(ReadSearchTimeout(), 1u);
    EXPECT_EQ(StoreSearchTimeout(7), 7u);
    EXPECT_EQ(ReadSearchTimeout(), 7u);
    EXPECT_EQ(StoreSearchTimeout(0), 1u);
    EXPECT_EQ(ReadSearchTimeout(), 1u);
    EXPECT_EQ(StoreSearchTimeout(-3), 1u);

    RegKey key;
    ASSERT_EQ(
        key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvane\\Zaruvi Dirizodovu\\3.0", KEY_ALL_ACCESS),
        ERROR_SUCCESS);
    DWORD stored = 0;
    ASSERT_TRUE(QueryDword(key.get(), "TimeoutValue", &stored));
    EXPECT_EQ(stored, 1u);
    // Bypasses StoreSearchTimeout to show that ReadSearchTimeout itself turns a stored 0 into 1.
    ASSERT_EQ(SetDword(key.get(), "TimeoutValue", 0), ERROR_SUCCESS);
    EXPECT_EQ(ReadSearchTimeout(), 1u);
}

}  // namespace
