#include <windows.h>

#include "process.h"

namespace symbolize {
namespace {

// One argument quoted for CommandLineToArgvW's rules: backslashes before a
// quote are doubled, quotes escaped.
void append_quoted(std::string* line, const std::string& arg) {
    line->push_back('"');
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = backslashes * 2 + 1;
        line->append(backslashes, '\\');
        backslashes = 0;
        line->push_back(c);
    }
    line->append(backslashes * 2, '\\');
    line->push_back('"');
}

}  // namespace

bool run_with_input(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                    std::string* error, const std::string& folder) {
    char folder[MAX_PATH], name[MAX_PATH];
    if (!GetTempPathA(MAX_PATH, folder) || !GetTempFileNameA(folder, "sym", 0, name)) {
        *error = "cannot make its input file";
        return false;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    DWORD written = 0;
    if (in == INVALID_HANDLE_VALUE ||
        !WriteFile(in, input.data(), static_cast<DWORD>(input.size()), &written, nullptr) || written != input.size() ||
        SetFilePointer(in, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
        *error = "cannot write its input file";
        return false;
    }
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        CloseHandle(in);
        *error = "cannot make a pipe";
        return false;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty()) line.push_back(' ');
        append_quoted(&line, a);
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        folder.empty() ? nullptr : folder.c_str(), &startup, &process);
    CloseHandle(write_end);
    CloseHandle(in);
    if (!started) {
        CloseHandle(read_end);
        *error = "cannot start " + argv[0];
        return false;
    }
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) output->append(buffer, n);
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    if (status != 0) {
        *error = argv[0] + " failed";
        return false;
    }
    return true;
}

namespace {

// Started only when its input is there: no overlap here, the same answer.
class DeferredRun : public EarlyRun {
public:
    DeferredRun(std::vector<std::string> argv, std::string folder)
        : argv_(std::move(argv)), folder_(std::move(folder)) {}
    bool finish(const std::string& input, std::string* output, std::string* error) override {
        return run_with_input(argv_, input, output, error, folder_);
    }

private:
    std::vector<std::string> argv_;
    std::string folder_;
};

}  // namespace

std::unique_ptr<EarlyRun> start_early(const std::vector<std::string>& argv, const std::string& folder, std::string*) {
    return std::make_unique<DeferredRun>(argv, folder);
}

}  // namespace symbolize
