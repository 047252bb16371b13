#include "ui/app/page_factory.h"

#include "ui/common/app_context.h"
#include "ui/debug/debug_view.h"
#include "ui/miner/miner_manager_view.h"
#include "ui/settings/settings_view.h"

#include <QLabel>

namespace
{

// Stands in for a page that is not part of this build yet: its title, centred.
QWidget *placeholder(int index, AppContext &context, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QStringLiteral("placeholderPage%1").arg(index));
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    label->setFont(font);
    const auto retitle = [label, index, &context] {
        const AppLocalizations &texts = context.localizations();
        switch (index) {
        case Pages::home:
            label->setText(texts.home());
            break;
        case Pages::networkSettings:
            label->setText(texts.networkSettings());
            break;
        case Pages::pingTool:
            label->setText(texts.pingTool());
            break;
        default:
            label->setText(texts.eventLog());
            break;
        }
    };
    retitle();
    QObject::connect(&context, &AppContext::languageChanged, label, retitle);
    return label;
}

} // namespace

QWidget *createPage(int index, AppContext &context, QWidget *parent)
{
    switch (index) {
    case Pages::home:
        return new MinerKorvelOSView(context, context.minerManager(), parent);
    case Pages::networkSettings:
        return new SettingsView(context, parent);
    case Pages::pingTool:
        return placeholder(index, context, parent);
    case Pages::eventLog:
    default:
        return new DebugView(parent);
    }
}
