// Where devsim, and the test programs that broadcast, may reach beyond loopback: only inside a
// network namespace a test made, where nothing can reach a real network.
#pragma once

namespace devsim {

// True when this process runs in a named network namespace (one made with `ip netns add`, as
// the namespace tests do).
bool inNamedNetworkNamespace();

}  // namespace devsim
