// The model's reads of a workspace's step records, which run off the UI thread: what a read was
// asked for, the last one that came back, and what waits for the states made from the next.
//
// A read answers a key (the workspace and the trainer settings a splat run must match) as the
// folder stood at one disk generation: the model moves the generation on wherever the folder may
// have changed under it (a step ran, a workspace was opened, a caller asked for a fresh read).
// A change of a setting or of the input derives the states at once from the last read when it
// answers the current key at the current generation, and then reads again, since the records
// may have changed outside the app; the states that read gives follow it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/model/step_state_derivation.h"
#include "app/trainer-runner/run_settings.h"

namespace nimbrel::model {

struct WorkspaceReadKey {
  std::filesystem::path workspace;
  trainer::SplatConversionConfig splatRun;
  friend bool operator==(const WorkspaceReadKey&, const WorkspaceReadKey&) = default;
};

struct WorkspaceRead {
  WorkspaceReadKey key;
  std::uint64_t diskGeneration = 0;
  WorkspaceRecordsOnDisk onDisk;
};

struct WorkspaceReads {
  std::uint64_t diskGeneration = 0;
  // A read is on its way; a refresh asked for meanwhile waits for it and, when it answers another
  // key or generation, reads again.
  bool isReadInFlight = false;
  // A setting or the input changed since the last refresh ran: it reads the records again.
  bool isRereadWanted = false;
  std::optional<WorkspaceRead> last;
  // The workspace whose records the published states were made from; none after a reset.
  std::optional<std::filesystem::path> publishedWorkspace;
  // What must run once the states of the workspace it names are published (a step's outcome,
  // shown over the states the records give).
  struct AfterPublish {
    std::filesystem::path workspace;
    std::function<void()> run;
  };
  std::vector<AfterPublish> afterPublish;
};

// Whether the last read can stand for a read of `key` now.
inline bool lastReadAnswers(const WorkspaceReads& reads, const WorkspaceReadKey& key) {
  return reads.last && reads.last->key == key && reads.last->diskGeneration == reads.diskGeneration;
}

}  // namespace nimbrel::model
