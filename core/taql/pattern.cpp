#include "core/taql/pattern.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/unicode.hpp"
#include "core/taql/error.hpp"

namespace vornakel::taql {

namespace {

bool is_ascii(std::string_view s) noexcept {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Characters of an ASCII text, read straight from its bytes.
struct AsciiChars {
    std::string_view s;
    bool lower = false;
    std::size_t size() const noexcept { return s.size(); }
    char32_t operator[](std::size_t i) const noexcept {
        const auto c = static_cast<unsigned char>(s[i]);
        return (lower && c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    }
};

struct WideChars {
    std::u32string_view s;
    std::size_t size() const noexcept { return s.size(); }
    char32_t operator[](std::size_t i) const noexcept { return s[i]; }
};

std::u32string lower_all(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (char32_t c : s) append_lower(out, c);
    return out;
}

// Whole-text match over the table of prefix matches, one row per text
// character, two rows kept.
template <class Chars>
bool like_table(const std::vector<LikePattern::Item>& items, const Chars& text) {
    using Kind = LikePattern::Item::Kind;
    const std::size_t m = items.size();
    thread_local std::vector<std::uint8_t> rows;
    rows.assign(2 * (m + 1), 0);
    std::uint8_t* prev = rows.data();
    std::uint8_t* cur = rows.data() + (m + 1);
    prev[0] = 1;
    for (std::size_t j = 0; j < m; ++j) prev[j + 1] = prev[j] && items[j].kind == Kind::AnyRun;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        cur[0] = 0;
        std::uint8_t any = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const auto& it = items[j];
            std::uint8_t v;
            switch (it.kind) {
                case Kind::AnyRun: v = cur[j] | prev[j + 1]; break;
                case Kind::AnyOne: v = prev[j]; break;
                default: v = prev[j] && it.ch == c; break;
            }
            cur[j + 1] = v;
            any |= v;
        }
        if (!any) return false;
        std::swap(prev, cur);
    }
    return prev[m] != 0;
}

// The longest run of characters in UTF-8, or empty when a run holds U+FFFD
// (which also stands for bytes that are not UTF-8, so bytes cannot find it).
template <class It, class IsChar, class CharOf>
std::string longest_run(It begin, It end, IsChar is_char, CharOf char_of) {
    std::u32string best, cur;
    for (It it = begin;; ++it) {
        if (it != end && is_char(*it)) {
            cur.push_back(char_of(*it));
            continue;
        }
        if (cur.size() > best.size()) best = cur;
        cur.clear();
        if (it == end) break;
    }
    std::string out;
    for (char32_t c : best) {
        if (c == 0xFFFD) return {};
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

void LikePattern::find_required() {
    required_ = longest_run(
        items_.begin(), items_.end(), [](const Item& it) { return it.kind == Item::Kind::Literal; },
        [](const Item& it) { return it.ch; });
    // Without regard to case the test is made on ASCII texts only (other
    // characters can lower-case into ASCII ones), with an ASCII run.
    if (case_insensitive_ && !is_ascii(required_)) required_.clear();
}

LikePattern LikePattern::sql(std::string_view pattern, bool case_insensitive) {
    std::u32string chars;
    decode_utf8_lossy(pattern, chars);
    if (case_insensitive) chars = lower_all(chars);
    LikePattern p;
    p.case_insensitive_ = case_insensitive;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == '%') p.items_.push_back({Item::Kind::AnyRun, 0});
        else if (c == '_') p.items_.push_back({Item::Kind::AnyOne, 0});
        else if (c == '\\' && i + 1 < chars.size()) p.items_.push_back({Item::Kind::Literal, chars[++i]});
        else p.items_.push_back({Item::Kind::Literal, c});
    }
    p.find_required();
    return p;
}

LikePattern LikePattern::file(std::string_view pattern) {
    std::u32string chars;
    decode_utf8_lossy(pattern, chars);
    LikePattern p;
    for (char32_t c : chars) {
        if (c == '*') p.items_.push_back({Item::Kind::AnyRun, 0});
        else if (c == '?') p.items_.push_back({Item::Kind::AnyOne, 0});
        else p.items_.push_back({Item::Kind::Literal, c});
    }
    p.find_required();
    return p;
}

bool LikePattern::matches(std::string_view text) const {
    const bool ascii = is_ascii(text);
    if (!required_.empty()) {
        if (!case_insensitive_) {
            if (text.find(required_) == std::string_view::npos) return false;
        } else if (ascii) {
            const auto lower_eq = [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            };
            if (std::search(text.begin(), text.end(), required_.begin(), required_.end(), lower_eq) == text.end())
                return false;
        }
    }
    if (ascii) return like_table(items_, AsciiChars{text, case_insensitive_});
    std::u32string chars;
    decode_utf8_lossy(text, chars);
    if (case_insensitive_) chars = lower_all(chars);
    return like_table(items_, WideChars{chars});
}

bool sql_like(std::string_view text, std::string_view pattern, bool case_insensitive) {
    return LikePattern::sql(pattern, case_insensitive).matches(text);
}

bool file_pattern_match(std::string_view text, std::string_view pattern) {
    return LikePattern::file(pattern).matches(text);
}

// ---------------------------------------------------------------- regex parser

RParse::RParse(std::string_view pattern) { decode_utf8_lossy(pattern, chars_); }

std::uint32_t RParse::parse_alt() {
    std::uint32_t result = parse_seq();
    while (!at_end() && chars_[pos_] == '|') {
        ++pos_;
        const std::uint32_t right = parse_seq();
        RNode alt;
        alt.kind = RNode::Kind::Alt;
        alt.a = result;
        alt.b = right;
        prog_.seqs.push_back({alt});
        result = static_cast<std::uint32_t>(prog_.seqs.size() - 1);
    }
    return result;
}

std::uint32_t RParse::parse_seq() {
    std::vector<RNode> seq;
    while (!at_end() && chars_[pos_] != '|' && chars_[pos_] != ')') {
        const char32_t c = chars_[pos_++];
        RNode item;
        switch (c) {
            case '(': {
                if (depth_ >= max_regex_depth)
                    throw TaqlError::eval(fmt::format("regex: groups nested deeper than {} levels", max_regex_depth));
                ++depth_;
                const std::uint32_t inner = parse_alt();
                --depth_;
                if (at_end() || chars_[pos_] != ')') throw TaqlError::eval("regex: missing ')'");
                ++pos_;
                item.kind = RNode::Kind::Group;
                item.a = inner;
                break;
            }
            case '.': item.kind = RNode::Kind::Any; break;
            case '^': item.kind = RNode::Kind::Start; break;
            case '$': item.kind = RNode::Kind::End; break;
            case '[': {
                item.kind = RNode::Kind::Class;
                if (!at_end() && chars_[pos_] == '^') {
                    item.negated = true;
                    ++pos_;
                }
                std::vector<std::pair<char32_t, char32_t>> ranges;
                for (;;) {
                    if (at_end()) throw TaqlError::eval("regex: unterminated [...]");
                    char32_t lo = chars_[pos_++];
                    if (lo == ']') break;
                    if (lo == '\\') {
                        if (at_end()) throw TaqlError::eval("regex: trailing \\");
                        lo = chars_[pos_++];
                    }
                    if (pos_ + 1 < chars_.size() && chars_[pos_] == '-' && chars_[pos_ + 1] != ']') {
                        ranges.emplace_back(lo, chars_[pos_ + 1]);
                        pos_ += 2;
                    } else {
                        ranges.emplace_back(lo, lo);
                    }
                }
                item.a = static_cast<std::uint32_t>(prog_.classes.size());
                prog_.classes.push_back(std::move(ranges));
                break;
            }
            case '\\':
                if (at_end()) throw TaqlError::eval("regex: trailing \\");
                item.ch = chars_[pos_++];
                break;
            default: item.ch = c; break;
        }
        if (!at_end() && (chars_[pos_] == '*' || chars_[pos_] == '+' || chars_[pos_] == '?')) {
            const char32_t q = chars_[pos_++];
            RNode rep;
            rep.kind = q == '*' ? RNode::Kind::Star : q == '+' ? RNode::Kind::Plus : RNode::Kind::Opt;
            rep.a = static_cast<std::uint32_t>(prog_.repeated.size());
            prog_.repeated.push_back(item);
            item = rep;
        }
        seq.push_back(item);
    }
    prog_.seqs.push_back(std::move(seq));
    return static_cast<std::uint32_t>(prog_.seqs.size() - 1);
}

RegexProgram RegexProgram::parse(std::string_view pattern) {
    RParse p(pattern);
    const std::uint32_t top = p.parse_alt();
    if (!p.at_end()) throw TaqlError::eval(fmt::format("invalid regex pattern {}", debug_quote(pattern)));
    RegexProgram r;
    r.prog_ = p.take_program();
    r.prog_.top = top;
    const auto& items = r.prog_.seqs[top];
    r.required_ = longest_run(
        items.begin(), items.end(), [](const RNode& n) { return n.kind == RNode::Kind::Char; },
        [](const RNode& n) { return n.ch; });
    return r;
}

std::optional<RegexProgram> RegexProgram::try_parse(std::string_view pattern) {
    try {
        return parse(pattern);
    } catch (const TaqlError&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- regex matcher

namespace {

constexpr std::int64_t kFail = -1;

// The matcher's own call stack and its table of settled results. There are
// two kinds of call: M(seq, i, p), where the items of `seq` from i on match
// from p, and S(seq, i, p), where the Star or Plus at item i tries its
// repetitions from p (longest first) before the rest of the sequence. Both
// depend on nothing but their arguments, so a call that can come again is
// worked out once and its result kept (which calls those are: Matcher).
struct Frame {
    std::uint8_t kind;
    std::uint8_t state;
    std::uint32_t seq;
    std::uint32_t key;  // the row its result is kept in, or none
    std::size_t i;
    std::int64_t p;   // current position
    std::int64_t p0;  // position at entry
};
struct Slot {
    std::uint32_t gen;
    std::int32_t value;
};

// Settled results by cell number when the flat table would be too large: an
// open-addressing hash table with linear probing.
class SparseResults {
public:
    void clear() {
        slots_.assign(1024, Entry{0, 0});
        used_ = 0;
    }
    void release() {
        std::vector<Entry>(1024, Entry{0, 0}).swap(slots_);
        used_ = 0;
    }
    bool find(std::uint64_t cell, std::int64_t& out) const {
        const std::uint64_t key = cell + 1;
        for (std::size_t i = hash(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].key == key) {
                out = slots_[i].value;
                return true;
            }
            if (slots_[i].key == 0) return false;
        }
    }
    void put(std::uint64_t cell, std::int64_t value) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        insert(cell + 1, value);
    }

private:
    struct Entry {
        std::uint64_t key;  // cell + 1; 0 marks a free slot
        std::int64_t value;
    };
    std::size_t hash(std::uint64_t key) const noexcept {
        key *= 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(key ^ (key >> 29)) & (slots_.size() - 1);
    }
    void insert(std::uint64_t key, std::int64_t value) {
        std::size_t i = hash(key);
        while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
        if (slots_[i].key == 0) ++used_;
        slots_[i] = Entry{key, value};
    }
    void grow() {
        std::vector<Entry> old = std::move(slots_);
        slots_.assign(old.size() * 2, Entry{0, 0});
        used_ = 0;
        for (const Entry& e : old)
            if (e.key != 0) insert(e.key, e.value);
    }

    std::vector<Entry> slots_ = std::vector<Entry>(1024, Entry{0, 0});
    std::size_t used_ = 0;
};

// The matcher's buffers, kept per thread so that searching many texts
// allocates nothing after the first.
struct MatchScratch {
    std::vector<std::uint64_t> base;
    std::vector<std::uint32_t> key_of;
    std::vector<Slot> table;
    std::uint32_t gen = 0;
    SparseResults sparse;
    std::vector<Frame> stack;
};

MatchScratch& scratch() {
    thread_local MatchScratch s;
    return s;
}

class Matcher {
public:
    Matcher(const RProgram& prog, std::size_t n) : prog_(prog), s_(scratch()), n_(n) {
        // A frame steps through one-character items only; behind every
        // other item the rest of its sequence is a call of its own. So a
        // frame reaches each item at a position fixed by where it began,
        // and results need keeping only for the calls that can come again
        // with the same position: the rest behind a repetition, group or
        // alternative (several frames can end there), S frames, and the
        // item of a repetition. A plain group or alternative is entered
        // once per frame that reaches it, so remembering it would only cost
        // memory; neither is the rest when nothing is left of the sequence.
        s_.base.clear();
        std::uint64_t places = 0;
        for (const auto& seq : prog.seqs) {
            s_.base.push_back(places);
            places += seq.size() + 1;
        }
        s_.key_of.assign(2 * places, kNoKey);
        std::uint32_t keys = 0;
        auto give = [&](std::uint8_t kind, std::uint32_t seq, std::size_t i) {
            std::uint32_t& k = s_.key_of[2 * (s_.base[seq] + i) + kind];
            if (k == kNoKey) k = keys++;
        };
        for (std::uint32_t k = 0; k < prog.seqs.size(); ++k) {
            const auto& seq = prog.seqs[k];
            for (std::size_t i = 0; i < seq.size(); ++i) {
                const RNode& nd = seq[i];
                if (nd.kind <= RNode::Kind::Class) continue;
                if (i + 1 < seq.size()) give(M, k, i + 1);
                if (nd.kind == RNode::Kind::Star || nd.kind == RNode::Kind::Plus) give(S, k, i);
                if (nd.kind == RNode::Kind::Star || nd.kind == RNode::Kind::Plus || nd.kind == RNode::Kind::Opt) {
                    const RNode& item = prog.repeated[nd.a];
                    if (item.kind == RNode::Kind::Group) give(M, item.a, 0);
                }
            }
        }
        const std::uint64_t cells = std::uint64_t{keys} * (n + 1);
        dense_ = cells <= kDenseLimit;
        if (dense_) {
            if (s_.table.size() < cells) s_.table.resize(cells, Slot{0, 0});
            if (++s_.gen == 0) {  // the generation counter wrapped: clear once
                std::fill(s_.table.begin(), s_.table.end(), Slot{0, 0});
                s_.gen = 1;
            }
        } else {
            s_.sparse.clear();
        }
    }

    ~Matcher() {
        // A large table is not kept past the search that needed it.
        if (s_.table.size() > kKeepLimit) std::vector<Slot>().swap(s_.table);
        if (!dense_) s_.sparse.release();
    }
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    template <class Chars>
    std::int64_t run(std::uint32_t seq, std::size_t i, std::int64_t p, const Chars& text);

    template <class Chars>
    std::int64_t node(const RNode& nd, std::int64_t p, const Chars& text);

private:
    enum : std::uint8_t { M = 0, S = 1 };
    // Settled results live in a flat table while it stays small, else in a map.
    static constexpr std::uint64_t kDenseLimit = 1u << 21;
    static constexpr std::uint64_t kKeepLimit = 1u << 16;
    static constexpr std::uint32_t kNoKey = UINT32_MAX;

    std::uint32_t key(std::uint8_t kind, std::uint32_t seq, std::size_t i) const noexcept {
        return s_.key_of[2 * (s_.base[seq] + i) + kind];
    }
    std::uint64_t cell(std::uint32_t key, std::int64_t p) const noexcept {
        return std::uint64_t{key} * (n_ + 1) + static_cast<std::uint64_t>(p);
    }
    bool lookup(std::uint64_t c, std::int64_t& out) const {
        if (dense_) {
            const Slot& slot = s_.table[c];
            if (slot.gen != s_.gen) return false;
            out = slot.value;
            return true;
        }
        return s_.sparse.find(c, out);
    }
    void store(std::uint64_t c, std::int64_t v) {
        if (dense_) s_.table[c] = Slot{s_.gen, static_cast<std::int32_t>(v)};
        else s_.sparse.put(c, v);
    }

    const RProgram& prog_;
    MatchScratch& s_;
    std::size_t n_;
    bool dense_ = true;
};

bool class_fits(const std::vector<std::pair<char32_t, char32_t>>& ranges, bool negated, char32_t c) noexcept {
    bool in = false;
    for (const auto& [lo, hi] : ranges)
        if (c >= lo && c <= hi) {
            in = true;
            break;
        }
    return in != negated;
}

// One step of an item that matches one character or none (Char, Any, Class,
// Start, End): the end position, or kFail.
template <class Chars>
std::int64_t simple_step(const RProgram& prog, const RNode& nd, std::int64_t p, const Chars& text) {
    const auto n = static_cast<std::int64_t>(text.size());
    switch (nd.kind) {
        case RNode::Kind::Char: return p < n && text[static_cast<std::size_t>(p)] == nd.ch ? p + 1 : kFail;
        case RNode::Kind::Any: return p < n ? p + 1 : kFail;
        case RNode::Kind::Class:
            return p < n && class_fits(prog.classes[nd.a], nd.negated, text[static_cast<std::size_t>(p)]) ? p + 1
                                                                                                         : kFail;
        case RNode::Kind::Start: return p == 0 ? p : kFail;
        case RNode::Kind::End: return p == n ? p : kFail;
        default: return kFail;
    }
}

template <class Chars>
std::int64_t Matcher::node(const RNode& nd, std::int64_t p, const Chars& text) {
    if (nd.kind == RNode::Kind::Group) return run(nd.a, 0, p, text);
    return simple_step(prog_, nd, p, text);
}

template <class Chars>
std::int64_t Matcher::run(std::uint32_t seq0, std::size_t i0, std::int64_t p0, const Chars& text) {
    std::int64_t ret = 0;
    const std::uint32_t key0 = key(M, seq0, i0);
    if (key0 != kNoKey && lookup(cell(key0, p0), ret)) return ret;
    auto& stack = s_.stack;
    stack.clear();
    stack.push_back(Frame{M, 0, seq0, key0, i0, p0, p0});

    // Calls `kind` at (seq, i, p) and resumes the current frame at `next`:
    // from the table when settled, else after the pushed frame finishes.
    auto call = [&](std::uint8_t kind, std::uint32_t seq, std::size_t i, std::int64_t p, std::uint8_t next) {
        stack.back().state = next;
        const std::uint32_t k = key(kind, seq, i);
        if (k != kNoKey && lookup(cell(k, p), ret)) return;
        stack.push_back(Frame{kind, 0, seq, k, i, p, p});
    };
    auto finish = [&](std::int64_t v) {
        const Frame& f = stack.back();
        if (f.key != kNoKey) store(cell(f.key, f.p0), v);
        ret = v;
        stack.pop_back();
    };
    // The rest of the top frame's sequence behind its current item, from
    // `p`: its result is the frame's own (state 9) unless `next` says more.
    auto rest = [&](std::int64_t p, std::uint8_t next = 9) {
        const Frame& f = stack.back();
        if (f.i + 1 == prog_.seqs[f.seq].size()) {
            ret = p;
            stack.back().state = next;
        } else {
            call(M, f.seq, f.i + 1, p, next);
        }
    };

    while (!stack.empty()) {
        // Pushing may move the frames: `f` is not used after a call.
        Frame& f = stack.back();
        const auto& items = prog_.seqs[f.seq];
        if (f.kind == M) {
            switch (f.state) {
                case 0: break;
                // Behind a group, an alternative or a repetition the rest of
                // the sequence is a call, never a step of this frame.
                case 1:  // after a Group, or the right side of an Alt
                case 3:
                    if (ret < 0) finish(kFail);
                    else rest(ret);
                    continue;
                case 2:  // after the left side of an Alt
                    if (ret >= 0) rest(ret);
                    else call(M, items[f.i].b, 0, f.p, 3);
                    continue;
                case 5: {  // after the first repetition of a Plus
                    const std::int64_t e = ret;
                    if (e < 0) finish(kFail);
                    else if (e == f.p) rest(e);
                    else call(S, f.seq, f.i, e, 9);
                    continue;
                }
                case 6:  // after the item of an Opt
                    if (ret >= 0) rest(ret, 7);
                    else rest(f.p);
                    continue;
                case 7:  // after the rest behind an Opt's item
                    if (ret >= 0) finish(ret);
                    else rest(f.p);
                    continue;
                case 9:
                    finish(ret);
                    continue;
            }
            // State 0: step through the items, stopping at the first that
            // needs a call.
            bool called = false;
            while (!called) {
                if (f.i == items.size()) {
                    finish(f.p);
                    break;
                }
                const RNode& nd = items[f.i];
                switch (nd.kind) {
                    case RNode::Kind::Group:
                        call(M, nd.a, 0, f.p, 1);
                        called = true;
                        break;
                    case RNode::Kind::Alt:
                        call(M, nd.a, 0, f.p, 2);
                        called = true;
                        break;
                    case RNode::Kind::Star:
                        call(S, f.seq, f.i, f.p, 9);
                        called = true;
                        break;
                    case RNode::Kind::Plus:
                    case RNode::Kind::Opt: {
                        const RNode& item = prog_.repeated[nd.a];
                        const std::uint8_t next = nd.kind == RNode::Kind::Plus ? 5 : 6;
                        if (item.kind == RNode::Kind::Group) {
                            call(M, item.a, 0, f.p, next);
                        } else {
                            ret = simple_step(prog_, item, f.p, text);
                            f.state = next;
                        }
                        called = true;
                        break;
                    }
                    default: {
                        const std::int64_t e = simple_step(prog_, nd, f.p, text);
                        if (e < 0) {
                            finish(kFail);
                            called = true;
                        } else {
                            f.p = e;
                            ++f.i;
                        }
                    }
                }
            }
            continue;
        }

        // S frame: the Star or Plus at item f.i, from position f.p.
        const RNode& item = prog_.repeated[items[f.i].a];
        switch (f.state) {
            case 0:
                if (item.kind == RNode::Kind::Group) {
                    call(M, item.a, 0, f.p, 1);
                } else {
                    ret = simple_step(prog_, item, f.p, text);
                    f.state = 1;
                }
                continue;
            case 1: {  // one more repetition ended at ret
                const std::int64_t e = ret;
                // A repetition that consumed nothing ends the loop.
                if (e >= 0 && e != f.p) call(S, f.seq, f.i, e, 2);
                else rest(f.p, 3);
                continue;
            }
            case 2:  // the longer repetitions, tried first
                if (ret >= 0) finish(ret);
                else rest(f.p, 3);
                continue;
            default:
                finish(ret);
                continue;
        }
    }
    return ret;
}

template <class Chars>
bool search_chars(const RProgram& prog, const Chars& text) {
    Matcher m(prog, text.size());
    const auto& top = prog.seqs[prog.top];
    const auto n = static_cast<std::int64_t>(text.size());
    const bool anchored = !top.empty() && top.front().kind == RNode::Kind::Start;
    const bool first_char = !top.empty() && top.front().kind == RNode::Kind::Char;
    for (std::int64_t s = 0; s <= n; ++s) {
        if (first_char && (s == n || text[static_cast<std::size_t>(s)] != top.front().ch)) continue;
        if (m.run(prog.top, 0, s, text) >= 0) return true;
        if (anchored) break;
    }
    return false;
}

}  // namespace

bool RegexProgram::search(std::string_view text) const {
    if (!required_.empty() && text.find(required_) == std::string_view::npos) return false;
    if (is_ascii(text)) return search_chars(prog_, AsciiChars{text});
    std::u32string chars;
    decode_utf8_lossy(text, chars);
    return search_chars(prog_, WideChars{chars});
}

std::optional<std::size_t> rmatch_seq(const RProgram& prog, std::uint32_t seq, std::u32string_view text,
                                      std::size_t pos) {
    Matcher m(prog, text.size());
    const std::int64_t e = m.run(seq, 0, static_cast<std::int64_t>(pos), WideChars{text});
    if (e < 0) return std::nullopt;
    return static_cast<std::size_t>(e);
}

std::optional<std::size_t> rmatch_node(const RProgram& prog, const RNode& node, std::u32string_view text,
                                       std::size_t pos) {
    Matcher m(prog, text.size());
    const std::int64_t e = m.node(node, static_cast<std::int64_t>(pos), WideChars{text});
    if (e < 0) return std::nullopt;
    return static_cast<std::size_t>(e);
}

bool regex_search(std::string_view text, std::string_view pattern) {
    const auto prog = RegexProgram::try_parse(pattern);
    return prog && prog->search(text);
}

}  // namespace vornakel::taql
