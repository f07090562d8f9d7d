// The LED message: LED states from the LED class, port speeds from the switch or the devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "collectors/collectors.h"
#include "fake_sources.h"
#include "log_capture.h"

namespace fleetd {
namespace {

// The exact command line the fake matches; stderr is thrown away, so only stdout reaches the
// parser.
constexpr const char* kSwconfig = "swconfig dev switch0 show 2>/dev/null";

// The simulated ORSO-RX5's `swconfig dev switch0 show` sample (real swconfig output of a
// MT7621 switch: ports 0-5, port 5 the CPU port), as the router stand-in prints it.
std::string rx5_switch_sample() {
    // ORSO_SOURCE_DIR is fixed when the tests are built; a missing or malformed model file makes
    // Json::parse throw and the test fail.
    std::ifstream in(std::string(ORSO_SOURCE_DIR) + "/sim/router/routersim/models/ORSO-RX5.json");
    Json sample = Json::parse(in);
    return sample["standins"]["swconfig"]["stdout"].get<std::string>();
}

class LedsTest : public testing::Test {
  protected:
    // Each call builds a new message, and every test expects collect_leds to return true, even
    // with no LED class directory.
    Json collect() {
        Json message = Json::object();
        EXPECT_TRUE(collect_leds(message, fake.sources()));
        return message;
    }

    // Writes the LED's brightness file into the fake's file tree, replacing any earlier content.
    void led(const std::string& name, const std::string& brightness) {
        fake.file("/sys/class/leds/" + name + "/brightness", brightness);
    }

    // The LED class entries in the order the directory lists them.
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(fake.sources().path("/sys/class/leds"))) {
            names.push_back(entry.path().filename());
        }
        return names;
    }

    FakeSources fake;
    // Bound when the fixture is built, before each test body runs.
    LogCapture& log = fresh_log();
};

// Any brightness above zero is on, with or without a line end ("255", "1", "7"); "0" is off. A
// symbolic link to an LED directory counts as an LED, while a plain file in the class directory is
// skipped with no error, as only the model warning is logged.
TEST_F(LedsTest, BrightnessAboveZeroIsOnInDirectoryOrder) {
    AgentFacts facts("ORSO-BX1");  // no port report
    led("green:power", "255\n");
    led("green:wan", "0\n");
    led("blue:wlan", "1\n");
    led("amber:usb", "7");
    // The kernel's LED class holds symbolic links to the devices; both kinds count.
    fake.file("/sys/devices/platform/leds/leds/red:alarm/brightness", "0\n");
    std::filesystem::create_directory_symlink(
        fake.sources().path("/sys/devices/platform/leds/leds/red:alarm"),
        fake.sources().path("/sys/class/leds/red:alarm"));
    fake.file("/sys/class/leds/not-an-led", "1\n");  // a plain file is not an LED

    Json message = collect();
    const std::map<std::string, std::string> states = {{"green:power", "on"},
                                                       {"green:wan", "off"},
                                                       {"blue:wlan", "on"},
                                                       {"amber:usb", "on"},
                                                       {"red:alarm", "off"}};
    Json expected = Json::object();
    for (const std::string& name : listed()) {
        if (states.count(name)) expected[name] = states.at(name);
    }
    // Guards against a listing that missed an LED, which would make the comparison below pass on
    // too little.
    ASSERT_EQ(expected.size(), 5u);
    Json whole = Json::object();
    whole["leds"]["leds"] = expected;
    whole["leds"]["ports"] = Json::object();
    EXPECT_EQ(message.dump(), whole.dump());
    EXPECT_EQ(log.lines_from(ORSOLOG_WARN),
              (std::vector<LogLine>{{ORSOLOG_WARN, "No interface handler for model ORSO-BX1\n"}}));
}

