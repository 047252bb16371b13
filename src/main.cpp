#include "net/fd_limit.h"
#include "net/neighbour_limit.h"
#include "settings/settings.h"
#include "ui/app/bexa.h"
#include "ui/app/platform_integrations.h"

#include <QApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    setApplicationIdentity();
    registerPlatformIntegrations(
        platformIntegrations(), [](const QString &line) { QTextStream(stderr) << line << '\n'; });
    // Scans keep hundreds of connections open; desktop sessions start us with far fewer
    // descriptors than the hard limit allows.
    raiseFileLimit();

    QApplication app(argc, argv);
    // The operator's connections at once; the settings page applies a new value on save.
    NeighbourLimit::setAttemptsInFlight(int(Settings::storedMaxInFlight()));
    Bexa root;
    root.show();
    return app.exec();
}
