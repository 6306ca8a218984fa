#include "persistence/snapshot_binary.hpp"

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <memory>
#include <span>
#include <new>
#include <optional>
#include <stdexcept>

#include <xxhash.h>

#include "concurrency/parallel.hpp"
#include "graph/embedding_pool.hpp"
#include "persistence/snapshot_common.hpp"

namespace zelk_core {

namespace {

using Deferred = std::vector<std::pair<VClock, std::vector<std::string>>>;

template <class U>
U byte_swapped(U v) {
    U out = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) out = static_cast<U>((out << 8) | ((v >> (8 * i)) & 0xFF));
    return out;
}

// Host order <-> little-endian.
template <class U>
U little_endian(U v) {
    if constexpr (std::endian::native == std::endian::little)
        return v;
    else
        return byte_swapped(v);
}

// --- encoding ---------------------------------------------------------------
// One description of the layout drives both passes: a sink that only counts
// and a sink that writes, so the measured size and the bytes written can never
// disagree.

class SizeSink {
public:
    void u8(std::uint8_t) { n += 1; }
    void u32(std::uint32_t) { n += 4; }
    void u64(std::uint64_t) { n += 8; }
    void i64(std::int64_t) { n += 8; }
    void f32(float) { n += 4; }
    void f32s(const float*, std::size_t count) { n += 4 * count; }
    void str(std::string_view s) { n += 8 + s.size(); }
    std::size_t n = 0;
};

}  // namespace
}  // namespace zelk_core

// The library's variants of the same hash that use the widest vector
// instructions the processor has, chosen at run time: its x86-64 builds
// have them (and the plain ones stay on SSE2, for any x86-64). Declared weak,
// so that a library without them leaves them null and the plain ones serve.
extern "C" {
XXH_errorcode XXH3_64bits_update_dispatch(XXH3_state_t* state, const void* input, std::size_t len)
    __attribute__((weak));
XXH64_hash_t XXH3_64bits_dispatch(const void* input, std::size_t len) __attribute__((weak));
}

