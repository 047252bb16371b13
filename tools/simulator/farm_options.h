#pragma once

// Command line of bexa-simulator: which miners to start, on which port, with which
// behaviours, and the service's setup.

#include "miner_simulator.h"

#include <QHash>
#include <QJsonArray>
#include <QStringList>

#include <optional>

struct FarmOptions {
    QList<SimMiner> miners;
    quint16 port = 80;
    std::optional<QPair<QHostAddress, quint16>> service;
    SimFirmwareFile firmware; // default generated firmware files
    QString version; // answer of the version endpoint, empty: default
    int serviceDelayMs = 0; // catalogue answers sent this long after the query
    QHash<QString, SimFirmwareFile> firmwareFiles; // path → file, from the farm file
    struct Catalogue {
        QString minerName, platform, installationType;
        QJsonArray updates; // "{service}" in a url: the service's URL
    };
    QList<Catalogue> catalogues;
    bool useStdin = true;
    bool list = false; // print one "miner <address> <behaviour> <model>" line each

    // Parses `arguments` (program name first). On failure returns nullopt and sets `message`
    // (the usage text when help was asked for, with `help` true).
    static std::optional<FarmOptions> parse(const QStringList &arguments, QString *message, bool *help);
};

// `count` behaviours spread evenly by weight (smooth weighted round robin): "normal:3,silent:1"
// gives normal, normal, silent, normal, ... rather than blocks.
QList<SimBehaviour> spreadMix(const QList<QPair<SimBehaviour, int>> &weights, int count);
// Parses "name:weight,name:weight"; a name alone weighs 1.
std::optional<QList<QPair<SimBehaviour, int>>> parseMix(const QString &text, QString *error);
