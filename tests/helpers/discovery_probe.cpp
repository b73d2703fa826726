// discovery_probe TIMEOUT PRODUCT_FILE: runs one device search over the machine's interface list
// and prints what it found, for tests that run it inside a network namespace of their own:
//   record<TAB>ip<TAB>interface address<TAB>unreachable 0/1<TAB>duplicate 0/1
//   row<TAB>cell 0<TAB>...<TAB>cell 6
//   found<TAB>"%d Port(s) Found."
// It runs only inside a named network namespace (ip netns), so that it never broadcasts on a
// real network.
#include <cstdio>
#include <string>

#include "config/discovery/device_rows.h"
#include "config/discovery/device_search.h"
#include "config/discovery/interfaces.h"
#include "platform/winsock.h"
#include "tools/devsim/named_netns.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: discovery_probe TIMEOUT PRODUCT_FILE\n");
        return 2;
    }
    if (!devsim::inNamedNetworkNamespace()) {
        std::fprintf(stderr, "discovery_probe: runs only inside a network namespace of a test\n");
        return 2;
    }
    discovery::SearchRequest request;
    request.timeoutSeconds = std::stoi(argv[1]);
    if (discovery::LoadProductInfo(argv[2], &request.products) != 0) {
        std::fprintf(stderr, "discovery_probe: cannot read %s\n", argv[2]);
        return 1;
    }
    discovery::DeviceSearch search;
    const auto records = search.Run(request);
    for (const auto& r : records)
        std::printf("record\t%s\t%s\t%d\t%d\n", r.ip.c_str(),
                    discovery::DottedAddress(r.interfaceAddr).c_str(), r.unreachable ? 1 : 0,
                    r.duplicate ? 1 : 0);
    const auto rows = discovery::DeviceRows(records, request.products);
    for (const auto& row : rows) {
        std::string line = "row";
        for (const auto& cell : row) line += "\t" + cell;
        std::printf("%s\n", line.c_str());
    }
    std::printf("found\t%s\n", discovery::PortsFoundText(rows.size()).c_str());
    return 0;
}
