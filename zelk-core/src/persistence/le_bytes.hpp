#pragma once
// Fixed-width integers in the byte order the journal and its manifest are
// written in (that of the machine, which the journal requires to be
// little-endian).

#include <bit>
#include <cstring>
#include <string>
#include <string_view>

namespace zelk_core::le_bytes {

static_assert(std::endian::native == std::endian::little, "the journal is written little-endian as it is held");

template <class U>
void put(std::string& out, U v) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
}

// The value at `at` of `data`, which must hold sizeof(U) bytes there.
template <class U>
U get(std::string_view data, std::size_t at) {
    U v;
    std::memcpy(&v, data.data() + at, sizeof v);
    return v;
}

}  // namespace zelk_core::le_bytes
