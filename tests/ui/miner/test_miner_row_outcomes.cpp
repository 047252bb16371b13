// What each miner row shows after a mixed bulk update against the simulator: the mark, the
// colours as painted, the tooltip and the status a row's menu copies; the summary line and the
// retry of the failed miners.

#include "miner_page_fixture.h"

#include "miner/miner_quillonos.h"
#include "ui/common/contrast.h"
#include "ui/miner/miner_row_delegate.h"
#include "ui/miner/miner_table_header.h"
#include "ui/miner/select_all_box.h"

#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QHelpEvent>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QToolTip>

using namespace std::chrono_literals;
using Mark = MinerRowLook::Mark;

namespace
{

// Hosts of the farm, one per case.
enum Host : int {
    Updated = 1, // comes back with the new version
    WrongPassword = 2, // fails at 0 %
    LateFailure = 3, // the upload is refused: drawn as failed at 75 %
    NoUpdate = 4, // its catalogue has nothing in the channel
    UpToDate = 5, // already runs what the channel offers (not selected)
    NoDescription = 6, // its description cannot be read (not selected)
    StillOld = 7, // comes back on its old version
};

bool reddish(const QColor &c)
{
    return c.red() > c.green() + 60 && c.red() > c.blue() + 50;
}

bool near(const QColor &a, const QColor &b, int tolerance = 48)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= tolerance;
}

// The strongest contrast against `background` of any pixel painted in `area`: the ink of the
// text or the edge of the control drawn there.
double inkContrast(const QImage &image, const QRect &area, const QColor &background)
{
    double best = 1;
    const QRect inside = area.intersected(image.rect());
    for (int x = inside.left(); x <= inside.right(); ++x) {
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            best = std::max(best, Contrast::ratio(image.pixelColor(x, y), background));
    }
    return best;
}

} // namespace

class TestMinerRowOutcomes final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void rowLook_data();
    void rowLook();
    void phaseLook_data();
    void phaseLook();
    void countdownRepaintsWatchedRows();
    void contrast_data();
    void contrast();
    void selectAllBoxContrast_data();
    void selectAllBoxContrast();
    void toolTips();
    void plainToolTips();
    void copyStatusFromTheRowMenu();
    void summaryAndSelectFailed();
    void screenshots();
    void secondRunCountsItsOwnMiners();

private:
    int rowOf(int host) const;
    // The row painted by the delegate into an image of its own.
    QImage paintRow(int row, bool dark, MinerRowLayout *layout) const;

    std::unique_ptr<MinerPageFixture> _f;
    QString _wrongPasswordText;
};

void TestMinerRowOutcomes::initTestCase()
{
    Settings::setCredentialService(QStringLiteral("BexaMinerOutcomeTest"));
    Settings::setCredentialTimeout(2s);
    _f = std::make_unique<MinerPageFixture>(40);
    MinerPageFixture &f = *_f;
    QVERIFY(f.addMiner(Updated,
        simMiner([](SimMiner &m) { m.hostname = u"rack-12-shelf-04-slot-07-north-wing-container-b-row-3"_qs; })));
    QVERIFY(f.addMiner(WrongPassword, simMiner([](SimMiner &m) { m.behaviour = SimBehaviour::WrongPassword; })));
    QVERIFY(f.addMiner(LateFailure, simMiner([](SimMiner &m) { m.behaviour = SimBehaviour::Upload500; })));
    QVERIFY(f.addMiner(NoUpdate, simMiner([](SimMiner &m) { m.model = u"S9"_qs; })));
    QVERIFY(f.addMiner(UpToDate, simMiner([](SimMiner &m) { m.fwVersion = u"2.1.0"_qs; })));
    QVERIFY(f.addMiner(NoDescription, simMiner([](SimMiner &m) { m.behaviour = SimBehaviour::Info500; })));
    QVERIFY(f.addMiner(StillOld));
    f.afterUpload.insert(f.address(StillOld).toString(), AfterUpload::OldVersion);
    QVERIFY(f.sim.startService());
    qputenv("BEXA_SERVICE_URL", f.sim.serviceUrl().toString().toUtf8());
    f.sim.setCatalogue(u"S9"_qs, u"xil"_qs, u"nand"_qs,
        QJsonArray { QJsonObject { { u"channel"_qs, u"beta"_qs }, { u"version"_qs, u"3.0.0-rc1"_qs },
            { u"label"_qs, u"Beta"_qs }, { u"url"_qs, f.sim.firmwareUrl(u"/firmware/s9.bin"_qs).toString() } } });
    f.writeSettings(1, 8, { { u"max_parallel_updates"_qs, 4 } });
    f.verify.timeout = 3s;
    QVERIFY(f.openPage());
    f.page->resize(1280, 640); // every row in view
    QVERIFY(f.scan());
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(rowOf(Updated), 6) == u"v-2.1.0"_qs, 10000);

    for (int host : { Updated, WrongPassword, LateFailure, NoUpdate, StillOld })
        f.clickRow(rowOf(host));
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QVERIFY(f.startUpdate());
    QVERIFY(!finished.isEmpty() || finished.wait(40000));
    QCOMPARE(finished.first().first().toBool(), false);

    // The upload refused at its end is drawn where a failure in the middle of it would be.
    auto *late = qobject_cast<MinerKorvelOS *>(f.manager->at(rowOf(LateFailure)));
    QVERIFY(late->status().hasError);
    late->status().set(true, { .progress = 0.75 });
    Q_EMIT late->changed();
    _wrongPasswordText = f.manager->updateOutcome(*f.manager->at(rowOf(WrongPassword))).text;
    QVERIFY2(_wrongPasswordText.contains(u"403"_qs), qPrintable(_wrongPasswordText));
}

