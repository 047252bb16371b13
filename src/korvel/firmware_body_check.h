#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What tells a downloaded body that is not a firmware image. Proxies, captive portals,
// misconfigured mirrors and expired links answer a firmware URL with status 200 and a page or
// an error text; flashed, that bricks a machine. A real image is binary and large, and its
// server may well call it text/plain or anything else: the Content-Type alone refuses only
// HTML.
namespace FirmwareBodyCheck
{

// How much of the body's start `markupStart` needs.
constexpr qsizetype headBytes = 64;
// Bodies up to this size are read whole by `notFirmware` (a JSON or text error is small).
constexpr qint64 smallBody = 64 * 1024;
// A text shorter than this that names an error is an error answer, not an image.
constexpr qint64 shortText = 4 * 1024;

// A Content-Type of a web page.
bool isHtmlType(const QByteArray &contentType);

// Whether the body's first bytes are markup: an HTML document (doctype, <html>, <head>,
// <body>), an HTML or XML comment, or an XML declaration; leading white space and a UTF-8
// byte order mark are skipped.
bool markupStart(const QByteArray &head);

// Why a whole body is not firmware, or nullopt: markup; a JSON document; a short text naming
// an error ("Not Found", "Access denied", ...). `body` is the whole body when it is at most
// `smallBody` bytes, otherwise its start.
std::optional<QString> notFirmware(const QByteArray &body, qint64 size);

} // namespace FirmwareBodyCheck
