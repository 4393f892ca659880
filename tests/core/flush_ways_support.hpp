#pragma once
// Helpers of the patch and flush-way tests: small tables of every storage
// manager made here, writable copies of the reference tables, the data files
// of a directory with their inodes, whole-table reads, and changed values of
// the same type and shape as a stored one.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/storage/lockfile.hpp"
#include "core/table/create.hpp"
#include "core/table/table.hpp"
#include "core/table/writable.hpp"
#include "child_process.hpp"
#include "test_support.hpp"
#include "writable_support.hpp"

namespace vornakel::test {

inline const LockOptions auto_lock{5, 0, LockMode::Auto, true};

inline std::string fmt_dir(int n) { return "t" + std::to_string(n); }

struct FileState {
    ino_t inode = 0;
    std::vector<std::uint8_t> bytes;
};
using Files = std::map<std::string, FileState>;

// table.dat, table.lock and the data files of a table directory.
inline Files files_of(const std::filesystem::path& dir) {
    Files out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || (name != "table.dat" && name != "table.lock" && !name.starts_with("table.f")))
            continue;
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        out[name] = FileState{st.st_ino, read_file(e.path())};
    }
    return out;
}

// Every column of the table as a fresh open reads it.
inline std::vector<std::vector<RecordValue>> read_all(const std::filesystem::path& dir) {
    auto t = Table::open(dir);
    std::vector<std::vector<RecordValue>> out;
    for (std::size_t c = 0; c < t->desc().columns.size(); ++c) out.push_back(t->getcol(c, 0, t->nrows()));
    return out;
}

// A buffer over the stored table, as the Python layer makes one.
inline WritableTable load(const std::filesystem::path& dir, const LockOptions& options = auto_lock) {
    auto stored = Table::open(dir);
    auto t = WritableTable::create_with_lock(dir, stored->desc(), options);
    t.nrow = stored->nrows();
    return t;
}

// In a child process: loads the table at `dir`, makes `edit` on the buffer
// and flushes it with files limited to `limit` bytes. The child's exit code:
// 0 when the flush failed on a file too large, 3 when it failed otherwise, 1
// when it did not fail, 2 when the limit could not be set.
inline int flush_under_size_limit(const std::filesystem::path& dir, std::uint64_t limit,
                                  const std::function<void(WritableTable&)>& edit) {
    ChildProcess child([&](ChildProcess&) {
        ::signal(SIGXFSZ, SIG_IGN);
        auto t = load(dir);
        struct rlimit rl {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
        edit(t);
        try {
            t.flush();
        } catch (const WriteTableError& e) {
            return std::string(e.what()).find("File too large") != std::string::npos ? 0 : 3;
        }
        return 1;
    });
    return child.wait(60000);
}

inline std::size_t column_of(const WritableTable& t, const std::string& name) {
    for (std::size_t i = 0; i < t.desc->columns.size(); ++i)
        if (t.desc->columns[i].name == name) return i;
    throw std::runtime_error("no column " + name);
}

inline std::uint64_t sync_rows(const std::filesystem::path& dir) {
    auto lf = attach(dir, 5, LockMode::Auto, false);
    const auto s = lf->get_info();
    return s ? s->row_count : 0;
}

// A value of the same type and shape that differs from `v` in every element.
template <class T>
T bump_one(const T& x, int k) {
    if constexpr (std::is_same_v<T, bool>) return !x;
    else if constexpr (std::is_same_v<T, std::string>) return x + std::string(static_cast<std::size_t>(k), '+');
    else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>)
        return x + T(static_cast<typename T::value_type>(k), static_cast<typename T::value_type>(-k));
    else if constexpr (std::is_floating_point_v<T>) return x + static_cast<T>(k) * static_cast<T>(0.5);
    else return static_cast<T>(x + k);
}

inline RecordValue bumped(const RecordValue& v, int k) {
    return std::visit(
        [&](const auto& x) -> RecordValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ArrayValue>) {
                ArrayValue a = x;
                std::visit(
                    [&](auto& elems) {
                        using E = typename std::decay_t<decltype(elems)>::value_type;
                        for (std::size_t i = 0; i < elems.size(); ++i) elems[i] = bump_one(E(elems[i]), k);
                    },
                    a.data);
                return a;
            } else if constexpr (std::is_same_v<T, TableRecord> || std::is_same_v<T, TableRef>) {
                return x;
            } else {
                return bump_one(x, k);
            }
        },
        v.v);
}

// The bytes a number or an array of numbers is stored as, in the given byte order.
inline std::vector<std::uint8_t> stored_bytes(const RecordValue& v, bool big_endian) {
    std::vector<std::uint8_t> out;
    auto put = [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
            using F = typename T::value_type;
            std::uint8_t b[2 * sizeof(F)];
            store<F>(b, x.real(), !big_endian);
            store<F>(b + sizeof(F), x.imag(), !big_endian);
            out.insert(out.end(), b, b + sizeof b);
        } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            std::uint8_t b[sizeof(T)];
            store<T>(b, x, !big_endian);
            out.insert(out.end(), b, b + sizeof b);
        }
    };
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ArrayValue>) {
                std::visit(
                    [&](const auto& elems) {
                        using E = typename std::decay_t<decltype(elems)>::value_type;
                        for (std::size_t i = 0; i < elems.size(); ++i) put(E(elems[i]));
                    },
                    x.data);
            } else {
                put(x);
            }
        },
        v.v);
    return out;
}

