#pragma once

#include <QWidget>

class AppContext;
class KorvelUpdateCache;
class OutlinedField;
class QLabel;
class QPushButton;

// The firmware cache on the settings page: how much it holds on disk and a button that
// empties it (for the application and bexa-cli alike; a cleared file is downloaded again at
// the next update). The size is read again whenever the row is shown and after a clear.
class FirmwareCacheRow final : public QWidget
{
    Q_OBJECT

public:
    FirmwareCacheRow(AppContext &context, KorvelUpdateCache &cache, QWidget *parent = nullptr);

    QPushButton *clearButton() const { return _clear; }
    QLabel *sizeLabel() const { return _size; }
    void refresh();

    // The row's texts in a supported language ("en", "ru", "fa", "zh", "es"): the field's
    // label, the button, and the size line with "%1" for the size.
    struct Texts {
        QString title;
        QString clear;
        QString size;
    };
    static Texts texts(const QString &languageCode);

Q_SIGNALS:
    // A press of the button has run its course.
    void cleared();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void clearCache();
    void retranslate();
    void styleButton();

    AppContext &_context;
    KorvelUpdateCache &_cache;
    OutlinedField *_field = nullptr;
    QLabel *_size = nullptr;
    QPushButton *_clear = nullptr;
};
