#include "core/stman/arrayfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/base/bytes.hpp"
#include "core/base/memory.hpp"
#include "core/base/text.hpp"
#include "core/storage/datafile.hpp"
#include "core/storage/flushgate.hpp"

namespace vornakel {

namespace {

constexpr std::uint64_t header_size = 16;

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
    throw GrowError(fmt::format("{}: {}", path.string(), os_error_text(err)));
}

}  // namespace

ArrayFile ArrayFile::open(const std::filesystem::path& dir, std::uint32_t seq, bool big_endian) {
    ArrayFile a;
    a.dir_ = dir;
    a.path_ = dir / fmt::format("table.f{}i", seq);
    a.big_endian_ = big_endian;
    if (path_has_nul(a.path_)) fail(a.path_, EINVAL);
    grow::File file = open_file(a.path_, O_RDONLY);
    if (!file) {
        if (errno != ENOENT) fail(a.path_, errno);
        return a;  // absent: empty, records from offset 16
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail(a.path_, errno);
    if (!S_ISREG(st.st_mode)) fail(a.path_, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= header_size) {
        const auto word = grow::read_at(file, a.path_, 0, 4);
        a.refcounted_ = load<std::uint32_t>(word.data(), !big_endian) != 0;
    }
    // New records go after whatever the file holds, whatever its length word
    // says: bytes past the length word may still be referenced.
    a.logical_end_ = a.written_end_ = std::max(header_size, size);
    a.exists_ = true;
    return a;
}

std::uint64_t ArrayFile::push(std::span<const std::uint8_t> record) {
    const std::uint64_t offset = logical_end_;
    const std::uint64_t added = record.size() + (refcounted_ ? 4 : 0);
    const auto end = checked_add(logical_end_, added);
    if (!end) fail(path_, EFBIG);
    // One buffer up to the write threshold, never moved: fresh memory is
    // touched once (untouched pages of it cost nothing).
    if (pending_.capacity() < flush_threshold) pending_.reserve(flush_threshold + 4 + record.size());
    if (refcounted_) {
        std::array<std::uint8_t, 4> one{};
        store<std::uint32_t>(one.data(), 1, !big_endian_);
        pending_.insert(pending_.end(), one.begin(), one.end());
    }
    pending_.insert(pending_.end(), record.begin(), record.end());
    logical_end_ = *end;
    if (pending_.size() >= flush_threshold) write_appended();
    return offset;
}

void ArrayFile::rewrite(std::uint64_t offset, std::span<const std::uint8_t> record) {
    queued_.push_back(Overwrite{refcounted_ ? offset + 4 : offset, queued_bytes_.size(), record.size()});
    queued_bytes_.insert(queued_bytes_.end(), record.begin(), record.end());
}

grow::File ArrayFile::file() {
    if (!exists_) {
        if (path_has_nul(path_)) fail(path_, EINVAL);
        grow::File created = open_file(path_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (!created) fail(path_, errno);
        note_entries_changed(path_.parent_path());
        const std::array<std::uint8_t, header_size> zeros{};
        try {
            grow::write_at(created, path_, 0, zeros);
        } catch (...) {
            // A half-made file would be taken for an array file next time.
            created.close();
            ::unlink(path_.c_str());
            throw;
        }
        exists_ = true;
        return created;
    }
    return grow::open_rw(path_);
}

void ArrayFile::reserve(std::uint64_t bytes) {
    const auto end = checked_add(logical_end_, bytes);
    if (!end) fail(path_, EFBIG);
    grow::File f = file();
    grow::reserve(f, path_, *end);
}

void ArrayFile::write_appended() {
    if (pending_.empty()) return;
    grow::File f = file();
    grow::write_at(f, path_, written_end_, pending_);
    written_end_ += pending_.size();
    pending_.clear();
}

void ArrayFile::publish() {
    write_appended();
    grow::File f = file();
    write_length(f);
}

void ArrayFile::write_length(const grow::File& f, const std::filesystem::path& path, bool big_endian,
                             std::uint64_t end) {
    std::array<std::uint8_t, 8> word{};
    store<std::int64_t>(word.data(), static_cast<std::int64_t>(end), !big_endian);
    grow::write_at(f, path, 4, word);
}

void ArrayFile::write_length(const grow::File& f) const { write_length(f, path_, big_endian_, logical_end_); }

void ArrayFile::finish() && {
    if (nothing_to_write()) return;
    const auto g = gate(dir_);
    std::unique_lock lock(*g);
    std::move(*this).finish_under_gate();
}

void ArrayFile::finish_under_gate() && {
    // Whatever happens, the appender is spent: a failed finish drops the
    // queued overwrites that were not written.
    ArrayFile self = std::move(*this);
    if (self.nothing_to_write()) return;
    self.write_appended();
    grow::File f = self.file();
    self.write_overwrites(f);
    self.write_length(f);
}

void ArrayFile::write_queued() {
    if (queued_.empty()) return;
    grow::File f = file();
    const auto g = gate(dir_);
    std::unique_lock lock(*g);
    write_overwrites(f);
}

void ArrayFile::write_overwrites(const grow::File& f) {
    // Overwrites that follow one another in the file (the records of cells
    // rewritten in row order) go out as one write each run, in their order,
    // straight from the queue when they lie in it as in the file. Records a
    // short gap apart (another column's records between them) join the run
    // too: the span is read once and the gaps written back as they were, one
    // read and one write instead of a write per record.
    constexpr std::size_t run_limit = std::size_t{16} << 20;
    constexpr std::uint64_t gap_limit = 4096;
    const auto& q = queued_;
    const std::uint8_t* queued = queued_bytes_.data();
    std::vector<std::uint8_t> run;
    for (std::size_t i = 0; i < q.size();) {
        const std::uint64_t start = q[i].offset;
        std::uint64_t stop = start + q[i].size;
        bool gaps = false;
        bool in_order = true;
        std::size_t j = i + 1;
        while (j < q.size() && q[j].offset >= stop && q[j].offset - stop < gap_limit &&
               q[j].offset + q[j].size - start <= run_limit) {
            gaps = gaps || q[j].offset != stop;
            in_order = in_order && q[j].at == q[j - 1].at + q[j - 1].size;
            stop = q[j].offset + q[j].size;
            ++j;
        }
        const auto size = static_cast<std::size_t>(stop - start);
        if (!gaps && in_order) {
            grow::write_at(f, path_, start, std::span<const std::uint8_t>(queued + q[i].at, size));
            i = j;
            continue;
        }
        if (gaps) {
            run = grow::read_at(f, path_, start, size);
        } else {
            reserve_large(run, size);
            run.resize(size);
        }
        for (std::size_t k = i; k < j; ++k)
            std::memcpy(run.data() + (q[k].offset - start), queued + q[k].at, q[k].size);
        grow::write_at(f, path_, start, run);
        i = j;
    }
    queued_.clear();
    queued_bytes_.clear();
}

}  // namespace vornakel
