// Reading and writing single registry values as the set-up code stores them.
#pragma once

#include "platform/registry.h"

// Reads a value of at most size - 1 bytes into text, zero-filled first, so that a text stored
// without its terminator still ends in one. False when it is missing or longer.
bool QueryText(HKEY key, LPCSTR name, char* text, DWORD size);
bool QueryDword(HKEY key, LPCSTR name, DWORD* value);
LSTATUS SetDword(HKEY key, LPCSTR name, DWORD value);
// A REG_SZ with its terminating zero counted in the data (withZero) or left out.
LSTATUS SetText(HKEY key, LPCSTR name, const char* text, bool withZero);
