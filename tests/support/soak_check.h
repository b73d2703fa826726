// The data of the port soak test and the check of where it went. Each use of a port (one open
// to its close) has an id such as "P3U0012" and writes numbered records that carry that id at
// both ends: "[P3U0012:5:<letters>:P3U0012:5]". The device server keeps, per connection, the
// bytes it received. From both logs the check tells whether every record went once, whole and
// in order, to a connection of its own use, and whether each open got its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vsptest::soak {

using Clock = std::chrono::steady_clock;

std::string useId(int port, int use);
// The exact bytes of record `seq` (from 1) of a use.
std::string record(const std::string& id, int seq);

// What the application did in one use of its port.
struct UseLog {
    std::string id;
    Clock::time_point opened;
    Clock::time_point closed;
    int written = 0;  // records written, the last one maybe only in part
    int acked = 0;    // records 1..acked came back from the server
};

// What the device server received on one connection, in-band commands taken out.
struct ConnLog {
    Clock::time_point accepted;
    std::string bytes;
    Clock::time_point ended = Clock::time_point::max();  // still open
};

// A time in which the server did not serve normally (refused, stalled, or the instant it reset
// or closed its connections).
struct Unsteady {
    Clock::time_point from;
    Clock::time_point to;
    bool refusing = false;  // nobody listened
};

struct PortLogs {
    int port = 0;
    std::vector<UseLog> uses;    // in the order of the uses
    std::vector<ConnLog> conns;  // in the order of acceptance
    std::vector<Unsteady> unsteady;
};

// The problems found, each a sentence naming the port, the connection, the use and what was
// expected against what was seen:
// - each record of a use arrives at most once, whole, in order, and nothing is lost inside a
//   connection; what came back to the application arrived whole;
// - a connection carries the uses in the order they held the port (one kept across a close and
//   an immediate reopen carries the first, then the next), never an earlier use after a later;
// - a use that held the port while its server refused every connection, with no connection up,
//   had no connection: its data is dropped and never arrives on a later one; nor does the data
//   of a use that held the port for longer than an attempt takes go out on a connection made
//   after its close;
// - a use during which the server served steadily from `before` its open to `after` its close
//   (time for its attempt and its held close) got all its records through.
std::vector<std::string> checkPort(const PortLogs& logs, Clock::time_point start,
                                   std::chrono::milliseconds before,
                                   std::chrono::milliseconds after);

}  // namespace vsptest::soak
