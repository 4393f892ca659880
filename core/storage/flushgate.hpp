#pragma once
// The flush gate: one process-wide reader/writer lock per table directory,
// so readers in the process never see a file that a writer of the same
// process is replacing or patching. Not re-entrant.

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vornakel {

using Gate = std::shared_mutex;

// The gate of a directory, keyed on its canonical path (or the path as passed
// when it cannot be resolved). Never fails; gates live for the process.
std::shared_ptr<Gate> gate(const std::filesystem::path& dir);

// The writers' gate: one process-wide mutex per table directory that each
// writer of this process holds from reading the table to publishing what it
// wrote (a flush, a TaQL edit from its read to its flush). table.lock's
// record lock keeps other processes out but lets every thread of this one
// in at once, so without it a statement could write its copy of the table
// over the cells another thread flushed meanwhile. Re-entrant for the
// thread that holds it (a statement that flushes through another buffer of
// the table in the same thread cannot wait for itself); it must be released
// on that thread, so it is held only within one call. Taken before
// table.lock's lock and the flush gate, after table mutexes; never waited
// for with the interpreter lock held. Keyed as the flush gate is.
using WriterGate = std::recursive_mutex;
std::shared_ptr<WriterGate> writer_gate(const std::filesystem::path& dir);

}  // namespace vornakel
