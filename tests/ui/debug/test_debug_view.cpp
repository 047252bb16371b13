#include "eventlog/event_log.h"
#include "eventlog/event_log_export.h"
#include "eventlog/event_log_model.h"
#include "eventlog/event_log_view_state.h"
#include "ui/debug/debug_view.h"
#include "ui/debug/event_record_view.h"

#include "screenshots.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

namespace
{

const QDateTime t0 = QDateTime(QDate(2026, 12, 15), QTime(3, 4, 5, 6));
const QString infoUrl = QStringLiteral("http://127.0.0.1:8080/api/v1/info");
const QString unlockUrl = QStringLiteral("http://127.0.0.2:8080/api/v1/unlock");

void recordARun()
{
    auto &log = EventLog::instance();
    log.info(u"Application started."_qs);
    log.logNavigation(u"/"_qs, QString(), u"push"_qs);
    log.logRequest({ u"11"_qs, infoUrl, u"GET"_qs, { { u"Accept"_qs, u"application/json"_qs } }, t0 });
    log.logResponse({ u"11"_qs, 200, { { u"Content-Type"_qs, u"application/json; charset=utf-8"_qs } },
        u"{\"fw_version\":\"2.1.0\",\"hostname\":\"rig-7\"}"_qs, t0.addMSecs(42), infoUrl });
    log.logRequest({ u"12"_qs, unlockUrl, u"POST"_qs,
        { { u"Authorization"_qs, u"Bearer ********"_qs }, { u"Content-Type"_qs, u"application/json"_qs } }, t0 });
    log.logResponse({ u"12"_qs, 403, { { u"Content-Type"_qs, u"text/plain"_qs } }, u"wrong password"_qs, t0.addMSecs(7),
        unlockUrl });
    log.error(u"Exception: [http://127.0.0.2:8080/api/v1/unlock] server returned 403"_qs);
}

QTableView &tableOf(DebugView &view)
{
    return *view.findChild<QTableView *>(u"eventLogTable"_qs);
}

QStringList shownTexts(DebugView &view)
{
    QStringList texts;
    const QAbstractItemModel *model = tableOf(view).model();
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->index(row, EventLogModel::TextColumn).data().toString();
    return texts;
}

void chooseTab(DebugView &view, const QString &name)
{
    auto *tabs = view.findChild<QTabBar *>(u"eventLogTabs"_qs);
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == name)
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(i).center());
    }
    QCOMPARE(tabs->tabText(tabs->currentIndex()), name);
}

void clickRow(DebugView &view, int row)
{
    QTableView &table = tableOf(view);
    const QRect rect = table.visualRect(table.model()->index(row, EventLogModel::TextColumn));
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, rect.center());
}

QString fieldText(const QWidget &parent, const QString &name)
{
    const auto *label = parent.findChild<QLabel *>(name);
    return label ? label->text() : QString();
}

QStringList treeRows(const QWidget &parent, const QString &name)
{
    QStringList rows;
    const auto *tree = parent.findChild<QTreeWidget *>(name);
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        rows << tree->topLevelItem(i)->text(0) + u": "_qs + tree->topLevelItem(i)->text(1);
    return rows;
}

bool rowInSight(QTableView &table, int row)
{
    const QRect rect = table.visualRect(table.model()->index(row, 0));
    return rect.isValid() && table.viewport()->rect().contains(rect.center());
}

QList<quint64> shownSerials(DebugView &view)
{
    QList<quint64> serials;
    const QAbstractItemModel *model = tableOf(view).model();
    for (int row = 0; row < model->rowCount(); ++row)
        serials << model->index(row, 0).data(EventLogModel::SerialRole).value<quint64>();
    return serials;
}

void fillWithRoutine(int count)
{
    auto &log = EventLog::instance();
    for (int i = 0; i < count; ++i)
        log.info(u"Refreshed miner "_qs + QString::number(i));
}

} // namespace

