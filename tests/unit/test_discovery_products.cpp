// The product table: reading "Halvane.pib" line by line, its lookups, and the file we ship.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config/discovery/product_info.h"
#include "support/test_env.h"

namespace {

using namespace discovery;

TEST(ProductLine, ReadsIdNameAndPortCountFromTheFieldsItUses) {
    const std::string longName(100, 'n');
    const struct {
        const char* what;
        std::string line;
        bool record;
        const char* id;
        std::string name;
        int ports;
    } cases[] = {
        {"full record", R"("X2","NetPort 2","NP-2","1.0","2")", true, "X2", "NetPort 2", 2},
        {"runs of commas are one separator", R"("X4",,,"NetPort 4",,"a","b",,"4")", true, "X4",
         "NetPort 4", 4},
        {"no fifth field", R"("X1","NetPort 1","NP-1","1.0")", true, "X1", "NetPort 1", 0},
        {"one-character port field", R"("X1","N","a","b",7)", true, "X1", "N", 0},
        {"port field not a number", R"("X1","N","a","b","two")", true, "X1", "N", 0},
        {"name of one character", R"("X1",",a,b,"1")", true, "X1", "", 1},
        {"name kept to 79 characters", "\"X1\",\"" + longName + "\",a,b,\"1\"", true, "X1",
         std::string(79, 'n'), 1},
        {"only an id", R"("Q7")", true, "Q7", "", 0},
        {"id field of two characters", R"("X,"Name","a","b","1")", false, "", "", 0},
        {"id field of one character", R"(","Name","a","b","1")", false, "", "", 0},
        {"not starting with a quote", R"( "X1","N","a","b","1")", false, "", "", 0},
        {"comment", "; \"X1\",\"N\"", false, "", "", 0},
        {"empty", "", false, "", "", 0},
    };
    for (const auto& c : cases) {
        ProductInfo p;
        ASSERT_EQ(ParseProductLine(c.line, &p), c.record) << c.what;
        if (!c.record) continue;
        EXPECT_EQ(std::string(p.id, 2), c.id) << c.what;
        EXPECT_EQ(p.name, c.name) << c.what;
        EXPECT_EQ(p.numPorts, c.ports) << c.what;
    }
}

TEST(ProductFile, DropsACarriageReturnOnlyWhereThereIsOne) {
    // CR LF lines, a bare LF line and a last line without any line end: the port count's closing
    // quote must survive in each, or the count would lose its last digit.
    ProductInfoTable table;
    ParseProductFile(
        "\"X1\",\"One\",a,b,\"12\"\r\n"
        "\"X2\",\"Two\",a,b,\"34\"\n"
        "ignored line\r\n"
        "\"X4\",\"Four\",a,b,\"56\"",
        &table);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].numPorts, 12);
    EXPECT_EQ(table[1].numPorts, 34);
    EXPECT_EQ(table[1].name, "Two");
    EXPECT_EQ(table[2].numPorts, 56);
}

TEST(ProductFile, ReadsAtMost399CharactersOfALine) {
    // The port count lies beyond what is read of the line, and the rest of the line does not
    // become a record of its own.
    const std::string line = "\"X1\",\"N\",\"" + std::string(400, 'a') + "\",b,\"2\"\r\n";
    ProductInfoTable table;
    ParseProductFile(line + "\"" + std::string(398, 'z') + "\r\n", &table);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].numPorts, 0);
    EXPECT_EQ(std::string(table[1].id, 2), "zz");
}

TEST(ProductLookup, TakesTheFirstMatchAndDefaultsForUnlistedProducts) {
    ProductInfoTable table;
    ParseProductFile(
        "\"X1\",\"First\",a,b,\"1\"\r\n\"X1\",\"Second\",a,b,\"2\"\r\n"
        "\"Z0\",\"No ports\"\r\n",
        &table);
    EXPECT_EQ(ProductName(table, {'X', '1'}), "First");
    EXPECT_EQ(ProductPortCount(table, {'X', '1'}), 1);
    EXPECT_EQ(ProductPortCount(table, {'Z', '0'}), 0);
    EXPECT_EQ(ProductPortCount(table, {'X', '2'}), 1);
    EXPECT_EQ(ProductName(table, {'X', '2'}), "");
    EXPECT_EQ(ProductPortCount(table, {'1', 'X'}), 1);
}

TEST(ProductFile, TheShippedFileListsTheProductsDevsimReports) {
    ProductInfoTable table;
    ASSERT_EQ(LoadProductInfo(VSP_SOURCE_DIR "/config/data/Halvane.pib", &table), 0);
    // devsim reports X1 unless told otherwise; the tests use X2 and X4 as well.
    EXPECT_EQ(ProductPortCount(table, {'X', '1'}), 1);
    EXPECT_EQ(ProductPortCount(table, {'X', '2'}), 2);
    EXPECT_EQ(ProductPortCount(table, {'X', '4'}), 4);
    EXPECT_FALSE(ProductName(table, {'X', '1'}).empty());
    // Every line ends in CR LF, as the format asks.
    const std::string text = vsptest::readFile(VSP_SOURCE_DIR "/config/data/Halvane.pib");
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        EXPECT_EQ(text[at - 1], '\r') << "line end at " << at;
}

TEST(ProductFile, AMissingFileLeavesTheTableEmpty) {
    vsptest::TempEnv env;
    ProductInfoTable table(1);
    EXPECT_EQ(LoadProductInfo(env.path(kProductFileName), &table), -1);
    EXPECT_TRUE(table.empty());
}

}  // namespace
