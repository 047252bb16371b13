#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
using SourceLocation = std::source_location;
#else
#include <cstdint>

// The calling place of a function, for toolchains whose standard library lacks
// std::source_location (clang 14 with libstdc++, which the fuzz build uses). The same
// members, filled by the compiler builtins that std::source_location is made of.
class SourceLocation final
{
public:
    static constexpr SourceLocation current(const char *file = __builtin_FILE(),
        const char *function = __builtin_FUNCTION(), std::uint_least32_t line = __builtin_LINE()) noexcept
    {
        SourceLocation where;
        where._file = file;
        where._function = function;
        where._line = line;
        return where;
    }
    constexpr const char *file_name() const noexcept { return _file; }
    constexpr const char *function_name() const noexcept { return _function; }
    constexpr std::uint_least32_t line() const noexcept { return _line; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }

private:
    const char *_file = "";
    const char *_function = "";
    std::uint_least32_t _line = 0;
};
#endif
