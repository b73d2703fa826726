// Names under the reserved top-level domain "invalid" are answered "not found" at once, without
// asking a name server, so a test of a host that does not resolve sends nothing off the machine.
#include <gtest/gtest.h>

#include "platform/winsock.h"

namespace {

class ReservedNames : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

TEST_P(ReservedNames, AreNotFound) {
    WSASetLastError(0);
    EXPECT_EQ(gethostbyname(GetParam()), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(InvalidDomain, ReservedNames,
                         ::testing::Values("nowhere.invalid", "a.b.INVALID", "device.Invalid.",
                                           "invalid"));

}  // namespace