namespace zelk_core {
namespace {

// A snapshot's hundreds of megabytes go through these: with AVX2 or
// AVX-512 the hash takes about half the time it takes on SSE2.
void hash_update(XXH3_state_t* state, const void* data, std::size_t size) {
    if (XXH3_64bits_update_dispatch != nullptr)
        XXH3_64bits_update_dispatch(state, data, size);
    else
        XXH3_64bits_update(state, data, size);
}

std::uint64_t hash_whole(const void* data, std::size_t size) {
    if (XXH3_64bits_dispatch != nullptr) return XXH3_64bits_dispatch(data, size);
    return XXH3_64bits(data, size);
}

// A streaming XXH3 state, reset for a new hash, for the writer and the
// reader alike; std::bad_alloc when none can be had.
struct StateFree {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};
using HashState = std::unique_ptr<XXH3_state_t, StateFree>;

HashState fresh_hash_state() {
    HashState state(XXH3_createState());
    if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) throw std::bad_alloc();
    return state;
}

// Fills a buffer and hands each full one to the caller's writer, hashing the
// body's bytes on the way; after a refused piece nothing more is handed over.
class WriteSink {
public:
    WriteSink(std::span<unsigned char> buffer, const BinaryPieceWriter& write)
        : base_(buffer.data()), end_(buffer.data() + buffer.size()), p_(base_), write_(write) {}
    void u8(std::uint8_t v) {
        room(1);
        *p_++ = v;
    }
    void u32(std::uint32_t v) { put(little_endian(v)); }
    void u64(std::uint64_t v) { put(little_endian(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void f32s(const float* v, std::size_t count) {
        if constexpr (std::endian::native == std::endian::little) {
            bytes(v, 4 * count);
        } else {
            for (std::size_t i = 0; i < count; ++i) f32(v[i]);
        }
    }
    void str(std::string_view s) {
        u64(s.size());
        bytes(s.data(), s.size());
    }
    // Hands over the rest of the body, then the trailer; whether every piece
    // was taken.
    bool finish() {
        flush();
        std::uint64_t hash = XXH3_64bits_digest(state_.get());
        hashing_ = false;
        bytes(kTrailerMagic.data(), kTrailerMagic.size());
        u64(hash);
        flush();
        return taken_;
    }

private:
    // Every piece of the body but its last fills the buffer exactly (a field
    // may be split between two), so that pieces of an aligned buffer stay
    // aligned to whatever block size its length is a multiple of.
    template <class U>
    void put(U v) {
        if (static_cast<std::size_t>(end_ - p_) < sizeof v) [[unlikely]] {
            bytes(&v, sizeof v);
            return;
        }
        std::memcpy(p_, &v, sizeof v);
        p_ += sizeof v;
    }
    void bytes(const void* data, std::size_t n) {
        const auto* from = static_cast<const unsigned char*>(data);
        while (n > 0) {
            room(1);
            const std::size_t part = std::min(n, static_cast<std::size_t>(end_ - p_));
            std::memcpy(p_, from, part);
            p_ += part;
            from += part;
            n -= part;
        }
    }
    void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) flush();
    }
    void flush() {
        const auto size = static_cast<std::size_t>(p_ - base_);
        p_ = base_;
        if (size == 0 || !taken_) return;
        if (hashing_) hash_update(state_.get(), base_, size);
        taken_ = write_(base_, size);
    }

    unsigned char* const base_;
    unsigned char* const end_;
    unsigned char* p_;
    const BinaryPieceWriter& write_;
    HashState state_ = fresh_hash_state();
    bool hashing_ = true;
    bool taken_ = true;
};

template <class S>
void put_clock(S& s, const VClock& c) {
    s.u64(c.dots().size());
    for (const auto& [actor, counter] : c.dots()) {
        s.u64(actor);
        s.u64(counter);
    }
}

template <class S>
void put_deferred(S& s, const Deferred& d) {
    s.u64(d.size());
    for (const auto& [clock, names] : d) {
        put_clock(s, clock);
        s.u64(names.size());
        for (const auto& name : names) s.str(name);
    }
}

template <class S>
void put_orswot(S& s, const Orswot& set) {
    put_clock(s, set.clock);
    s.u64(set.entries.size());
    for (const auto& [member, clock] : set.entries) {
        s.str(member);
        put_clock(s, clock);
    }
    put_deferred(s, set.deferred);
}

template <class S>
void put_map(S& s, const PropertyMap& m) {
    put_clock(s, m.clock);
    s.u64(m.entries.size());
    for (const auto& [key, entry] : m.entries) {
        s.str(key);
        put_clock(s, entry.clock);
        put_orswot(s, entry.val);
    }
    put_deferred(s, m.deferred);
}

// The compact form streamed as the full map it stands for: one actor, and
// each key's clocks and each member's clock a single dot of it.
template <class S>
void put_map(S& s, const CompactMap& m) {
    if (const PropertyMap* full = m.full()) {
        put_map(s, *full);
        return;
    }
    s.u64(m.clock_size());
    if (m.clock_size() == 0) {
        s.u64(0);  // entries
        s.u64(0);  // deferred
        return;
    }
    Actor actor = m.actor();
    auto put_dot = [&](Counter counter) {
        s.u64(1);
        s.u64(actor);
        s.u64(counter);
    };
    s.u64(actor);
    s.u64(m.counter());
    s.u64(m.key_count());
    m.for_each_key([&](std::string_view key, const CompactMap::Members& members) {
        s.str(key);
        put_dot(members.max_counter());  // entry clock
        put_dot(members.max_counter());  // set clock
        s.u64(members.size());
        members.for_each([&](std::string_view value, Counter counter) {
            s.str(value);
            put_dot(counter);
        });
        s.u64(0);  // set deferred
    });
    s.u64(0);  // map deferred
}

template <class S>
void put_node(S& s, const Node& n) {
    s.u64(n.id);
    s.u8(n.workspace_id ? 1 : 0);
    if (n.workspace_id) s.str(*n.workspace_id);
    s.u8(n.spatial ? 1 : 0);
    if (n.spatial) s.f32s(n.spatial->data(), 2);
    s.i64(n.marker);
    s.u8(n.embedding ? 1 : 0);
    if (n.embedding) s.f32s(n.embedding->values.data(), kEmbeddingDims);
    put_map(s, n.properties);
}

template <class S>
void put_edge(S& s, const Edge& e) {
    s.u32(e.source.idx);
    s.u32(e.source.version);
    s.u32(e.target.idx);
    s.u32(e.target.version);
    s.u32(static_cast<std::uint32_t>(e.edge_type));
    s.f32(e.weight);
}

template <class S, class Table, class PutValue>
void put_table(S& s, const Table& table, PutValue put_value) {
    s.u64(table.slots().size());
    for (const auto& slot : table.slots()) {
        s.u8(slot.value ? 1 : 0);
        if (slot.value) put_value(s, *slot.value);
        s.u32(slot.version);  // the value comes before the version
    }
}

template <class S>
void put_arena(S& s, const GraphArena& a) {
    put_table(s, a.nodes, [](S& out, const Node& n) { put_node(out, n); });
    put_table(s, a.edges, [](S& out, const Edge& e) { put_edge(out, e); });
}

// --- decoding ---------------------------------------------------------------

struct Fault {
    std::string message;
};

// Smallest encodings, used to refuse a count the remaining bytes cannot back
// before anything is reserved for it.
constexpr std::size_t kMinSlot = 1 + 4;            // absent value, version
constexpr std::size_t kMinClockPair = 16;          // actor, counter
constexpr std::size_t kMinString = 8;              // length
constexpr std::size_t kMinClock = 8;               // count
constexpr std::size_t kMinSet = kMinClock + 8 + 8;  // clock, entries, deferred
constexpr std::size_t kMinMember = kMinString + kMinClock;
constexpr std::size_t kMinDeferredSlot = kMinClock + 8;
constexpr std::size_t kMinMapEntry = kMinString + kMinClock + kMinSet;

struct ReadFault {};  // the reader failed; it knows why
constexpr const char* kUnreadable = "the data could not be read";

// Data from which decoding readies embedding slabs on a helper thread: worth
// a thread's start from some thousands of embeddings.
constexpr std::size_t kSlabsAheadFrom = std::size_t{8} << 20;

// Copies an embedding into its new allocation with stores that bypass the
// cache: a snapshot's embeddings are far larger than the cache, so keeping
// them there would only cost a read of each destination line first. Such
// stores are ordered by store_fence(), which runs before the decoded arena is
// handed out.
void copy_embedding(float* out, const unsigned char* in) {
    constexpr std::size_t bytes = 4 * kEmbeddingDims;
#if defined(__SSE2__)
    static_assert(alignof(Embedding) % 16 == 0 && bytes % 16 == 0);
    auto* dst = reinterpret_cast<__m128i*>(out);
    for (std::size_t i = 0; i < bytes / 16; ++i)
        _mm_stream_si128(dst + i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)));
#else
    std::memcpy(out, in, bytes);
#endif
}

