// GetFullPathNameA: absolute names by their text alone.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileio.h"

namespace {

// Returns 0, which GetFullPathNameA gives for failure, after setting the last error.
DWORD fail(LONG code) {
    SetLastError(static_cast<DWORD>(code));
    return 0;
}

bool currentDirectory(std::string* out) {
    std::vector<char> buffer(256);
    // getcwd reports ERANGE when the buffer is too short, so the size doubles from 256 until it
    // fits; any other error gives up.
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) return false;
        buffer.resize(buffer.size() * 2);
    }
    *out = buffer.data();
    return true;
}

}  // namespace

DWORD GetFullPathNameA(LPCSTR fileName, DWORD bufferLength, LPSTR buffer, LPSTR* filePart) {
    if (!fileName || !*fileName) return fail(ERROR_INVALID_NAME);
    std::string whole;
    if (fileName[0] != '/') {
        if (!currentDirectory(&whole)) return fail(ERROR_PATH_NOT_FOUND);
        whole += '/';
    }
    whole += fileName;

    // The parts are views into whole, which must outlive them.
    std::vector<std::string_view> parts;
    std::string_view rest(whole);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        // A ".." at the root is dropped: "/../a" gives "/a"; the empty parts from doubled slashes
        // are skipped, and so is ".".
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    std::string full;
    for (const auto part : parts) (full += '/') += part;
    // A name that ends with a slash keeps it, as Windows keeps a trailing backslash, and then
    // has no file part.
    if (full.empty() || whole.back() == '/') full += '/';
    // When the buffer is null or too short, nothing is written and the size needed, terminator
    // included, is returned; on success the length without the terminator is returned, so "/tmp/a"
    // needs 7 and returns 6.
    if (full.size() + 1 > bufferLength || !buffer) return static_cast<DWORD>(full.size() + 1);
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    // The file part points into the caller's buffer, just after the last slash.
    if (filePart) {
        const auto last = full.find_last_of('/');
        *filePart = full.back() == '/' ? nullptr : buffer + last + 1;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(full.size());
}
