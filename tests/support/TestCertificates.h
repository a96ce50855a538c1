#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Certificates for TLS tests, made by the openssl tool in a temporary
// folder: a certificate authority, a broker's certificate signed by it for
// a given host name, a client's certificate and key, a key protected by a
// pass phrase and a key that belongs to no certificate here. EC keys (P-256)
// are made in a moment.
class TestCertificates {
public:
    explicit TestCertificates(const QString& brokerHost = QStringLiteral("localhost"))
    {
        m_ok = m_dir.isValid() && key("ca.key") &&
               run({"req", "-x509", "-new", "-key", path("ca.key"), "-out", path("ca.pem"), "-days",
                    "2", "-subj", "/CN=Test CA"}) &&
               signedBy("broker", brokerHost) && signedBy("client", QStringLiteral("gateway")) &&
               key("other.key") &&
               run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-aes-256-cbc", "-pass", "pass:phrase", "-out", path("locked.key")});
    }

    bool isValid() const { return m_ok; }
    QString error() const { return m_error; }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString path(const char* name) const { return path(QLatin1String(name)); }

private:
    bool run(const QStringList& arguments)
    {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(QStringLiteral("openssl"), arguments);
        if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit ||
            tool.exitCode() != 0) {
            m_error = QStringLiteral("openssl %1: %2")
                          .arg(arguments.join(QLatin1Char(' ')),
                               QString::fromLocal8Bit(tool.readAll()) + tool.errorString());
            return false;
        }
        return true;
    }

    bool key(const char* name)
    {
        return run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                    path(name)});
    }

    // <name>.key and <name>.crt for `host`, signed by the authority.
    bool signedBy(const QString& name, const QString& host)
    {
        const QString extensions = path(name + QStringLiteral(".ext"));
        QFile ext(extensions);
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write(QStringLiteral("subjectAltName=DNS:%1\n").arg(host).toUtf8());
        ext.close();
        return key(qPrintable(name + QStringLiteral(".key"))) &&
               run({"req", "-new", "-key", path(name + QStringLiteral(".key")), "-out",
                    path(name + QStringLiteral(".csr")), "-subj",
                    QStringLiteral("/CN=%1").arg(host)}) &&
               run({"x509", "-req", "-in", path(name + QStringLiteral(".csr")), "-CA",
                    path("ca.pem"), "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2",
                    "-extfile", extensions, "-out", path(name + QStringLiteral(".crt"))});
    }

    QTemporaryDir m_dir;
    bool m_ok = false;
    QString m_error;
};
