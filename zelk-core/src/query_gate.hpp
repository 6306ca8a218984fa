#pragma once
// The machine-readable query accepted by the query gate: either an object
// with the members "action" (a string) and "payload" (any JSON value), in any
// order and beside any other members, or an array of exactly those two
// values. Anything else is refused with a one-line description of what was
// wrong and where ("missing field `action` at line 1 column 25").

#include <optional>
#include <string>
#include <string_view>

#include "json_value.hpp"

namespace zelk_core {

struct MockQuery {
    std::string action;
    JsonValue payload;  // normalised: sorted keys, last repeated key kept
};

struct MockQueryParse {
    std::optional<MockQuery> query;
    std::string error;  // set when `query` is empty
};

// Parses `text` as exactly one MockQuery, white space around it allowed.
// Nesting deeper than the payload depth cap (kMaxJsonDepth levels inside the
// query) is refused. Descriptions quote at most a short excerpt of the input.
MockQueryParse parse_mock_query(std::string_view text);

}  // namespace zelk_core
