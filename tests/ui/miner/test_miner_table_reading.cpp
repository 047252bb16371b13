// Reading a big miner table: sorting by any column, filtering by text and by state, the CSV
// of the rows shown, and where the keyboard stands.

#include "miner_page_fixture.h"

#include "miner/miner_table_csv.h"
#include "ui/miner/miner_row_delegate.h"
#include "ui/miner/miner_table_header.h"

#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>

using namespace std::chrono_literals;

class TestMinerTableReading final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase() { _f.reset(); }
    void init();

    void sorting_data();
    void sorting();
    void filtering_data();
    void filtering();
    void csvOfTheRowsShown();
    void keyboardFocusMark();
    void versionWholeAt900x600_data();
    void versionWholeAt900x600();

private:
    // Hosts of the rows shown, top to bottom.
    QList<int> shownHosts() const;
    void typeFilter(const QString &text) const;

    std::unique_ptr<MinerPageFixture> _f;
};

void TestMinerTableReading::initTestCase()
{
    Settings::setCredentialService(QStringLiteral("BexaMinerReadingTest"));
    Settings::setCredentialTimeout(2s);
    _f = std::make_unique<MinerPageFixture>(41);
    MinerPageFixture &f = *_f;
    QVERIFY(f.addMiner(1, simMiner([](SimMiner &m) { m.hostname = u"rig-10"_qs; })));
    QVERIFY(f.addMiner(2, simMiner([](SimMiner &m) {
        m.hostname = u"rig-9"_qs;
        m.model = u"S21"_qs;
        m.fwVersion = u"2.1.0"_qs; // what its channel offers
    })));
    QVERIFY(f.addMiner(3, simMiner([](SimMiner &m) {
        m.hostname = u"alpha"_qs;
        m.model = u"S9"_qs;
        m.fwVersion = u"1.2.0"_qs;
    })));
    QVERIFY(f.addMiner(4, simMiner([](SimMiner &m) { m.behaviour = SimBehaviour::Info500; })));
    QVERIFY(f.sim.startService());
    f.sim.setCatalogue(u"S9"_qs, u"xil"_qs, u"nand"_qs, QJsonArray {});
    f.writeSettings(1, 4);
    QVERIFY(f.openPage());
    f.page->resize(1280, 520);
    QVERIFY(f.scan());
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(0, 6) == u"v-2.1.0"_qs && f.cell(1, 6) == u"v-2.1.0"_qs, 10000);
    f.clickRow(0);
    QCOMPARE(f.manager->selectionSize(), 1);
}

void TestMinerTableReading::init()
{
    // Address order, nothing filtered.
    _f->find<QLineEdit>(u"minerFilter"_qs)->clear();
    _f->find<QComboBox>(u"stateFilter"_qs)->setCurrentIndex(0);
    _f->find<QComboBox>(u"sortKey"_qs)->setCurrentIndex(0);
    if (_f->page->shownModel()->sortOrderOf() != Qt::AscendingOrder)
        QTest::mouseClick(_f->find<QToolButton>(u"sortOrder"_qs), Qt::LeftButton);
}

QList<int> TestMinerTableReading::shownHosts() const
{
    QList<int> hosts;
    const QAbstractItemModel *shown = _f->list()->model();
    for (int row = 0; row < shown->rowCount(); ++row)
        hosts << shown->index(row, 0).data(MinerTableModel::NameRole).toString().section(u'.', 3).toInt();
    return hosts;
}

void TestMinerTableReading::typeFilter(const QString &text) const
{
    auto *filter = _f->find<QLineEdit>(u"minerFilter"_qs);
    filter->clear();
    QTest::keyClicks(filter, text);
}

