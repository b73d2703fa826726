// The shell's "open a document" and the help viewer, as the configuration program uses them.
//
// ShellExecuteA runs `xdg-open FILE` directly (never through a shell) and does not wait for it;
// the child is reaped in the background. Backslashes in the file name become slashes, so the
// system's "help\topic.htm" paths work; a URL ("http://host") goes to the opener as it is, with
// no file checks. Only the verb "open" (or null) and a file are honoured:
// parameters, the working directory and the show command are accepted and ignored. The result is
// above 32 on success, or one of Windows' result codes: SE_ERR_FNF (2) when the file does not
// exist, SE_ERR_PNF (3) when its folder does not, SE_ERR_ACCESSDENIED (5) when it cannot be
// read, SE_ERR_NOASSOC (31) when there is no xdg-open on the PATH (no program to open
// documents with), 0 when the process cannot be started.
//
// HtmlHelpA stands in for a compiled help file with a plain text map beside the help pages:
// each line of the help file is "CONTEXT PAGE" (a decimal context number, blanks, a page path
// relative to the help file's folder); '#' starts a comment line. Only HH_HELP_CONTEXT is
// given: it opens the context's page with ShellExecuteA. Returns a non-null token when the page
// was opened, null otherwise (missing map, unknown context, or the page could not be opened).
#pragma once

#include "platform/window.h"
#include "platform/wintypes.h"

constexpr INT_PTR SE_ERR_FNF = 2;
constexpr INT_PTR SE_ERR_PNF = 3;
constexpr INT_PTR SE_ERR_ACCESSDENIED = 5;
constexpr INT_PTR SE_ERR_OOM = 8;
constexpr INT_PTR SE_ERR_SHARE = 26;
constexpr INT_PTR SE_ERR_ASSOCINCOMPLETE = 27;
constexpr INT_PTR SE_ERR_DDETIMEOUT = 28;
constexpr INT_PTR SE_ERR_DDEFAIL = 29;
constexpr INT_PTR SE_ERR_DDEBUSY = 30;
constexpr INT_PTR SE_ERR_NOASSOC = 31;
constexpr INT_PTR SE_ERR_DLLNOTFOUND = 32;

// The Windows result is an instance handle; here the number itself.
INT_PTR ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                      int showCommand);

constexpr UINT HH_HELP_CONTEXT = 0x000F;
HWND HtmlHelpA(HWND caller, LPCSTR file, UINT command, DWORD_PTR data);
