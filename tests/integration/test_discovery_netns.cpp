// The device search over real interfaces, with a real broadcast, inside network namespaces this
// test makes (root only) and deletes again. Nothing is sent outside them.
//
//   search namespace S          device namespaces
//   s1 10.201.1.1/24 ---------- a1 (no address)     \  A: devsim on every interface, address
//   s2 10.201.2.1/24 ---------- a2 10.201.2.2/24    /     10.201.2.2: heard on s1 (outside its
//                                                         subnet) and on s2 (reachable)
//   s3 10.201.3.1/24 ---------- c3 10.209.9.9/24       C: devsim, only outside s3's subnet
//   s4 10.201.4.1/24 ---------- q4 10.201.4.2/24       Q: devsim that answers nothing
//
// The search runs in S as the discovery_probe helper, over S's own interface list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/devsim_support.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

std::string ipTool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// The cells of every line of a probe's output that starts with `kind`.
std::vector<std::vector<std::string>> tagged(const std::string& out, const std::string& kind) {
    std::vector<std::vector<std::string>> found;
    for (const auto& line : split(out, '\n')) {
        auto cells = split(line, '\t');
        if (cells.empty() || cells[0] != kind) continue;
        cells.erase(cells.begin());
        found.push_back(cells);
    }
    return found;
}

class NamespaceSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        ip_ = ipTool();
        if (geteuid() != 0 || ip_.empty())
            GTEST_SKIP() << "needs root and the ip tool to make network namespaces";
        const std::string suffix = std::to_string(getpid());
        for (const char* role : {"s", "a", "c", "q"}) {
            const std::string name = std::string("vspd") + role + suffix;
            std::string err;
            if (vsptest::runProgram({ip_, "netns", "add", name}, nullptr, &err) != 0)
                GTEST_SKIP() << "cannot make network namespaces here: " << err;
            made_.push_back(name);
        }
        s_ = made_[0], a_ = made_[1], c_ = made_[2], q_ = made_[3];
        const std::vector<std::vector<std::string>> steps = {
            {"-n", s_, "link", "add", "s1", "type", "veth", "peer", "name", "a1", "netns", a_},
            {"-n", s_, "link", "add", "s2", "type", "veth", "peer", "name", "a2", "netns", a_},
            {"-n", s_, "link", "add", "s3", "type", "veth", "peer", "name", "c3", "netns", c_},
            {"-n", s_, "link", "add", "s4", "type", "veth", "peer", "name", "q4", "netns", q_},
            {"-n", s_, "addr", "add", "10.201.1.1/24", "dev", "s1"},
            {"-n", s_, "addr", "add", "10.201.2.1/24", "dev", "s2"},
            {"-n", s_, "addr", "add", "10.201.3.1/24", "dev", "s3"},
            {"-n", s_, "addr", "add", "10.201.4.1/24", "dev", "s4"},
            {"-n", a_, "addr", "add", "10.201.2.2/24", "dev", "a2"},
            {"-n", c_, "addr", "add", "10.209.9.9/24", "dev", "c3"},
            {"-n", q_, "addr", "add", "10.201.4.2/24", "dev", "q4"},
            {"-n", s_, "link", "set", "s1", "up"},
            {"-n", s_, "link", "set", "s2", "up"},
            {"-n", s_, "link", "set", "s3", "up"},
            {"-n", s_, "link", "set", "s4", "up"},
            {"-n", a_, "link", "set", "a1", "up"},
            {"-n", a_, "link", "set", "a2", "up"},
            {"-n", c_, "link", "set", "c3", "up"},
            {"-n", q_, "link", "set", "q4", "up"},
            {"-n", s_, "link", "set", "lo", "up"},
            // A answers s1 from its only address; C and S reach each other across subnets.
            {"-n", a_, "route", "add", "10.201.1.0/24", "dev", "a1", "src", "10.201.2.2"},
            {"-n", c_, "route", "add", "10.201.3.0/24", "dev", "c3"},
            {"-n", s_, "route", "add", "10.209.9.0/24", "dev", "s3"},
        };
        for (const auto& step : steps) {
            std::vector<std::string> argv = {ip_};
            argv.insert(argv.end(), step.begin(), step.end());
            std::string err;
            ASSERT_EQ(vsptest::runProgram(argv, nullptr, &err), 0) << argv[3] << ": " << err;
        }
        // Replies that come from outside an interface's subnet must not be filtered out by the
        // reverse-path check, in either namespace that sees them.
        for (const auto& ns : {s_, a_})
            ASSERT_EQ(inNamespace(ns, {"/usr/sbin/sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0",
                                       "net.ipv4.conf.default.rp_filter=0"}),
                      0);
        for (const char* dev : {"s1", "s2", "s3", "s4"})
            inNamespace(s_, {"/usr/sbin/sysctl", "-qw",
                             std::string("net.ipv4.conf.") + dev + ".rp_filter=0"});
        for (const char* dev : {"a1", "a2"})
            inNamespace(a_, {"/usr/sbin/sysctl", "-qw",
                             std::string("net.ipv4.conf.") + dev + ".rp_filter=0"});
    }

    void TearDown() override {
        devsims_.clear();  // kills them before their namespaces go
        for (const auto& name : made_) vsptest::runProgram({ip_, "netns", "del", name});
    }

    std::optional<int> inNamespace(const std::string& ns, std::vector<std::string> argv,
                                   std::string* out = nullptr) {
        argv.insert(argv.begin(), {ip_, "netns", "exec", ns});
        std::string err;
        auto rc = vsptest::runProgram(argv, out, &err, 30s);
        if (rc != 0) ADD_FAILURE() << argv[4] << " in " << ns << ": " << err;
        return rc;
    }

    // Starts devsim in `ns` and waits for its ready line; its log is `log`.
    void startDevsim(const std::string& ns, const std::string& log, std::vector<std::string> args) {
        std::vector<std::string> argv = {
            ip_,      "netns",     "exec",         ns,      vsptest::binPath("devsim"),
            "--bind", "127.0.0.1", "--no-control", "--log", log};
        argv.insert(argv.end(), args.begin(), args.end());
        auto& child = devsims_.emplace_back(std::make_unique<vsptest::ChildProcess>(argv));
        ASSERT_TRUE(vsptest::waitUntil([&] { return child->out().find("ready") == 0; }, 10s))
            << child->err();
    }

    // A with two ports on both of its interfaces, C outside s3's subnet, Q silent.
    void startDevices() {
        ASSERT_NO_FATAL_FAILURE(
            startDevsim(a_, logA_,
                        {"--discovery-device", "*", "--product-id", "X2", "--port-count", "2",
                         "--mac", "0200000000A1", "--device-name", "Both Ways", "--port-name",
                         "A-1", "--port-name", "A-2", "--tcp-port", "4001", "--tcp-port", "4002"}));
        ASSERT_NO_FATAL_FAILURE(startDevsim(
            c_, logC_,
            {"--discovery-device", "c3", "--mac", "0200000000C3", "--device-name", "Far Away"}));
        ASSERT_NO_FATAL_FAILURE(
            startDevsim(q_, logQ_, {"--discovery-device", "q4", "--discovery-silent"}));
    }

    static std::vector<vsptest::LogEvent> discoveries(const std::string& log) {
        std::vector<vsptest::LogEvent> found;
        for (const auto& e : vsptest::readLogEvents(log))
            if (e.at("event") == "discovery") found.push_back(e);
        return found;
    }

    std::string ip_;
    std::vector<std::string> made_;
    std::string s_, a_, c_, q_;
    vsptest::TempEnv env_;
    const std::string logA_ = env_.path("a.log"), logC_ = env_.path("c.log"),
                      logQ_ = env_.path("q.log");
    std::vector<std::unique_ptr<vsptest::ChildProcess>> devsims_;
};

