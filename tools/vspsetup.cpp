// vspsetup: does what a setup program does with the two set-up libraries, so that one command
// makes a machine ready for the redirector and one command removes it again.
//
//   vspsetup install     loads libvspinst.so and calls AuxInstall (no owner window)
//   vspsetup uninstall   loads libvspremove.so and calls UninstInitialize, then
//                        UninstUnInitialize
//
// The libraries' message boxes go to their text presenter: one line each on standard error.
// The libraries are taken from the lib/ folder beside this program's bin/ folder (the build
// tree) or from lib/vsp/ there (the installed layout). Like a setup program, this one stands
// outside the system and loads them with the dynamic loader.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The exports' shape: a window handle and two ignored 32-bit arguments.
using AuxInstallFn = int (*)(void* owner, std::uint32_t, std::uint32_t);
using UninstInitializeFn = int (*)(void* owner, std::uint32_t, std::uint32_t);
using UninstUnInitializeFn = int (*)(std::uint32_t, std::uint32_t, std::uint32_t);

int usage(FILE* out, int status) {
    std::fprintf(
        out,
        "usage: vspsetup install | uninstall\n"
        "  install    register the virtual serial driver and the first virtual COM port\n"
        "             (NT family: the driver service Hvxredsc, Port0 and the port's\n"
        "             device-manager entries; VSP_PLATFORM=95: a Ports device)\n"
        "  uninstall  stop the engine and remove the services, ports, device-manager\n"
        "             entries and the settings' values\n"
        "Messages of the libraries appear as \"Install: ...\" or \"Uninstall: ...\" lines.\n"
        "The registry is VSP_REGISTRY (root: /var/lib/vsp/registry.db); uninstall finds the\n"
        "engine through VSP_RUNTIME_DIR (root: /run/vsp).\n"
        "Exit status: 0 when the library reported success, 1 otherwise.\n");
    return status;
}

std::string programDir() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string dir(path);
    const auto slash = dir.rfind('/');
    return slash == std::string::npos ? "." : dir.substr(0, slash);
}

// Loads the library from the build tree or the installed layout; null after a message.
void* loadLibrary(const char* name) {
    const std::string dir = programDir();
    std::string errors;
    for (const std::string& candidate : {dir + "/../lib/" + name, dir + "/../lib/vsp/" + name}) {
        if (access(candidate.c_str(), F_OK) != 0) continue;
        if (void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
        errors += std::string("\n  ") + dlerror();
    }
    std::fprintf(stderr, "vspsetup: cannot load %s%s\n", name,
                 errors.empty() ? " (not found beside this program)" : errors.c_str());
    return nullptr;
}

void* findExport(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    if (!symbol) std::fprintf(stderr, "vspsetup: the library has no export %s\n", name);
    return symbol;
}

int install() {
    void* library = loadLibrary("libvspinst.so");
    if (!library) return 1;
    auto* auxInstall = reinterpret_cast<AuxInstallFn>(findExport(library, "AuxInstall"));
    if (!auxInstall) return 1;
    const int result = auxInstall(nullptr, 0, 0);
    if (result != 0) {
        std::fprintf(stderr, "vspsetup: installation failed: AuxInstall returned %d\n", result);
        return 1;
    }
    std::printf("vspsetup: installed\n");
    return 0;
}

int uninstall() {
    void* library = loadLibrary("libvspremove.so");
    if (!library) return 1;
    auto* initialize =
        reinterpret_cast<UninstInitializeFn>(findExport(library, "UninstInitialize"));
    auto* uninitialize =
        reinterpret_cast<UninstUnInitializeFn>(findExport(library, "UninstUnInitialize"));
    if (!initialize || !uninitialize) return 1;
    // The clean-up never fails the uninstallation; what went wrong is in its messages above.
    initialize(nullptr, 0, 0);
    uninitialize(0, 0, 0);
    std::printf("vspsetup: uninstalled\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return usage(stderr, 1);
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)
        return usage(stdout, 0);
    if (std::strcmp(argv[1], "install") == 0) return install();
    if (std::strcmp(argv[1], "uninstall") == 0) return uninstall();
    return usage(stderr, 1);
}
