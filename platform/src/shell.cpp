// ShellExecuteA and HtmlHelpA over xdg-open (see platform/shell.h).
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/shell.h"

extern char** environ;

namespace {

constexpr char kOpener[] = "xdg-open";
// Any value above 32 tells success; Windows returns an instance handle there.
constexpr INT_PTR kOpened = 42;

std::string slashed(LPCSTR file) {
    std::string path = file;
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The opener on the PATH, as execvp would find it; empty when there is none.
std::string findOpener() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + kOpener;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// "scheme://...": a page for the browser, not a file, so there is nothing on disk to check.
// A scheme is a letter and then letters, digits, '+', '-' or '.'.
bool isUrl(std::string_view file) {
    const std::size_t end = file.find("://");
    if (end == std::string_view::npos || end == 0 ||
        !std::isalpha(static_cast<unsigned char>(file[0])))
        return false;
    for (const char c : file.substr(0, end))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

INT_PTR ShellExecuteA(HWND /*owner*/, LPCSTR verb, LPCSTR file, LPCSTR /*parameters*/,
                      LPCSTR /*directory*/, int /*showCommand*/) {
    if (verb && *verb && strcasecmp(verb, "open") != 0) return SE_ERR_NOASSOC;
    if (!file || !*file) return SE_ERR_FNF;
    const bool url = isUrl(file);
    const std::string path = url ? std::string(file) : slashed(file);
    if (!url) {
        if (!isDirectory(folderOf(path))) return SE_ERR_PNF;
        if (access(path.c_str(), F_OK) != 0) return SE_ERR_FNF;
        if (access(path.c_str(), R_OK) != 0) return SE_ERR_ACCESSDENIED;
    }
    const std::string opener = findOpener();
    if (opener.empty()) return SE_ERR_NOASSOC;

    char* argv[] = {const_cast<char*>(opener.c_str()), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
    // The opener hands the document to a viewer and ends; nobody waits for it but the reaper.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }).detach();
    return kOpened;
}

HWND HtmlHelpA(HWND caller, LPCSTR file, UINT command, DWORD_PTR data) {
    if (command != HH_HELP_CONTEXT || !file || !*file) return nullptr;
    const std::string mapPath = slashed(file);
    std::ifstream map(mapPath);
    std::string line;
    while (std::getline(map, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        unsigned long context = 0;
        std::string page;
        if (!(fields >> context >> page) || context != data) continue;
        const std::string pagePath = folderOf(mapPath) + "/" + page;
        if (ShellExecuteA(caller, "open", pagePath.c_str(), nullptr, nullptr, SW_SHOWNORMAL) <= 32)
            return nullptr;
        // A token standing for the help window, which belongs to the viewer here.
        static int helpWindowToken;
        return reinterpret_cast<HWND>(&helpWindowToken);
    }
    return nullptr;
}