// ---------------------------------------------------------------- tables made here

inline RecordValue number(DataType t, std::uint64_t r) {
    const auto i = static_cast<std::int64_t>(r);
    switch (t) {
        case DataType::Bool: return RecordValue(r % 3 == 1);
        case DataType::Int: return RecordValue(static_cast<std::int32_t>(1000 + 7 * i));
        case DataType::Float: return RecordValue(static_cast<float>(0.25 * static_cast<double>(i) + 1));
        case DataType::Double: return RecordValue(1.5 * static_cast<double>(i) - 3);
        case DataType::Complex: return RecordValue(Complex(static_cast<float>(i), static_cast<float>(2 * i + 1)));
        case DataType::String: return RecordValue("s" + std::to_string(r));
        default: return RecordValue();
    }
}

// An array cell of `shape` (slowest axis first) whose elements follow row r.
inline ArrayValue array_of(DataType t, std::vector<std::uint32_t> shape, std::uint64_t r) {
    std::size_t n = 1;
    for (auto e : shape) n *= e;
    auto fill = [&](auto zero) {
        using T = decltype(zero);
        std::vector<T> v;
        for (std::size_t k = 0; k < n; ++k) {
            if constexpr (std::is_same_v<T, bool>) v.push_back((r + k) % 3 == 0);
            else if constexpr (std::is_same_v<T, Complex>)
                v.push_back(Complex(static_cast<float>(r), static_cast<float>(k)));
            else v.push_back(static_cast<T>(static_cast<double>(r) * 10 + static_cast<double>(k)));
        }
        return ArrayValue{shape, ArrayData(std::move(v))};
    };
    switch (t) {
        case DataType::Bool: return fill(false);
        case DataType::Int: return fill(std::int32_t{});
        case DataType::Float: return fill(0.0f);
        case DataType::Double: return fill(0.0);
        case DataType::Complex: return fill(Complex{});
        default: return ArrayValue{};
    }
}

inline void create(const std::filesystem::path& dir, TableDesc desc, std::uint64_t rows,
                   const std::function<RecordValue(std::size_t, std::uint64_t)>& cell) {
    std::vector<std::vector<RecordValue>> values(desc.columns.size());
    for (std::size_t c = 0; c < values.size(); ++c)
        for (std::uint64_t r = 0; r < rows; ++r) values[c].push_back(cell(c, r));
    table::create_table(dir, desc, values);
}

// StandardStMan: scalars, a String, an indirect Float array [3], direct
// Double [2, 2] and Bool [12] arrays.
inline void make_ssm(const std::filesystem::path& dir) {
    TableDesc d = desc_of({scalar_col("d", DataType::Double), scalar_col("b", DataType::Bool),
                           scalar_col("i", DataType::Int), scalar_col("s", DataType::String),
                           array_col("a", DataType::Float, 1, std::vector<std::int64_t>{3}),
                           array_col("v", DataType::Double, 2, std::vector<std::int64_t>{2, 2}, "StandardStMan", 5),
                           array_col("f", DataType::Bool, 1, std::vector<std::int64_t>{12}, "StandardStMan", 5)});
    create(dir, d, 40, [&](std::size_t c, std::uint64_t r) -> RecordValue {
        switch (c) {
            case 4: return array_of(DataType::Float, {3}, r);
            case 5: return array_of(DataType::Double, {2, 2}, r);
            case 6: return array_of(DataType::Bool, {12}, r);
            default: return number(d.columns[c].data_type, r);
        }
    });
}

// IncrementalStMan: runs of equal values.
inline void make_ism(const std::filesystem::path& dir) {
    TableDesc d = desc_of({scalar_col("i", DataType::Int, "IncrementalStMan"),
                           scalar_col("d", DataType::Double, "IncrementalStMan")});
    create(dir, d, 40, [&](std::size_t c, std::uint64_t r) { return number(d.columns[c].data_type, r / 4); });
}

// TiledColumnStMan of a Float column with fixed shape [2, 4] (cells [4, 2]).
inline void make_tiled_column(const std::filesystem::path& dir) {
    TableDesc d =
        desc_of({array_col("t", DataType::Float, 2, std::vector<std::int64_t>{2, 4}, "TiledColumnStMan", 4)});
    create(dir, d, 40, [](std::size_t, std::uint64_t r) { return array_of(DataType::Float, {4, 2}, r); });
}

// TiledShapeStMan of a Complex column without a fixed shape, cells [2, 3].
inline void make_tiled_shape(const std::filesystem::path& dir) {
    TableDesc d = desc_of({array_col("c", DataType::Complex, 2, std::nullopt, "TiledShapeStMan")});
    create(dir, d, 40, [](std::size_t, std::uint64_t r) { return array_of(DataType::Complex, {2, 3}, r); });
}

}  // namespace vornakel::test
