// Reloads of the whole table while other threads read their port's settings: a reader sees a
// record wholly before or after a reload, never a mixture and never the cleared state, and a
// reload leaves other ports' run-time fields alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "settings_test_util.h"

using namespace settingstest;

namespace {

constexpr int kPorts = 4;

std::string Port(int i) {
    return "COM" + std::to_string(i + 1);
}

// Version v (1 or 2) of port i's settings: every field tells the version.
void WriteVersion(int v) {
    for (int i = 0; i < kPorts; ++i) {
        const DWORD n = static_cast<DWORD>(100 * v + i);
        SetDword(kSettingsKey, Port(i) + ".CnTmo", n);
        SetDword(kSettingsKey, Port(i) + ".ReconLimit", n);
        SetDword(kSettingsKey, Port(i) + ".Raw", v == 2 ? 1 : 0);
        SetSz(kSettingsKey, Port(i) + ".AESKey", std::string(64, v == 1 ? 'a' : 'b'), false);
        SetSz(
            kSettingsKey, Port(i) + ".Service0",
            "IP:host" + std::to_string(v) + ":" + std::to_string(i) + ":note" + std::to_string(v));
    }
}

// An empty string when the record is one whole version of port i, else what is wrong.
std::string CheckRecord(const PortSettings& s, int i) {
    if (std::string(s.name) != Port(i)) return "name " + std::string(s.name);
    const int v = (static_cast<int>(s.cnTmo) - i) / 100;
    if (v != 1 && v != 2) return "cnTmo " + std::to_string(s.cnTmo);
    const std::string tag = std::to_string(v);
    if (s.reconLimit != s.cnTmo) return "reconLimit " + std::to_string(s.reconLimit);
    if ((s.flags & Raw) != (v == 2 ? Raw : 0u)) return "flags";
    if (std::string(s.aesKey) != std::string(64, v == 1 ? 'a' : 'b')) return "aesKey";
    if (std::string(s.serv[0].addr) != "host" + tag + ":" + std::to_string(i))
        return "addr " + std::string(s.serv[0].addr);
    if (std::string(s.serv[0].note) != "note" + tag) return "note";
    return {};
}

class ConcurrencyTest : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        std::vector<std::optional<DWORD>> numbers;
        for (int i = 0; i < kPorts; ++i) numbers.push_back(static_cast<DWORD>(i + 1));
        SetNtPorts(kPorts, numbers);
        WriteVersion(1);
        BYTE count = 0;
        ASSERT_EQ(LoadPortTable(*table, &count), 0);
        ASSERT_EQ(count, kPorts);
    }

    // Readers, one per port, each also owning its port's run-time fields (except port 0, which
    // the reloads are made for). Each counts the records it found torn.
    void StartReaders() {
        for (int i = 0; i < kPorts; ++i) {
            readers.emplace_back([this, i] {
                if (i != 0) {
                    (*table)[i].connState = CONN_CONNECTED;
                    (*table)[i].curServ = static_cast<std::int8_t>(i);
                    (*table)[i].socket = 1000u + i;
                }
                do {
                    const std::string problem = CheckRecord(GetPortSettings(*table, i), i);
                    if (!problem.empty()) {
                        ++torn;
                        ADD_FAILURE() << "port " << i << ": " << problem;
                    }
                    if (i != 0 && ((*table)[i].connState != CONN_CONNECTED ||
                                   (*table)[i].curServ != i || (*table)[i].socket != 1000u + i))
                        ++runTimeChanged;
                } while (!done && torn < 5);
            });
        }
    }

    void StopReaders() {
        done = true;
        for (std::thread& t : readers) t.join();
        EXPECT_EQ(torn, 0);
        EXPECT_EQ(runTimeChanged, 0);
    }

    std::vector<std::thread> readers;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> runTimeChanged{0};
};

TEST_F(ConcurrencyTest, ReloadsNeverTearWhatReadersSee) {
    StartReaders();
    std::thread reloader([this] {
        for (int round = 0; round < 40; ++round) {
            WriteVersion(round % 2 + 1);
            BYTE count = 0;
            const LONG result =
                round % 3 == 0 ? LoadPortTable(*table, &count) : ReloadPortTable(*table, 0, &count);
            EXPECT_EQ(result, 0);
        }
    });
    reloader.join();
    StopReaders();
}

// Save, reloads and an IPX address update all at once: Save writes back what was loaded, so the
// records stay whole; the IPX cache must always be one of the addresses stored, never a mix.
TEST_F(ConcurrencyTest, SaveAndIpxUpdatesRaceWithReloads) {
    IpxAddress first{};
    IpxAddress second{};
    std::memset(first.netnum, 0x11, 4);
    std::memset(first.nodenum, 0x11, 6);
    std::memset(second.netnum, 0x22, 4);
    std::memset(second.nodenum, 0x22, 6);
    SetSz(kSettingsKey, "COM2.Service1", "IPX:11111111:11-11-11-11-11-11:SRV");
    BYTE count = 0;
    ASSERT_EQ(LoadPortTable(*table, &count), 0);

    StartReaders();
    std::atomic<int> mixed{0};
    std::thread ipxReader([&] {
        while (!done) {
            const IpxAddress a = GetPortSettings(*table, 1).serv[1].ipxAddr;
            for (int k = 1; k < 4; ++k)
                if (a.netnum[k] != a.netnum[0]) ++mixed;
            for (int k = 0; k < 6; ++k)
                if (a.nodenum[k] != a.netnum[0]) ++mixed;
        }
    });
    std::thread saver([&] {
        for (int round = 0; round < 20; ++round) EXPECT_EQ(SavePortTable(*table, kPorts), 0);
    });
    std::thread updater([&] {
        for (int round = 0; round < 200; ++round)
            SetServiceIpxAddress(*table, 1, 1, round % 2 ? first : second);
    });
    for (int round = 0; round < 20; ++round) {
        BYTE scratch = 0;
        EXPECT_EQ(ReloadPortTable(*table, 0, &scratch), 0);
    }
    saver.join();
    updater.join();
    StopReaders();
    ipxReader.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
