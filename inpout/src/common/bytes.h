// The bytes of a file being written: a header, a body, a tail.
#pragma once

#include <cstdint>
#include <vector>

namespace inpout {

using Bytes = std::vector<uint8_t>;

}  // namespace inpout
