// The JSON snapshot decoder on arbitrary bytes: a refusal is a short
// message; an accepted arena passes check_arena.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "snapshot_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto arena = zelk_core::decode_json_snapshot(bytes, error);
    if (!arena) {
        zelk_fuzz::check_refusal(error, bytes);
        return 0;
    }
    zelk_fuzz::check_arena(*arena);
    return 0;
}
