/*
 * Tests saving, loading, restoring and keeping the desired file against real files, with each test
 * in a fresh temporary directory. fullNetwork sets every member to a value other than its default,
 * so any member lost between record and file breaks equality. InitAll gives fresh sections for the
 * restores and the keeper. Bad files must be refused with messages that quote no part of a key,
 * leaving both the sections and the file as they were.
 */
#include "store/desired_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "specs/json.h"
#include "store/init.h"

namespace vantra::store {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Key-shaped texts; the refusal test checks that the first ten characters of the stored key appear
// in no error.
const char* const kStoredPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
const char* const kPresharedKey = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
const char* const kPublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// A directory of its own per test, removed afterwards.
class DesiredFile : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX and creates a uniquely named directory, so tests running at once
    // do not collide.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "desired-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // The file's own directory, made by the first save.
        path_ = (root_ / "vantrad" / "desired.json").string();
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string read(const std::string& path) const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Makes the directory itself, since these files are placed without a save before them.
    void write(const std::string& text) const {
        fs::create_directories(fs::path(path_).parent_path());
        std::ofstream(path_) << text;
    }
    std::set<std::string> dirEntries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

    fs::path root_;
    std::string path_;
};

// Every member of the network and of a plan set, so that a member lost on the way shows.
SavedNetwork fullNetwork() {
    SavedNetwork s;
    // The largest 64-bit unsigned value, so a narrower or signed encoding of gen would show.
    s.Desired.Gen = 18446744073709551615u;
    // A nonzero nanosecond part and a one-hour UTC offset, both of which must survive the round
    // trip.
    s.Desired.UpdatedAt =
        orso::Time(orso::SysTime(std::chrono::seconds(1709294400)) + 123456789ns, 1h);
    specs::InterfaceSpec& wg0 = s.Desired.Networks.Interfaces["wg0"];
    wg0.Name = "wg0";
    wg0.SourceInterface = "wan";
    wg0.ListenPort = 51820;
    wg0.PrivateKey = kStoredPrivateKey;
    wg0.Addresses = {"10.99.0.1/24", "fd00::1/64"};
    wg0.ReplacePeers = true;
    wg0.Metric = 20;
    wg0.Peers["hub"] = {kPublicKey,
                        kPresharedKey,
                        "198.51.100.2:51820",
                        {"10.99.0.2/32", "192.168.20.0/24"},
                        25s,
                        "hub"};
    // wg1 has no listen port, addresses or peers, which covers the empty and nullopt forms.
    s.Desired.Networks.Interfaces["wg1"] = {"wg1", "", std::nullopt, kStoredPrivateKey, {}, false, {}, 0};
    s.Desired.Networks.TrafficPolicies["web"] = {"web", {"192.168.10.0/24"}, {"0.0.0.0/0"}, 1,
                                                 10,    {"printer"},         {{"wg0", 5}}};
    s.Desired.Networks.Hosts["printer"] = {"the printer", "192.168.10.9", "02:00:00:00:00:09"};
    s.Desired.Networks.HostGroups["office"] = {"printer"};
    // The numbers within each plan are distinct, so members swapped on the way break equality.
    s.Plans["wg0"] = {"wg0", "wan", 139, 0x1cb, 88, {"10.99.0.2/32", "192.168.20.0/24"}};
    s.Plans["wg1"] = {"wg1", "", 101, 300, 50, {}};
    return s;
}

TEST_F(DesiredFile, RoundTripKeepsEveryMember) {
    const SavedNetwork saved = fullNetwork();
    // An Error that converts to false means success.
    ASSERT_FALSE(SaveNetwork(path_, saved));
    auto loaded = LoadNetwork(path_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, saved);
    EXPECT_EQ(loaded->Desired.UpdatedAt.utc_offset(), 1h);
    // The file is the records' JSON form.
    EXPECT_EQ(specs::Json::parse(read(path_)), specs::Json(saved));
}

// Whatever the umask, the directory is 0700 and the file 0600.
TEST_F(DesiredFile, ModesDoNotDependOnTheUmask) {
    // With umask 0 the requested modes are taken as given, so the check shows that the code itself
    // asks for 0700 and 0600.
    const mode_t old = ::umask(0);
    const orso::Error err = SaveNetwork(path_, fullNetwork());
    ::umask(old);
    ASSERT_FALSE(err) << err.message();
    struct stat dir {
    }, file{};
    ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &dir), 0);
    ASSERT_EQ(::stat(path_.c_str(), &file), 0);
    // 07777 keeps the permission and special bits and drops the file type.
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
}

