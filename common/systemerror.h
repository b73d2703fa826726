// The system's text for the thread's last error, as the set-up messages show it.
#pragma once

#include <cstddef>

constexpr std::size_t SYSTEM_ERROR_TEXT_SIZE = 256;

// Formats "<text> (0x<code>)" for GetLastError() into buffer and returns it: the text without
// its final line break. Empty when the system has no text for the code, or when the text would
// not leave 14 characters for the code.
const char* SystemErrorText(char (&buffer)[SYSTEM_ERROR_TEXT_SIZE]);
