#pragma once
// The data files this process changed in place (grow::write_at, reserve,
// set_length) and has not made durable since: a flush fsyncs those alone,
// since every fsync costs a device flush, and a file it never wrote needs
// none. Files are known by device and inode, whatever name reaches them.

#include <filesystem>

namespace vornakel::grow {

// Notes the file open on `fd` as changed; a file that cannot be identified
// makes every file count as changed.
void note_written(int fd) noexcept;

// fdatasyncs the file at `path` when it was noted as changed (or cannot be
// identified), and forgets the note. Throws FileIoError; the note stays then.
void sync_if_written(const std::filesystem::path& path);

// fdatasyncs the open file `fd` (known as `path` in errors) and forgets
// its note: for a file whose length and allocation a sync made durable
// before it was last written over in place. Throws FileIoError; the note
// stays then.
void sync_data_of_written(int fd, const std::filesystem::path& path);

// The same with a full fsync: for a file whose length changed too.
void sync_of_written(int fd, const std::filesystem::path& path);

// Starts the writeback of the file at `path` when it was noted as changed,
// without waiting for it or forgetting the note: fsyncs of several files that
// follow then wait for writes already under way together rather than each
// starting its own. Errors are left to the fsync.
void start_writeback_if_written(const std::filesystem::path& path) noexcept;

// The same for a file that may have been written while fsyncs were deferred
// (DeferredSyncs) and so carry no note: fdatasynced, its writeback started,
// whether noted or not.
void sync_written_or_not(const std::filesystem::path& path);
void start_writeback(const std::filesystem::path& path) noexcept;

// Whether sync_if_written would fdatasync the file at `path` now: it was noted
// as changed, or some file could not be identified.
bool noted_as_written(const std::filesystem::path& path) noexcept;

// Whether noted_as_written could hold for any file at all: a flush whose
// writers made their files durable themselves has no file to look for.
bool any_noted_as_written() noexcept;

}  // namespace vornakel::grow