void TestMinerRowOutcomes::cleanupTestCase()
{
    _f.reset();
}

int TestMinerRowOutcomes::rowOf(int host) const
{
    for (int row = 0; row < _f->page->shownModel()->rowCount(); ++row) {
        if (_f->page->shownModel()->index(row, 0).data(MinerTableModel::NameRole) == _f->address(host).toString())
            return row;
    }
    return -1;
}

QImage TestMinerRowOutcomes::paintRow(int row, bool dark, MinerRowLayout *layout) const
{
    MinerListView *list = _f->list();
    MinerRowDelegate *delegate = list->rowDelegate();
    delegate->setDarkMode(dark);
    QStyleOptionViewItem option = list->rowOption(row);
    option.rect.moveTo(0, 0);
    option.state &= ~QStyle::State_HasFocus;
    if (dark)
        option.palette = darkTestPalette();
    QImage image(option.rect.size(), QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    {
        QPainter painter(&image);
        delegate->paint(&painter, option, list->model()->index(row, 0));
    }
    const int boxSize = list->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, list);
    *layout
        = MinerRowLayout::compute(option.rect, option.fontMetrics, option.direction, boxSize, delegate->columnPlan());
    delegate->setDarkMode(false);
    return image;
}

void TestMinerRowOutcomes::rowLook_data()
{
    QTest::addColumn<int>("host");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("mark");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("percent");
    const struct {
        const char *name;
        int host;
        Mark mark;
        const char *status;
        const char *percent;
    } cases[] = {
        { "updated", Updated, Mark::Success, "Updated to 2.1.0", "100%" },
        { "wrong password, 0 %", WrongPassword, Mark::Failure, "Wrong password", "0%" },
        { "failed at 75 %", LateFailure, Mark::Failure, "Miner refused the file", "75%" },
        { "never seen restarting", StillOld, Mark::Failure, "Never seen restarting", "100%" },
        { "no update in channel", NoUpdate, Mark::NoUpdateInChannel, "No update in channel latest", "0%" },
        { "already up to date", UpToDate, Mark::UpToDate, "Up to date", "0%" },
        { "description failed", NoDescription, Mark::RefreshFailed, "Description could not be read", "0%" },
    };
    for (const auto &c : cases) {
        for (bool dark : { false, true }) {
            QTest::addRow("%s, %s", c.name, dark ? "dark" : "light")
                << c.host << dark << int(c.mark) << QString::fromUtf8(c.status) << QString::fromUtf8(c.percent);
        }
    }
}

