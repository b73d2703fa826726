// Process entry for programs written with a WinMain entry: the command line is passed as one
// string, as Windows hands it over, and the exit code is WinMain's result.
#include <string>

#include "platform/kernel.h"

int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    constexpr int kShowNormal = 1;
    return WinMain(GetModuleHandleA(nullptr), nullptr, commandLine.data(), kShowNormal);
}
