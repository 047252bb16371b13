#include "l10n/app_localizations.h"

#include <QTest>

#include <functional>
#include <stdexcept>

namespace
{

using Accessor = QString (AppLocalizations::*)() const;

// Every accessor with its key, so a mistyped key or a missing row shows by name.
const QList<QPair<QString, Accessor>> &accessors()
{
    static const QList<QPair<QString, Accessor>> list = {
        { u"appTitle"_qs, &AppLocalizations::appTitle },
        { u"ipRangeFirstAddress"_qs, &AppLocalizations::ipRangeFirstAddress },
        { u"ipRangeLastAddress"_qs, &AppLocalizations::ipRangeLastAddress },
        { u"home"_qs, &AppLocalizations::home },
        { u"networkSettings"_qs, &AppLocalizations::networkSettings },
        { u"pingTool"_qs, &AppLocalizations::pingTool },
        { u"eventLog"_qs, &AppLocalizations::eventLog },
        { u"checkForUpdates"_qs, &AppLocalizations::checkForUpdates },
        { u"changeLanguage"_qs, &AppLocalizations::changeLanguage },
        { u"selectLanguage"_qs, &AppLocalizations::selectLanguage },
        { u"updateAvailable"_qs, &AppLocalizations::updateAvailable },
        { u"download"_qs, &AppLocalizations::download },
        { u"cancel"_qs, &AppLocalizations::cancel },
        { u"noUpdateAvailable"_qs, &AppLocalizations::noUpdateAvailable },
        { u"usingLatestVersion"_qs, &AppLocalizations::usingLatestVersion },
        { u"ok"_qs, &AppLocalizations::ok },
        { u"minerPassword"_qs, &AppLocalizations::minerPassword },
        { u"selectFirmwareVersion"_qs, &AppLocalizations::selectFirmwareVersion },
        { u"keepSettings"_qs, &AppLocalizations::keepSettings },
        { u"selfRefreshInterval"_qs, &AppLocalizations::selfRefreshInterval },
        { u"maxParallelUpdates"_qs, &AppLocalizations::maxParallelUpdates },
        { u"settingsSaved"_qs, &AppLocalizations::settingsSaved },
        { u"settingsSavedMessage"_qs, &AppLocalizations::settingsSavedMessage },
        { u"availableVersionButton"_qs, &AppLocalizations::availableVersionButton },
        { u"buildName"_qs, &AppLocalizations::buildName },
        { u"hostName"_qs, &AppLocalizations::hostName },
        { u"ipAddress"_qs, &AppLocalizations::ipAddress },
        { u"minerModel"_qs, &AppLocalizations::minerModel },
        { u"platForm"_qs, &AppLocalizations::platForm },
        { u"installationType"_qs, &AppLocalizations::installationType },
        { u"scanNetwork"_qs, &AppLocalizations::scanNetwork },
        { u"updateSelectedMiners"_qs, &AppLocalizations::updateSelectedMiners },
        { u"selectAll"_qs, &AppLocalizations::selectAll },
    };
    return list;
}

const QString zwnj = QString(QChar(0x200C));

} // namespace