// The look the delegate decides, then the pixels it paints: a failure is red all round its
// ring whatever its percentage; every mark has its badge in its own colour.
void TestMinerRowOutcomes::rowLook()
{
    QFETCH(int, host);
    QFETCH(bool, dark);
    QFETCH(int, mark);
    QFETCH(QString, status);
    QFETCH(QString, percent);
    const int row = rowOf(host);
    QVERIFY(row >= 0);
    MinerRowDelegate *delegate = _f->list()->rowDelegate();
    delegate->setDarkMode(dark);
    const MinerRowLook look = delegate->look(_f->list()->model()->index(row, 0));
    delegate->setDarkMode(false);
    QCOMPARE(int(look.mark), mark);
    QCOMPARE(look.status, status);
    QCOMPARE(look.percent, percent);

    MinerRowLayout layout;
    const QImage image = paintRow(row, dark, &layout);
    const QRect ring = layout.ring;
    const int inset = 2; // inside the 3.5 px stroke
    const QColor left = image.pixelColor(ring.left() + inset, ring.center().y()); // 9 o'clock
    const QColor right = image.pixelColor(ring.right() - inset, ring.center().y()); // 3 o'clock
    // Pixels of the badge in a colour: its disc around the white glyph.
    const QRect badgeRect = MinerRowLayout::badge(layout, Qt::LeftToRight);
    const auto badgeShows = [&image, &badgeRect](const QColor &color) {
        int count = 0;
        for (int x = badgeRect.left(); x <= badgeRect.right(); ++x) {
            for (int y = badgeRect.top(); y <= badgeRect.bottom(); ++y)
                count += near(image.pixelColor(x, y), color) ? 1 : 0;
        }
        return count >= 30;
    };
    QVERIFY(near(image.pixelColor(2, 2), look.background));

    switch (Mark(mark)) {
    case Mark::Failure:
        QVERIFY2(reddish(left) && reddish(right), qPrintable(u"%1 %2"_qs.arg(left.name(), right.name())));
        QVERIFY(badgeShows(MinerRowDelegate::failureColor(dark)));
        break;
    case Mark::Success:
        QVERIFY2(near(right, MinerRowDelegate::ringColor(true, false, dark), 90), qPrintable(right.name()));
        QVERIFY(badgeShows(MinerRowDelegate::ringColor(true, false, dark)));
        break;
    case Mark::NoUpdateInChannel:
    case Mark::RefreshFailed:
        QVERIFY(!reddish(left));
        QVERIFY(badgeShows(MinerRowDelegate::warningColor(dark)));
        break;
    case Mark::UpToDate:
        QVERIFY(!reddish(left));
        QVERIFY(badgeShows(MinerRowDelegate::infoColor(dark)));
        break;
    default:
        QFAIL("no such case");
    }

    if (Mark(mark) == Mark::RefreshFailed) {
        // The empty description cells say why they are empty.
        QCOMPARE(look.placeholder, status);
        const QRect span = layout.cells[1].united(layout.cells[5]);
        bool written = false;
        for (int x = span.left(); x < span.left() + 200 && !written; ++x) {
            for (int y = span.top(); y <= span.bottom() && !written; ++y)
                written = near(image.pixelColor(x, y), look.statusColor, 90);
        }
        QVERIFY(written);
    } else {
        QVERIFY(look.placeholder.isEmpty());
    }
}

