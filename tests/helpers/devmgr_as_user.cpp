// Creates the device-manager entries of one port as another user: drops to the user id given,
// calls AddDeviceManagerKeys and prints each message ("info: ..." or "error: ..."), whether the
// take-ownership privilege is still enabled, and the result.
//
//   devmgr_as_user UID PORT
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/devicemanager.h"
#include "platform/security.h"
#include "support/recording_sink.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const auto uid = static_cast<uid_t>(std::atoi(argv[1]));
    if (setgid(uid) != 0 || setuid(uid) != 0) {
        std::perror("setuid");
        return 2;
    }
    vsptest::RecordingSink sink;
    const int result = AddDeviceManagerKeys(sink.reporter(), std::atoi(argv[2]));
    for (const auto& text : sink.infos) std::printf("info: %s\n", text.c_str());
    for (const auto& text : sink.errors) std::printf("error: %s\n", text.c_str());
    std::printf("privilege %s\n", PlatformPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME) ? "on" : "off");
    std::printf("result %d\n", result);
    return 0;
}
