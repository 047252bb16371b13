#pragma once

#include <QString>

#include <optional>

// The first line of `fd` (standard input), without its line end; nullopt when the input
// ends before any character. When `fd` is a terminal, `prompt` is written to standard error
// and the terminal does not echo while the line is typed; its mode is restored afterwards,
// also when the command is interrupted meanwhile.
std::optional<QString> readPasswordLine(int fd, const char *prompt);