void TestMinerRowOutcomes::phaseLook_data()
{
    QTest::addColumn<UpdateOutcome>("outcome");
    QTest::addColumn<int>("mark");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("detail");
    const QDateTime now(QDate(2024, 6, 3), QTime(12, 45, 20));
    const auto outcome = [&now](UpdateOutcome::Kind kind, UpdateFailureCause cause = UpdateFailureCause::None,
                             const QString &text = {}) {
        UpdateOutcome o = UpdateOutcome::of(kind, text, u"2024.06.1"_qs);
        o.cause = cause;
        o.expected = u"2024.06.1"_qs;
        o.at = now;
        return o;
    };
    const auto watch = [&](qint64 secondsLeft, const QDateTime &downSince, const QString &seen) {
        UpdateOutcome o = outcome(UpdateOutcome::Kind::Rebooting);
        o.watched = true;
        o.lastSeen = now.addSecs(-20);
        o.deadline = now.addSecs(secondsLeft);
        o.downSince = downSince;
        o.seenVersion = seen;
        return o;
    };
    using K = UpdateOutcome::Kind;
    using C = UpdateFailureCause;
    QTest::newRow("queued") << outcome(K::Queued) << int(Mark::Queued) << u"Queued"_qs << QString();
    QTest::newRow("unlocking") << outcome(K::Unlocking) << int(Mark::Updating) << u"Unlocking"_qs << QString();
    QTest::newRow("downloading") << outcome(K::Downloading) << int(Mark::Updating) << u"Downloading 2024.06.1"_qs
                                 << QString();
    QTest::newRow("uploading") << outcome(K::Uploading) << int(Mark::Updating) << u"Uploading 2024.06.1"_qs
                               << QString();
    QTest::newRow("rebooting, just uploaded")
        << watch(600, {}, {}) << int(Mark::Rebooting) << u"Rebooting into 2024.06.1 (10:00 left)"_qs << QString();
    QTest::newRow("rebooting, still on the old version")
        << watch(520, {}, u"2024.01.0"_qs) << int(Mark::Rebooting)
        << u"Back on 2024.01.0, waiting for 2024.06.1 (8:40 left)"_qs << QString();
    QTest::newRow("rebooting, down") << watch(520, QDateTime(now.date(), QTime(12, 41, 7)), u"2024.01.0"_qs)
                                     << int(Mark::Rebooting) << u"Down since 12:41 (8:40 left)"_qs << QString();
    QTest::newRow("rebooting, time up") << watch(-3, {}, {}) << int(Mark::Rebooting)
                                        << u"Rebooting into 2024.06.1 (0:00 left)"_qs << QString();
    const struct {
        const char *name;
        K kind;
        C cause;
        const char *status;
        const char *text;
    } failures[] = {
        { "wrong password", K::Failed, C::WrongPassword, "Wrong password",
            "Exception: Update failed, server responded with: 403" },
        { "file refused", K::Failed, C::FileRefused, "Miner refused the file",
            "Exception: Update failed, server responded with: 500" },
        { "unexpected answer", K::Failed, C::UnexpectedAnswer, "Unexpected answer",
            "Exception: Unlock answer holds no token" },
        { "connection lost", K::Failed, C::ConnectionLost, "Connection lost after upload — may still be installing",
            "Exception: connection closed after the file was sent" },
        { "could not check", K::CouldNotCheck, C::CouldNotCheck, "Could not check for updates",
            "[http://127.0.0.1/api/v1/info] server returned 500" },
        { "did not come back", K::Unreachable, C::None, "Did not come back", "" },
        { "back on the old version", K::Unchanged, C::None, "Back on the old version", "" },
        { "never seen restarting", K::Unchanged, C::None, "Never seen restarting", "" },
        { "anything else", K::Failed, C::Other, "Update failed", "Exception: download failed" },
    };
    for (const auto &f : failures) {
        UpdateOutcome o = outcome(f.kind, f.cause, QString::fromUtf8(f.text));
        QString detail = QString::fromUtf8(f.text);
        if (f.kind == K::Unchanged) {
            o.version = u"2024.01.0"_qs;
            detail = u"Still on 2024.01.0"_qs;
            if (QByteArrayView(f.name) == "back on the old version")
                o.downSince = o.at.addSecs(-200); // seen going down for its restart
        }
        QTest::addRow("failed: %s", f.name) << o << int(Mark::Failure) << QString::fromUtf8(f.status) << detail;
    }
}

// Each phase of a running update reads as itself on its row, a watched miner with what the
// watch knows and the time it has left; a failure with its cause in a few words, the whole
// text in the tooltip.
void TestMinerRowOutcomes::phaseLook()
{
    QFETCH(UpdateOutcome, outcome);
    QFETCH(int, mark);
    QFETCH(QString, status);
    QFETCH(QString, detail);
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), QVariant::fromValue(outcome), MinerTableModel::UpdateOutcomeRole);
    model.setData(model.index(0, 0), u"127.0.0.1"_qs, MinerTableModel::NameRole);
    MinerRowDelegate delegate;
    delegate.setLocalizations(_f->context.localizations());
    delegate.setClock(QDateTime(QDate(2024, 6, 3), QTime(12, 45, 20)));
    for (bool dark : { false, true }) {
        delegate.setDarkMode(dark);
        const MinerRowLook look = delegate.look(model.index(0, 0));
        QCOMPARE(int(look.mark), mark);
        QCOMPARE(look.status, status);
        QCOMPARE(look.detail, detail);
        QCOMPARE(look.statusReport().section(u'\n', 0, 0), status);
        if (!detail.isEmpty())
            QCOMPARE(look.statusReport().section(u'\n', 1, 1), detail);
        QVERIFY(Contrast::ratio(look.statusColor, look.background) >= Contrast::text);
        if (Mark(mark) == Mark::Failure)
            QVERIFY(reddish(look.statusColor));
    }

    // Persian: the same phase in its own words.
    _f->context.setLanguage(u"fa"_qs);
    delegate.setLocalizations(_f->context.localizations());
    const QString persian = delegate.look(model.index(0, 0)).status;
    _f->context.setLanguage(u"en"_qs);
    QVERIFY(!persian.isEmpty());
    QVERIFY2(persian != status, qPrintable(persian));
}

