#include "miner_simulator.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    MinerSimulator simulator;
    return 0;
}
