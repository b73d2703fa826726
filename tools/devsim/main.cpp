// devsim: a device-server simulator for tests and the demo. See --help.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/devsim/event_log.h"
#include "tools/devsim/net.h"
#include "tools/devsim/options.h"
#include "tools/devsim/server.h"

int main(int argc, char** argv) {
    std::string error;
    bool help = false;
    const auto options = devsim::parseOptions(argc, argv, &error, &help);
    if (help) {
        std::fputs(devsim::usageText(), stdout);
        return 0;
    }
    if (!options) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        return 2;
    }

    // SIGTERM and SIGINT arrive through a descriptor in the poll loop, so the loop ends
    // between events and logs its end; a write to a closed peer is an error, not a signal.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        std::perror("devsim: sigprocmask");
        return 1;
    }
    devsim::Fd stopFd(signalfd(-1, &stop, SFD_CLOEXEC));
    if (!stopFd.valid()) {
        std::perror("devsim: signalfd");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    devsim::EventLog log;
    if (!options->logPath.empty() && !log.open(options->logPath)) {
        std::fprintf(stderr, "devsim: open log %s: %s\n", options->logPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    devsim::Server server(*options, log);
    if (!server.start(&error)) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", server.readyLine().c_str());
    std::fflush(stdout);
    return server.run(stopFd.get());
}
