// A byte count as a person reads it in a refusal: "300 bytes", "4.88 KiB", "2 GiB".
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel {

// Below 1 KiB the exact count; from it the largest binary unit the count reaches, to three
// significant digits with trailing zeros dropped ("1 GiB", "1.5 MiB", "20.5 MiB", "512 MiB").
std::string byteSizeText(std::uint64_t bytes);

}  // namespace nimbrel
