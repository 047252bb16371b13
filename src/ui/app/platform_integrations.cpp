#include "ui/app/platform_integrations.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QSettings>
#include <QStandardPaths>

#include <stdexcept>

void setApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Korvel"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korvel.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Bexa"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BEXA_VERSION));
    // The installed desktop entry (example.korvel.Bexa.desktop): Wayland and X11 desktops
    // match the window to it for its name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("example.korvel.Bexa"));
}

QList<PlatformIntegration> platformIntegrations()
{
    return {
        { QStringLiteral("per-user directory lookup"),
            [] {
                for (const auto location :
                    { QStandardPaths::AppDataLocation, QStandardPaths::CacheLocation, QStandardPaths::TempLocation }) {
                    const QString path = QStandardPaths::writableLocation(location);
                    if (path.isEmpty())
                        throw std::runtime_error("no per-user folder for this platform");
                    if (!QDir().mkpath(path))
                        throw std::runtime_error("cannot create " + QDir::toNativeSeparators(path).toStdString());
                }
            } },
        { QStringLiteral("key-value preferences store"),
            [] {
                const QSettings store;
                if (store.status() != QSettings::NoError)
                    throw std::runtime_error("cannot read " + store.fileName().toStdString());
            } },
    };
}

int registerPlatformIntegrations(
    const QList<PlatformIntegration> &integrations, const std::function<void(const QString &)> &print)
{
    int failed = 0;
    for (const PlatformIntegration &integration : integrations) {
        try {
            integration.setUp();
        } catch (const std::exception &error) {
            ++failed;
            print(QStringLiteral("Failed to register %1: %2. The application may not work as expected.")
                      .arg(integration.name, QString::fromUtf8(error.what())));
        } catch (...) {
            ++failed;
            print(QStringLiteral("Failed to register %1: unknown error. The application may not work as expected.")
                      .arg(integration.name));
        }
    }
    return failed;
}