// A brightness that is not a number and a directory with no brightness file are each left out,
// each with its own error.
TEST_F(LedsTest, UnreadableLedsAreLeftOutWithAnError) {
    AgentFacts facts("ORSO-BX1");
    led("ok", "255\n");
    led("garbled", "bright\n");
    std::filesystem::create_directories(fake.sources().path("/sys/class/leds/empty"));
    Json message = collect();
    EXPECT_EQ(message["leds"]["leds"].dump(), R"({"ok":"on"})");
    std::vector<std::string> errors = log.messages(ORSOLOG_ERROR);
    // The errors follow directory order, which is unspecified, so they are sorted before
    // comparing.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"Could not read brightness for LED garbled\n",
                                                "Error opening file for LED empty\n"}));
}

// A missing LED class directory gives an empty "leds" object and an error with the full path, yet
// the collection still succeeds.
TEST_F(LedsTest, MissingLedClassGivesNoLeds) {
    AgentFacts facts("ORSO-BX1");
    Json message = collect();
    EXPECT_EQ(message.dump(), R"({"leds":{"leds":{},"ports":{}}})");
    EXPECT_EQ(log.messages(ORSOLOG_ERROR),
              std::vector<std::string>{"Could not open the " +
                                       fake.sources().path("/sys/class/leds") + " directory"});
}

// An unknown model and no model at all behave alike: no ports and no command run.
TEST_F(LedsTest, ModelAbsentFromBothTablesHasNoPorts) {
    for (std::optional<std::string> model :
         {std::optional<std::string>("NO-SUCH-MODEL"), std::optional<std::string>()}) {
        log.clear();
        AgentFacts facts(model);
        EXPECT_EQ(collect()["leds"]["ports"], Json::object());
        // An absent model is logged as "(null)".
        const std::string shown = model.value_or("(null)");
        // Reading from TRACE up shows the full sequence: the LED directory error, then the
        // detected model, then the missing handler.
        EXPECT_EQ(log.lines_from(ORSOLOG_TRACE),
                  (std::vector<LogLine>{
                      {ORSOLOG_ERROR, "Could not open the " +
                                          fake.sources().path("/sys/class/leds") + " directory"},
                      {ORSOLOG_DEBUG, "Model detected: " + shown + "\n"},
                      {ORSOLOG_WARN, "No interface handler for model " + shown + "\n"}}));
        EXPECT_TRUE(fake.commands().empty());
    }
}

// Ports are named by number through the model's table; ports the output never mentions are left
// out, not reported as off.
TEST_F(LedsTest, SwitchPortsAreNamedByPortNumber) {
    AgentFacts facts("ORSO-RX5");  // switch method: wan, lan1, lan2, lan3, lan4
    fake.command(kSwconfig,
                 "Global attributes:\n\tenable_vlan: 1\n"
                 "Port 1:\n\tpvid: 1\n\tlink: port:1 link:up speed:100baseT full-duplex auto\n"
                 "Port 2:\n\tpvid: 1\n\tlink: port:2 link:down\n");
    Json message = collect();
    // A port that is up reports its speed in Mbit/s ("100baseT" gives "100mbps"); a port that is
    // down reports "off".
    EXPECT_EQ(message["leds"]["ports"].dump(), R"({"lan1":"100mbps","lan2":"off"})");
    // The switch command runs exactly once per collection.
    EXPECT_EQ(fake.commands(), std::vector<std::string>{kSwconfig});
    EXPECT_EQ(log.lines_from(ORSOLOG_WARN),
              (std::vector<LogLine>{{ORSOLOG_ERROR, "Could not open the " +
                                                        fake.sources().path("/sys/class/leds") +
                                                        " directory"}}));
}

// Exercises the parser on the whole switch sample of the simulated RX5 model.
TEST_F(LedsTest, TheSimulatedRouterSwitchSampleParses) {
    AgentFacts facts("ORSO-RX5");
    fake.command(kSwconfig, rx5_switch_sample());
    Json message = collect();
    // Port 0 is at 1000 (not 100 or 10), port 3 at 10; port 5, the CPU port, has no name.
    EXPECT_EQ(message["leds"]["ports"].dump(),
              R"({"wan":"1000mbps","lan1":"100mbps","lan2":"off","lan3":"10mbps","lan4":"off"})");
    // Only the last error is checked, because the LED directory error comes first.
    EXPECT_EQ(log.messages(ORSOLOG_ERROR).back(),
              "Port number 5 is out of range for model ORSO-RX5.\n");
}

