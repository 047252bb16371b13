#pragma once

#include <QJsonObject>
#include <QString>

// One firmware update that the maker's catalogue offers for a kind of machine.
struct KorvelUpdate {
    QString channel; // compared exactly (case-sensitive) with the channel setting
    QString version;
    QString label;
    QString url; // absolute address of the firmware file

    // Reads "channel", "version", "label" and "url" of one catalogue entry; other keys are
    // ignored. Throws BexaException when any of the four is missing or not a JSON string.
    static KorvelUpdate parse(const QJsonObject &map);

    // channel/label-version@url, as written in log records.
    QString toString() const;

    bool operator==(const KorvelUpdate &) const = default;
};
