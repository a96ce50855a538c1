#pragma once

#include <QtGlobal>

#include <csignal>

#include <sys/resource.h>

// A real limit on the size of the files this process writes: a write that
// crosses it goes in only up to the limit, and the next one fails ("File too
// large"), as on a disk that has just filled up.
class FileSizeLimit {
public:
    FileSizeLimit()
    {
        m_ok = ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        // Without this the kernel's signal would end the test.
        std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() { lift(); }
    bool set(qint64 bytes)
    {
        rlimit limit = m_saved;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        return m_ok && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    void lift()
    {
        if (m_ok)
            ::setrlimit(RLIMIT_FSIZE, &m_saved);
    }

private:
    rlimit m_saved{};
    bool m_ok = false;
};