// Lines before the first "Port N:" header are ignored. A later "speed:" in the same block replaces
// an earlier one, so port 0 ends at 1000mbps. "Ports 3:" is not a header, so its line goes to port
// 7. Ports -1 and 7 fall outside the model's table, so each gets an error.
TEST_F(LedsTest, SwitchOutputRules) {
    AgentFacts facts("ORSO-RX5");
    fake.command(
        kSwconfig,
        "\tlink: port:9 link:up speed:1000baseT\n"  // before any port: the switch's own lines
        "Port 4:\n\tlink: port:4 link:up speed:10baseT half-duplex\n"
        "Port 0:\n\tlink: port:0 link:up speed:100baseT\n\tnote: speed:1000baseT\n"
        "Port -1:\n\tlink: port:-1 link:up speed:100baseT\n"
        "Port 7:\n"
        "Ports 3:\n\tlink: speed:1000baseT\n"  // not a header: belongs to port 7
        "VLAN 1:\n\tports: 0 1 2 3 4 5t\n");
    Json message = collect();
    // Ports appear in the order of their headers, so lan4 comes before wan.
    EXPECT_EQ(message["leds"]["ports"].dump(), R"({"lan4":"10mbps","wan":"1000mbps"})");
    std::vector<std::string> errors = log.messages(ORSOLOG_ERROR);
    // Guards the two-element slice below against an iterator before the start.
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(errors.end() - 2, errors.end()),
              (std::vector<std::string>{"Port number -1 is out of range for model ORSO-RX5.\n",
                                        "Port number 7 is out of range for model ORSO-RX5.\n"}));
}

// No scripted output makes the command fail, which logs two errors and leaves ports empty, while
// LEDs are still reported.
TEST_F(LedsTest, NoSwitchOutputGivesNoPorts) {
    AgentFacts facts("ORSO-RX5");
    led("green:power", "255\n");
    Json message = collect();
    EXPECT_EQ(message.dump(), R"({"leds":{"leds":{"green:power":"on"},"ports":{}}})");
    EXPECT_EQ(log.messages(ORSOLOG_ERROR),
              (std::vector<std::string>{"Failed to run swconfig command\n",
                                        "Error retrieving switch information.\n"}));
}

// Devices are read from their speed files under /sys/class/net.
TEST_F(LedsTest, DeviceSpeedsFromTheirSpeedFiles) {
    AgentFacts facts("ORSO-LX2");  // device-speed method: wan, lan
    fake.file("/sys/class/net/wan/speed", "1000\n");
    fake.file("/sys/class/net/lan/speed", "-1\n");  // link down
    Json message = collect();
    // A positive value becomes "<n>mbps"; -1 or 0 means off.
    EXPECT_EQ(message["leds"]["ports"].dump(), R"({"wan":"1000mbps","lan":"off"})");
    EXPECT_TRUE(fake.commands().empty());

    fake.file("/sys/class/net/wan/speed", "10000\n");
    fake.file("/sys/class/net/lan/speed", "0\n");
    EXPECT_EQ(collect()["leds"]["ports"].dump(), R"({"wan":"10000mbps","lan":"off"})");

    std::filesystem::remove(fake.sources().path("/sys/class/net/wan/speed"));
    fake.file("/sys/class/net/lan/speed", "");  // a link that is down fails to read
    // A missing or empty speed file also reads as off.
    EXPECT_EQ(collect()["leds"]["ports"].dump(), R"({"wan":"off","lan":"off"})");
    // Only the LED directory error appears, once per collection; speed files that fail to read log
    // nothing at WARN or above.
    EXPECT_EQ(
        log.lines_from(ORSOLOG_WARN),
        std::vector<LogLine>(
            3, LogLine{ORSOLOG_ERROR, "Could not open the " +
                                          fake.sources().path("/sys/class/leds") + " directory"}));
}

}  // namespace
}  // namespace fleetd