void TestMinerTableReading::sorting_data()
{
    // Header titles clicked (their column), or a sort key chosen in the list; then the hosts.
    QTest::addColumn<QList<int>>("titles");
    QTest::addColumn<int>("key");
    QTest::addColumn<QList<int>>("hosts");
    QTest::newRow("address order by default") << QList<int> {} << -1 << QList<int> { 1, 2, 3, 4 };
    QTest::newRow("address, turned around") << QList<int> { 0 } << -1 << QList<int> { 4, 3, 2, 1 };
    // Numbers in names count as numbers; a miner without a host name stands last.
    QTest::newRow("host name") << QList<int> { 1 } << -1 << QList<int> { 3, 2, 1, 4 };
    QTest::newRow("host name, descending") << QList<int> { 1, 1 } << -1 << QList<int> { 1, 2, 3, 4 };
    QTest::newRow("model") << QList<int> { 2 } << -1 << QList<int> { 3, 1, 2, 4 };
    QTest::newRow("available version") << QList<int> { 6 } << -1 << QList<int> { 1, 2, 3, 4 };
    QTest::newRow("current version") << QList<int> {} << int(MinerFilterModel::SortKey::CurrentVersion)
                                     << QList<int> { 1, 3, 2, 4 };
    // Worst first: failed, with an update, the rest, up to date.
    QTest::newRow("status") << QList<int> {} << int(MinerFilterModel::SortKey::Status) << QList<int> { 4, 1, 3, 2 };
}

void TestMinerTableReading::sorting()
{
    QFETCH(QList<int>, titles);
    QFETCH(int, key);
    QFETCH(QList<int>, hosts);
    auto *header = _f->find<MinerTableHeader>(u"minerTableHeader"_qs);
    for (int column : titles)
        QTest::mouseClick(header, Qt::LeftButton, {}, header->titleCenter(column));
    if (key >= 0)
        _f->find<QComboBox>(u"sortKey"_qs)->setCurrentIndex(key);
    QCOMPARE(shownHosts(), hosts);
    if (!titles.isEmpty())
        QCOMPARE(header->sortColumn(), titles.last());
    // Rows act on the miner they show: a tap on the first row selects that miner.
    const int first = hosts.first();
    if (first != 1) {
        _f->clickRow(0);
        QVERIFY(_f->manager->isSelected(*_f->manager->at(first - 1)));
        _f->clickRow(0);
        QVERIFY(!_f->manager->isSelected(*_f->manager->at(first - 1)));
    }
}

void TestMinerTableReading::filtering_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("state");
    QTest::addColumn<QList<int>>("hosts");
    using State = MinerFilterModel::State;
    QTest::newRow("host name") << u"RIG-1"_qs << int(State::All) << QList<int> { 1 };
    QTest::newRow("model") << u"s2"_qs << int(State::All) << QList<int> { 2 };
    QTest::newRow("firmware version") << u"1.2.0"_qs << int(State::All) << QList<int> { 3 };
    QTest::newRow("offered or running version") << u"2.1.0"_qs << int(State::All) << QList<int> { 1, 2 };
    QTest::newRow("address") << u"127.77.41.4"_qs << int(State::All) << QList<int> { 4 };
    QTest::newRow("nothing matches") << u"zzz"_qs << int(State::All) << QList<int> {};
    QTest::newRow("selected") << QString() << int(State::Selected) << QList<int> { 1 };
    QTest::newRow("failed") << QString() << int(State::Failed) << QList<int> { 4 };
    QTest::newRow("with update") << QString() << int(State::WithUpdate) << QList<int> { 1 };
    QTest::newRow("up to date") << QString() << int(State::UpToDate) << QList<int> { 2 };
    QTest::newRow("text and state") << u"rig"_qs << int(State::WithUpdate) << QList<int> { 1 };
}

void TestMinerTableReading::filtering()
{
    QFETCH(QString, text);
    QFETCH(int, state);
    QFETCH(QList<int>, hosts);
    typeFilter(text);
    _f->find<QComboBox>(u"stateFilter"_qs)->setCurrentIndex(state);
    QCOMPARE(shownHosts(), hosts);
    // The counter counts the rows shown, and every miner selected and held.
    QCOMPARE(_f->page->counterText(), u"%1 shown · 1 selected · 4 found"_qs.arg(hosts.size()));
}