void store_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// The bytes being decoded: all of them at once, or pulled from a reader a
// piece at a time into a window that is reused, so a file is never held in
// memory whole. Offsets count from the start of the data either way, and
// every check and message is the same as for data held whole.
class Source {
public:
    explicit Source(std::string_view data)
        : buf_(reinterpret_cast<const unsigned char*>(data.data())), p_(buf_), end_(buf_ + data.size()),
          total_(data.size()) {}
    Source(ByteSource& reader, std::size_t total) : reader_(&reader), total_(total) {}

    std::size_t left() const { return total_ - offset(); }
    std::size_t offset() const { return base_ + static_cast<std::size_t>(p_ - buf_); }

    [[noreturn]] void fail_at(std::size_t at, const std::string& what) const {
        throw Fault{what + " at byte " + std::to_string(at)};
    }

    // Every field read checks its room first: the common case is inlined,
    // the rest (refilling the window, or failing) is not.
    [[gnu::always_inline]] void need(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) >= n) [[likely]]
            return;
        need_more(n);
    }
    [[gnu::noinline]] void need_more(std::size_t n) {
        if (reader_ && n <= left()) fill(n);
        if (static_cast<std::size_t>(end_ - p_) < n)
            fail_at(offset(), "unexpected end of data: " + std::to_string(n) + " bytes needed, " +
                                  std::to_string(left()) + " left");
    }

    std::uint8_t u8() {
        need(1);
        return *p_++;
    }
    std::uint32_t u32() { return fixed<std::uint32_t>(); }
    std::uint64_t u64() { return fixed<std::uint64_t>(); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    float f32() { return std::bit_cast<float>(u32()); }

    void f32s(float* out, std::size_t count) {
        need(4 * count);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out, p_, 4 * count);
            p_ += 4 * count;
        } else {
            for (std::size_t i = 0; i < count; ++i) out[i] = f32();
        }
    }

    // A whole embedding, little-endian floats, into `out` (one Embedding).
    void embedding(float* out) {
        need(4 * kEmbeddingDims);
        if constexpr (std::endian::native == std::endian::little) {
            copy_embedding(out, p_);
            p_ += 4 * kEmbeddingDims;
        } else {
            for (std::size_t i = 0; i < kEmbeddingDims; ++i) out[i] = f32();
        }
    }

    bool option() {
        std::size_t at = offset();
        std::uint8_t b = u8();
        if (b > 1) fail_at(at, "invalid option byte " + std::to_string(b) + ", expected 0 or 1");
        return b == 1;
    }

    // An element count, refused when even the smallest elements would not fit
    // in what is left.
    // (Inlined, so that the division is by a constant.)
    [[gnu::always_inline]] std::size_t count(std::size_t min_element) {
        std::uint64_t n = u64();
        if (n > left() / min_element) [[unlikely]]
            count_exceeds(offset() - sizeof n, n);  // where the count starts
        return static_cast<std::size_t>(n);
    }
    [[noreturn, gnu::noinline]] void count_exceeds(std::size_t at, std::uint64_t n) const {
        fail_at(at, "count " + std::to_string(n) + " exceeds what the remaining " + std::to_string(left()) +
                        " bytes can hold");
    }

    std::uint64_t raw_count() { return u64(); }

    // Where a string lies in the data (offset and length), checked but not
    // copied.
    struct Span {
        std::size_t at;
        std::size_t len;
    };
    Span str_span() {
        std::size_t at = offset();
        std::uint64_t len = u64();
        if (len > left())
            fail_at(at, "string length " + std::to_string(len) + " exceeds the remaining " + std::to_string(left()) +
                            " bytes");
        need(static_cast<std::size_t>(len));
        std::string_view text(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
        if (!valid_utf8(text)) fail_at(at, "string is not valid UTF-8");
        Span s{offset(), text.size()};
        p_ += len;
        return s;
    }
    std::string str() { return std::string(view(str_span())); }

    // The text of a span read since the last pin (or since the last read):
    // valid until the next read.
    std::string_view view(Span s) const { return {reinterpret_cast<const char*>(buf_ + (s.at - base_)), s.len}; }

    // While pinned, every byte from `at` (an offset already read past, or
    // the current one) stays in the window, so that reading can go back to
    // it with seek().
    void pin(std::size_t at) { pin_ = at; }
    void unpin() { pin_ = kNoPin; }
    void seek(std::size_t at) { p_ = buf_ + (at - base_); }

private:
    static constexpr std::size_t kNoPin = ~std::size_t{0};
    static constexpr std::size_t kWindow = std::size_t{1} << 20;

    template <class U>
    U fixed() {
        need(sizeof(U));
        U v;
        std::memcpy(&v, p_, sizeof v);
        p_ += sizeof v;
        return little_endian(v);
    }

    // Makes at least `n` (<= left()) bytes readable at p_, keeping the pinned
    // bytes, and reads ahead as far as the window allows. A reader that ends
    // early ends the data there.
    void fill(std::size_t n) {
        std::size_t keep_from = pin_ != kNoPin ? pin_ : offset();
        std::size_t before = offset() - keep_from;  // kept bytes already read
        std::size_t kept = base_ + static_cast<std::size_t>(end_ - buf_) - keep_from;
        const unsigned char* kept_at = buf_ + (keep_from - base_);
        if (before + n > capacity_) {
            std::size_t grown = std::max({kWindow, before + n, 2 * capacity_});
            auto bigger = std::make_unique_for_overwrite<unsigned char[]>(grown);
            if (kept) std::memcpy(bigger.get(), kept_at, kept);
            window_ = std::move(bigger);
            capacity_ = grown;
        } else if (kept && kept_at != window_.get()) {
            std::memmove(window_.get(), kept_at, kept);
        }
        buf_ = window_.get();
        base_ = keep_from;
        p_ = buf_ + before;
        end_ = buf_ + kept;
        while (static_cast<std::size_t>(end_ - p_) < n) {
            std::size_t read_to = base_ + static_cast<std::size_t>(end_ - buf_);
            std::size_t room = std::min(capacity_ - static_cast<std::size_t>(end_ - buf_), total_ - read_to);
            auto got = reader_->read(window_.get() + (end_ - buf_), room);
            if (!got) throw ReadFault{};
            if (*got == 0) {
                total_ = read_to;
                return;
            }
            end_ += std::min(*got, room);
        }
    }

    ByteSource* reader_ = nullptr;
    std::unique_ptr<unsigned char[]> window_;
    std::size_t capacity_ = 0;
    const unsigned char* buf_ = nullptr;  // the window's first byte
    const unsigned char* p_ = nullptr;
    const unsigned char* end_ = nullptr;  // one past the last byte read in
    std::size_t base_ = 0;                // offset of buf_ in the data
    std::size_t total_;
    std::size_t pin_ = kNoPin;
};

