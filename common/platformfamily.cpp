/*
 * Sets isNT to 1 only when GetVersionExA reports the NT platform; on failure it stays 0 and -1 is
 * returned.
 */
#include "common/settings.h"
#include "platform/system.h"

int InitPlatformFamily() {
    isNT = 0;
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) return -1;
    if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) isNT = 1;
    return 0;
}