// The export writes the rows shown, in their order, with every column and the outcomes.
void TestMinerTableReading::csvOfTheRowsShown()
{
    typeFilter(u"rig"_qs);
    auto *header = _f->find<MinerTableHeader>(u"minerTableHeader"_qs);
    QTest::mouseClick(header, Qt::LeftButton, {}, header->titleCenter(1));
    QTest::mouseClick(header, Qt::LeftButton, {}, header->titleCenter(1)); // rig-10, rig-9
    QCOMPARE(shownHosts(), QList<int>({ 1, 2 }));

    const QString path = _f->dir.filePath(u"export.csv"_qs);
    QString suggested;
    _f->page->setSaveFileChooser([&](QWidget *, const QString &name, bool *) {
        suggested = name;
        return path;
    });
    QSignalSpy exported(_f->page.get(), &MinerKorvelOSView::csvExported);
    QTest::mouseClick(_f->find<QPushButton>(u"exportCsvButton"_qs), Qt::LeftButton);
    QCOMPARE(exported.size(), 1);
    QCOMPARE(exported.first().at(1).toBool(), true);
    QCOMPARE(suggested, u"miners.csv"_qs);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray csv = file.readAll();
    QCOMPARE(csv, minersCsv({ _f->manager->at(0), _f->manager->at(1) }, *_f->manager, u"latest"_qs));
    const QList<QByteArray> lines = csv.split('\n');
    QCOMPARE(lines.size(), 4); // header, two rows, the empty rest after the last line end
    QVERIFY(lines.at(1).startsWith(QByteArray(_f->address(1).toString().toUtf8() + ",rig-10,S19,")));
    QVERIFY(lines.at(2).startsWith(QByteArray(_f->address(2).toString().toUtf8() + ",rig-9,S21,")));

    // For a spreadsheet: the same rows after the UTF-8 byte-order mark.
    _f->page->setSaveFileChooser([&](QWidget *, const QString &, bool *bom) {
        *bom = true;
        return path;
    });
    QTest::mouseClick(_f->find<QPushButton>(u"exportCsvButton"_qs), Qt::LeftButton);
    QCOMPARE(exported.size(), 2);
    QFile withBom(path);
    QVERIFY(withBom.open(QIODevice::ReadOnly));
    QCOMPARE(withBom.readAll(), QByteArray("\xEF\xBB\xBF") + csv);

    // No file chosen: nothing written.
    _f->page->setSaveFileChooser([](QWidget *, const QString &, bool *) { return QString(); });
    QTest::mouseClick(_f->find<QPushButton>(u"exportCsvButton"_qs), Qt::LeftButton);
    QCOMPARE(exported.size(), 2);
}

// The keyboard's row is marked; arrows move the mark, Space selects the row marked.
void TestMinerTableReading::keyboardFocusMark()
{
    MinerListView *list = _f->list();
    list->setFocus();
    QTRY_VERIFY(list->hasFocus() || _f->page->window()->focusWidget() == list);
    list->setCurrentIndex(list->model()->index(1, 0));
    QVERIFY(!_f->list()->rowLook(0).focused);
    QTest::keyClick(list, Qt::Key_Up);
    QCOMPARE(list->currentIndex().row(), 0);
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(list->currentIndex().row(), 2);

    // Painted: a frame in the accent colour along the row's edge, none on another row.
    for (bool dark : { false, true }) {
        MinerRowDelegate *delegate = list->rowDelegate();
        delegate->setDarkMode(dark);
        QStyleOptionViewItem option = list->rowOption(2);
        option.rect.moveTo(0, 0);
        option.state |= QStyle::State_HasFocus;
        QImage image(option.rect.size(), QImage::Format_ARGB32);
        {
            QPainter painter(&image);
            delegate->paint(&painter, option, list->model()->index(2, 0));
        }
        const MinerRowLook look = delegate->look(list->model()->index(2, 0), true);
        QVERIFY(look.focused);
        QCOMPARE(image.pixelColor(option.rect.width() / 2, 1), look.focusColor);
        QCOMPARE(image.pixelColor(1, option.rect.height() / 2), look.focusColor);
        option.state &= ~QStyle::State_HasFocus;
        {
            QPainter painter(&image);
            delegate->paint(&painter, option, list->model()->index(2, 0));
        }
        QCOMPARE(image.pixelColor(option.rect.width() / 2, 1), look.background);
        delegate->setDarkMode(false);
    }

    QTest::keyClick(list, Qt::Key_Space);
    QVERIFY(_f->manager->isSelected(*_f->manager->at(2)));
    QTest::keyClick(list, Qt::Key_Space);
    QVERIFY(!_f->manager->isSelected(*_f->manager->at(2)));
}