VClock get_clock(Source& in) {
    std::size_t n = in.count(kMinClockPair);
    std::vector<VClock::Pair> pairs;
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Actor actor = in.u64();
        Counter counter = in.u64();
        pairs.emplace_back(actor, counter);
    }
    return clock_from_pairs(std::move(pairs));
}

Deferred get_deferred(Source& in) {
    std::size_t n = in.count(kMinDeferredSlot);
    Deferred d;
    d.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        VClock clock = get_clock(in);
        std::size_t k = in.count(kMinString);
        std::vector<std::string> names;
        names.reserve(k);
        for (std::size_t j = 0; j < k; ++j) names.push_back(in.str());
        d.emplace_back(std::move(clock), std::move(names));
    }
    normalise_deferred(d);
    return d;
}

Orswot get_orswot(Source& in) {
    Orswot set;
    set.clock = get_clock(in);
    std::size_t n = in.count(kMinMember);
    set.entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string member = in.str();
        VClock clock = get_clock(in);
        set.entries.emplace_back(std::move(member), std::move(clock));
    }
    dedupe_members(set.entries);
    set.deferred = get_deferred(in);
    return set;
}

PropertyMap get_map(Source& in) {
    PropertyMap m;
    m.clock = get_clock(in);
    std::size_t n = in.count(kMinMapEntry);
    m.entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string key = in.str();
        Entry e;
        e.clock = get_clock(in);
        e.val = get_orswot(in);
        m.entries.emplace_back(std::move(key), std::move(e));
    }
    normalise_entries(m.entries);
    m.deferred = get_deferred(in);
    return m;
}

