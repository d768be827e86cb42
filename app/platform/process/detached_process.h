// A program started for the user to keep, such as COLMAP's own viewer: unlike a ChildProcess it
// is nobody's child once started. It runs in a session of its own (no process group of ours, no
// controlling terminal, so no hang-up or group signal meant for the app reaches it), without a
// death signal, and is re-parented to the system at once, so the app neither waits for it nor
// leaves a zombie behind, and no stop of the app's children reaches it. Standard input reads
// from /dev/null; standard output and error are the app's; no other descriptor of the app stays
// open in it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/process/child_process.h"

namespace nimbrel::process {

// Starts `executable` with `arguments` (after the program name) in this process's environment,
// with `environmentOverrides` set on top (a name given twice: the last value wins), and working
// folder, and returns its process identifier once it runs. Throws ProcessLaunchError
// with the system's description when it cannot be started, also when exec fails (the failure is
// reported back before this returns).
pid_t launchDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                     const std::vector<std::pair<std::string, std::string>>& environmentOverrides = {});

}  // namespace nimbrel::process
