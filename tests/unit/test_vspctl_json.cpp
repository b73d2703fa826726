// vspctl's JSON status: what monitoring scripts parse, so every text must come out as valid JSON
// whatever bytes the settings hold.
#include <gtest/gtest.h>

#include "status_json.h"

namespace {

// Each case's name becomes part of the test's name, text is the raw bytes given to jsonString, and
// expected is the whole JSON literal, quotes included.
struct EscapeCase {
    const char* name;
    std::string text;
    const char* expected;
};

const EscapeCase kEscapes[] = {
    {"plain", "COM5", R"("COM5")"},
    {"empty", "", R"("")"},
    {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"line breaks and tab", "a\r\nb\tc", R"("a\r\nb\tc")"},
    {"other control bytes", std::string("a\x01\x1f", 3) + std::string(1, '\0'),
     R"("a\u0001\u001F\u0000")"},
    {"DEL", "\x7f", R"("\u007F")"},
    {"code page bytes read as Latin-1", "K\xf6ln \xff", R"("K\u00F6ln \u00FF")"},
};

class JsonStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringTest, EscapesWhatJsonDoesNotAllowAsIs) {
    // The comparison covers the full output, so a missing or extra quote fails too.
    EXPECT_EQ(vspctl::jsonString(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonStringTest, ::testing::ValuesIn(kEscapes),
                         [](const auto& info) {
                             // The fourth argument names each instance; gtest allows only letters,
                             // digits and underscores there, so "quote and backslash" becomes
                             // quote_and_backslash.
                             std::string name = info.param.name;
                             // The cast to unsigned char keeps bytes from 0x80 up from reaching
                             // isalnum as negative values, which it does not accept.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// The expected text shows a compact layout with no spaces, fields in a fixed order, and a newline
// after the closing brace.
TEST(StatusJson, WritesEachPortWithItsServiceAndCounters) {
    vspctl::PortRecord connected;
    connected.index = 0;
    connected.name = "COM5";
    connected.state = "connected";
    connected.text = "Connected to 127.0.0.2:3001 over IP";
    connected.service = vspctl::ServiceInUse{2, "IP", "127.0.0.2:3001"};
    connected.bytesToServer = 5000000000ULL;  // past 32 bits: a long connection's count
    // A zero counter must come out as 0, unlike the unset counters of the second port, which come
    // out as null.
    connected.bytesFromServer = 0;

    vspctl::PortRecord older;  // an engine that does not answer the byte counts
    older.index = 1;
    older.name = "COM6";
    older.state = "idle";
    older.text = "Idle";

    // Fields of the second record that are never set, the service and both counters, each come out
    // as null.
    EXPECT_EQ(vspctl::statusJson({connected, older}),
              R"({"ports":[{"index":0,"name":"COM5","state":"connected",)"
              R"("text":"Connected to 127.0.0.2:3001 over IP",)"
              R"("service":{"slot":2,"kind":"IP","address":"127.0.0.2:3001"},)"
              R"("bytes_to_server":5000000000,"bytes_from_server":0},)"
              R"({"index":1,"name":"COM6","state":"idle","text":"Idle","service":null,)"
              R"("bytes_to_server":null,"bytes_from_server":null}]})"
              "\n");
}

TEST(StatusJson, NoPortsIsAnEmptyArray) {
    // An empty list still writes the ports key with an empty array, not null.
    EXPECT_EQ(vspctl::statusJson({}), "{\"ports\":[]}\n");
}

}  // namespace