// Reused from node to node while reading maps in compact shape.
struct SimpleScratch {
    struct Member {
        Source::Span text;
        Counter counter;
    };
    struct Key {
        Source::Span text;
        std::size_t first, count;
    };
    std::vector<Member> members;
    std::vector<Key> keys;
    std::vector<CompactMap::SimpleMember> member_views;
    std::vector<CompactMap::SimpleKey> key_views;
};

// Keys with more members than this are read the general way (members are
// checked for repeats pairwise).
constexpr std::size_t kMaxSimpleMembers = 8;

// A clock that is the one dot {actor: counter > 0}; false otherwise.
bool single_dot(Source& in, Actor actor, Counter& counter) {
    if (in.count(kMinClockPair) != 1) return false;
    Actor a = in.u64();
    counter = in.u64();
    return a == actor && counter != 0;
}

// Reads a map that is already in the shape CompactMap::from_simple takes,
// straight into the compact form. Any other map (or one that must be made
// canonical first) is left for the general reader: `in` goes back to where
// the map starts and the result is nothing. Reads exactly what the general
// reader reads up to that point, so a fault is reported the same way.
std::optional<CompactMap> get_simple_map(Source& in, SimpleScratch& s) {
    const std::size_t start = in.offset();
    in.pin(start);
    struct Unpin {
        Source& in;
        ~Unpin() { in.unpin(); }
    } unpin{in};
    auto general = [&]() -> std::optional<CompactMap> {
        in.seek(start);
        return std::nullopt;
    };

    std::size_t clock_pairs = in.count(kMinClockPair);
    if (clock_pairs == 0) {
        if (in.count(kMinMapEntry) != 0 || in.count(kMinDeferredSlot) != 0) return general();
        return CompactMap{};
    }
    if (clock_pairs != 1) return general();
    const Actor actor = in.u64();
    const Counter counter = in.u64();
    if (counter == 0) return general();

    s.keys.clear();
    s.members.clear();
    const std::size_t keys = in.count(kMinMapEntry);
    for (std::size_t i = 0; i < keys; ++i) {
        Source::Span key = in.str_span();
        if (i > 0 && !(in.view(s.keys.back().text) < in.view(key))) return general();
        Counter entry_dot = 0, set_dot = 0;
        if (!single_dot(in, actor, entry_dot) || !single_dot(in, actor, set_dot)) return general();
        const std::size_t members = in.count(kMinMember);
        if (members == 0 || members > kMaxSimpleMembers) return general();
        const std::size_t first = s.members.size();
        Counter top = 0;
        for (std::size_t j = 0; j < members; ++j) {
            Source::Span value = in.str_span();
            Counter dot = 0;
            if (!single_dot(in, actor, dot)) return general();
            top = std::max(top, dot);
            s.members.push_back({value, dot});
        }
        if (entry_dot != top || set_dot != top) return general();
        for (std::size_t a = first; a < s.members.size(); ++a)
            for (std::size_t b = a + 1; b < s.members.size(); ++b)
                if (in.view(s.members[a].text) == in.view(s.members[b].text)) return general();
        if (in.count(kMinDeferredSlot) != 0) return general();
        s.keys.push_back({key, first, members});
    }
    if (in.count(kMinDeferredSlot) != 0) return general();

    s.member_views.clear();
    for (const auto& m : s.members) s.member_views.push_back({in.view(m.text), m.counter});
    s.key_views.clear();
    for (const auto& k : s.keys)
        s.key_views.push_back({in.view(k.text), std::span(s.member_views).subspan(k.first, k.count)});
    return CompactMap::from_simple(actor, counter, s.key_views);
}