// A save puts a new file in place by renaming: a reader of the old one reads it whole, and no
// temporary file stays behind.
TEST_F(DesiredFile, SaveReplacesTheFileAsAWhole) {
    SavedNetwork first = fullNetwork();
    first.Desired.Gen = 1;
    ASSERT_FALSE(SaveNetwork(path_, first));
    const std::string firstText = read(path_);
    // Opened before the second save, so after the rename this descriptor still reads the first
    // file.
    const int old = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);

    SavedNetwork second;
    second.Desired.Gen = 2;
    ASSERT_FALSE(SaveNetwork(path_, second));
    // One byte more than the first text, so an old file whose length had changed would show.
    std::string oldText(firstText.size() + 1, '\0');
    const ssize_t n = ::pread(old, oldText.data(), oldText.size(), 0);
    ::close(old);
    ASSERT_GE(n, 0);
    oldText.resize(static_cast<size_t>(n));
    EXPECT_EQ(oldText, firstText);
    auto loaded = LoadNetwork(path_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, second);
    // Only the target remains, so no temporary file stayed behind.
    EXPECT_EQ(dirEntries(), std::set<std::string>{"desired.json"});
}

TEST_F(DesiredFile, RestorePutsTheNetworkAndPlansIntoTheSections) {
    const SavedNetwork saved = fullNetwork();
    ASSERT_FALSE(SaveNetwork(path_, saved));
    // What a save interrupted by a crash leaves beside it is not read, and goes.
    std::ofstream(path_ + ".Zx81aQ") << R"({"desired":{"gen":)";
    std::ofstream(path_ + ".bak") << "kept";  // not a temporary file of ours
    auto hMade = InitAll();
    ASSERT_TRUE(hMade) << hMade.error().message();
    auto& h = *hMade;

    auto restored = RestoreNetwork(path_, h.Desired, h.Plan);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_TRUE(*restored);
    EXPECT_EQ(h.Desired.Snapshot(), saved.Desired);
    EXPECT_EQ(h.Plan.Snapshot().Plans, saved.Plans);
    // The file with a six-character suffix is gone; desired.json.bak, with three characters after
    // the dot, is kept.
    EXPECT_EQ(dirEntries(), (std::set<std::string>{"desired.json", "desired.json.bak"}));
}

TEST_F(DesiredFile, NoFileIsNoError) {
    auto hMade = InitAll();
    ASSERT_TRUE(hMade) << hMade.error().message();
    auto& h = *hMade;
    auto restored = RestoreNetwork(path_, h.Desired, h.Plan);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_FALSE(*restored);
    // A missing file leaves the desired section at its default record.
    EXPECT_EQ(h.Desired.Snapshot(), DesiredState{});
}

// A file that cannot be taken is refused with a text that quotes none of its keys; the sections
// keep their records and the file stays for inspection.
TEST_F(DesiredFile, CorruptOrInvalidFilesAreRefusedAndLeft) {
    const std::string good = specs::Json(fullNetwork()).dump();
    const std::string key = kStoredPrivateKey;
    // Valid except for an address that quotes the key: the validator's message would show it.
    specs::Json invalid = specs::Json(fullNetwork());
    invalid["desired"]["networks"]["interfaces"]["wg0"]["addresses"] = {key};
    specs::Json noKey = specs::Json(fullNetwork());
    noKey["desired"]["networks"]["interfaces"]["wg1"]["private_key"] = "";
    specs::Json badGen = specs::Json(fullNetwork());
    // A negative generation fails decoding, as the expected text below shows.
    badGen["desired"]["gen"] = -1;
    specs::Json badTime = specs::Json(fullNetwork());
    badTime["desired"]["updated_at"] = "yesterday";
    specs::Json badPlan = specs::Json(fullNetwork());
    // table_id is given as a string where a number is wanted.
    badPlan["plans"]["wg0"]["table_id"] = "139";

    struct Case {
        const char* name;
        std::string text;
        const char* want;  // part of the error text
    } cases[] = {
        {"cut in the middle of a key", good.substr(0, good.find(key) + 10), "not valid JSON"},
        {"empty", "", "not valid JSON"},
        {"not an object", "[1,2]", "cannot unmarshal array"},
        {"negative generation", badGen.dump(), "cannot unmarshal number -1"},
        {"time", badTime.dump(), "NetworkState.desired.updated_at of type time.Time"},
        {"plan", badPlan.dump(), "PolicyPlan.plans.table_id of type int"},
        {"address quoting a key", invalid.dump(), "the network is not valid"},
        {"interface without key", noKey.dump(), "the network is not valid"},
    };
    for (const Case& c : cases) {
        // Each case rewrites the file and builds fresh sections, so no case sees another case's
        // state.
        write(c.text);
        auto hMade = InitAll();
        ASSERT_TRUE(hMade) << hMade.error().message();
        auto& h = *hMade;
        auto restored = RestoreNetwork(path_, h.Desired, h.Plan);
        // Every case must fail.
        ASSERT_FALSE(restored) << c.name;
        const orso::Error& err = restored.error();
        EXPECT_NE(err.message().find(c.want), std::string::npos) << c.name << ": " << err.message();
        // No message may hold the key's first ten characters, even for the file cut inside the
        // key.
        EXPECT_EQ(err.message().find(key.substr(0, 10)), std::string::npos) << c.name;
        EXPECT_EQ(h.Desired.Snapshot(), DesiredState{}) << c.name;
        EXPECT_TRUE(h.Plan.Snapshot().Plans.empty()) << c.name;
        // The refused file is left byte for byte.
        EXPECT_EQ(read(path_), c.text) << c.name;
    }
}

