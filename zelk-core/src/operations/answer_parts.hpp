#pragma once
// Pieces several answers share.

#include <optional>
#include <string>
#include <string_view>

#include "graph/node.hpp"
#include "json/json_writer.hpp"

namespace zelk_core {

// Records carry their key as text.
inline void key_member(JsonWriter& w, std::string_view name, NodeKey k) { w.key(name).string(key_text(k)); }

// A node holding `key` with at least one value renders it; otherwise "".
inline std::string_view property_or_empty(const Node& n, std::string_view key) {
    auto v = n.properties.read(key);
    return v ? *v : std::string_view{};
}

// {"msg":..., "node_key":..., "status":"success"}, "msg" left out when absent.
inline std::string status_with_key(std::optional<std::string_view> msg, NodeKey k) {
    JsonWriter w;
    w.begin_object();
    if (msg) w.member("msg", *msg);
    key_member(w, "node_key", k);
    w.member("status", "success").end_object();
    return w.take();
}

// {"msg":..., "status":"success" or "error"}.
inline std::string status_msg(std::string_view msg, bool ok) {
    JsonWriter w;
    w.begin_object().member("msg", msg).member("status", ok ? "success" : "error").end_object();
    return w.take();
}

}  // namespace zelk_core
