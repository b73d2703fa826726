// Creates the named mutex given as argument and prints "exists" or "new". With "hold" it then
// keeps the mutex until killed.
#include <cstdio>
#include <cstring>

#include "platform/kernel.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    HANDLE mutex = CreateMutexA(nullptr, TRUE, argv[1]);
    if (mutex == nullptr) return 1;
    std::printf("%s\n",
                GetLastError() == static_cast<DWORD>(ERROR_ALREADY_EXISTS) ? "exists" : "new");
    std::fflush(stdout);
    if (argc > 2 && std::strcmp(argv[2], "hold") == 0) Sleep(INFINITE);
    CloseHandle(mutex);
    return 0;
}
