#pragma once

#include "eventlog/event_log.h"
#include "net/service_url.h"
#include "settings/settings.h"
#include "support/canned_http_server.h"
#include "ui/app/bexa.h"
#include "ui/app/main_scaffold.h"
#include "ui/common/overlay_dialog.h"

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

// A root window on a preferences file of its own (shared with the settings the pages read),
// with the version check pointed at a canned server on 127.0.0.1 (by default answering that
// this build is current).
struct ShellFixture {
    QTemporaryDir dir;
    CannedHttpServer server;

    ShellFixture()
    {
        server.respond(200, R"({"version":"0.0.25"})");
        ServiceUrl::setBase(server.baseUrl());
        Settings::useStore(settingsFile());
    }

    QString settingsFile() const { return dir.filePath(QStringLiteral("preferences.ini")); }

    void storeLanguage(const QString &code) const
    {
        QFile file(settingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\nlanguage=" + code.toUtf8() + "\n");
    }

    QByteArray storedText() const
    {
        QFile file(settingsFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A fresh, empty event log, then a shown root that has finished its start-up check.
    std::unique_ptr<Bexa> start(bool waitForCheck = true)
    {
        EventLog::instance().clear();
        auto root = std::make_unique<Bexa>(settingsFile());
        QSignalSpy checked(root.get(), &Bexa::updateCheckFinished);
        root->show();
        if (waitForCheck && !checked.wait(10000))
            qWarning("the start-up version check did not finish");
        return root;
    }
};

template <typename T = QWidget> T *child(QWidget &root, const QString &name)
{
    return root.findChild<T *>(name);
}

inline QString text(QWidget &root, const QString &name)
{
    if (auto *button = root.findChild<QAbstractButton *>(name))
        return button->text();
    if (auto *label = root.findChild<QLabel *>(name))
        return label->text();
    return {};
}

inline void click(QWidget &root, const QString &name)
{
    QWidget *widget = root.findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    QVERIFY2(widget->isVisible(), qPrintable(name));
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

inline bool drawerShown(Bexa &root)
{
    QWidget *drawer = child(root, QStringLiteral("drawer"));
    return drawer && drawer->isVisible();
}

// Opens the drawer with the menu button and waits until it has slid in.
inline void openDrawer(Bexa &root)
{
    click(root, QStringLiteral("menuButton"));
    QTRY_VERIFY(root.scaffold().isDrawerOpen());
    QWidget *drawer = child(root, QStringLiteral("drawer"));
    QTRY_COMPARE(drawer->width() > 0 && root.scaffold().rect().contains(drawer->geometry()), true);
}

// The dialog open under `route`, if any.
inline OverlayDialog *openDialog(Bexa &root, const QString &route)
{
    for (OverlayDialog *dialog : root.findChildren<OverlayDialog *>(route)) {
        if (dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

inline int openDialogCount(Bexa &root)
{
    int count = 0;
    for (OverlayDialog *dialog : root.findChildren<OverlayDialog *>())
        count += dialog->isVisible() ? 1 : 0;
    return count;
}

// The run's message records as "info: text" / "error: text".
inline QStringList messageRecords()
{
    QStringList texts;
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const MessageRecord *m = record.message())
            texts << (m->isError ? QStringLiteral("error: ") : QStringLiteral("info: ")) + m->message;
    }
    return texts;
}

// The run's navigation records as "kind route (previous)".
inline QStringList navigationRecords()
{
    QStringList texts;
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const NavigationRecord *n = record.navigation())
            texts << n->kind + u' ' + n->route + QStringLiteral(" (") + n->previousRoute + u')';
    }
    return texts;
}
