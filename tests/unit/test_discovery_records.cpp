// What the search makes of the devices it heard: duplicate removal, the grid's rows, the service
// line of a double-click and the web page of a service line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/discovery/device_record.h"
#include "config/discovery/device_rows.h"

namespace {

using namespace discovery;

// A record's identity for RemoveDuplicates is ip, the last MAC byte and portCount. unreachable and
// interfaceAddr are what the merge decides between. The product id is X1 unless a test changes it.
DeviceRecord device(const std::string& ip, std::uint8_t macLast, bool unreachable,
                    std::uint32_t interfaceAddr, int portCount = 1) {
    DeviceRecord r;
    r.ip = ip;
    r.mac = {0x02, 0, 0, 0, 0, macLast};
    r.unreachable = unreachable;
    r.interfaceAddr = interfaceAddr;
    r.portCount = portCount;
    r.productId[0] = 'X';
    r.productId[1] = '1';
    return r;
}

// The fields of each record after RemoveDuplicates that a case checks.
struct Kept {
    bool duplicate;
    bool claimed;
    bool unreachable;
    std::uint32_t interfaceAddr;
};

// A later record matching an earlier one is marked duplicate and claimed. If the earlier one is
// unreachable and the copy reachable, the earlier one takes the copy's reachability and interface.
// In the first case, record 0 (unreachable, interface 1) becomes reachable with interface 2, and
// the copy keeps its own fields.
TEST(RemoveDuplicates, ListsADeviceOnceAndPrefersTheInterfaceThatReachesIt) {
    const struct {
        const char* what;
        std::vector<DeviceRecord> in;
        std::vector<Kept> out;
    } cases[] = {
        {"unreachable first takes the reachable one's fields",
         {device("10.0.2.5", 1, true, 1), device("10.0.2.5", 1, false, 2)},
         {{false, false, false, 2}, {true, true, false, 2}}},
        {"reachable first stays",
         {device("10.0.2.5", 1, false, 2), device("10.0.2.5", 1, true, 1)},
         {{false, false, false, 2}, {true, true, true, 1}}},
        {"both unreachable: the first stays",
         {device("10.0.2.5", 1, true, 1), device("10.0.2.5", 1, true, 3)},
         {{false, false, true, 1}, {true, true, true, 3}}},
        {"another MAC is another device",
         {device("10.0.2.5", 1, true, 1), device("10.0.2.5", 2, false, 2)},
         {{false, false, true, 1}, {false, false, false, 2}}},
        {"another address is another device",
         {device("10.0.2.5", 1, true, 1), device("10.0.2.6", 1, false, 2)},
         {{false, false, true, 1}, {false, false, false, 2}}},
        {"another port count is another device",
         {device("10.0.2.5", 1, true, 1, 1), device("10.0.2.5", 1, false, 2, 2)},
         {{false, false, true, 1}, {false, false, false, 2}}},
        {"heard three times, reachable last",
         {device("10.0.2.5", 1, true, 1), device("10.0.2.5", 1, true, 3),
          device("10.0.2.5", 1, false, 2)},
         {{false, false, false, 2}, {true, true, true, 3}, {true, true, false, 2}}},
        {"an unrelated device between the copies",
         {device("10.0.2.5", 1, true, 1), device("10.0.9.9", 7, false, 1),
          device("10.0.2.5", 1, false, 2)},
         {{false, false, false, 2}, {false, false, false, 1}, {true, true, false, 2}}},
    };
    for (const auto& c : cases) {
        // Works on a copy, so the case table stays as written.
        auto records = c.in;
        RemoveDuplicates(&records);
        ASSERT_EQ(records.size(), c.out.size()) << c.what;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].duplicate, c.out[i].duplicate) << c.what << " #" << i;
            EXPECT_EQ(records[i].claimed, c.out[i].claimed) << c.what << " #" << i;
            EXPECT_EQ(records[i].unreachable, c.out[i].unreachable) << c.what << " #" << i;
            EXPECT_EQ(records[i].interfaceAddr, c.out[i].interfaceAddr) << c.what << " #" << i;
        }
    }
}

// four is unreachable, so its rows carry "*". Trailing blanks of names are cut, "Box  " to "Box".
// Its four ports give only two rows. unlisted's product Q1 is not in the table, so its type is
// empty. none, with no ports, gives no row, and copy is skipped as a duplicate: 2 + 1 + 0 + 0 = 3
// rows.
TEST(DeviceRows, ListsUpToTwoPortsPerDeviceAndSkipsDuplicates) {
    ProductInfoTable products;
    ParseProductFile("\"X1\",\"One\",a,b,\"1\"\r\n\"X4\",\"Four\",a,b,\"4\"\r\n", &products);
    DeviceRecord four = device("10.0.0.4", 0xAB, true, 1, 4);
    four.productId[1] = '4';
    four.deviceName = "Box  ";
    four.portNames[0] = "Line A ";
    four.portNames[1] = "Line B";
    four.tcpPorts[0] = 10001;
    four.tcpPorts[1] = 65535;
    DeviceRecord unlisted = device("10.0.0.5", 0x05, false, 1);
    unlisted.productId[0] = 'Q';
    DeviceRecord none = device("10.0.0.6", 0x06, false, 1, 0);
    DeviceRecord copy = device("10.0.0.7", 0x07, false, 1);
    copy.duplicate = true;

    const auto rows = DeviceRows({four, unlisted, none, copy}, products);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0],
              (DeviceRow{"*", "Box", "Line A", "10.0.0.4", "10001", "02-00-00-00-00-AB", "Four"}));
    EXPECT_EQ(rows[1],
              (DeviceRow{"*", "Box", "Line B", "10.0.0.4", "65535", "02-00-00-00-00-AB", "Four"}));
    EXPECT_EQ(rows[2], (DeviceRow{"", "", "", "10.0.0.5", "0", "02-00-00-00-00-05", ""}));
    EXPECT_EQ(PortsFoundText(rows.size()), "3 Port(s) Found.");
    EXPECT_EQ(PortsFoundText(0), "0 Port(s) Found.");
}

