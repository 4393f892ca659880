#pragma once
// New long strings, string-array records and record texts for the string
// buckets of an existing StandardStMan file: they go into the free room of
// the file's last string bucket, then into new buckets after the file's last
// bucket, and the header's bucket count and last string bucket follow. Bytes
// already referred to are never moved or overwritten; a string that a cell
// no longer refers to stays where it was.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/stman/ssm.hpp"

namespace vornakel {

class StringAppender {
public:
    // The appender of an opened file; nothing of it is kept beyond what the
    // last string bucket holds.
    explicit StringAppender(const StandardStManFile& file);

    // Stores one byte string, continuing it into new buckets when it does
    // not fit, and answers the bucket and data-area offset where it begins.
    // Throws GrowError when bucket numbers would pass 31 bits.
    std::pair<std::int32_t, std::int32_t> put(std::span<const std::uint8_t> bytes);

    // One write: `bytes` at `position` of bucket `bucket`.
    struct Piece {
        std::uint32_t bucket = 0;
        std::uint32_t position = 0;
        std::vector<std::uint8_t> bytes;
    };
    // What put stored: the changed part (header and new data) of the last
    // string bucket the file had, then the new buckets whole, in bucket order.
    std::vector<Piece> pieces() const;

    bool empty() const noexcept { return !continued_ && buckets_.empty(); }
    // The header's values once the pieces are written.
    std::uint32_t n_buckets() const noexcept { return next_bucket_; }
    std::int32_t last_string_bucket() const noexcept { return last_; }

private:
    struct Bucket {
        std::uint32_t number = 0;
        std::vector<std::uint8_t> bytes;  // the whole bucket
        std::uint32_t first_new = 16;     // where the data not yet on disk begins
    };
    Bucket& current();
    void new_bucket();

    std::uint32_t bucket_size_ = 0;
    std::uint32_t next_bucket_ = 0;
    std::int32_t last_ = -1;
    std::optional<Bucket> stored_last_;  // the file's last string bucket, when it has room
    bool continued_ = false;             // stored_last_ took bytes
    std::vector<Bucket> buckets_;        // new buckets
};

}  // namespace vornakel