// A watched row shown in the list counts down: the list repaints it once a second while it is
// in view, and stops when no row in view is watched.
void TestMinerRowOutcomes::countdownRepaintsWatchedRows()
{
    QStandardItemModel model(3, 1);
    MinerListView list;
    auto *delegate = new MinerRowDelegate(&list);
    list.setRowDelegate(delegate);
    list.setModel(&model);
    list.resize(900, 400);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    QVERIFY(!list.isCountingDown());
    UpdateOutcome watched = UpdateOutcome::of(UpdateOutcome::Kind::Rebooting, {}, u"2.1.0"_qs);
    watched.deadline = QDateTime::currentDateTime().addSecs(600);
    model.setData(model.index(1, 0), QVariant::fromValue(watched), MinerTableModel::UpdateOutcomeRole);
    QVERIFY(list.isCountingDown());
    model.setData(model.index(1, 0), QVariant::fromValue(UpdateOutcome::of(UpdateOutcome::Kind::Updated)),
        MinerTableModel::UpdateOutcomeRole);
    QTRY_VERIFY(!list.isCountingDown());
}

void TestMinerRowOutcomes::contrast_data()
{
    QTest::addColumn<int>("host");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("selected");
    for (const auto &[name, host] : { std::pair { "updated", int(Updated) }, std::pair { "failed", int(LateFailure) },
             std::pair { "no update", int(NoUpdate) }, std::pair { "up to date", int(UpToDate) },
             std::pair { "no description", int(NoDescription) } }) {
        for (bool dark : { false, true }) {
            for (bool selected : { false, true }) {
                QTest::addRow("%s, %s, %s", name, dark ? "dark" : "light", selected ? "selected" : "not selected")
                    << host << dark << selected;
            }
        }
    }
}

// What a row paints stands out from the row: its words at 4.5:1 (address, status, cells,
// percentage), its selection box at 3:1, in both themes and on a selected row.
void TestMinerRowOutcomes::contrast()
{
    QFETCH(int, host);
    QFETCH(bool, dark);
    QFETCH(bool, selected);
    MinerPageFixture &f = *_f;
    const int row = rowOf(host);
    Miner *miner = f.page->model()->minerAt(f.page->shownModel()->sourceRow(row));
    QVERIFY(miner);
    const bool wasSelected = f.manager->isSelected(*miner);
    if (selected != wasSelected)
        selected ? f.manager->select(miner) : f.manager->deselect(miner);

    MinerRowLayout layout;
    const QImage image = paintRow(row, dark, &layout);
    MinerRowDelegate *delegate = f.list()->rowDelegate();
    delegate->setDarkMode(dark);
    const MinerRowLook look = delegate->look(f.list()->model()->index(row, 0));
    delegate->setDarkMode(false);
    const QColor background = image.pixelColor(2, 2);
    QCOMPARE(background, look.background);

    const QFontMetrics metrics = f.list()->fontMetrics();
    const QString name = f.address(host).toString();
    const QRect address(layout.title.topLeft(), QSize(metrics.horizontalAdvance(name), layout.title.height()));
    const int statusWidth = metrics.horizontalAdvance(look.status);
    const QRect status(layout.title.right() - statusWidth, layout.title.top(), statusWidth, layout.title.height());
    const QRect percent = layout.ring.adjusted(9, 9, -9, -9);
    const QRect cell = layout.cells[2].adjusted(3, 0, -3, 0); // the model
    const struct {
        const char *what;
        QRect area;
        double needed;
    } parts[] = {
        { "address", address, Contrast::text },
        { "status", status, Contrast::text },
        { "percentage", percent, Contrast::text },
        { "box", layout.box, Contrast::control },
        { "model cell", cell, Contrast::text },
    };
    for (const auto &part : parts) {
        if (QByteArrayView(part.what) == "model cell" && host == NoDescription)
            continue; // a placeholder stands there, counted with the status colour
        const double ratio = inkContrast(image, part.area, background);
        QVERIFY2(
            ratio >= part.needed, qPrintable(u"%1: %2:1"_qs.arg(QString::fromLatin1(part.what)).arg(ratio, 0, 'f', 2)));
    }
    if (selected != wasSelected)
        wasSelected ? f.manager->select(miner) : f.manager->deselect(miner);
}

