#pragma once

#include "eventlog/event_log.h"

#include <QString>
#include <QStringList>
#include <QStringView>

// Keeping secrets (a miner's bearer token) out of records and failure texts. A miner's answer
// may repeat its token anywhere and in any shape; once the token is known every occurrence is
// replaced by the mask.
namespace SecretText
{

// What records and failure texts show in place of a secret.
QString mask();

// Whether an answer header of that name may carry a credential: its name holds "token",
// "auth", "cookie" or "session" (any case).
bool isCredentialHeader(QStringView name);

// Answer headers as a record keeps them: credential headers, and every header whose value
// holds one of `secrets`, only masked.
HeaderMap maskHeaders(HeaderMap headers, const QStringList &secrets = {});

// `text` with every occurrence of each of `secrets` replaced by the mask: as written, with
// JSON string escapes, percent- or form-encoded. In JSON text a string that holds a secret in
// an escaped form is masked too, and a number or word that is a secret becomes the JSON string
// of the mask, so that JSON stays JSON. Secrets shorter than 4 characters are left alone (a
// one-letter "secret" would blot out the text).
QString maskValues(const QString &text, const QStringList &secrets);

// The values written for `key` in text that may not be strict JSON: "key": "v", 'key': 'v',
// key: v, key=v (form-encoded, percent-decoded too). Used to learn the secrets of an answer
// that cannot be read as the JSON object it should be. null, true, false and values shorter
// than 4 characters are left out.
QStringList valuesNamed(const QString &text, const QString &key);

} // namespace SecretText