class TestAppLocalizations : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void languagesInOrder()
    {
        QCOMPARE(
            AppLocalizations::supportedLanguages(), (QStringList { u"en"_qs, u"ru"_qs, u"fa"_qs, u"zh"_qs, u"es"_qs }));
    }

    void everyLanguageHasEveryKey_data()
    {
        QTest::addColumn<QString>("language");
        for (const QString &language : AppLocalizations::supportedLanguages())
            QTest::newRow(qPrintable(language)) << language;
    }
    void everyLanguageHasEveryKey()
    {
        QFETCH(QString, language);
        const AppLocalizations texts(language);
        for (const auto &[key, accessor] : accessors()) {
            const QString text = (texts.*accessor)();
            QVERIFY2(!text.isEmpty(), qPrintable(key));
            QCOMPARE(text, texts.text(key));
        }
        QVERIFY(!texts.newVersionAvailable(u"1"_qs).isEmpty());

        // Same keys in the same order, the 38 of the first pages leading; only the
        // current-version key is spelled differently outside English.
        QStringList expected = AppLocalizations::keys(u"en"_qs);
        QVERIFY(expected.size() >= 38);
        QCOMPARE(expected.at(37), u"manageDevice"_qs);
        QVERIFY(expected.contains(u"currentVersion"_qs));
        if (language != u"en")
            expected.replace(expected.indexOf(u"currentVersion"_qs), u"CurrentVersion"_qs);
        QCOMPARE(AppLocalizations::keys(language), expected);
        QCOMPARE(texts.text(language == u"en" ? u"currentVersion"_qs : u"CurrentVersion"_qs).isEmpty(), false);
        QVERIFY_THROWS_EXCEPTION(
            std::out_of_range, texts.text(language == u"en" ? u"CurrentVersion"_qs : u"currentVersion"_qs));
    }

    // The characters a transcription loses: invisible joiners, trailing and double spaces,
    // full-width punctuation, traditional characters, and texts that differ by language.
    void exactTexts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");

        QTest::newRow("fa checkForUpdates ZWNJ")
            << u"fa"_qs << u"checkForUpdates"_qs << u"بررسی بروزرسانی"_qs + zwnj + u"ها"_qs;
        QTest::newRow("fa usingLatestVersion ZWNJ")
            << u"fa"_qs << u"usingLatestVersion"_qs << u"شما از آخرین نسخه استفاده می"_qs + zwnj + u"کنید."_qs;
        QTest::newRow("fa maxParallelUpdates ZWNJ") << u"fa"_qs << u"maxParallelUpdates"_qs
                                                    << u"حداکثر بروزرسانی"_qs + zwnj
                + u" هم زمان (پایین نگه دارید، از بارگذاری بیش از حد اتصال بالا به ماینرها اجتناب کنید)"_qs;
        QTest::newRow("en selfRefreshInterval trailing space")
            << u"en"_qs << u"selfRefreshInterval"_qs << u"Self Refresh Interval ( 0 : Never ) "_qs;
        QTest::newRow("ru selfRefreshInterval no trailing space")
            << u"ru"_qs << u"selfRefreshInterval"_qs << u"Интервал авто сканирования ( 0 : Никогда )"_qs;
        QTest::newRow("fa platForm trailing space") << u"fa"_qs << u"platForm"_qs << u"پلتفرم "_qs;
        QTest::newRow("fa minerPassword two spaces")
            << u"fa"_qs << u"minerPassword"_qs << u"رمز عبور ماینر ( پیش فرض  : rudur )"_qs;
        QTest::newRow("zh ipRangeFirstAddress colon")
            << u"zh"_qs << u"ipRangeFirstAddress"_qs << u"IP 范围\uFF1A首地址"_qs;
        QTest::newRow("zh ipRangeLastAddress colon")
            << u"zh"_qs << u"ipRangeLastAddress"_qs << u"IP 范围\uFF1A末地址"_qs;
        QTest::newRow("zh minerPassword colon")
            << u"zh"_qs << u"minerPassword"_qs << u"矿机密码 ( 默认 \uFF1Arudur )"_qs;
        QTest::newRow("zh selfRefreshInterval colon")
            << u"zh"_qs << u"selfRefreshInterval"_qs << u"自刷新间隔 ( 0 \uFF1A从不 )"_qs;
        QTest::newRow("zh maxParallelUpdates comma")
            << u"zh"_qs << u"maxParallelUpdates"_qs << u"最大并行更新数 ( 请保持较低\uFF0C以避免矿机连接过载 )"_qs;
        QTest::newRow("zh usingLatestVersion full stop")
            << u"zh"_qs << u"usingLatestVersion"_qs << u"您已使用最新版本\u3002"_qs;
        QTest::newRow("zh keepSettings traditional") << u"zh"_qs << u"keepSettings"_qs << u"儲存目前礦機配置"_qs;
        QTest::newRow("zh buildName traditional") << u"zh"_qs << u"buildName"_qs << u"建構名稱"_qs;
        QTest::newRow("zh hostName traditional") << u"zh"_qs << u"hostName"_qs << u"主機名稱"_qs;
        QTest::newRow("en selectedMiners") << u"en"_qs << u"selectedMiners"_qs << u"Selected"_qs;
        QTest::newRow("es selectedMiners") << u"es"_qs << u"selectedMiners"_qs << u"Selected Miners"_qs;
        QTest::newRow("ru selectAll lower case") << u"ru"_qs << u"selectAll"_qs << u"выбрать все"_qs;
        QTest::newRow("es maxParallelUpdates")
            << u"es"_qs << u"maxParallelUpdates"_qs
            << u"Actualizaciones paralelas máximas ( mantenga bajo, evite sobrecargar la conexión de red )"_qs;
        for (const QString &language : { u"en"_qs, u"zh"_qs, u"es"_qs })
            QTest::newRow(qPrintable(language + u" appTitle"_qs))
                << language << u"appTitle"_qs << u"Korvel Online Updater"_qs;
        QTest::newRow("ru appTitle") << u"ru"_qs << u"appTitle"_qs << u"Korvel Онлайн Апдейтер"_qs;
        QTest::newRow("fa ok") << u"fa"_qs << u"ok"_qs << u"تایید"_qs;
    }
    void exactTexts()
    {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, text);
        QCOMPARE(AppLocalizations(language).text(key), text);
    }

    void newVersionAvailable_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en") << u"en"_qs << u"New version 0.0.26 is now available. Click to download."_qs;
        QTest::newRow("ru has no number") << u"ru"_qs << u"Доступна новая версия, Нажмите, чтобы загрузить."_qs;
        QTest::newRow("fa") << u"fa"_qs << u"نسخه جدید 0.0.26 در دسترس است. برای دانلود کلیک کنید."_qs;
        QTest::newRow("zh") << u"zh"_qs << u"新版本 0.0.26 现已可用\u3002点击下载\u3002"_qs;
        QTest::newRow("es") << u"es"_qs << u"Nueva versión 0.0.26 disponible. Haga clic para descargar."_qs;
    }
    void newVersionAvailable()
    {
        QFETCH(QString, language);
        QFETCH(QString, expected);
        QCOMPARE(AppLocalizations(language).newVersionAvailable(u"0.0.26"_qs), expected);
        // The inserted text is not searched again.
        QCOMPARE(AppLocalizations(language).newVersionAvailable(u"%s"_qs).count(u"%s"_qs), language == u"ru" ? 0 : 1);
    }

    void languageCodes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("canonical");
        QTest::addColumn<bool>("supported");
        QTest::addColumn<QString>("resolved");
        for (const QString &code : AppLocalizations::supportedLanguages())
            QTest::newRow(qPrintable(code)) << code << code << true << code;
        QTest::newRow("de") << u"de"_qs << u"de"_qs << false << u"en"_qs;
        QTest::newRow("empty") << QString() << QString() << false << u"en"_qs;
        QTest::newRow("EN is case-sensitive") << u"EN"_qs << u"EN"_qs << false << u"en"_qs;
        QTest::newRow("iw") << u"iw"_qs << u"he"_qs << false << u"en"_qs;
        QTest::newRow("in") << u"in"_qs << u"id"_qs << false << u"en"_qs;
        QTest::newRow("ji") << u"ji"_qs << u"yi"_qs << false << u"en"_qs;
        QTest::newRow("jw") << u"jw"_qs << u"jv"_qs << false << u"en"_qs;
        QTest::newRow("mo") << u"mo"_qs << u"ro"_qs << false << u"en"_qs;
        QTest::newRow("aam") << u"aam"_qs << u"aas"_qs << false << u"en"_qs;
        QTest::newRow("drw") << u"drw"_qs << u"prs"_qs << false << u"en"_qs;
        QTest::newRow("tnf") << u"tnf"_qs << u"prs"_qs << false << u"en"_qs;
        QTest::newRow("prs stays") << u"prs"_qs << u"prs"_qs << false << u"en"_qs;
    }
    void languageCodes()
    {
        QFETCH(QString, code);
        QFETCH(QString, canonical);
        QFETCH(bool, supported);
        QFETCH(QString, resolved);
        QCOMPARE(AppLocalizations::canonicalLanguageCode(code), canonical);
        QCOMPARE(AppLocalizations::isSupported(code), supported);
        QCOMPARE(AppLocalizations::resolve(code), resolved);
    }

    void unknownKeyFails()
    {
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, AppLocalizations(u"en"_qs).text(u"nope"_qs));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, AppLocalizations(u"de"_qs).appTitle());
    }
};

QTEST_GUILESS_MAIN(TestAppLocalizations)
#include "test_app_localizations.moc"