TEST_F(DesiredFile, OnlyARegularFileIsRead) {
    const std::string real = (root_ / "elsewhere.json").string();
    ASSERT_FALSE(SaveNetwork(real, fullNetwork()));
    fs::create_directories(fs::path(path_).parent_path());
    // path_ becomes a symlink to a valid file, and O_NOFOLLOW still refuses it with ELOOP.
    fs::create_symlink(real, path_);
    EXPECT_TRUE(LoadNetwork(path_).error().is_errno(ELOOP));
    fs::remove(path_);
    // A directory opens read-only but fails the regular-file check.
    fs::create_directory(path_);
    EXPECT_NE(LoadNetwork(path_).error().message().find("not a regular file"), std::string::npos);
}

// The keeper writes both sections whenever either changes, before the change's Update returns,
// and nothing after Close, which removes the file.
TEST_F(DesiredFile, KeeperFollowsTheSectionsUntilClosed) {
    auto hMade = InitAll();
    ASSERT_TRUE(hMade) << hMade.error().message();
    auto& h = *hMade;
    auto keeper = KeepNetwork(path_, h.Desired, h.Plan);
    // KeepNetwork writes nothing itself; only a later update does.
    EXPECT_FALSE(fs::exists(path_));  // nothing changed yet

    const SavedNetwork full = fullNetwork();
    ASSERT_FALSE(h.Desired
                     .Update([&](DesiredState& d) {
                         d = full.Desired;
                         return orso::Error();
                     })
                     .second);
    auto afterDesired = LoadNetwork(path_);
    ASSERT_TRUE(afterDesired) << afterDesired.error().message();
    // A desired update writes both sections, with the plans still empty.
    EXPECT_EQ(*afterDesired, (SavedNetwork{full.Desired, {}}));

    ASSERT_FALSE(h.Plan
                     .Update([&](PlanState& p) {
                         p.Plans = full.Plans;
                         return orso::Error();
                     })
                     .second);
    auto withPlans = LoadNetwork(path_);
    ASSERT_TRUE(withPlans) << withPlans.error().message();
    // The plan update rewrites the file with both records.
    EXPECT_EQ(*withPlans, full);

    // A network the validator refuses is neither stored nor written.
    auto [_, invalid] = h.Desired.Update([](DesiredState& d) {
        d.Networks.Interfaces["wg0"].PrivateKey.clear();
        return orso::Error();
    });
    // Update reports the refusal through its second member.
    EXPECT_TRUE(invalid);
    auto unchanged = LoadNetwork(path_);
    ASSERT_TRUE(unchanged) << unchanged.error().message();
    // The file still holds the last accepted network.
    EXPECT_EQ(*unchanged, full);

    ASSERT_FALSE(keeper->Close());
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_FALSE(h.Desired
                     .Update([](DesiredState& d) {
                         d.Gen = 9;
                         return orso::Error();
                     })
                     .second);
    // A valid update after Close does not bring the file back.
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(keeper->Close());  // twice: the file is gone already
}

}  // namespace
}  // namespace vantra::store
