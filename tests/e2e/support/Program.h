#pragma once
// Starts the real program headless with folders of its own and speaks to it
// over loopback as a print queue or another copy would. Refuses to start
// unless it runs in a private network namespace.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::e2e {

// True when this process is not in the machine's own network namespace.
bool InPrivateNetworkNamespace();
// A TCP port that is free on 127.0.0.1 right now.
int FreePort();

class Program {
public:
    // Makes root/{home,cfg,run,tmp,out} and writes the INI with these values
    // (Port, Save Mode and Save Path preset; values given here win).
    explicit Program(std::map<std::string, std::string> ini = {});
    ~Program();

    void WriteIni(const std::map<std::string, std::string>& values);
    // Starts qvptr --headless and waits for it to listen; false on failure.
    bool Start(int waitMs = 10000);
    // SIGTERM, then waits; the exit code, or -1 when it had to be killed.
    int Stop(int waitMs = 5000);
    bool Running();
    // SIGKILL, as a crash would end it; Start() may be called again afterwards.
    void Kill();
    // Starts the program through this command, e.g. nsenter into a network
    // namespace the test made; the command must exec the program in its place.
    void SetLauncher(std::vector<std::string> prefix) { launcher_ = std::move(prefix); }

    // Waits until a log line containing text appears (searching from line `from`).
    bool WaitForLog(const std::string& text, int timeoutMs = 10000, size_t from = 0);
    size_t CountLog(const std::string& text);
    std::vector<std::string> Output();

    int port() const { return port_; }
    // The program's process (or its launcher's, when one is set).
    pid_t pid() const { return pid_; }
    const std::string& root() const { return root_; }
    std::string home() const { return root_ + "/home/"; }
    std::string out() const { return root_ + "/out/"; }
    std::string tmp() const { return root_ + "/tmp/"; }
    std::map<std::string, std::string> Env() const;

private:
    void Reader(int fd);

    std::string root_;
    int port_;
    std::map<std::string, std::string> ini_;
    std::vector<std::string> launcher_;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// One connection: sends bytes, closes the sending side, reads what comes back.
std::string SendJob(int port, const std::string& bytes, int readTimeoutMs = 2000);
// A connection from a local address to to:port; -1 when it failed.
int ConnectFrom(const char* from, const char* to, int port);
// Prints a job as a print queue does: sends it, ends its side, and waits for
// the receiver to end the connection; true only for a normal close after
// every byte went (a job the program took).
bool PrintFrom(const char* from, const char* to, int port, const std::string& job);
// Sends bytes and keeps the connection open; returns the socket.
int OpenJob(int port, const std::string& bytes);
// A process's resident memory (VmRSS) in KiB, and its open descriptors.
long ResidentKb(pid_t pid);
size_t OpenDescriptors(pid_t pid);
// Files (not folders) in a folder, sorted by name.
std::vector<std::string> FilesIn(const std::string& dir);
std::string ReadFile(const std::string& path);
// Polls until the file exists under its final name or the time is up.
bool WaitForPath(const std::string& path, int timeoutMs = 10000);
// Polls until the folder holds exactly n files, none still being written
// (".___"), or the time is up.
bool WaitForFiles(const std::string& dir, size_t n, int timeoutMs = 10000);
// Polls until the temporary folder holds no job: no spool file, and no
// journal record whose job is not done (a journal of finished jobs may stay).
bool WaitForNoJobsLeft(const std::string& dir, int timeoutMs = 10000);
// A printed job from the test data's jobs folder.
std::string Job(const std::string& name);
// The job with the value after a header label replaced (up to the line end).
std::string With(std::string job, const std::string& label, const std::string& value);
// The one file of the folder whose name ends in suffix (empty: none).
std::string OnlyFile(const std::string& dir, const std::string& suffix);
// The files of a folder and their bytes.
std::map<std::string, std::string> Contents(const std::string& dir);

}  // namespace qv::e2e
