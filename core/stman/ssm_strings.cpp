/*
 * Collects new byte strings in memory behind the last string bucket of an existing file and hands
 * them back as positioned writes. The constructor takes up that bucket if it can grow, put fills
 * the current bucket and chains new ones, and pieces reads the result, so it comes after the last
 * put. Within a bucket the big-endian words at 4, 8 and 12 hold the bytes used, the bytes free and
 * the next bucket, -1 for none.
 */
#include "core/stman/ssm_strings.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/stman/grow.hpp"

namespace vornakel {

namespace {

constexpr std::uint32_t bucket_header = 16;
constexpr std::uint32_t i32_max = std::numeric_limits<std::int32_t>::max();
// A remainder this short is not worth splitting a string over.
constexpr std::uint32_t short_room = 50;

}  // namespace

StringAppender::StringAppender(const StandardStManFile& file) {
    const SsmHeader& h = file.header();
    bucket_size_ = h.bucket_size;
    next_bucket_ = h.n_buckets;
    last_ = h.last_string_bucket;
    // Without a usable last bucket the members set so far suffice: the first put then opens bucket
    // n_buckets.
    if (bucket_size_ <= bucket_header || h.last_string_bucket < 0 ||
        static_cast<std::uint32_t>(h.last_string_bucket) >= h.n_buckets)
        return;
    // The last string bucket takes more bytes when its data area has room
    // and no string continues from it into another bucket.
    std::span<const std::uint8_t> b;
    try {
        b = file.bucket_bytes(static_cast<std::uint32_t>(h.last_string_bucket));
    } catch (const Error&) {
        // An unreadable bucket is left alone, and new strings start in a new one.
        return;
    }
    const std::int32_t used = load_be<std::int32_t>(b.data() + 4);
    const std::int32_t next = load_be<std::int32_t>(b.data() + 12);
    if (next >= 0 || used < 0 || static_cast<std::uint64_t>(used) >= bucket_size_ - bucket_header) return;
    Bucket last;
    last.number = static_cast<std::uint32_t>(h.last_string_bucket);
    last.bytes.assign(b.begin(), b.end());
    // With 100 bytes used the new data begins at byte 116; pieces writes from there on.
    last.first_new = bucket_header + static_cast<std::uint32_t>(used);
    stored_last_ = std::move(last);
}

void StringAppender::new_bucket() {
    if (next_bucket_ >= i32_max)
        throw GrowError("the string buckets exceed the 31-bit bucket numbers of a StandardStMan file");
    Bucket b;
    b.number = next_bucket_++;
    b.bytes.assign(bucket_size_, 0);
    store_be<std::uint32_t>(b.bytes.data() + 8, bucket_size_ - bucket_header);
    store_be<std::int32_t>(b.bytes.data() + 12, -1);
    buckets_.push_back(std::move(b));
    last_ = static_cast<std::int32_t>(buckets_.back().number);
}

StringAppender::Bucket& StringAppender::current() {
    // Once a new bucket exists the stored one takes no more, even if it has room left.
    if (!buckets_.empty()) return buckets_.back();
    if (stored_last_) return *stored_last_;
    new_bucket();
    return buckets_.back();
}

std::pair<std::int32_t, std::int32_t> StringAppender::put(std::span<const std::uint8_t> bytes) {
    if (bucket_size_ <= bucket_header) throw GrowError(fmt::format("string buckets of {} bytes hold no data", bucket_size_));
    const std::uint32_t room = bucket_size_ - bucket_header;
    Bucket* b = &current();
    auto used = [&](const Bucket& x) { return load_be<std::uint32_t>(x.bytes.data() + 4); };
    // With room 1000 and 960 used, a string of 100 bytes starts a new bucket, while one of 30
    // still fits in the 40 left.
    if (room - used(*b) < short_room && room - used(*b) < bytes.size()) {
        new_bucket();
        b = &buckets_.back();
    }
    const std::pair<std::int32_t, std::int32_t> at{static_cast<std::int32_t>(b->number),
                                                   static_cast<std::int32_t>(used(*b))};
    std::size_t done = 0;
    for (;;) {
        const std::uint32_t u = used(*b);
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(room - u, bytes.size() - done));
        std::memcpy(b->bytes.data() + bucket_header + u, bytes.data() + done, n);
        // Stays false when put passes over the stored bucket, so pieces leaves that bucket
        // untouched.
        if (stored_last_ && b == &*stored_last_) continued_ = true;
        done += n;
        store_be<std::uint32_t>(b->bytes.data() + 4, u + n);
        store_be<std::uint32_t>(b->bytes.data() + 8, room - u - n);
        if (done == bytes.size()) break;
        // The string goes on at the start of a new bucket, which the full
        // one names as its next.
        const bool first_is_stored = buckets_.empty();
        new_bucket();
        // Looked up again after new_bucket, as growing buckets_ may move its elements and leave
        // `b` dangling.
        Bucket& prev = first_is_stored ? *stored_last_ : buckets_[buckets_.size() - 2];
        store_be<std::int32_t>(prev.bytes.data() + 12, static_cast<std::int32_t>(buckets_.back().number));
        b = &buckets_.back();
    }
    return at;
}

std::vector<StringAppender::Piece> StringAppender::pieces() const {
    std::vector<Piece> out;
    if (continued_) {
        const Bucket& b = *stored_last_;
        // Its header words, then the data past what it held.
        out.push_back(Piece{b.number, 4, std::vector<std::uint8_t>(b.bytes.begin() + 4, b.bytes.begin() + bucket_header)});
        const std::uint32_t end = bucket_header + load_be<std::uint32_t>(b.bytes.data() + 4);
        // False when only empty strings went into it: the header words then go out alone.
        if (end > b.first_new)
            out.push_back(Piece{b.number, b.first_new,
                                std::vector<std::uint8_t>(b.bytes.begin() + b.first_new, b.bytes.begin() + end)});
    }
    for (const Bucket& b : buckets_) out.push_back(Piece{b.number, 0, b.bytes});
    return out;
}

}  // namespace vornakel
