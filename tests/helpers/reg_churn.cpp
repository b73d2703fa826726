// A peer for the cross-process registry test. Usage: reg_churn ID PEER SECONDS.
//
// One thread writes this process's counters under HKLM\Software\Churn as fast as it can: a
// REG_DWORD counter "C<ID>", a three-field binary value "P<ID>" {n, ~n, n ^ 0x5a5a5a5a} and the
// shared value "Shared" {ID, n, ~n} that both peers overwrite. Another thread reads the peer's
// values and "Shared" and checks that counters never go back and that no value is torn. Any
// registry error other than a peer value not written yet is a failure. On success it prints
// "final N" (its last counter) and exits 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/registry.h"

namespace {

std::atomic<bool> failed{false};

void report(const char* what, long detail) {
    std::fprintf(stderr, "reg_churn: %s (%ld)\n", what, detail);
    failed = true;
}

HKEY openChurn() {
    HKEY key = nullptr;
    const LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Churn", 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) report("create Software\\Churn", r);
    return key;
}

bool readDwords(HKEY key, const std::string& name, DWORD* out, DWORD count) {
    DWORD size = count * 4;
    const LONG r =
        RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size);
    if (r == ERROR_FILE_NOT_FOUND) return false;
    if (r != ERROR_SUCCESS) report(("read " + name).c_str(), r);
    if (r == ERROR_SUCCESS && size != count * 4) report(("size of " + name).c_str(), size);
    return r == ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const DWORD id = static_cast<DWORD>(std::atoi(argv[1]));
    const std::string peer = argv[2];
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    std::atomic<DWORD> last{0};

    std::thread writer([&] {
        HKEY key = openChurn();
        const std::string counter = "C" + std::to_string(id);
        const std::string pair = "P" + std::to_string(id);
        for (DWORD n = 1; !failed && std::chrono::steady_clock::now() < deadline; ++n) {
            const DWORD three[3] = {n, ~n, n ^ 0x5a5a5a5au};
            const DWORD shared[3] = {id, n, ~n};
            LONG r = RegSetValueExA(key, counter.c_str(), 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&n), 4);
            if (r == ERROR_SUCCESS)
                r = RegSetValueExA(key, pair.c_str(), 0, REG_BINARY,
                                   reinterpret_cast<const BYTE*>(three), sizeof(three));
            if (r == ERROR_SUCCESS)
                r = RegSetValueExA(key, "Shared", 0, REG_BINARY,
                                   reinterpret_cast<const BYTE*>(shared), sizeof(shared));
            if (r != ERROR_SUCCESS) report("write", r);
            // Keys come and go too: a subkey tree made and deleted every few rounds.
            if (n % 8 == 0) {
                const std::string sub = "Software\\Churn\\K" + std::to_string(id) + "\\A\\B";
                HKEY k = nullptr;
                r = RegCreateKeyA(HKEY_LOCAL_MACHINE, sub.c_str(), &k);
                if (r == ERROR_SUCCESS) RegCloseKey(k);
                if (r == ERROR_SUCCESS)
                    r = SHDeleteKeyA(HKEY_LOCAL_MACHINE,
                                     ("Software\\Churn\\K" + std::to_string(id)).c_str());
                if (r != ERROR_SUCCESS) report("subkey churn", r);
            }
            last = n;
        }
        RegCloseKey(key);
    });

    std::thread reader([&] {
        HKEY key = openChurn();
        DWORD lastCounter = 0, lastPair = 0;
        while (!failed && std::chrono::steady_clock::now() < deadline) {
            DWORD c = 0, p[3] = {}, s[3] = {};
            if (readDwords(key, "C" + peer, &c, 1)) {
                if (c < lastCounter) report("peer counter went back", static_cast<long>(c));
                lastCounter = c;
            }
            if (readDwords(key, "P" + peer, p, 3)) {
                if (p[1] != ~p[0] || p[2] != (p[0] ^ 0x5a5a5a5au))
                    report("torn pair", static_cast<long>(p[0]));
                if (p[0] < lastPair) report("peer pair went back", static_cast<long>(p[0]));
                lastPair = p[0];
            }
            if (readDwords(key, "Shared", s, 3)) {
                if (s[2] != ~s[1]) report("torn shared value", static_cast<long>(s[1]));
                if (s[0] != id && std::to_string(s[0]) != peer)
                    report("shared value from nowhere", static_cast<long>(s[0]));
            }
        }
        RegCloseKey(key);
    });

    writer.join();
    reader.join();
    if (failed) return 1;
    std::printf("final %u\n", static_cast<unsigned>(last.load()));
    return 0;
}
