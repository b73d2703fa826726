// Opens the driver's control device (pty backend, port list from the registry of the caller's
// VSP_REGISTRY) and leaves without closing it, as a process that exits from its entry would.
// Prints "linked" when COM5's link was there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/driver.h"
#include "platform/kernel.h"

int main() {
    const HANDLE device = CreateFileA(DRV_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) return 2;
    const char* dir = std::getenv("VSP_DEVDIR");
    const std::string link = std::string(dir ? dir : "") + "/COM5";
    char target[256];
    if (::readlink(link.c_str(), target, sizeof target) > 0) std::printf("linked\n");
    return 0;
}
