#pragma once
// Bytes handed over in order, a piece at a time: what a decoder reads a
// snapshot through, and what a file opened for reading offers.

#include <cstddef>
#include <optional>

namespace zelk_core {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to `max` of the next bytes to `out` and says how many (0 at
    // the end of the data), or nothing when reading failed.
    virtual std::optional<std::size_t> read(unsigned char* out, std::size_t max) = 0;
    // Copies up to `n` bytes from `offset` of the data to `out`, without
    // moving where read() goes on, and says how many (fewer where the data
    // ends), or nothing when reading failed.
    virtual std::optional<std::size_t> read_at(std::size_t offset, unsigned char* out, std::size_t n) = 0;
};

}  // namespace zelk_core