void TestMinerRowOutcomes::selectAllBoxContrast_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("state");
    for (bool dark : { false, true }) {
        for (const auto &[name, state] : { std::pair { "none", Qt::Unchecked }, std::pair { "all", Qt::Checked },
                 std::pair { "some", Qt::PartiallyChecked } })
            QTest::addRow("%s, %s", dark ? "dark" : "light", name) << dark << int(state);
    }
}

// The select-all box's square stands out from the bottom bar at 3:1 in either theme.
void TestMinerRowOutcomes::selectAllBoxContrast()
{
    QFETCH(bool, dark);
    QFETCH(int, state);
    QWidget bar;
    bar.setPalette(dark ? darkTestPalette() : QApplication::palette());
    bar.setAutoFillBackground(true);
    auto *box = new TriStateSelectAllBox(&bar);
    box->setText(u"Select All"_qs);
    box->setCheckState(Qt::CheckState(state));
    box->adjustSize();
    bar.resize(box->size() + QSize(8, 8));
    box->move(4, 4);
    const QImage image = bar.grab().toImage();
    const QColor background = image.pixelColor(1, 1);
    QStyleOptionButton option;
    option.initFrom(box);
    option.rect = box->rect();
    const QRect indicator
        = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).translated(box->pos());
    const double ratio = inkContrast(image, indicator, background);
    QVERIFY2(ratio >= Contrast::control, qPrintable(QString::number(ratio)));
}

// Hovering a failed row tells why and when; a cut cell shows its whole text.
void TestMinerRowOutcomes::toolTips()
{
    MinerListView *list = _f->list();
    const int failed = rowOf(WrongPassword);
    const QString tip = list->toolTipAt(list->addressCenter(failed));
    const QStringList lines = tip.split(u'\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), u"Wrong password"_qs);
    QCOMPARE(lines.at(1), _wrongPasswordText);
    QVERIFY(QDateTime::fromString(lines.at(2), u"yyyy-MM-dd HH:mm:ss"_qs).isValid());
    QVERIFY(!tip.contains(u"MinerKorvelOS"_qs));
    QCOMPARE(list->toolTipAt(list->addressCenter(rowOf(NoDescription))).section(u'\n', 0, 0),
        u"Description could not be read"_qs);
    QVERIFY(list->toolTipAt(list->addressCenter(rowOf(NoDescription))).contains(u"500"_qs));

    // At 900 px a long host name is cut: its tooltip is the whole text.
    _f->page->resize(900, 600);
    QTRY_VERIFY(list->viewport()->width() <= 900);
    QCOMPARE(_f->page->width(), 900);
    const int row = rowOf(Updated);
    const QString host = _f->cell(row, 1);
    QCOMPARE(host, u"rack-12-shelf-04-slot-07-north-wing-container-b-row-3"_qs);
    QVERIFY(list->fontMetrics().horizontalAdvance(host) > list->cellCenter(row, 2).x() - list->cellCenter(row, 1).x());
    QCOMPARE(list->toolTipAt(list->cellCenter(row, 1)), host);
    // A cell shown whole has no tooltip of its own: the row's status answers there.
    QCOMPARE(list->toolTipAt(list->cellCenter(row, 2)), list->toolTipAt(list->addressCenter(row)));
    // A cut column title shows whole in its tooltip.
    auto *header = _f->find<MinerTableHeader>(u"minerTableHeader"_qs);
    const QPoint title = header->titleCenter(4);
    QHelpEvent help(QEvent::ToolTip, title, header->mapToGlobal(title));
    QApplication::sendEvent(header, &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), u"Installation Type"_qs);
    QToolTip::hideText();
    _f->page->resize(1280, 640);
}