// Builds a row with a fixed MAC and type, so only the fields PickDeviceRow decides by vary.
DeviceRow row(const char* marker, const char* name, const char* port, const char* ip,
              const char* tcp) {
    return {marker, name, port, ip, tcp, "02-00-00-00-00-01", "Type"};
}

// By the table, a marker of "*" means unreachable and blanks count as no marker. A TCP port of "0"
// gives NoTcpPort, and an empty address gives Nothing. Blank names are left out, colons are
// removed from the names, and the MAC closes the note.
TEST(PickDeviceRow, BuildsTheServiceLineOrSaysWhyNot) {
    const struct {
        const char* what;
        DeviceRow row;
        RowPick pick;
        const char* text;
    } cases[] = {
        {"both names", row("", "Box", "Line A", "10.0.0.4", "10001"), RowPick::AddService,
         "10.0.0.4:10001 (Box, Line A, 02-00-00-00-00-01)"},
        {"no device name", row("", "", "Line A", "10.0.0.4", "10001"), RowPick::AddService,
         "10.0.0.4:10001 (Line A, 02-00-00-00-00-01)"},
        {"no port name", row("", "Box", " ", "10.0.0.4", "10001"), RowPick::AddService,
         "10.0.0.4:10001 (Box, 02-00-00-00-00-01, )"},
        {"no names", row("", " ", "", "10.0.0.4", "10001"), RowPick::AddService,
         "10.0.0.4:10001 (02-00-00-00-00-01)"},
        {"colons left out of the note", row("", "Lab:3", "A:B:", "10.0.0.4", "10001"),
         RowPick::AddService, "10.0.0.4:10001 (Lab3, AB, 02-00-00-00-00-01)"},
        {"unreachable", row("*", "Box", "A", "10.0.0.4", "10001"), RowPick::Unreachable,
         "10.0.0.4 is unreachable."},
        {"marker of blanks", row("  ", "Box", "A", "10.0.0.4", "10001"), RowPick::AddService,
         "10.0.0.4:10001 (Box, A, 02-00-00-00-00-01)"},
        {"no TCP port", row("", "Box", "A", "10.0.0.4", "0"), RowPick::NoTcpPort,
         "10.0.0.4 does not contain a valid TCP port number."},
        {"blank row", DeviceRow{}, RowPick::Nothing, ""},
        {"no address", row("", "Box", "A", "", "10001"), RowPick::Nothing, ""},
    };
    for (const auto& c : cases) {
        const RowPickResult r = PickDeviceRow(c.row);
        EXPECT_EQ(r.pick, c.pick) << c.what;
        EXPECT_EQ(r.text, c.text) << c.what;
    }
}

TEST(PickDeviceRow, TheNoteOfALineSurvivesTheRegistrysLastColonSplit) {
    // The main window keeps "addr (note)"; the registry text is "IP:" addr ":" note and is read
    // back by splitting at its last colon.
    const auto r = PickDeviceRow(row("", "http://box:80", "Port:1", "10.0.0.4", "10001"));
    const std::string line = r.text;
    const std::string addr = line.substr(0, line.find(' '));
    // The note starts two characters after " (" and its length leaves out those two and the
    // closing ")".
    const std::string note = line.substr(line.find(" (") + 2, line.size() - line.find(" (") - 3);
    const std::string stored = "IP:" + addr + ":" + note;
    const std::string body = stored.substr(3);
    EXPECT_EQ(body.substr(0, body.rfind(':')), "10.0.0.4:10001");
    EXPECT_EQ(body.substr(body.rfind(':') + 1), note);
}

TEST(WebConfigAddress, CutsTheServiceLineAtTheColonAfterTheHost) {
    EXPECT_EQ(WebConfigAddress("10.0.0.4:10001 (Box, 02-00-00-00-00-01)"), "http://10.0.0.4");
    EXPECT_EQ(WebConfigAddress("printer.lab:3001"), "http://printer.lab");
    EXPECT_EQ(WebConfigAddress("no-port-here"), std::nullopt);
    // Only the first 200 characters count: a colon beyond them is not seen.
    EXPECT_EQ(WebConfigAddress(std::string(193, 'h') + ":1"), std::nullopt);
    EXPECT_EQ(WebConfigAddress(std::string(192, 'h') + ":1"), "http://" + std::string(192, 'h'));
}

}  // namespace