TEST_F(NamespaceSearch, ListsEachDeviceOnceThroughTheInterfaceThatReachesIt) {
    ASSERT_NO_FATAL_FAILURE(startDevices());

    std::string out;
    ASSERT_EQ(inNamespace(s_,
                          {vsptest::testBinPath("discovery_probe"), "1",
                           VSP_SOURCE_DIR "/config/data/Halvane.pib"},
                          &out),
              0);
    std::vector<std::vector<std::string>> records, rows;
    std::string found;
    for (const auto& line : split(out, '\n')) {
        auto cells = split(line, '\t');
        if (cells.empty()) continue;
        const std::string kind = cells[0];
        cells.erase(cells.begin());
        if (kind == "record") records.push_back(cells);
        if (kind == "row") rows.push_back(cells);
        if (kind == "found") found = cells.at(0);
    }

    // A was heard on s1 first (unreachable there) and on s2; its first record took over the
    // reachable one, the second is the duplicate. C is heard on s3 only, from outside.
    using Cells = std::vector<std::string>;
    ASSERT_EQ(records.size(), 3u) << out;
    EXPECT_EQ(records[0], (Cells{"10.201.2.2", "10.201.2.1", "0", "0"}));
    EXPECT_EQ(records[1], (Cells{"10.201.2.2", "10.201.2.1", "0", "1"}));
    EXPECT_EQ(records[2], (Cells{"10.209.9.9", "10.201.3.1", "1", "0"}));
    ASSERT_EQ(rows.size(), 3u) << out;
    const std::string np2 = "Halvane NetPort 2 Device Server";
    EXPECT_EQ(rows[0],
              (Cells{"", "Both Ways", "A-1", "10.201.2.2", "4001", "02-00-00-00-00-A1", np2}));
    EXPECT_EQ(rows[1],
              (Cells{"", "Both Ways", "A-2", "10.201.2.2", "4002", "02-00-00-00-00-A1", np2}));
    EXPECT_EQ(rows[2], (Cells{"*", "Far Away", "Port 1", "10.209.9.9", "10001", "02-00-00-00-00-C3",
                              "Halvane NetPort 1 Device Server"}));
    EXPECT_EQ(found, "3 Port(s) Found.");

    // A got the broadcast on both of its interfaces, and its queries through s2 only.
    std::vector<std::string> fromA;
    for (const auto& e : discoveries(logA_)) {
        const std::string from = e.at("from");
        fromA.push_back(e.at("cmd") + " " + from.substr(0, from.find(':')));
    }
    std::sort(fromA.begin(), fromA.end());
    EXPECT_EQ(fromA, (std::vector<std::string>{"e2 10.201.2.1", "f6 10.201.1.1", "f6 10.201.2.1",
                                               "f8 10.201.2.1"}));
    // C, unreachable, is still queried; the silent interface was searched and heard nothing.
    EXPECT_EQ(discoveries(logC_).size(), 3u);
    const auto quiet = discoveries(logQ_);
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_EQ(quiet[0].at("cmd"), "f6");
    EXPECT_EQ(quiet[0].at("from").substr(0, 11), "10.201.4.1:");
}

// The same network seen from vspcfg's main window with its own interface list and broadcast: the
// grid shows each port once, and a double-click on a reachable one adds it as a service.
TEST_F(NamespaceSearch, MainWindowSearchFillsTheGridAndADoubleClickAddsTheService) {
    const std::string probe = vsptest::testBinPath("search_window_probe");
    if (access(probe.c_str(), X_OK) != 0) GTEST_SKIP() << "this build has no vspcfg";
    ASSERT_NO_FATAL_FAILURE(startDevices());

    std::string out;
    ASSERT_EQ(inNamespace(s_, {"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", probe, "1"}, &out), 0);
    using Cells = std::vector<std::string>;
    const std::string np2 = "Halvane NetPort 2 Device Server";
    EXPECT_EQ(tagged(out, "row"),
              (std::vector<Cells>{
                  {"", "Both Ways", "A-1", "10.201.2.2", "4001", "02-00-00-00-00-A1", np2},
                  {"", "Both Ways", "A-2", "10.201.2.2", "4002", "02-00-00-00-00-A1", np2},
                  {"*", "Far Away", "Port 1", "10.209.9.9", "10001", "02-00-00-00-00-C3",
                   "Halvane NetPort 1 Device Server"}}))
        << out;
    EXPECT_EQ(tagged(out, "found"), (std::vector<Cells>{{"3 Port(s) Found."}})) << out;
    EXPECT_EQ(tagged(out, "service"),
              (std::vector<Cells>{{"10.201.2.2:4001 (Both Ways, A-1, 02-00-00-00-00-A1)"}}))
        << out;
    EXPECT_EQ(tagged(out, "box"), std::vector<Cells>{}) << out;
    // The window's search broadcast on every interface of its namespace.
    std::vector<std::string> heardOn;
    for (const auto& e : discoveries(logQ_)) heardOn.push_back(e.at("cmd"));
    EXPECT_EQ(heardOn, std::vector<std::string>{"f6"});
}

}  // namespace
