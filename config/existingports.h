// The COM ports the machine has of its own, which Com Setup must not take for virtual ports.
#pragma once

#include <string>
#include <vector>

#include "common/settings.h"

// The machine's COM names, sorted, without those of the first `count` records of `ports`:
// on the NT family the string data of every value of HARDWARE\DEVICEMAP\SERIALCOMM; on the 95
// family the PORTNAME (or VirtualComPortName) beginning with "COM" of every device the
// configuration manager lists under HKEY_DYN_DATA. Keys and values that cannot be read are
// skipped.
std::vector<std::string> ReadExistingComPorts(bool nt, const PortTable& ports, int count);
