// Everything the system's code uses of the platform layer, in one include.
#pragma once

#include "platform/dialog.h"
#include "platform/fileio.h"
#include "platform/kernel.h"
#include "platform/msgbox.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/window.h"
#include "platform/wintypes.h"
