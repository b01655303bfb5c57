/*
 * Prepares the process through the C runtime's descriptors and the wide Win32 calls, handing text
 * on as UTF-8.
 */
#include "app/Process.h"
#include "updatefile/WideWin32.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

void EnsureStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1)
            continue;
        // The runtime gives out the lowest free descriptor, which is why the loop goes upwards
        // from 0.
        const int null = _open("NUL", _O_RDWR | _O_BINARY);
        if (null < 0)
            ExitProcess(127);
        if (null != fd) {
            _dup2(null, fd);
            _close(null);
        }
    }
}

void IgnoreBrokenPipes()
{
    // A write to a closed pipe fails with an error here; there is no signal.
}

std::vector<std::string> ProgramArguments(int, char**)
{
    int argc = 0;
    // The parameters are ignored in favour of the wide command line. If it cannot be split, argv
    // is null and the list stays empty.
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i)
        args.push_back(Narrow(argv[i]));
    if (argv)
        LocalFree(argv);
    return args;
}

std::string HostName()
{
    wchar_t name[256] = {};
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return {};
    return Narrow(std::wstring(name, size));
}
