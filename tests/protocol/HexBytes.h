#pragma once
// Expected message bytes are written the way a protocol trace shows them.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace halvo::test {

// "02 19 00 3E" -> {0x02, 0x19, 0x00, 0x3E}
inline std::vector<uint8_t> HexBytes(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string item;
    while (in >> item)
        bytes.push_back(uint8_t(std::stoul(item, nullptr, 16)));
    return bytes;
}

} // namespace halvo::test
