// Placeholder entry until the engine's entry lands.
#include "platform/windows.h"

int WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }
