#pragma once

#include <QStringList>
#include <QWidget>

class AppContext;
class PingPageState;
class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

// The network diagnostics page: times TCP connections to a mining pool's stratum endpoint
// (a preset pool or a typed-in address) and runs a name lookup, the interface listing and a
// DNS flush, showing what each printed. The work lives in `PingPageState`; this page shows
// its state and forwards the user's choices.
class PingPage final : public QWidget
{
    Q_OBJECT

public:
    explicit PingPage(AppContext &context, QWidget *parent = nullptr);

    PingPageState &state() { return *_state; }

private:
    void redraw();
    void showOutput(const QStringList &output);

    AppContext &_context;
    PingPageState *_state = nullptr;
    QComboBox *_pool = nullptr;
    QComboBox *_port = nullptr;
    QLineEdit *_customAddress = nullptr;
    QLineEdit *_customPort = nullptr;
    QRadioButton *_stratum = nullptr;
    QRadioButton *_nslookup = nullptr;
    QButtonGroup *_modes = nullptr;
    QPushButton *_ping = nullptr;
    QPushButton *_flush = nullptr;
    QPushButton *_ipConfig = nullptr;
    QWidget *_outputBox = nullptr;
    QVBoxLayout *_outputLines = nullptr;
    QStringList _shownOutput;
};
