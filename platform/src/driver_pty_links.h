// The pty backend's ports: their COM names, read from the registry as the engine reads them, and
// the links under VSP_DEVDIR through which applications find them.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>

#include "platform/driver.h"

namespace platform {

// The COM name of each port index, empty where the port list has none. NT family: the driver's
// service key (NumPorts, at most 64; "Port%d" holds the COM number). 95 family: the subkeys of
// Enum\Root\Ports whose Mfg is "Halvane", in order, named by their PORTNAME.
std::array<std::string, DRV_MAX_PORTS> readPortNames();

// The group whose members may open the virtual ports, as they may the machine's serial ports.
inline constexpr char kSerialGroup[] = "dialout";
std::optional<gid_t> serialGroup();

// VSP_DEVDIR, else the runtime directory's "dev"; created when missing (mode 0750 and the serial
// group where it exists, else 0755: traversable, as /dev is). None when it is not a directory of
// ours that only we may write to; the reason is written on standard error.
std::optional<std::string> portLinkDirectory();

// Gives a pty slave to the serial group, mode 0660, where that group exists; else 0600.
void shareWithSerialGroup(const std::string& slave);

// Makes `link` a symbolic link to `target`, atomically replacing a link that is already there
// (a stale one from an engine that was killed). Anything else in the way is left alone: false.
// A link made here is removed at process exit if nobody removed it before.
bool makePortLink(const std::string& link, const std::string& target);

// Removes `link` if it still points to `target` (a later engine's link is not ours to remove).
void removePortLink(const std::string& link, const std::string& target);

}  // namespace platform