void TestMinerTableReading::versionWholeAt900x600_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("English") << u"en"_qs;
    QTest::newRow("Persian, right to left") << u"fa"_qs;
}

// At 900×600 the columns share the row by their texts: the current version is never cut while
// other columns have room to give, the header stands over the cells, and a long host name is
// the one cut (its tooltip holds it whole).
void TestMinerTableReading::versionWholeAt900x600()
{
    QFETCH(QString, language);
    MinerPageFixture f(54);
    QVERIFY(f.addMiner(1, simMiner([](SimMiner &m) {
        m.fwVersion = u"2024.01.0"_qs;
        m.hostname = u"container-b-rack-12-shelf-04-slot-07-north-wing-row-3"_qs;
        m.buildName = u"korvel-nightly-2024.01"_qs;
    })));
    QVERIFY(f.addMiner(2, simMiner([](SimMiner &m) { m.fwVersion = u"2024.06.1-rc2"_qs; })));
    f.writeSettings(1, 2);
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(1, 0) == u"Current:2024.06.1-rc2"_qs && f.cell(0, 6) == u"v-2.1.0"_qs, 10000);
    f.context.setLanguage(language);
    f.page->setLayoutDirection(language == u"fa" ? Qt::RightToLeft : Qt::LeftToRight);
    f.page->resize(900, 600);
    QTRY_COMPARE(f.page->width(), 900);
    MinerListView *list = f.list();
    const QFontMetrics metrics = list->fontMetrics();
    for (int row = 0; row < 2; ++row) {
        const QStyleOptionViewItem option = list->rowOption(row);
        const int boxSize = list->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, list);
        const MinerRowLayout layout = MinerRowLayout::compute(
            option.rect, metrics, option.direction, boxSize, list->rowDelegate()->columnPlan());
        const QString version = f.cell(row, 0);
        QVERIFY2(metrics.horizontalAdvance(version) <= layout.cells[0].width() - 6,
            qPrintable(u"%1 in %2 px"_qs.arg(version).arg(layout.cells[0].width())));
        // Shown whole: no tooltip of its own there.
        QVERIFY(list->toolTipAt(list->cellCenter(row, 0)) != version);
        // The header's first title stands over the first cell.
        auto *header = f.find<MinerTableHeader>(u"minerTableHeader"_qs);
        const int headerX = header->mapTo(f.page.get(), header->titleCenter(0)).x();
        const int cellX = list->viewport()->mapTo(f.page.get(), layout.cells[0].center()).x();
        QVERIFY(std::abs(headerX - cellX) <= 1);
    }
    const QString host = f.cell(0, 1);
    QCOMPARE(list->toolTipAt(list->cellCenter(0, 1)), host);
    f.context.setLanguage(u"en"_qs);
}

int main(int argc, char **argv)
{
    return runMinerPageTest<TestMinerTableReading>(argc, argv);
}

#include "test_miner_table_reading.moc"
