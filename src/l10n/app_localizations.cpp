#include "l10n/app_localizations.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

// Resources of a static library must be registered by name, outside any namespace.
static void initCatalogueResource()
{
    Q_INIT_RESOURCE(l10n);
}

namespace {

struct Catalogue {
    QHash<QString, QHash<QString, QString>> texts; // language → key → text
    QHash<QString, QStringList> order;              // language → keys in table order
};

const Catalogue &catalogue()
{
    static const Catalogue built = [] {
        initCatalogueResource();
        Catalogue c;
        QFile file(QStringLiteral(":/l10n/catalogue.json"));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("The text catalogue is missing from the resources");
        const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        for (const QString &language : AppLocalizations::supportedLanguages()) {
            for (const QJsonValue &pair : root.value(language).toArray()) {
                const QString key = pair[0].toString();
                c.texts[language].insert(key, pair[1].toString());
                c.order[language].append(key);
            }
        }
        return c;
    }();
    return built;
}

// Deprecated language subtags and their preferred values (IANA Language Subtag Registry).
const QHash<QString, QString> &deprecatedLanguageSubtags()
{
    static const QHash<QString, QString> map = {
        {u"in"_qs, u"id"_qs},   {u"iw"_qs, u"he"_qs},   {u"ji"_qs, u"yi"_qs},   {u"jw"_qs, u"jv"_qs},
        {u"mo"_qs, u"ro"_qs},   {u"aam"_qs, u"aas"_qs}, {u"adp"_qs, u"dz"_qs},  {u"aue"_qs, u"ktz"_qs},
        {u"ayx"_qs, u"nun"_qs}, {u"bgm"_qs, u"bcg"_qs}, {u"bjd"_qs, u"drl"_qs}, {u"ccq"_qs, u"rki"_qs},
        {u"cjr"_qs, u"mom"_qs}, {u"cka"_qs, u"cmr"_qs}, {u"cmk"_qs, u"xch"_qs}, {u"coy"_qs, u"pij"_qs},
        {u"cqu"_qs, u"quh"_qs}, {u"drh"_qs, u"khk"_qs}, {u"drw"_qs, u"prs"_qs}, {u"gav"_qs, u"dev"_qs},
        {u"gfx"_qs, u"vaj"_qs}, {u"ggn"_qs, u"gvr"_qs}, {u"gti"_qs, u"nyc"_qs}, {u"guv"_qs, u"duz"_qs},
        {u"hrr"_qs, u"jal"_qs}, {u"ibi"_qs, u"opa"_qs}, {u"ilw"_qs, u"gal"_qs}, {u"jeg"_qs, u"oyb"_qs},
        {u"kgc"_qs, u"tdf"_qs}, {u"kgh"_qs, u"kml"_qs}, {u"koj"_qs, u"kwv"_qs}, {u"krm"_qs, u"bmf"_qs},
        {u"ktr"_qs, u"dtp"_qs}, {u"kvs"_qs, u"gdj"_qs}, {u"kwq"_qs, u"yam"_qs}, {u"kxe"_qs, u"tvd"_qs},
        {u"kzj"_qs, u"dtp"_qs}, {u"kzt"_qs, u"dtp"_qs}, {u"lii"_qs, u"raq"_qs}, {u"lmm"_qs, u"rmx"_qs},
        {u"meg"_qs, u"cir"_qs}, {u"mst"_qs, u"mry"_qs}, {u"mwj"_qs, u"vaj"_qs}, {u"myt"_qs, u"mry"_qs},
        {u"nad"_qs, u"xny"_qs}, {u"ncp"_qs, u"kdz"_qs}, {u"nnx"_qs, u"ngv"_qs}, {u"nts"_qs, u"pij"_qs},
        {u"oun"_qs, u"vaj"_qs}, {u"pcr"_qs, u"adx"_qs}, {u"pmc"_qs, u"huw"_qs}, {u"pmu"_qs, u"phr"_qs},
        {u"ppa"_qs, u"bfy"_qs}, {u"ppr"_qs, u"lcq"_qs}, {u"pry"_qs, u"prt"_qs}, {u"puz"_qs, u"pub"_qs},
        {u"sca"_qs, u"hle"_qs}, {u"skk"_qs, u"oyb"_qs}, {u"tdu"_qs, u"dtp"_qs}, {u"thc"_qs, u"tpo"_qs},
        {u"thx"_qs, u"oyb"_qs}, {u"tie"_qs, u"ras"_qs}, {u"tkk"_qs, u"twm"_qs}, {u"tlw"_qs, u"weo"_qs},
        {u"tmp"_qs, u"tyj"_qs}, {u"tne"_qs, u"kak"_qs}, {u"tnf"_qs, u"prs"_qs}, {u"tsf"_qs, u"taj"_qs},
        {u"uok"_qs, u"ema"_qs}, {u"xba"_qs, u"cax"_qs}, {u"xia"_qs, u"acn"_qs}, {u"xkh"_qs, u"waw"_qs},
        {u"xsj"_qs, u"suj"_qs}, {u"ybd"_qs, u"rki"_qs}, {u"yma"_qs, u"lrr"_qs}, {u"ymt"_qs, u"mtm"_qs},
        {u"yos"_qs, u"zom"_qs}, {u"yuu"_qs, u"yug"_qs},
    };
    return map;
}

} // namespace

const QStringList &AppLocalizations::supportedLanguages()
{
    static const QStringList languages = {u"en"_qs, u"ru"_qs, u"fa"_qs, u"zh"_qs, u"es"_qs};
    return languages;
}

QString AppLocalizations::canonicalLanguageCode(const QString &languageCode)
{
    return deprecatedLanguageSubtags().value(languageCode, languageCode);
}

bool AppLocalizations::isSupported(const QString &languageCode)
{
    return supportedLanguages().contains(canonicalLanguageCode(languageCode));
}

QString AppLocalizations::resolve(const QString &languageCode)
{
    const QString canonical = canonicalLanguageCode(languageCode);
    return supportedLanguages().contains(canonical) ? canonical : supportedLanguages().first();
}

AppLocalizations::AppLocalizations(QString languageCode)
    : _languageCode(std::move(languageCode))
{
}

QString AppLocalizations::text(const QString &key) const
{
    const Catalogue &c = catalogue();
    const auto table = c.texts.constFind(canonicalLanguageCode(_languageCode));
    if (table == c.texts.cend())
        throw std::out_of_range("no text table for this language");
    const auto found = table->constFind(key);
    if (found == table->cend())
        throw std::out_of_range("no such text key");
    return *found;
}

QString AppLocalizations::newVersionAvailable(const QString &version) const
{
    // QString::replace does not search the inserted text again.
    return text(QStringLiteral("newVersionAvailable")).replace(QStringLiteral("%s"), version);
}

QStringList AppLocalizations::keys(const QString &languageCode)
{
    return catalogue().order.value(canonicalLanguageCode(languageCode));
}
