#pragma once
// The machine-readable query accepted by the query gate: either an object
// with the members "action" (a string) and "payload" (any JSON value), in any
// order and beside any other members, or an array of exactly those two
// values. Anything else is refused with a one-line description of what was
// wrong and where ("missing field `action` at line 1 column 25").

#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace zelk_core {

// Refusals name this shape "struct MockQuery", as callers have always seen.
struct GateQuery {
    std::string action;
    JsonValue payload;  // normalised: sorted keys, last repeated key kept
};

struct GateQueryParse {
    std::optional<GateQuery> query;
    std::string error;  // set when `query` is empty
};

// Parses `text` as exactly one query, white space around it allowed.
// Nesting deeper than the payload depth cap (kMaxJsonDepth levels inside the
// query) is refused. Descriptions quote at most a short excerpt of the input.
GateQueryParse parse_gate_query(std::string_view text);

}  // namespace zelk_core
