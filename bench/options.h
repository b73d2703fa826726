// vspbench's command line.
#pragma once

#include <set>
#include <string>

namespace bench {

struct Options {
    std::string binDir;  // vsprelay, devsim, vspreg, vspctl (default: beside vspbench)
    std::string socat = "/usr/bin/socat";
    std::string results;  // also write the table here
    double mb = 20;       // size of each transfer
    int trips = 2000;     // round trips of each size
    int ports = 64;       // virtual ports of the engine, socats of the memory figures
    int rounds = 3;       // rounds of transfers
    double loadSeconds = 20;
    int loadPorts = 64;          // ports of the load figure (at most `ports`)
    std::set<std::string> only;  // the figures to measure; empty: every one

    bool runs(const std::string& figure) const { return only.empty() || only.count(figure) > 0; }
};

// The figures --only chooses from, as one comma-separated list.
extern const char* const kFigureNames;

// False when the command line is not understood (the usage is then the answer).
bool parseOptions(int argc, char** argv, Options* o);

}  // namespace bench
