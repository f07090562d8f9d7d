/*
 * Keeps the desired network and its plans in a file. SaveNetwork writes a temporary file and
 * renames it over the path, and LoadNetwork reads it back, refusing symlinks and anything but a
 * regular file. RestoreNetwork removes leftovers of interrupted saves, loads the file, and stores
 * the network before the plans. NetworkKeeper, wired by KeepNetwork to both sections' OnStored
 * hooks, writes under mu_ until Close sets closed_ and removes the file. Error texts name paths
 * and errno values but never the file's content.
 */
#include "store/desired_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "orso/format.h"
#include "orso/log.h"
#include "specs/json.h"

namespace vantra::store {

namespace {

// Examples: "a/b.json" gives "a", "/x" gives "/", and "x" gives "."; the mkdir below makes only
// this last level.
std::string dirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

orso::Error lastErrno() {
    return orso::Error::from_errno(errno);
}

// write may take fewer bytes than asked, so the loop resumes with the rest and retries calls that
// a signal interrupted.
orso::Error writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

orso::Result<std::string> readAll(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// The temporary files of saves that a crash interrupted: path's name, a dot and the six
// characters mkostemp puts in. They hold keys.
void removeInterruptedSaves(const std::string& path) {
    const std::filesystem::path file(path);
    const std::string prefix = file.filename().string() + ".";
    std::error_code ec;
    // With ec, a missing directory yields no entries instead of throwing, and failed removals are
    // ignored.
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        // Both length and prefix must match: "desired.json.Zx81aQ" goes, while "desired.json.bak"
        // stays.
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
            std::filesystem::remove(e.path(), ec);
        }
    }
}

}  // namespace

orso::Error SaveNetwork(const std::string& path, const SavedNetwork& saved) {
    const std::string dir = dirOf(path);
    // An existing directory passes, and its mode is left as it is.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return orso::errorf("mkdir %s: %w", dir, lastErrno());
    }
    const std::string text =
        specs::Json(saved).dump(-1, ' ', false, specs::Json::error_handler_t::replace);
    // mkostemp creates the file with mode 0600, before anything is written to it.
    std::string tmp = path + ".XXXXXX";
    // mkostemp fills in the XXXXXX of tmp in place, hence the mutable string.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return orso::errorf("create %s: %w", tmp, lastErrno());
    orso::Error err = writeAll(fd, text);
    // close may report a failed write-back; its error counts only when no earlier error is set.
    if (::close(fd) != 0 && !err) err = lastErrno();
    // Renaming within one directory replaces path in one step, so a reader sees either the old
    // file or the new one.
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = lastErrno();
    if (err) {
        ::unlink(tmp.c_str());
        return orso::errorf("write %s: %w", path, err);
    }
    return {};
}

orso::Result<SavedNetwork> LoadNetwork(const std::string& path) {
    // O_NOFOLLOW makes open fail with ELOOP when path is a symlink.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return orso::errorf("open %s: %w", path, lastErrno());
    auto text = [fd]() -> orso::Result<std::string> {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return lastErrno();
        if (!S_ISREG(st.st_mode)) return orso::Error("not a regular file");
        return readAll(fd);
    }();
    ::close(fd);
    if (!text) return orso::errorf("read %s: %w", path, text.error());

    // The parser's own message quotes the text around the fault, which may be a key.
    const specs::Json doc = specs::Json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return orso::errorf("read %s: not valid JSON", path);
    auto saved = FromJSON(doc);
    if (!saved) return orso::errorf("read %s: %w", path, saved.error());
    return saved;
}

orso::Result<bool> RestoreNetwork(const std::string& path, const Handle<DesiredState>& desired,
                                  const Handle<PlanState>& plan) {
    // Runs first, so leftovers go even when the file is missing or refused.
    removeInterruptedSaves(path);
    auto saved = LoadNetwork(path);
    if (!saved) {
        // Only a missing file counts as no error; every other failure is returned.
        if (saved.error().is_errno(ENOENT)) return false;
        return saved.error();
    }
    // The second member is the validator's error; on refusal the section keeps its record and the
    // plans are not touched.
    auto [_, invalid] = desired.Update([&saved](DesiredState& d) {
        d = saved->Desired;
        return orso::Error();
    });
    // The validator's text may quote a value of the network, and the network holds keys.
    if (invalid) return orso::errorf("read %s: the network is not valid", path);
    orso::Error unplanned = plan.Update([&saved](PlanState& p) {
                                    p.Plans = std::move(saved->Plans);
                                    return orso::Error();
                                }).second;
    if (unplanned) return orso::errorf("read %s: the plans: %w", path, unplanned);
    return true;
}

NetworkKeeper::NetworkKeeper(std::string path, Handle<DesiredState> desired, Handle<PlanState> plan)
    : path_(std::move(path)), desired_(std::move(desired)), plan_(std::move(plan)) {}

void NetworkKeeper::save() {
    std::lock_guard lock(mu_);
    // A change after Close writes nothing, so the removed file does not come back.
    if (closed_) return;
    // Read under the lock: whichever write comes last holds the records of both last updates.
    const auto desired = desired_.Current();
    const auto plan = plan_.Current();
    if (orso::Error err = SaveNetwork(path_, SavedNetwork{*desired, plan->Plans})) {
        orso::logf("desired file: %v", err);
    }
}

orso::Error NetworkKeeper::Close() {
    std::lock_guard lock(mu_);
    // Set under save's lock, so a save either finishes before the unlink or sees closed_ and
    // writes nothing.
    closed_ = true;
    // ENOENT is accepted, so a second Close, or one before any save, succeeds.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        return orso::errorf("remove %s: %w", path_, lastErrno());
    }
    return {};
}

std::shared_ptr<NetworkKeeper> KeepNetwork(std::string path, Handle<DesiredState> desired,
                                           Handle<PlanState> plan) {
    auto keeper = std::make_shared<NetworkKeeper>(std::move(path), desired, plan);
    // The sections keep their callables for good: a weak reference lets the keeper go.
    auto save = [weak = std::weak_ptr<NetworkKeeper>(keeper)] {
        if (auto k = weak.lock()) k->save();
    };
    // Updates made before these registrations are not written.
    desired.OnStored([save](const DesiredState&) { save(); });
    plan.OnStored([save](const PlanState&) { save(); });
    return keeper;
}

}  // namespace vantra::store