Node get_node(Source& in, SimpleScratch& scratch) {
    Node n;
    n.id = in.u64();
    if (in.option()) n.workspace_id = in.str();
    if (in.option()) {
        std::array<float, 2> xy;
        in.f32s(xy.data(), 2);
        n.spatial = xy;
    }
    n.marker = in.i64();
    if (in.option()) {
        in.need(4 * kEmbeddingDims);  // before allocating for it
        n.embedding = std::make_unique_for_overwrite<Embedding>();
        in.embedding(n.embedding->values.data());
    }
    try {
        if (auto simple = get_simple_map(in, scratch))
            n.properties = std::move(*simple);
        else
            n.properties = CompactMap::from_full(get_map(in));
    } catch (...) {
        store_fence();  // before the embedding is freed
        throw;
    }
    return n;
}

template <class Key>
Key get_edge_key(Source& in) {
    std::uint32_t idx = in.u32();
    std::uint32_t version = in.u32();
    Key k;
    static_cast<SlotKey&>(k) = normalise_edge_key(idx, version);
    return k;
}

Edge get_edge(Source& in) {
    Edge e;
    e.source = get_edge_key<NodeKey>(in);
    e.target = get_edge_key<NodeKey>(in);
    std::size_t at = in.offset();
    std::uint32_t type = in.u32();
    auto t = edge_type_from_index(type);
    if (!t) in.fail_at(at, "invalid EdgeType index " + std::to_string(type) + ", expected 0 to 3");
    e.edge_type = *t;
    e.weight = in.f32();
    return e;
}

