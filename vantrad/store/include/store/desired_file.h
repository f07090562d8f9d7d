// The desired network kept across a crash. A daemon killed and started again by the service
// manager would otherwise leave the overlay it built running unmanaged (no BFD, no repair) until
// the controller sent the network again. So the last acknowledged desired network and the
// policy plans of its interfaces (their tables, marks and priorities are in the kernel and
// depend on the order the interfaces came in) are written to a file on tmpfs (it holds the
// private keys: never on flash, mode 0600 from its first byte), read back at start, and removed
// by a deliberate stop.
//
//     auto [restored, err] = RestoreNetwork(DesiredFilePath, h.Desired, h.Plan);
//     auto keeper = KeepNetwork(DesiredFilePath, h.Desired, h.Plan);
//     ...
//     keeper->Close();  // SIGTERM: the file goes, the next start begins empty
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "orso/result.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::store {

// /var/run is tmpfs on a router; the directory is made 0700.
inline constexpr const char* DesiredFilePath = "/var/run/vantrad/desired.json";

// Writes saved as JSON to a new file of mode 0600 in path's directory (made with mode 0700 when
// missing) and renames it over path, so that path always holds a whole file.
[[nodiscard]] orso::Error SaveNetwork(const std::string& path, const SavedNetwork& saved);

// Reads what SaveNetwork wrote. A missing file is an error carrying ENOENT. Error texts quote
// nothing of the file's content: it holds keys.
orso::Result<SavedNetwork> LoadNetwork(const std::string& path);

// Puts the network saved at path into the desired section (validated as every desired network)
// and its plans into the plan section. True when it did; false without error when there is no
// file. A file that cannot be read, decoded or validated is an error and is left where it is,
// for inspection; the sections then keep their records. Temporary files of a save that a crash
// interrupted are removed.
orso::Result<bool> RestoreNetwork(const std::string& path, const Handle<DesiredState>& desired,
                                  const Handle<PlanState>& plan);

// Writes the file from both sections' current records whenever either changes, inside the
// section's Update (OnStored): a network is on file before its acknowledgement is sent, and a
// plan before its numbers reach the kernel.
class NetworkKeeper {
  public:
    NetworkKeeper(std::string path, Handle<DesiredState> desired, Handle<PlanState> plan);

    // Removes the file; later changes are not written. For a deliberate stop.
    [[nodiscard]] orso::Error Close();

    // Writes the sections' current records; a failure is logged (the daemon goes on without).
    void save();

  private:
    const std::string path_;
    const Handle<DesiredState> desired_;
    const Handle<PlanState> plan_;
    std::mutex mu_;  // one write at a time, each of the records current when it starts
    bool closed_ = false;
};

// A keeper of path for the two sections, from their next update on.
std::shared_ptr<NetworkKeeper> KeepNetwork(std::string path, Handle<DesiredState> desired,
                                           Handle<PlanState> plan);

}  // namespace vantra::store
