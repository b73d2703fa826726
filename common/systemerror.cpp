/*
 * Formats the thread's last system error as its message text followed by the code in hex, writing
 * into the caller's fixed buffer and returning that buffer.
 */
#include "common/systemerror.h"

#include <cstdio>
#include <cstring>

#include "platform/system.h"

const char* SystemErrorText(char (&buffer)[SYSTEM_ERROR_TEXT_SIZE]) {
    const DWORD error = GetLastError();
    buffer[0] = '\0';
    char text[SYSTEM_ERROR_TEXT_SIZE];
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, text, sizeof text, nullptr);
    // The suffix " (0x", up to eight hex digits, ")" and the terminator need 14 characters, so a
    // 242-character text still fits 256 while a 243-character one leaves the buffer empty.
    if (length == 0 || length + 14 > sizeof buffer) return buffer;
    std::size_t end = std::strlen(text);
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    text[end] = '\0';
    std::snprintf(buffer, sizeof buffer, "%s (0x%x)", text, static_cast<unsigned>(error));
    return buffer;
}