class TestDebugView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QTest::failOnWarning(QRegularExpression(u"^(?!This plugin does not support propagateSizeHints).*"_qs));
        EventLog::instance().clear();
        EventLog::instance().setCapacity(EventLog::defaultCapacity);
        EventLogViewState::shared() = {};
        DebugView::setSaveFileChooser({});
        recordARun();
    }

    void allTabShowsTheRunInOrder()
    {
        DebugView view;
        view.resize(1000, 500);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QAbstractItemModelTester tester(tableOf(view).model(), QAbstractItemModelTester::FailureReportingMode::QtTest);

        QCOMPARE(shownTexts(view),
            QStringList({ u"Application started."_qs, u"push /"_qs, infoUrl, unlockUrl,
                u"Exception: [http://127.0.0.2:8080/api/v1/unlock] server returned 403"_qs }));
        // An exchange shows method, URL, status, duration and size in its row.
        const QAbstractItemModel *model = tableOf(view).model();
        QStringList exchangeRow;
        for (int column = EventLogModel::MethodColumn; column < EventLogModel::ColumnCount; ++column)
            exchangeRow << model->index(2, column).data().toString();
        QCOMPARE(exchangeRow, QStringList({ u"GET"_qs, infoUrl, u"200"_qs, u"42 ms"_qs, u"41 B"_qs }));
        for (int column = 0; column < EventLogModel::ColumnCount; ++column)
            QVERIFY(!tableOf(view).isColumnHidden(column));
        QCOMPARE(fieldText(view, u"eventLogCount"_qs), u"5 records"_qs);

        // New records appear as they are made.
        EventLog::instance().info(u"Checked For Update Manually"_qs);
        QCOMPARE(shownTexts(view).last(), u"Checked For Update Manually"_qs);
        QCOMPARE(fieldText(view, u"eventLogCount"_qs), u"6 records"_qs);
        saveScreenshot(view, u"event-log-all"_qs);
    }

    void tabsShowTheirKindOfRecord_data()
    {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<bool>("exchangeColumns");
        QTest::newRow("logs") << u"Logs"_qs
                              << QStringList({ u"Application started."_qs,
                                     u"Exception: [http://127.0.0.2:8080/api/v1/unlock] server returned 403"_qs })
                              << false;
        QTest::newRow("network") << u"Network"_qs << QStringList({ infoUrl, unlockUrl }) << true;
        QTest::newRow("navigation") << u"Navigation"_qs << QStringList { u"push /"_qs } << false;
    }
    void tabsShowTheirKindOfRecord()
    {
        QFETCH(QString, tab);
        QFETCH(QStringList, shown);
        QFETCH(bool, exchangeColumns);
        DebugView view;
        view.resize(1000, 500);
        view.show();
        chooseTab(view, tab);
        QCOMPARE(shownTexts(view), shown);
        QCOMPARE(!tableOf(view).isColumnHidden(EventLogModel::StatusColumn), exchangeColumns);
        QCOMPARE(!tableOf(view).isColumnHidden(EventLogModel::DurationColumn), exchangeColumns);
        QCOMPARE(view.findChild<QComboBox *>(u"statusFilter"_qs)->isVisible(), tab == u"Network");
        QCOMPARE(fieldText(view, u"eventLogCount"_qs), QString::number(shown.size()) + u" of 5 records"_qs);
    }

    void searchNarrowsTheTab()
    {
        DebugView view;
        view.resize(1000, 500);
        view.show();
        auto *search = view.findChild<QLineEdit *>(u"eventLogSearch"_qs);
        QTest::keyClicks(search, u"UNLOCK"_qs);
        QTRY_COMPARE(shownTexts(view),
            QStringList({ unlockUrl, u"Exception: [http://127.0.0.2:8080/api/v1/unlock] server returned 403"_qs }));
        chooseTab(view, u"Network"_qs);
        QCOMPARE(shownTexts(view), QStringList { unlockUrl });
        search->clear();
        QTRY_COMPARE(shownTexts(view), QStringList({ infoUrl, unlockUrl }));
    }

    void networkFiltersNarrowByMethodAndStatus()
    {
        DebugView view;
        view.resize(1000, 500);
        view.show();
        chooseTab(view, u"Network"_qs);
        auto *method = view.findChild<QComboBox *>(u"methodFilter"_qs);
        auto *status = view.findChild<QComboBox *>(u"statusFilter"_qs);
        method->setCurrentIndex(method->findText(u"POST"_qs));
        QCOMPARE(shownTexts(view), QStringList { unlockUrl });
        method->setCurrentIndex(0);
        status->setCurrentIndex(status->findText(u"2xx Success"_qs));
        QCOMPARE(shownTexts(view), QStringList { infoUrl });
        chooseTab(view, u"All"_qs); // the network filters stay on their tab
        QCOMPARE(shownTexts(view).size(), 5);
    }

    void exchangeOpensWithHeadersAndBody()
    {
        DebugView view;
        view.resize(1000, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(!view.openRecordView());
        clickRow(view, 3);

        EventRecordView *detail = view.openRecordView();
        QVERIFY(detail);
        QVERIFY(detail->isVisible());
        QCOMPARE(fieldText(*detail, u"eventRecordTitle"_qs), u"POST "_qs + unlockUrl);
        QCOMPARE(fieldText(*detail, u"statusValue"_qs), u"403"_qs);
        QCOMPARE(fieldText(*detail, u"durationValue"_qs), u"7 ms"_qs);
        QCOMPARE(fieldText(*detail, u"sizeValue"_qs), u"14 bytes"_qs);
        QCOMPARE(treeRows(*detail, u"requestHeaders"_qs),
            QStringList({ u"Authorization: Bearer ********"_qs, u"Content-Type: application/json"_qs }));
        QCOMPARE(treeRows(*detail, u"responseHeaders"_qs), QStringList { u"Content-Type: text/plain"_qs });
        QCOMPARE(detail->findChild<QPlainTextEdit *>(u"responseBody"_qs)->toPlainText(), u"wrong password"_qs);
        saveScreenshot(view, u"event-log-exchange"_qs);

        QTest::keyClick(detail->findChild<QWidget *>(u"responseHeaders"_qs), Qt::Key_Escape);
        QVERIFY(!view.openRecordView());
        clickRow(view, 2);
        QCOMPARE(fieldText(*view.openRecordView(), u"eventRecordTitle"_qs), u"GET "_qs + infoUrl);
        QTest::mouseClick(detail->findChild<QPushButton *>(u"eventRecordBack"_qs), Qt::LeftButton);
        QVERIFY(!view.openRecordView());
        QVERIFY(tableOf(view).isVisible());
    }

    void openExchangeShowsItsLateResponse()
    {
        auto &log = EventLog::instance();
        log.logRequest({ u"13"_qs, u"http://127.0.0.3/"_qs, u"GET"_qs, {}, t0 });
        DebugView view;
        view.resize(1000, 600);
        view.show();
        clickRow(view, 5);
        EventRecordView *detail = view.openRecordView();
        QVERIFY(detail);
        QCOMPARE(fieldText(*detail, u"statusValue"_qs), u"Waiting for the response…"_qs);

        log.logResponse({ u"13"_qs, 200, {}, u"<html>QuillonOS</html>"_qs, t0.addMSecs(5), u"http://127.0.0.3/"_qs });
        QCOMPARE(fieldText(*detail, u"statusValue"_qs), u"200"_qs);
        QCOMPARE(detail->findChild<QPlainTextEdit *>(u"responseBody"_qs)->toPlainText(), u"<html>QuillonOS</html>"_qs);
    }

    void messageOpensWithItsWholeText()
    {
        EventLog::instance().info(u"Response body: {\n  \"version\": \"0.0.26\"\n}"_qs);
        DebugView view;
        view.resize(1000, 600);
        view.show();
        clickRow(view, 5);
        EventRecordView *detail = view.openRecordView();
        QVERIFY(detail);
        QCOMPARE(detail->findChild<QPlainTextEdit *>(u"messageText"_qs)->toPlainText(),
            u"Response body: {\n  \"version\": \"0.0.26\"\n}"_qs);
        QVERIFY(!detail->findChild<QWidget *>(u"eventRecordSections"_qs)->isVisible());
    }

    void staysEnglishLeftToRightAndLight()
    {
        const QPalette before = qApp->palette();
        qApp->setPalette(darkPalette());
        qApp->setLayoutDirection(Qt::RightToLeft);
        DebugView view;
        view.resize(1000, 500);
        view.show();
        QCOMPARE(view.layoutDirection(), Qt::LeftToRight);
        QCOMPARE(tableOf(view).layoutDirection(), Qt::LeftToRight);
        QCOMPARE(view.locale().name(), u"en_US"_qs);
        QVERIFY(tableOf(view).palette().color(QPalette::Base).lightness() > 200);
        QVERIFY(view.palette().color(QPalette::Window).lightness() > 200);
        saveScreenshot(view, u"event-log-in-dark-rtl-window"_qs);
        clickRow(view, 2);
        QVERIFY(view.openRecordView());
        QCOMPARE(view.openRecordView()->layoutDirection(), Qt::LeftToRight);
        saveScreenshot(view, u"event-log-exchange-in-dark-rtl-window"_qs);
        qApp->setLayoutDirection(Qt::LeftToRight);
        qApp->setPalette(before);
    }

    void stillResponsiveWithAFullLog()
    {
        auto &log = EventLog::instance();
        for (int i = 0; i < EventLog::defaultCapacity; ++i)
            log.info(u"Refreshed miner "_qs + QString::number(i));
        QElapsedTimer clock;
        clock.start();
        DebugView view;
        view.resize(1000, 500);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(tableOf(view).model()->rowCount(), EventLog::defaultCapacity);
        qInfo("page over a full log shown in %lld ms", clock.elapsed());
        QTest::keyClicks(view.findChild<QLineEdit *>(u"eventLogSearch"_qs), u"miner 1999"_qs);
        clock.restart();
        QMetaObject::invokeMethod(view.findChild<QLineEdit *>(u"eventLogSearch"_qs), "returnPressed");
        QCOMPARE(shownTexts(view).size(), 11); // 1999 and 19990..19999
        qInfo("search over a full log in %lld ms", clock.elapsed());
        log.info(u"Refreshed miner 19999x"_qs);
        QTRY_COMPARE(shownTexts(view).size(), 12);

        // A reader at the end of the list keeps seeing the newest record; one further up stays put.
        view.findChild<QLineEdit *>(u"eventLogSearch"_qs)->clear();
        QTRY_COMPARE(tableOf(view).model()->rowCount(), EventLog::defaultCapacity);
        QTableView &table = tableOf(view);
        table.scrollToBottom();
        log.info(u"newest"_qs);
        QTRY_VERIFY(table.viewport()->rect().contains(
            table.visualRect(table.model()->index(table.model()->rowCount() - 1, 0)).center()));
        table.scrollToTop();
        log.info(u"newer still"_qs);
        QTest::qWait(50);
        QCOMPARE(table.verticalScrollBar()->value(), 0);
    }

    void opensAtTheNewestRecord()
    {
        fillWithRoutine(300);
        DebugView view;
        view.resize(1000, 500);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTableView &table = tableOf(view);
        QTRY_VERIFY(rowInSight(table, table.model()->rowCount() - 1));
        QVERIFY(!rowInSight(table, 0));
        EventLog::instance().info(u"newest"_qs);
        QTRY_VERIFY(rowInSight(table, table.model()->rowCount() - 1));
        QCOMPARE(shownTexts(view).last(), u"newest"_qs);
    }

    void keepsTabSearchAndPositionWhileTheApplicationRuns()
    {
        fillWithRoutine(300);
        quint64 topSerial = 0;
        {
            DebugView view;
            view.resize(1000, 500);
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view));
            chooseTab(view, u"Logs"_qs);
            QTest::keyClicks(view.findChild<QLineEdit *>(u"eventLogSearch"_qs), u"miner 1"_qs);
            QTRY_COMPARE(shownTexts(view).size(), 111); // 1, 10..19, 100..199
            QTableView &table = tableOf(view);
            table.scrollTo(table.model()->index(40, 0), QAbstractItemView::PositionAtTop);
            topSerial = table.indexAt(QPoint(0, 0)).data(EventLogModel::SerialRole).value<quint64>();
        } // the page is left: it is destroyed with everything it held

        EventLog::instance().info(u"Refreshed miner 1000"_qs); // arrives while away
        DebugView again;
        again.resize(1000, 500);
        again.show();
        QVERIFY(QTest::qWaitForWindowExposed(&again));
        auto *tabs = again.findChild<QTabBar *>(u"eventLogTabs"_qs);
        QCOMPARE(tabs->tabText(tabs->currentIndex()), u"Logs"_qs);
        QCOMPARE(again.findChild<QLineEdit *>(u"eventLogSearch"_qs)->text(), u"miner 1"_qs);
        QCOMPARE(shownTexts(again).size(), 112);
        QTableView &table = tableOf(again);
        QTRY_COMPARE(table.indexAt(QPoint(0, 0)).data(EventLogModel::SerialRole).value<quint64>(), topSerial);

        // Old records leaving above the reader do not move what is read: routine 0..53 make room.
        EventLog::instance().setCapacity(250);
        QTRY_COMPARE(shownTexts(again).size(), 101);
        QCOMPARE(shownTexts(again).first(), u"Refreshed miner 100"_qs);
        QCOMPARE(table.indexAt(QPoint(0, 0)).data(EventLogModel::SerialRole).value<quint64>(), topSerial);
    }

    void countsWhatWasDroppedByKind()
    {
        auto &log = EventLog::instance();
        log.error(u"Failed to refresh Miner http://127.0.0.9/: timed out"_qs);
        fillWithRoutine(EventLog::defaultCapacity + 12345 - 6);
        DebugView view;
        view.resize(1000, 500);
        view.show();
        // Every error stayed; only routine records made room.
        QCOMPARE(fieldText(view, u"eventLogCount"_qs), u"20,000 records (12,345 older dropped)"_qs);
        QCOMPARE(fieldText(view, u"eventLogDropped"_qs), u"12,345 older routine records dropped"_qs);
        QVERIFY(view.findChild<QLabel *>(u"eventLogDropped"_qs)->isVisible());
        chooseTab(view, u"Logs"_qs);
        QTest::keyClicks(view.findChild<QLineEdit *>(u"eventLogSearch"_qs), u"timed out"_qs);
        QTRY_COMPARE(shownTexts(view), QStringList { u"Failed to refresh Miner http://127.0.0.9/: timed out"_qs });
        QCOMPARE(fieldText(view, u"eventLogCount"_qs), u"1 of 20,000 records (12,345 older dropped)"_qs);
        saveScreenshot(view, u"event-log-dropped"_qs);
    }

    void savesTheRecordsShown_data()
    {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("all as JSON Lines") << u"All"_qs << QString() << u"log.jsonl"_qs;
        QTest::newRow("network, searched") << u"Network"_qs << u"unlock"_qs << u"log.jsonl"_qs;
        QTest::newRow("logs as plain text") << u"Logs"_qs << QString() << u"log.txt"_qs;
    }
    void savesTheRecordsShown()
    {
        QFETCH(QString, tab);
        QFETCH(QString, search);
        QFETCH(QString, fileName);
        QTemporaryDir dir;
        const QString path = dir.filePath(fileName);
        DebugView::setSaveFileChooser([path](QWidget *) { return path; });
        DebugView view;
        view.resize(1000, 500);
        view.show();
        chooseTab(view, tab);
        if (!search.isEmpty()) {
            QTest::keyClicks(view.findChild<QLineEdit *>(u"eventLogSearch"_qs), search);
            QMetaObject::invokeMethod(view.findChild<QLineEdit *>(u"eventLogSearch"_qs), "returnPressed");
        }
        const QList<quint64> shown = shownSerials(view);
        QVERIFY(!shown.isEmpty());
        QTest::mouseClick(view.findChild<QPushButton *>(u"eventLogSave"_qs), Qt::LeftButton);
        QCOMPARE(fieldText(view, u"eventLogSaveStatus"_qs),
            u"Saved "_qs + QString::number(shown.size()) + u" records to "_qs + path);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        const QList<QByteArray> lines = text.trimmed().split('\n');
        if (EventLogExport::formatForPath(path) == EventLogExport::Format::PlainText) {
            QCOMPARE(lines.size(), shown.size()); // messages are one line each
            for (qsizetype i = 0; i < lines.size(); ++i)
                QCOMPARE(lines.at(i), EventLogExport::toText(*EventLog::instance().find(shown.at(i))).toUtf8());
            return;
        }
        // Each line parses back to the record shown in that row, with all its fields.
        QCOMPARE(lines.size(), shown.size());
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QJsonParseError error;
            const QJsonObject object = QJsonDocument::fromJson(lines.at(i), &error).object();
            QCOMPARE(error.error, QJsonParseError::NoError);
            QCOMPARE(object.value(u"serial"_qs).toInteger(), qint64(shown.at(i)));
            QCOMPARE(object, EventLogExport::toJson(*EventLog::instance().find(shown.at(i))));
        }
        const QJsonObject unlock = QJsonDocument::fromJson(lines.at(shown.size() == 1 ? 0 : 3)).object();
        QCOMPARE(unlock.value(u"request"_qs).toObject().value(u"url"_qs).toString(), unlockUrl);
        QCOMPARE(unlock.value(u"request"_qs).toObject().value(u"headers"_qs).toObject().value(u"Authorization"_qs),
            QJsonValue(u"Bearer ********"_qs));
        const QJsonObject response = unlock.value(u"response"_qs).toObject();
        QCOMPARE(response.value(u"statusCode"_qs).toInt(), 403);
        QCOMPARE(response.value(u"body"_qs).toString(), u"wrong password"_qs);
        QCOMPARE(response.value(u"headers"_qs).toObject().value(u"Content-Type"_qs), QJsonValue(u"text/plain"_qs));
        QCOMPARE(unlock.value(u"durationMs"_qs).toInteger(), 7);
    }

    void aCutBodySaysHowBigItWas()
    {
        auto &log = EventLog::instance();
        const QString url = u"http://127.0.0.4/api/v1/info"_qs;
        log.logRequest({ u"14"_qs, url, u"GET"_qs, {}, t0 });
        log.logResponse({ u"14"_qs, 200, {}, u"x"_qs.repeated(1 << 20), t0.addMSecs(3), url });
        DebugView view;
        view.resize(1000, 600);
        view.show();
        QCOMPARE(shownTexts(view).last(), url);
        QCOMPARE(tableOf(view).model()->index(5, EventLogModel::SizeColumn).data().toString(), u"1048576 B"_qs);
        clickRow(view, 5);
        QVERIFY(view.openRecordView());
        QCOMPARE(fieldText(*view.openRecordView(), u"sizeValue"_qs),
            u"1048576 bytes (the log keeps the first 65536 bytes)"_qs);
        QCOMPARE(view.openRecordView()->findChild<QPlainTextEdit *>(u"responseBody"_qs)->toPlainText().size(), 65536);
    }

    void saveCancelledWritesNothing()
    {
        DebugView::setSaveFileChooser([](QWidget *) { return QString(); });
        DebugView view;
        view.show();
        QTest::mouseClick(view.findChild<QPushButton *>(u"eventLogSave"_qs), Qt::LeftButton);
        QCOMPARE(fieldText(view, u"eventLogSaveStatus"_qs), QString());
    }
};

QTEST_MAIN(TestDebugView)
#include "test_debug_view.moc"