template <class T, class Key, class GetValue>
SlotMap<T, Key> get_table(Source& in, GetValue get_value) {
    using Slot = typename SlotMap<T, Key>::Slot;
    std::size_t at = in.offset();
    std::uint64_t n = in.raw_count();
    if (n > kMaxDecodedSlots) throw Fault{std::string(kTooManySlots)};
    if (n > in.left() / kMinSlot)
        in.fail_at(at, "count " + std::to_string(n) + " exceeds what the remaining " + std::to_string(in.left()) +
                           " bytes can hold");
    std::vector<Slot> slots;
    slots.reserve(static_cast<std::size_t>(n));
    try {
        for (std::uint64_t i = 0; i < n; ++i) {
            Slot s;
            if (in.option()) s.value.emplace(get_value(in));
            s.version = in.u32();
            if (!consistent_slot(s)) {
                store_fence();  // before `s` is freed
                throw Fault{std::string(kInconsistentOccupation)};
            }
            slots.push_back(std::move(s));
        }
    } catch (...) {
        store_fence();  // before the slots read so far are freed
        throw;
    }
    std::string error;
    auto table = assemble_table<T, Key>(std::move(slots), error);
    if (!table) throw Fault{error};
    return std::move(*table);
}

}  // namespace

std::optional<std::uint64_t> trailer_hash(const unsigned char* tail) {
    if (std::memcmp(tail, kTrailerMagic.data(), kTrailerMagic.size()) != 0) return std::nullopt;
    std::uint64_t hash;
    std::memcpy(&hash, tail + kTrailerMagic.size(), sizeof hash);
    return little_endian(hash);
}

std::size_t binary_snapshot_size(const GraphArena& arena) {
    SizeSink s;
    put_arena(s, arena);
    return s.n + kTrailerSize;
}

bool write_binary_snapshot(const GraphArena& arena, std::span<unsigned char> buffer,
                           const BinaryPieceWriter& write) {
    WriteSink s(buffer, write);
    put_arena(s, arena);
    return s.finish();
}

std::vector<unsigned char> encode_binary_snapshot(const GraphArena& arena) {
    std::vector<unsigned char> out;
    out.reserve(binary_snapshot_size(arena));
    std::vector<unsigned char> buffer(std::size_t{1} << 16);
    write_binary_snapshot(arena, buffer, [&](const unsigned char* piece, std::size_t n) {
        out.insert(out.end(), piece, piece + n);
        return true;
    });
    return out;
}

namespace {

// Runs a decoding step, turning each way it can fail into `error`.
template <class Decode>
auto decoding(std::string& error, Decode&& decode) -> std::optional<decltype(decode())> {
    try {
        return decode();
    } catch (const Fault& f) {
        error = f.message;
    } catch (const ReadFault&) {
        error = kUnreadable;
    } catch (const std::bad_alloc&) {
        error = "out of memory while decoding";
    } catch (const std::length_error&) {
        error = "out of memory while decoding";
    }
    return std::nullopt;
}

std::optional<GraphArena> decode(Source& in, std::string& error) {
    return decoding(error, [&] {
        GraphArena arena;
        // Declared after the arena, so that on every way out the embeddings'
        // stores are complete before the arena is handed out or freed.
        struct Fence {
            ~Fence() { store_fence(); }
        } fence;
        // A large file's embedding slabs are readied on a second core while
        // this one decodes; the file cannot hold more embeddings than its
        // size allows.
        std::optional<embedding_pool::SlabsAhead> slabs_ahead;
        if (in.left() >= kSlabsAheadFrom && scan_threads() > 1)
            slabs_ahead.emplace(in.left() / embedding_pool::kCellBytes);
        SimpleScratch scratch;
        arena.nodes = get_table<Node, NodeKey>(in, [&](Source& src) { return get_node(src, scratch); });
        slabs_ahead.reset();  // the slabs no node took go back now
        arena.edges = get_table<Edge, EdgeKey>(in, get_edge);
        // The arena must end where the data does: bytes left over mean the
        // file's end moved (bytes appended, a trailer cut short), and such a
        // file must not pass for one written without a trailer.
        if (in.left() != 0)
            in.fail_at(in.offset(), std::to_string(in.left()) + " bytes left after the end of the arena");
        arena.rebuild_index();  // the tables were filled directly
        return arena;
    });
}

// Passes the first `limit` bytes of a reader on to the decoder, hashing them
// as they go by, so that a trailer is checked without a second pass over the
// file.
class HashingReader final : public ByteSource {
public:
    HashingReader(ByteSource& inner, std::size_t limit) : inner_(inner), limit_(limit) {}

