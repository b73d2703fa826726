// FormatMessageA for the system's own texts: the errors this platform layer gives.
#include <cstdlib>
#include <cstring>

#include "platform/system.h"

namespace {

// Pairs an error code with its message text.
struct SystemText {
    DWORD code;
    const char* text;
};

// Windows' English texts of the errors our calls leave as the last error.
constexpr SystemText kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {14, "Not enough storage is available to complete this operation."},
    {50, "The request is not supported."},
    {87, "The parameter is incorrect."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {183, "Cannot create a file when that file already exists."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {1009, "The configuration registry database is corrupt."},
    {1011, "The configuration registry key could not be opened."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1051,
     "A stop control has been sent to a service that other running services are dependent "
     "on."},
    {1052, "The requested control is not valid for this service."},
    {1057,
     "The account name is invalid or does not exist, or the password is invalid for the "
     "account name specified."},
    {1059, "Circular service dependency was specified."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1065, "The database specified does not exist."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1078, "The name is already in use as either a service name or a service display name."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1313, "A specified privilege does not exist."},
    {1314, "A required privilege is not held by the client."},
    {1336, "The access control list (ACL) structure is invalid."},
    {1338, "The security descriptor structure is invalid."},
    {1460, "This operation returned because the timeout period expired."},
    {1805, "The environment specified is invalid."},
    {3000, "The specified print monitor is unknown."},
};

// A linear search of kTexts. A code that is not listed gives nullptr, which FormatMessageA reports
// as ERROR_MR_MID_NOT_FOUND.
const char* systemText(DWORD code) {
    for (const auto& t : kTexts)
        if (t.code == code) return t.text;
    return nullptr;
}

// The neutral primary language (0, as in MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)) asks for the
// usual search; the texts here are English (primary language 9), in any of its sub-languages.
bool englishOrAny(DWORD languageId) {
    // The low ten bits of a language id are the primary language. Example: 0x0809 gives 9 and is
    // accepted, while 0x0407 gives 7 and is refused.
    const DWORD primary = languageId & 0x3FF;
    return primary == 0 || primary == 0x09;
}

// Sets the last error and returns 0, the character count FormatMessageA reports for every failure.
DWORD fail(LONG code) {
    SetLastError(static_cast<DWORD>(code));
    return 0;
}

}  // namespace

// Only system texts are served. The source and the insert arguments are never read, because none
// of the listed texts has inserts.
DWORD FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD languageId,
                     LPSTR buffer, DWORD size, void* /*arguments*/) {
    // FROM_SYSTEM must be given, and neither FROM_STRING nor FROM_HMODULE may be; otherwise the
    // call fails.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) ||
        (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)))
        return fail(ERROR_INVALID_PARAMETER);
    if (!buffer) return fail(ERROR_INVALID_PARAMETER);
    if (!englishOrAny(languageId)) return fail(ERROR_RESOURCE_LANG_NOT_FOUND);
    const char* found = systemText(messageId);
    if (!found) return fail(ERROR_MR_MID_NOT_FOUND);
    const std::size_t textLength = std::strlen(found);
    // Example: "Access is denied." has 17 characters, so 19 is returned, and the buffer needs 20
    // bytes including the terminating NUL.
    const std::size_t length = textLength + 2;  // the text and its "\r\n"
    char* out = buffer;
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // `size` is then the least the block must hold.
        const std::size_t block = length + 1 > size ? length + 1 : size;
        out = static_cast<char*>(std::malloc(block));
        if (!out) return fail(ERROR_NOT_ENOUGH_MEMORY);
        *reinterpret_cast<char**>(buffer) = out;
    } else if (length + 1 > size) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(out, found, textLength);
    // These three bytes are the line end and the terminating NUL.
    std::memcpy(out + textLength, "\r\n", 3);
    SetLastError(ERROR_SUCCESS);
    // The count excludes the NUL.
    return static_cast<DWORD>(length);
}

// Frees a block from FORMAT_MESSAGE_ALLOCATE_BUFFER and returns null, the value a caller treats as
// success.
HANDLE LocalFree(HANDLE memory) {
    std::free(memory);
    return nullptr;
}