// A text from a device is shown as it is, never as markup.
void TestMinerRowOutcomes::plainToolTips()
{
    const QString markup = u"<b>rig</b> & <img src=x>"_qs;
    const QString tip = MinerRowDelegate::plainToolTip(markup);
    QVERIFY(Qt::mightBeRichText(tip));
    QTextDocument document;
    document.setHtml(tip);
    QCOMPARE(document.toPlainText(), markup);

    // Through the list's own tooltip event.
    MinerListView *list = _f->list();
    const QPoint at = list->addressCenter(rowOf(WrongPassword));
    QHelpEvent event(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &event);
    QTRY_VERIFY(QToolTip::isVisible());
    document.setHtml(QToolTip::text());
    QCOMPARE(document.toPlainText(), list->toolTipAt(at));
    QToolTip::hideText();
}

// The row's menu copies what the tooltip says.
void TestMinerRowOutcomes::copyStatusFromTheRowMenu()
{
    MinerListView *list = _f->list();
    const int row = rowOf(WrongPassword);
    QGuiApplication::clipboard()->clear();
    const QPoint at = list->cellCenter(row, 3);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &event);
    QMenu *menu = _f->page->findChild<QMenu *>(u"minerRowMenu"_qs);
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    QAction *copy = menu->findChild<QAction *>(u"copyStatusAction"_qs);
    QVERIFY(copy && copy->isEnabled());
    copy->trigger();
    menu->close();
    // The miner, what the tooltip says, and the version it was to get.
    const UpdateOutcome outcome
        = list->model()->index(row, 0).data(MinerTableModel::UpdateOutcomeRole).value<UpdateOutcome>();
    QVERIFY(!outcome.expected.isEmpty());
    QCOMPARE(QGuiApplication::clipboard()->text(),
        list->model()->index(row, 0).data(MinerTableModel::NameRole).toString() + u'\n'
            + list->toolTipAt(list->addressCenter(row)) + u"\nExpected version: "_qs + outcome.expected);
    QVERIFY(QGuiApplication::clipboard()->text().contains(_wrongPasswordText));

    // From the keyboard: the menu key opens the menu of the current row.
    list->setCurrentIndex(list->model()->index(rowOf(Updated), 0));
    QSignalSpy asked(list, &MinerListView::rowMenuRequested);
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(), list->mapToGlobal(QPoint()));
    QApplication::sendEvent(list, &key);
    QCOMPARE(asked.size(), 1);
    QMenu *again = nullptr;
    const auto openMenu = [this] {
        for (QMenu *m : _f->page->findChildren<QMenu *>(u"minerRowMenu"_qs)) {
            if (m->isVisible())
                return m;
        }
        return static_cast<QMenu *>(nullptr);
    };
    QTRY_VERIFY((again = openMenu()));
    again->findChild<QAction *>(u"copyAddressAction"_qs)->trigger();
    again->close();
    QCOMPARE(QGuiApplication::clipboard()->text(), _f->address(Updated).toString());
}

// After the run the page says how it ended; one click selects the miners to retry.
void TestMinerRowOutcomes::summaryAndSelectFailed()
{
    MinerPageFixture &f = *_f;
    QCOMPARE(f.page->summaryText(),
        u"1 updated, 1 wrong password, 1 miner refused the file, 1 without update in channel, 1 never seen restarting"_qs);
    auto *selectFailed = f.find<QPushButton>(u"selectFailedButton"_qs);
    QVERIFY(selectFailed->isVisible());
    f.selectAllBox()->click(); // clears the selection
    QVERIFY(f.manager->isSelectionEmpty());
    QTest::mouseClick(selectFailed, Qt::LeftButton);
    QStringList selected;
    for (Miner *miner : f.manager->selection())
        selected << miner->name();
    selected.sort();
    QCOMPARE(selected,
        QStringList({ f.address(WrongPassword).toString(), f.address(LateFailure).toString(),
            f.address(StillOld).toString() }));
    QCOMPARE(f.page->counterText(), u"7 shown · 3 selected · 7 found"_qs);
    QVERIFY(f.updateButton()->isEnabled());

    // One click brings the failures to the top, in address order: failed updates and the miner
    // whose description could not be read.
    auto *failuresFirst = f.find<QPushButton>(u"failuresFirstButton"_qs);
    QVERIFY(failuresFirst->isVisible());
    QTest::mouseClick(failuresFirst, Qt::LeftButton);
    QStringList top;
    for (int row = 0; row < 4; ++row)
        top << f.page->shownModel()->index(row, 0).data(MinerTableModel::NameRole).toString();
    QCOMPARE(top,
        QStringList({ f.address(WrongPassword).toString(), f.address(LateFailure).toString(),
            f.address(NoDescription).toString(), f.address(StillOld).toString() }));
    f.find<QComboBox>(u"sortKey"_qs)->setCurrentIndex(0); // back to address order
    QCOMPARE(rowOf(Updated), 0);

    // A page shown again reads the same from the manager.
    QVERIFY(f.showPage());
    QCOMPARE(f.page->summaryText(),
        u"1 updated, 1 wrong password, 1 miner refused the file, 1 without update in channel, 1 never seen restarting"_qs);

    // In Persian the parts are joined the Persian way.
    f.context.setLanguage(u"fa"_qs);
    QVERIFY(f.page->summaryText().contains(u"، "_qs));
    QCOMPARE(f.find<QPushButton>(u"selectFailedButton"_qs)->text(), f.context.localizations().text(u"selectFailed"_qs));
    f.context.setLanguage(u"en"_qs);
}