    std::optional<std::size_t> read(unsigned char* out, std::size_t max) override {
        if (failed_) return std::nullopt;
        auto got = inner_.read(out, std::min(max, limit_ - done_));
        if (!got) {
            failed_ = true;
            return got;
        }
        *got = std::min(*got, limit_ - done_);
        hash_update(state_.get(), out, *got);
        done_ += *got;
        return got;
    }
    std::optional<std::size_t> read_at(std::size_t offset, unsigned char* out, std::size_t n) override {
        return inner_.read_at(offset, out, n);
    }

    // The hash of all `limit` bytes, after reading those the decoder did not
    // pull; nothing when the reader failed. Data that ends early hashes
    // as what there was.
    std::optional<std::uint64_t> finish() {
        std::unique_ptr<unsigned char[]> buf;
        constexpr std::size_t kPiece = std::size_t{1} << 16;
        while (!failed_ && done_ < limit_) {
            if (!buf) buf = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
            auto got = read(buf.get(), kPiece);
            if (got && *got == 0) break;
        }
        if (failed_) return std::nullopt;
        return XXH3_64bits_digest(state_.get());
    }

private:
    ByteSource& inner_;
    std::size_t limit_;
    std::size_t done_ = 0;
    bool failed_ = false;
    HashState state_ = fresh_hash_state();
};

}  // namespace

std::optional<GraphArena> decode_binary_snapshot(std::string_view data, std::string& error) {
    if (data.size() >= kTrailerSize) {
        const auto* tail = reinterpret_cast<const unsigned char*>(data.data()) + data.size() - kTrailerSize;
        if (auto want = trailer_hash(tail)) {
            data.remove_suffix(kTrailerSize);
            if (hash_whole(data.data(), data.size()) != *want) {
                error = kChecksumMismatch;
                return std::nullopt;
            }
        }
    }
    Source in(data);
    return decode(in, error);
}

std::optional<GraphArena> decode_binary_snapshot(ByteSource& reader, std::size_t size, std::string& error) {
    std::optional<std::uint64_t> want;
    if (size >= kTrailerSize) {
        unsigned char tail[kTrailerSize];
        auto got = reader.read_at(size - kTrailerSize, tail, kTrailerSize);
        if (!got) {
            error = kUnreadable;
            return std::nullopt;
        }
        if (*got == kTrailerSize) want = trailer_hash(tail);
    }
    if (!want) {
        Source in(reader, size);
        return decode(in, error);
    }
    try {
        HashingReader hashing(reader, size - kTrailerSize);
        Source in(hashing, size - kTrailerSize);
        auto arena = decode(in, error);
        auto hash = hashing.finish();
        if (!hash) {
            error = kUnreadable;
            return std::nullopt;
        }
        // A mismatch is reported even when decoding failed too: the damage
        // the checksum found is the likelier cause.
        if (*hash != *want) {
            error = kChecksumMismatch;
            return std::nullopt;
        }
        return arena;
    } catch (const std::bad_alloc&) {
        error = "out of memory while decoding";
    }
    return std::nullopt;
}

namespace {

// Appends to a string (whose room the caller has reserved).
class StringSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) { put(little_endian(v)); }
    void u64(std::uint64_t v) { put(little_endian(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void f32s(const float* v, std::size_t count) {
        if constexpr (std::endian::native == std::endian::little) {
            out_.append(reinterpret_cast<const char*>(v), 4 * count);
        } else {
            for (std::size_t i = 0; i < count; ++i) f32(v[i]);
        }
    }
    void str(std::string_view s) {
        u64(s.size());
        out_.append(s);
    }

private:
    template <class U>
    void put(U v) {
        char bytes[sizeof v];
        std::memcpy(bytes, &v, sizeof v);
        out_.append(bytes, sizeof v);
    }
    std::string& out_;
};

}  // namespace

void append_binary_node(const Node& node, std::string& out) {
    SizeSink size;
    put_node(size, node);
    out.reserve(out.size() + size.n);
    StringSink sink(out);
    put_node(sink, node);
}

std::optional<Node> decode_binary_node(std::string_view data, std::string& error) {
    return decoding(error, [&] {
        Source in(data);
        SimpleScratch scratch;
        Node n = get_node(in, scratch);
        store_fence();
        if (in.left() != 0) in.fail_at(in.offset(), std::to_string(in.left()) + " bytes left after the node");
        return n;
    });
}

}  // namespace zelk_core
