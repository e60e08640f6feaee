// Feeds any bytes to the version text reader, which takes its text from a rig's TXT record and
// from the advertisement file, and checks what it promises: a code of at most 24 bits, no code
// without a leading digit, and the shown form of any code reading back as the same code.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/VodedeVersion.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string text (reinterpret_cast<const char*> (data), size);
    const auto code = corvane::parseVodedeVersionCode (text);

    if (code > 0xffffffu)
        __builtin_trap();

    if (code != 0 && ! (text[0] >= '0' && text[0] <= '9'))
        __builtin_trap();

    const auto shown =
        std::to_string (code >> 16) + "." + std::to_string ((code >> 8) & 0xffu) + "." + std::to_string (code & 0xffu);
    if (corvane::parseVodedeVersionCode (shown) != code)
        __builtin_trap();

    return 0;
}
