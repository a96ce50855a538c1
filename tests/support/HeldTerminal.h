#pragma once

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

// Keeps a pseudo-terminal's number taken after its far end has gone.
//
// A pseudo-terminal's number is free again once every descriptor of it is
// closed, and the next one that any process on the machine opens takes it:
// another suite's simulator, running beside this one. A program that keeps
// reopening the device of a unit that went away (as the panel and the
// gateway do) would then open that simulator's line and poll it, and the
// two suites would read each other's replies. While a descriptor of the
// terminal is held here, the number stays taken and the device path leads
// to a terminal whose far end is gone: opening it fails, as it would for an
// unplugged adapter. Nothing is ever read from the held descriptor.
class HeldTerminal {
public:
    // `device`: the terminal's path, or a link to it.
    explicit HeldTerminal(const QString& device)
    {
        const QFileInfo info(device);
        const QString path = info.isSymLink() ? info.symLinkTarget() : device;
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    ~HeldTerminal() { release(); }
    HeldTerminal(const HeldTerminal&) = delete;
    HeldTerminal& operator=(const HeldTerminal&) = delete;

    bool isHeld() const { return m_fd >= 0; }
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};
