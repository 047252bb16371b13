#include "cli/password_input.h"

#include "base/core_dumps.h"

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
termios g_quietMode {};
volatile sig_atomic_t g_echoOff = 0;
// A stop asked for (Ctrl-Z) while the line was being typed; taken at the next read.
volatile sig_atomic_t g_stopSignal = 0;

constexpr std::array interruptions { SIGINT, SIGTERM, SIGHUP, SIGQUIT };
constexpr std::array stops { SIGTSTP, SIGTTIN, SIGTTOU };

extern "C" void noteStop(int signal)
{
    g_stopSignal = signal;
}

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
        // No SA_RESTART: the read returns, and the stop is taken there with the echo back on.
        struct sigaction stopAction {
        };
        stopAction.sa_handler = noteStop;
        sigemptyset(&stopAction.sa_mask);
        for (size_t i = 0; i < stops.size(); ++i)
            sigaction(stops[i], &stopAction, &_previousStops[i]);
        mode.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
        g_quietMode = mode;
        if (tcsetattr(fd, TCSAFLUSH, &mode) == 0)
            g_echoOff = 1;
        _active = true;
    }

    // A stop noted by the handler: the terminal gets its mode back, the process stops as it
    // was asked to; once continued, echo is off again and the typing goes on.
    void takeStop()
    {
        const int signal = g_stopSignal;
        g_stopSignal = 0;
        if (!_active || signal == 0)
            return;
        if (g_echoOff)
            tcsetattr(g_terminal, TCSANOW, &g_savedMode);
        struct sigaction current {
        };
        struct sigaction stopNow {
        };
        stopNow.sa_handler = SIG_DFL;
        sigemptyset(&stopNow.sa_mask);
        sigaction(signal, &stopNow, &current);
        ::kill(::getpid(), signal); // stops here until SIGCONT
        sigaction(signal, &current, nullptr);
        if (g_echoOff)
            tcsetattr(g_terminal, TCSANOW, &g_quietMode);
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
        for (size_t i = 0; i < stops.size(); ++i)
            sigaction(stops[i], &_previousStops[i], nullptr);
        g_stopSignal = 0;
    }

    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    bool _active = false;
    std::array<struct sigaction, interruptions.size()> _previous {};
    std::array<struct sigaction, stops.size()> _previousStops {};
};

} // namespace

std::optional<QString> readPasswordLine(int fd, const char *prompt)
{
    keepOutOfCoreDumps();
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
        if (echoOff && g_stopSignal)
            echoOff->takeStop();
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            if (echoOff)
                echoOff->takeStop();
            continue;
        }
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
