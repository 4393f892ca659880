#pragma once
// The flush gate: one process-wide reader/writer lock per table directory,
// so readers in the process never see a file that a writer of the same
// process is replacing or patching. Not re-entrant.

#include <filesystem>
#include <memory>
#include <shared_mutex>

namespace vornakel {

using Gate = std::shared_mutex;

// The gate of a directory, keyed on its canonical path (or the path as passed
// when it cannot be resolved). Never fails; gates live for the process.
std::shared_ptr<Gate> gate(const std::filesystem::path& dir);

}  // namespace vornakel
