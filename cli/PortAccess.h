#pragma once

#include "serial/SerialPort.h"

#include <string>

class CUpdaterDlg;

// The platform's port as the transfer sees it, with one difference: once a
// break was requested, reads before busy mode come back empty. The drain
// before busy mode reads until the line is quiet and does not pump; a device
// that never stops sending would otherwise keep it, and Ctrl-C, waiting.
class BreakAwarePort final : public ISerialPort {
public:
    explicit BreakAwarePort(ISerialPort& inner) : m_inner(inner) {}
    void Attach(const CUpdaterDlg& dlg) { m_dlg = &dlg; }

    bool Open(const std::string& name, uint32_t baud, uint32_t timeoutMs) override
    {
        return m_inner.Open(name, baud, timeoutMs);
    }
    bool SetTimeout(uint32_t timeoutMs) override { return m_inner.SetTimeout(timeoutMs); }
    bool Read(uint8_t* buffer, uint32_t n) override;
    bool Write(const uint8_t* bytes, uint32_t n) override { return m_inner.Write(bytes, n); }
    bool Close() override { return m_inner.Close(); }
    bool IsOpen() const override { return m_inner.IsOpen(); }
    std::string LastError() const override { return m_inner.LastError(); }

private:
    ISerialPort& m_inner;
    const CUpdaterDlg* m_dlg = nullptr;
};

// Why a port could not be opened and what to do about it, in one line:
// the platform's reason first, then the advice. `port` is what the user
// gave (COMn or a device path), `lastError` the port's LastError().
std::string PortOpenAdvice(const std::string& port, const std::string& lastError);
