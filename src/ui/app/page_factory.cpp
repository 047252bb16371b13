#include "ui/app/page_factory.h"

#include "ui/common/app_context.h"
#include "ui/debug/debug_view.h"
#include "ui/debug/ping_tool.h"
#include "ui/miner/miner_manager_view.h"
#include "ui/settings/settings_view.h"

QWidget *createPage(int index, AppContext &context, QWidget *parent)
{
    switch (index) {
    case Pages::home:
        return new MinerKorvelOSView(context, context.minerManager(), parent);
    case Pages::networkSettings:
        return new SettingsView(context, parent);
    case Pages::pingTool:
        return new PingPage(context, parent);
    case Pages::eventLog:
    default:
        return new DebugView(parent);
    }
}
