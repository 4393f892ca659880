#pragma once
// The appender of a StandardStMan array file "table.f{seq}i": new array
// records go after the end of the file, overwrites of existing records are
// queued, and `finish` writes them (or `write_queued`, before, when many
// are queued) and the file's length word.
//
// Records pushed before `finish` may already be referenced by cells the
// caller writes, but only after their bytes are on disk: call
// `write_appended` before writing such cells.

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "core/stman/grow.hpp"

namespace vornakel {

class ArrayFile {
public:
    // Pending bytes are written out once they reach this size: one buffer
    // small enough to stay in memory already touched, so that appending many
    // records costs no fresh page per page written.
    static constexpr std::size_t flush_threshold = 1u << 20;

    // The appender of data manager `seq` in the table directory. A missing
    // file starts empty (records from offset 16); an existing file that
    // cannot be read is an error, never taken as missing. Throws GrowError.
    static ArrayFile open(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian);

    // Appends a record (ndim, extents, elements; no reference count) and
    // returns the offset at which it begins. Throws GrowError when pending
    // bytes had to be written and could not be.
    std::uint64_t push(std::span<const std::uint8_t> record);

    // Queues an overwrite of the record at `offset` (as returned by push or
    // stored in a cell) with bytes of the record's own length.
    void rewrite(std::uint64_t offset, std::span<const std::uint8_t> record);

    // Bytes of the overwrites queued.
    std::size_t queued_bytes() const noexcept { return queued_bytes_.size(); }

    // Writes the queued overwrites now, holding the table directory's flush
    // gate exclusively, for a caller with more than it should keep in memory
    // (not one that holds the gate). Throws GrowError.
    void write_queued();

    // Makes sure the file can take `bytes` more than its present end without
    // running out of space (see grow::reserve). Throws GrowError.
    void reserve(std::uint64_t bytes);

    // Writes the pending records. Throws GrowError; on failure they stay
    // pending.
    void write_appended();

    // Writes the pending records and then the length word that covers them,
    // for a caller about to write cells that refer to them. Readers never
    // parse the length word, so this takes no gate. Throws GrowError.
    void publish();

    // Creates the file (16 zero bytes) when it does not exist, and opens it
    // for reading and writing. Throws GrowError.
    grow::File file();

    // Writes pending records, queued overwrites and the length word, holding
    // the table directory's flush gate exclusively. Consumes the appender.
    // Throws GrowError (the first failure ends the work).
    void finish() &&;
    // The same for a caller that already holds the directory's flush gate
    // exclusively (the gate is not re-entrant).
    void finish_under_gate() &&;

    // Writes the length word of the array file at `path` (through `f`):
    // the end of its records. Readers never parse it. Throws GrowError.
    static void write_length(const grow::File& f, const std::filesystem::path& path, bool big_endian,
                             std::uint64_t end);

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint64_t logical_end() const noexcept { return logical_end_; }
    std::uint64_t written_end() const noexcept { return written_end_; }
    bool big_endian() const noexcept { return big_endian_; }
    bool refcounted() const noexcept { return refcounted_; }
    bool exists() const noexcept { return exists_; }

private:
    ArrayFile() = default;
    void write_length(const grow::File& f) const;
    // Writes the queued overwrites through `f` and forgets them.
    void write_overwrites(const grow::File& f);
    bool nothing_to_write() const noexcept { return pending_.empty() && queued_.empty() && exists_; }

    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::vector<std::uint8_t> pending_;
    // Queued overwrites: where each goes in the file, and its bytes in
    // `queued_bytes_` (one buffer, not an allocation per record).
    struct Overwrite {
        std::uint64_t offset = 0;
        std::size_t at = 0;
        std::size_t size = 0;
    };
    std::vector<Overwrite> queued_;
    std::vector<std::uint8_t> queued_bytes_;
    std::uint64_t logical_end_ = 16;
    std::uint64_t written_end_ = 16;
    bool big_endian_ = false;
    bool refcounted_ = false;
    bool exists_ = false;
};

}  // namespace vornakel
