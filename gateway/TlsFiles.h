#pragma once

#include <QString>

// The TLS files of the broker connection, read when the program starts so
// that one that cannot serve is told at once, with the file and the reason,
// rather than by every connection attempt failing later. Each returns an
// empty string when the file is sound.
namespace TlsFiles {

// One certificate at least, in PEM form.
QString checkCertificates(const QString& path);
// A private key in PEM form, not protected by a pass phrase (a service has
// nobody to type it).
QString checkPrivateKey(const QString& path);
// The key in `keyPath` belongs to the first certificate in `certPath`.
QString checkKeyMatches(const QString& certPath, const QString& keyPath);

} // namespace TlsFiles
