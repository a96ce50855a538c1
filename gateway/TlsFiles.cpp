/*
 * Parses PEM certificate and key files with OpenSSL and turns what is wrong with them into one
 * message. Each check reads its files afresh through readFile(), parses the bytes from memory and
 * holds the results in unique_ptr aliases that free them on return. OpenSSL's error queue is
 * shared with the rest of the thread, so each check clears it after parsing, lest a failure here
 * be taken for a later call's.
 */
#include "TlsFiles.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace TlsFiles {

namespace {

// Certificate and key files are small; a larger one is not one of them.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The file's bytes, or an empty array with `error` set.
QByteArray readFile(const QString& path, QString* error)
{
    // `error` must be empty on entry: the return below judges success by it, so an old message
    // would discard good bytes.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return {};
    }
    // One byte over the limit is asked for, so an oversized file shows without being read whole:
    // 1048576 bytes pass, 1048577 do not.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes)
        *error = QStringLiteral("%1: larger than %2 KiB, not a certificate or key file")
                     .arg(path)
                     .arg(kMaxFileBytes / 1024);
    else if (bytes.isEmpty())
        *error = QStringLiteral("%1 is empty").arg(path);
    return error->isEmpty() ? bytes : QByteArray();
}

// The BIO reads the array's own memory without copying, so `bytes` must outlive it. The limit in
// readFile() keeps the size within an int.
Bio memoryBio(const QByteArray& bytes)
{
    return Bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

// Never asks for a pass phrase: a service has nobody to type it.
int noPassPhrase(char*, int, int, void* asked)
{
    *static_cast<bool*>(asked) = true;
    // A negative length makes OpenSSL give up on the key; the flag then tells a protected key from
    // a malformed one.
    return -1;
}

Certificate firstCertificate(const QByteArray& bytes)
{
    const Bio bio = memoryBio(bytes);
    return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key privateKey(const QByteArray& bytes, bool* asked)
{
    const Bio bio = memoryBio(bytes);
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassPhrase, asked) : nullptr);
}

} // namespace

QString checkCertificates(const QString& path)
{
    QString error;
    const QByteArray bytes = readFile(path, &error);
    if (!error.isEmpty())
        return error;
    const Certificate certificate = firstCertificate(bytes);
    ERR_clear_error();
    if (!certificate)
        return QStringLiteral("%1 holds no certificate in PEM form (\"-----BEGIN "
                              "CERTIFICATE-----\")")
            .arg(path);
    return {};
}

QString checkPrivateKey(const QString& path)
{
    QString error;
    const QByteArray bytes = readFile(path, &error);
    if (!error.isEmpty())
        return error;
    bool asked = false;
    const Key key = privateKey(bytes, &asked);
    ERR_clear_error();
    // Tested before the null check: a protected key comes back null too, and would otherwise be
    // reported as no key at all.
    if (asked || bytes.contains("ENCRYPTED"))
        return QStringLiteral("%1 is protected by a pass phrase, which a service has nobody to "
                              "type: store the key without one (openssl pkey -in KEY -out "
                              "PLAIN-KEY) in a file only the service may read")
            .arg(path);
    if (!key)
        return QStringLiteral("%1 holds no private key in PEM form (\"-----BEGIN PRIVATE "
                              "KEY-----\")")
            .arg(path);
    return {};
}

QString checkKeyMatches(const QString& certPath, const QString& keyPath)
{
    QString error;
    const QByteArray certBytes = readFile(certPath, &error);
    const QByteArray keyBytes = error.isEmpty() ? readFile(keyPath, &error) : QByteArray();
    if (!error.isEmpty())
        return error;
    bool asked = false;
    const Certificate certificate = firstCertificate(certBytes);
    const Key key = privateKey(keyBytes, &asked);
    // The null tests come first, so OpenSSL compares only two parsed objects. A file that does not
    // parse gets the same message as a mismatch; checkCertificates() and checkPrivateKey() give
    // the more exact reason.
    const bool matches = certificate && key && X509_check_private_key(certificate.get(), key.get());
    ERR_clear_error();
    if (!matches)
        return QStringLiteral("the key in %1 does not belong to the certificate in %2")
            .arg(keyPath, certPath);
    return {};
}

} // namespace TlsFiles
