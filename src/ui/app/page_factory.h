#pragma once

class AppContext;
class QWidget;

// The four pages of the main scaffold, in bottom-bar order.
namespace Pages
{
constexpr int home = 0;
constexpr int networkSettings = 1;
constexpr int pingTool = 2;
constexpr int eventLog = 3;
constexpr int count = 4;
} // namespace Pages

// Creates a fresh page for `index` (0 to 3). The page area owns it through `parent` and
// destroys it when another page is shown, so every call starts the page anew.
QWidget *createPage(int index, AppContext &context, QWidget *parent);
