// Stored JSON texts are parsed and written out again in compact form. Any
// byte string must either be refused or come out as JSON that parses again
// and re-emits to the very same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "json/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = zelk_core::parse_json(text);
    if (!value) return 0;

    zelk_core::JsonWriter w;
    zelk_core::write_json(w, *value);
    std::string first = w.take();
    ZELK_FUZZ_REQUIRE(!first.empty());

    auto again = zelk_core::parse_json(first);
    ZELK_FUZZ_REQUIRE(again.has_value(), first);
    std::string second = zelk_core::to_json_text(*again);
    ZELK_FUZZ_REQUIRE(first == second, first, second);
    return 0;
}
