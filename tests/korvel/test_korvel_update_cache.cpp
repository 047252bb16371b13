#include <QtTest>
class TestKorvelUpdateCache : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(TestKorvelUpdateCache)
#include "test_korvel_update_cache.moc"
