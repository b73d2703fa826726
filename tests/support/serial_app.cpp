/*
 * Builds the command line for the pyserial script and looks through devsim's event log: it waits
 * for, counts and decodes the events that carry all of a given set of fields.
 */
#include "support/serial_app.h"

namespace vsptest {

std::vector<std::string> serialAppArgv(const std::vector<std::string>& args) {
    // Not the python3 on the PATH: it may be a separate installation without python3-serial.
    std::vector<std::string> argv{
        "/usr/bin/python3", std::string(VSP_SOURCE_DIR) + "/tests/integration/py/serial_app.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool waitForEvent(Devsim& dev, const LogEvent& fields, std::chrono::milliseconds timeout) {
    return dev.waitEvent([&](const LogEvent& e) { return matches(e, fields); }, timeout)
        .has_value();
}

std::size_t countEvents(const Devsim& dev, const LogEvent& fields) {
    std::size_t n = 0;
    // matches yields a bool, which adds 0 or 1.
    for (const LogEvent& e : dev.events()) n += matches(e, fields);
    return n;
}

std::map<int, std::string> receivedByConnection(const Devsim& dev) {
    // OR-ing 0x20 lowercases a letter, so "4A" and "4a" both give 0x4A; an odd last digit is
    // skipped by the loop below.
    const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::map<int, std::string> bytes;
    for (const LogEvent& e : dev.events()) {
        if (!matches(e, {{"event", "data"}})) continue;
        std::string& to = bytes[std::stoi(e.at("conn"))];
        const std::string& hex = e.at("hex");
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            to += static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1]));
    }
    return bytes;
}

}  // namespace vsptest
