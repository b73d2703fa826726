// The guard of the helpers that broadcast: they run only inside a network namespace a test made.
#pragma once

namespace vsptest {

// True when this process runs in a named network namespace (one made with `ip netns add`, as the
// namespace tests do), where a broadcast cannot reach a real network.
bool inNamedNetworkNamespace();

}  // namespace vsptest
