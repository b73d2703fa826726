// Plays the applications of the virtual ports for an engine started with
// VSP_DRIVER=socket:PATH, and prints what the engine sends to the driver, one line per record,
// until it is stopped with SIGINT or SIGTERM. Used by the demo until virtual ports are real.
#include <csignal>
#include <cstdio>
#include <thread>

#include "support/driver_harness.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
    stopRequested = 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: driver_harness_cli SOCKET-PATH\n");
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    vsptest::DriverHarness harness(argv[1]);
    std::printf("harness listening on %s\n", argv[1]);
    std::fflush(stdout);
    std::size_t shown = 0;
    while (!stopRequested) {
        const auto records = harness.subfunctions();
        for (; shown < records.size(); ++shown)
            std::printf("driver: port %d sub-function %d argument %u\n", records[shown].port,
                        records[shown].subf, records[shown].argument);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
