#pragma once

// FNV-1a over little-endian 8-byte words, then the leftover bytes one by one, then the length:
// cheap enough for hundreds of MiB per second, and independent of how the data is split.

#include <QByteArrayView>

#include <cstring>

class StreamChecksum final
{
public:
    void add(QByteArrayView data)
    {
        const char *p = data.data();
        qsizetype n = data.size();
        _length += quint64(n);
        while (_pending > 0 && _pending < 8 && n > 0) {
            _word[_pending++] = *p++;
            --n;
        }
        if (_pending == 8) {
            mix(_word);
            _pending = 0;
        }
        for (; n >= 8; n -= 8, p += 8)
            mix(p);
        for (; n > 0; --n)
            _word[_pending++] = *p++;
    }

    quint64 result() const
    {
        quint64 h = _hash;
        for (int i = 0; i < _pending; ++i)
            h = (h ^ quint8(_word[i])) * kPrime;
        return (h ^ _length) * kPrime;
    }

private:
    static constexpr quint64 kPrime = 0x100000001b3ULL;

    void mix(const char *bytes)
    {
        quint64 word = 0;
        for (int i = 0; i < 8; ++i)
            word |= quint64(quint8(bytes[i])) << (8 * i);
        _hash = (_hash ^ word) * kPrime;
    }

    quint64 _hash = 0xcbf29ce484222325ULL;
    quint64 _length = 0;
    char _word[8] = {};
    int _pending = 0;
};
