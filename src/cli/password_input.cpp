#include "cli/password_input.h"

#include <QByteArray>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <termios.h>
#include <unistd.h>

namespace
{

// What a signal handler needs to give the terminal its echo back.
int g_terminal = -1;
termios g_savedMode {};
volatile sig_atomic_t g_echoOff = 0;

constexpr std::array interruptions { SIGINT, SIGTERM, SIGHUP, SIGQUIT };

extern "C" void restoreAndStop(int signal)
{
    if (g_echoOff)
        tcsetattr(g_terminal, TCSANOW, &g_savedMode);
    std::signal(signal, SIG_DFL);
    std::raise(signal); // delivered with its default action once this handler returns
}

void writeAll(int fd, const char *text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(fd, text, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        left -= size_t(written);
    }
}

// Echo off on a terminal for the lifetime of the object.
class EchoOff final
{
public:
    explicit EchoOff(int fd)
    {
        termios mode {};
        if (tcgetattr(fd, &mode) != 0)
            return;
        g_terminal = fd;
        g_savedMode = mode;
        struct sigaction action {
        };
        action.sa_handler = restoreAndStop;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < interruptions.size(); ++i)
            sigaction(interruptions[i], &action, &_previous[i]);
        mode.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
        if (tcsetattr(fd, TCSAFLUSH, &mode) == 0)
            g_echoOff = 1;
        _active = true;
    }

    ~EchoOff()
    {
        if (!_active)
            return;
        if (g_echoOff)
            tcsetattr(g_terminal, TCSAFLUSH, &g_savedMode);
        g_echoOff = 0;
        for (size_t i = 0; i < interruptions.size(); ++i)
            sigaction(interruptions[i], &_previous[i], nullptr);
    }

    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    bool _active = false;
    std::array<struct sigaction, interruptions.size()> _previous {};
};

} // namespace

std::optional<QString> readPasswordLine(int fd, const char *prompt)
{
    const bool terminal = isatty(fd) != 0;
    std::optional<EchoOff> echoOff;
    if (terminal) {
        writeAll(STDERR_FILENO, prompt);
        echoOff.emplace(fd);
    }

    // Byte by byte: nothing after the line is taken from the input.
    QByteArray line;
    bool any = false;
    while (true) {
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        any = true;
        if (c == '\n')
            break;
        line.append(c);
    }
    if (terminal) {
        echoOff.reset();
        writeAll(STDERR_FILENO, "\n"); // the typed line end was not echoed either
    }
    if (!any)
        return std::nullopt;
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}
