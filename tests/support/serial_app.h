// A real serial application for end-to-end tests of the pty backend: the pyserial script
// tests/integration/py/serial_app.py, run by Debian's Python (which sees python3-serial), and a
// few looks at devsim's log that those tests share.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support/devsim_support.h"

namespace vsptest {

// The command line that runs the script with `args` (its job, the port's path, ...).
std::vector<std::string> serialAppArgv(const std::vector<std::string>& args);

// Whether devsim has logged an event with all of `fields` within the time-out.
bool waitForEvent(Devsim& dev, const LogEvent& fields,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
std::size_t countEvents(const Devsim& dev, const LogEvent& fields);
// The bytes devsim received on its data connections (its "data" events), by connection id.
std::map<int, std::string> receivedByConnection(const Devsim& dev);

}  // namespace vsptest
