#pragma once

#include <QList>
#include <QString>

#include <functional>

// One service of the platform that the application relies on and sets up before the
// window exists. `setUp` throws (any std::exception) when the service is not usable.
struct PlatformIntegration {
    QString name;
    std::function<void()> setUp;
};

// The application's identity (organisation and application names, version), which decides
// where the preferences store and the per-user folders are. Call before anything else.
void setApplicationIdentity();

// The integrations of this application, in the order they are set up: per-user folders,
// then the preferences store.
QList<PlatformIntegration> platformIntegrations();

// Sets up each integration on its own: a failing one prints one line through `print` that
// names it, gives the error and warns that the application may not work as expected; the
// others still run. Returns how many failed.
int registerPlatformIntegrations(
    const QList<PlatformIntegration> &integrations, const std::function<void(const QString &)> &print);
