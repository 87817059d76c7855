/*
 * Runs a helper program with no window, its standard input on NUL and its standard output and
 * error merged into one pipe. It collects what the helper writes while polling for the helper's
 * end or a deadline. RunProgram creates the pipe, gives the child only the write end and NUL,
 * starts it suspended, puts it into a job object and then resumes it. Drain empties the pipe on
 * every poll so the helper is not left blocked on a full pipe. On timeout the job is ended, or
 * only the process when no job could be made. FindProgram looks up a bare program name along PATH,
 * trying each executable extension in absolute folders only.
 */
#include "platform/RunProgram.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/windows/WinText.h"

namespace qv {
namespace {

// How often a running helper is looked at for output and for its end.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Owns one handle and closes it once, on Close or on destruction. Null and INVALID_HANDLE_VALUE
// both count as no handle. Copying is deleted so that two owners never close the same handle.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Close(); }
    void Close() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

// Reads what the pipe holds now, without waiting for more.
void Drain(HANDLE pipe, ProgramRun& run) {
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        // PeekNamedPipe reports the waiting byte count without blocking. A zero count or a failed
        // peek ends the loop, so ReadFile below is called only when data is ready.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
        DWORD n = 0;
        if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) return;
        // Past kMaxProgramOutput the bytes are still read and dropped, so the helper keeps
        // writing. The append takes only what fits: with 100 bytes left under the cap and 4096
        // read, 100 are kept.
        if (run.output.size() < kMaxProgramOutput)
            run.output.append(buffer, std::min(static_cast<size_t>(n), kMaxProgramOutput - run.output.size()));
    }
}

bool IsFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Returns with started false and error set when nothing could be run. Once the helper has started,
// the result has either timedOut and error set or exitStatus set. In both cases output holds up to
// kMaxProgramOutput bytes of stdout and stderr interleaved. The call blocks for up to timeoutMs
// plus the time needed to end the job.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& argv, int timeoutMs) {
    ProgramRun run;
    if (argv.empty()) {
        run.error = "no program arguments";
        return run;
    }
    // A TRUE bInheritHandle makes both pipe ends and the NUL handle inheritable; the read end is
    // made non-inheritable again below.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        run.error = win32::ErrorText(GetLastError());
        return run;
    }
    Handle reader(readEnd), writer(writeEnd);
    // This leaves the helper able to inherit only the write end of the pipe, never the read end
    // this function reads from.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    // If NUL cannot be opened, nul.h is INVALID_HANDLE_VALUE and is left out of the handle list
    // below.
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                           nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = nul.h;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    // Only the three standard handles go to the helper, not every inheritable one the program has.
    HANDLE inherited[3] = {writeEnd, nul.h, nullptr};
    // The handle list may only hold handles that opened: 2 entries when NUL opened, 1 without it.
    const DWORD inheritedCount = (nul.h && nul.h != INVALID_HANDLE_VALUE) ? 2 : 1;
    SIZE_T attributeSize = 0;
    // This first call only reports the size that a one-entry list needs and fails by design, so
    // its result is ignored.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<char> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    bool haveAttributes = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                          UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                    inheritedCount * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW startupEx{};
    startupEx.StartupInfo = startup;
    // If the attribute list could not be built, the plain STARTUPINFO size is used without
    // EXTENDED_STARTUPINFO_PRESENT, so every inheritable handle of this program is passed on.
    startupEx.StartupInfo.cb = haveAttributes ? sizeof startupEx : sizeof startup;
    startupEx.lpAttributeList = haveAttributes ? attributes : nullptr;

    // argv[0] is only the name the helper sees; path is what is actually started. CreateProcessW
    // may write into the command-line buffer, which is why it is a non-const wstring.
    std::wstring commandLine = win32::Widen(win32::CommandLine(argv));
    const std::wstring application = win32::Widen(path);
    PROCESS_INFORMATION process{};
    // Suspended until it is in the job, so that whatever it starts is in the job as well.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                        (haveAttributes ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL created = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                                        nullptr, nullptr, &startupEx.StartupInfo, &process);
    // Saved before DeleteProcThreadAttributeList and Close, either of which could overwrite the
    // thread's last error.
    const DWORD createError = GetLastError();
    if (haveAttributes) DeleteProcThreadAttributeList(attributes);
    writer.Close();  // the helper holds the only write end now: its end closes the pipe
    if (!created) {
        run.error = path + ": " + win32::ErrorText(createError);
        return run;
    }
    Handle processHandle(process.hProcess), threadHandle(process.hThread);
    // A helper that outlives its time is ended with everything it started;
    // one that ends in time leaves whatever it started running.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    // If the job cannot be made or cannot take the process, job ends up null and a timeout ends
    // only the process.
    if (job.h && !AssignProcessToJobObject(job.h, process.hProcess)) job.Close();
    ResumeThread(process.hThread);
    run.started = true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Drain(reader.h, run);
        // Draining comes before the exit check so output is gathered while the helper runs; a zero
        // wait only asks whether it has ended.
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            run.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    if (run.timedOut) {
        if (job.h) TerminateJobObject(job.h, 1);
        else TerminateProcess(process.hProcess, 1);
        // Waiting without limit makes sure the helper is gone before its handles close.
        WaitForSingleObject(process.hProcess, INFINITE);
        // The time is shown in whole seconds rounded down: 2500 ms reads "2 s" and 800 ms reads "0
        // s".
        run.error = path + " did not finish within " + std::to_string(timeoutMs / 1000) + " s";
        return run;
    }
    // Reads whatever the helper wrote between the last poll and its end.
    Drain(reader.h, run);
    DWORD code = 0;
    // If GetExitCodeProcess fails, exitStatus keeps the value ProgramRun starts with.
    if (GetExitCodeProcess(process.hProcess, &code)) run.exitStatus = static_cast<int>(code);
    return run;
}

// An empty result means not found. A name containing a backslash, slash or colon is refused, so
// only bare names are looked up.
std::string FindProgram(const std::string& name) {
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos) return {};
    // The current folder is never searched: a helper is taken from PATH only.
    const std::string path = win32::Environment("PATH");
    std::vector<std::string> extensions;
    // A dotted name such as "tool.exe" is tried as given first. A name like "tool" is tried only
    // with .exe, .com, .bat and .cmd, in that order.
    if (name.find('.') != std::string::npos) extensions.push_back("");
    for (const char* e : {".exe", ".com", ".bat", ".cmd"}) extensions.push_back(e);
    size_t start = 0;
    // The `<=` lets an empty PATH, or the empty entry after a trailing ';', pass through; it fails
    // the absolute test and is skipped. For C:\Tools;bin;"D:\My Apps", C:\Tools is tried, bin is
    // skipped and D:\My Apps is unquoted and tried.
    while (start <= path.size()) {
        const size_t end = path.find(';', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        // Only absolute folders (a drive or a share).
        const bool absolute = (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) ||
                              (dir.size() >= 2 && dir[0] == '\\' && dir[1] == '\\');
        if (absolute) {
            if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
            for (const std::string& e : extensions) {
                const std::string candidate = dir + name + e;
                // The first existing file wins, so earlier PATH folders and earlier extensions
                // take precedence.
                if (IsFile(win32::Widen(candidate))) return candidate;
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

}  // namespace qv
