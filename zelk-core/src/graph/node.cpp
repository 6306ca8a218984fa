/*
 * Formats a node key as "NodeKey(<idx>v<version>)" and parses back only texts of exactly that
 * form, so each key has one text and each accepted text one key; node equality compares every
 * field, embeddings by their bytes.
 */
#include "graph/node.hpp"

#include <charconv>
#include <cstring>

namespace zelk_core {

std::string key_text(NodeKey key) {
    // Ten digits cover any 32-bit value, so to_chars cannot run out of room.
    char idx[12], ver[12];
    auto i_end = std::to_chars(idx, idx + sizeof idx, key.idx).ptr;
    auto v_end = std::to_chars(ver, ver + sizeof ver, key.version).ptr;
    std::string out;
    out.reserve(32);
    out += "NodeKey(";
    out.append(idx, i_end);
    out += 'v';
    out.append(ver, v_end);
    out += ')';
    return out;
}

namespace {
// Parses a canonical unsigned 32-bit decimal at `s`, advancing it.
bool parse_u32(std::string_view& s, std::uint32_t& out) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    // A lone "0" passes but "07" fails, keeping one text per number.
    if (s[0] == '0' && s.size() > 1 && s[1] >= '0' && s[1] <= '9') return false;  // leading zero
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc()) return false;
    s.remove_prefix(static_cast<std::size_t>(ptr - s.data()));
    return true;
}
}  // namespace

std::optional<NodeKey> parse_key_text(std::string_view text) {
    constexpr std::string_view prefix = "NodeKey(";
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    NodeKey key;
    if (!parse_u32(text, key.idx) || text.empty() || text[0] != 'v') return std::nullopt;
    text.remove_prefix(1);
    // Nothing may follow the closing parenthesis: "NodeKey(3v5)x" is rejected.
    if (!parse_u32(text, key.version) || text != ")") return std::nullopt;
    return key;
}

bool Node::operator==(const Node& o) const {
    // Bytewise, so a NaN value equals itself; a null embedding equals only a null one.
    bool emb_equal = (!embedding && !o.embedding) ||
                     (embedding && o.embedding &&
                      std::memcmp(embedding->values.data(), o.embedding->values.data(), sizeof(Embedding::values)) == 0);
    return id == o.id && workspace_id == o.workspace_id && spatial == o.spatial && marker == o.marker && emb_equal &&
           properties == o.properties;
}

}  // namespace zelk_core
