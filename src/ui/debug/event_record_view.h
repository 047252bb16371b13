#pragma once

#include <QWidget>

class EventLogModel;
class QFormLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;
struct EventRecord;

// The whole of one event log record: for an exchange its request and response headers and
// the response body, for a message its full text. It follows the record while it is shown,
// so a response that arrives later appears at once.
class EventRecordView final : public QWidget
{
    Q_OBJECT

public:
    explicit EventRecordView(EventLogModel &model, QWidget *parent = nullptr);

    void showRecord(quint64 serial);
    quint64 serial() const { return _serial; }

Q_SIGNALS:
    void backRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void refresh();
    void showExchange(const EventRecord &record);
    void showMessage(const EventRecord &record);
    void showNavigation(const EventRecord &record);
    void addSummary(const QString &label, const QString &value, const QString &objectName = {});
    void clearSummary();

    EventLogModel &_model;
    quint64 _serial = 0;
    bool _present = false;
    QPushButton *_back = nullptr;
    QLabel *_title = nullptr;
    QFormLayout *_summary = nullptr;
    QTabWidget *_sections = nullptr;
    QTreeWidget *_requestHeaders = nullptr;
    QTreeWidget *_responseHeaders = nullptr;
    QPlainTextEdit *_body = nullptr;
    QPlainTextEdit *_messageText = nullptr;
};