// With BEXA_SCREENSHOTS_DIR set: the page after the mixed update in light, dark and Persian,
// and at 900×600 with a cut cell's tooltip.
void TestMinerRowOutcomes::screenshots()
{
    const QString out = qEnvironmentVariable("BEXA_SCREENSHOTS_DIR");
    if (out.isEmpty())
        QSKIP("BEXA_SCREENSHOTS_DIR not set");
    MinerPageFixture &f = *_f;
    f.page->resize(1280, 600);
    QVERIFY(savePageShotsInEveryLook(f, out, u"outcomes"_qs));

    // 900×600, the tooltip of a cut version cell drawn over the page.
    f.page->resize(900, 600);
    QTest::qWait(100);
    MinerListView *list = f.list();
    const int row = rowOf(Updated);
    const QPoint at = list->cellCenter(row, 1);
    QHelpEvent event(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &event);
    QTRY_VERIFY(QToolTip::isVisible());
    QImage page = f.page->grab().toImage();
    {
        QPainter painter(&page);
        QLabel tip;
        tip.setText(QToolTip::text());
        tip.setStyleSheet(u"background: #ffffdc; border: 1px solid #767676; padding: 2px;"_qs);
        tip.adjustSize();
        painter.drawPixmap(list->viewport()->mapTo(f.page.get(), at) + QPoint(8, 16), tip.grab());
    }
    QVERIFY(page.save(QDir(out).filePath(u"outcomes-900x600-tooltip.png"_qs)));
    QToolTip::hideText();
    f.page->resize(1280, 640);
}

int main(int argc, char **argv)
{
    return runMinerPageTest<TestMinerRowOutcomes>(argc, argv);
}

#include "test_miner_row_outcomes.moc"

// A second run of one miner: the header, on a page made after it, counts that run's miners
// alone, and the phase filter shows that run's failure, not the earlier run's.
void TestMinerRowOutcomes::secondRunCountsItsOwnMiners()
{
    MinerPageFixture &f = *_f;
    f.selectAllBox()->click();
    if (!f.manager->isSelectionEmpty())
        f.selectAllBox()->click();
    QVERIFY(f.manager->isSelectionEmpty());
    f.clickBox(rowOf(WrongPassword));
    QCOMPARE(f.manager->selectionSize(), 1);
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QVERIFY(f.startUpdate());
    QVERIFY(!finished.isEmpty() || finished.wait(30000));

    QVERIFY(f.showPage());
    QCOMPARE(f.page->summaryText(), u"1 wrong password"_qs);
    QTest::mouseClick(f.find<QPushButton>(u"selectFailedButton"_qs), Qt::LeftButton);
    QCOMPARE(f.manager->selectionSize(), 1);
    auto *state = f.find<QComboBox>(u"stateFilter"_qs);
    state->setCurrentIndex(int(MinerFilterModel::State::UpdateFailed));
    QCOMPARE(f.page->shownModel()->rowCount(), 1);
    QCOMPARE(f.page->shownModel()->index(0, 0).data(MinerTableModel::NameRole).toString(),
        f.address(WrongPassword).toString());
    state->setCurrentIndex(0);
}
