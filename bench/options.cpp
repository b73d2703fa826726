/*
 * Turns vspbench's command line into Options. binDir first defaults to the directory of the
 * running executable, read from /proc/self/exe. Each flag then takes the argument after it and
 * overrides one field, with later flags winning. An unknown flag, or a flag with no value after
 * it, rejects the whole line. Ranges are checked once, after every flag has been read.
 */
#include "bench/options.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace bench {
namespace {

// Splits "a,b,c" into *names; false when one of them is not a figure.
bool parseFigures(const std::string& list, std::set<std::string>* names) {
    // Commas around both the list and the name make find match whole names only, so "rt" does not
    // match inside ",rtt,".
    const std::string known = std::string(",") + kFigureNames + ",";
    std::istringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        // An empty item, as in "rtt,,send", rejects the list.
        if (name.empty() || known.find("," + name + ",") == std::string::npos) return false;
        names->insert(name);
    }
    // names accumulates over repeated --only, so an empty list fails only when no earlier --only
    // added a name.
    return !names->empty();
}

}  // namespace

const char* const kFigureNames = "rtt,send,echo,paced,resident,load,aes";

bool parseOptions(int argc, char** argv, Options* o) {
    char self[4096];
    // readlink writes no terminating zero, so the string is built from its count n. On failure
    // binDir keeps its previous value.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0)
        o->binDir = std::filesystem::path(std::string(self, static_cast<std::size_t>(n)))
                        .parent_path()
                        .string();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Without a following argument a flag falls through to the final else, so "--mb" given
        // last rejects the line.
        const bool hasValue = i + 1 < argc;
        if (a == "--bin" && hasValue)
            o->binDir = argv[++i];
        else if (a == "--socat" && hasValue)
            o->socat = argv[++i];
        else if (a == "--results" && hasValue)
            o->results = argv[++i];
        else if (a == "--mb" && hasValue)
            o->mb = std::atof(argv[++i]);
        else if (a == "--trips" && hasValue)
            o->trips = std::atoi(argv[++i]);
        else if (a == "--rounds" && hasValue)
            o->rounds = std::atoi(argv[++i]);
        else if (a == "--ports" && hasValue)
            o->ports = std::atoi(argv[++i]);
        else if (a == "--load-seconds" && hasValue)
            o->loadSeconds = std::atof(argv[++i]);
        else if (a == "--load-ports" && hasValue)
            o->loadPorts = std::atoi(argv[++i]);
        else if (a == "--only" && hasValue) {
            if (!parseFigures(argv[++i], &o->only)) return false;
        } else
            return false;
    }
    // atoi and atof give 0 for text that is not a number, and these checks reject that for each
    // numeric field. loadPorts is checked against the final ports, so "--ports 8" alone fails
    // against the default of 64 load ports.
    return o->mb > 0 && o->trips > 0 && o->rounds > 0 && o->ports >= 2 && o->ports <= 64 &&
           o->loadSeconds > 0 && o->loadPorts >= 1 && o->loadPorts <= o->ports;
}

}  // namespace bench
