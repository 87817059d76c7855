#pragma once
// The user's settings with their defaults. Job threads read a snapshot;
// the main thread replaces values whole.
#include <mutex>
#include <string>

namespace qv {

struct Settings {
    int Port = 9105;
    std::string PortName = "Quorvel";
    std::string ReportPrinter = "Quorvel";
    int SaveMode = 0;           // 0 client, 1 save to file, 2 server
    std::string SavePath;       // ends in '/' (program folder + "VirtualPrinter/")
    std::string Entity;
    bool MsgRecipient = false;
    std::string QuorvelServer;  // host:port
    bool HeSATokens = true;
    bool MonitorSigningPath = false;
    std::string MonitorPath;
    std::string LetterheadPath;  // program folder by default

    // Added on Linux (see README): who may use the job port, date order, the
    // signing store password, the addresses a server copy serves.
    bool AcceptRemoteJobs = false;
    std::string AcceptPeers;     // empty: loopback, private and link-local ranges
    std::string ShortDateOrder;  // DMY, MDY, YMD; empty: the locale's
    std::string StorePassword = "KestrelMoon";  // the password the signing store was issued with
    std::string PinFile;  // headless: file holding the token PIN (mode 0600/0400); empty: ask
    std::string ServedAddresses;
    int DiscoveryPort = 21021;   // UDP port of the discovery datagrams
    int PdfPageLimit = 500;      // pages read of a printed PDF document before it is refused
    int PdfTimeLimit = 30;       // seconds one PDF document may take to read
    int JobSizeLimit = 256;          // MiB; a larger print job is refused
    int JobIdleTimeout = 300;        // seconds without a byte before a job counts as cut short
    int MaxConnections = 512;        // job connections served at once (lowered to the descriptor limit)
    int MaxConnectionsPerSender = 128;
    int RetryInterval = 60;      // seconds between tries of the messages waiting in the undelivered folder
    int IppPort = 8631;          // TCP port of the IPP printer; 0 turns it off
    bool IppDnsSd = false;       // advertise the IPP printer by DNS-SD
    bool IppQueue = false;       // the print queue made at start-up points at the IPP printer, not the job port
};

enum SaveModes { kSaveModeClient = 0, kSaveModeFile = 1, kSaveModeServer = 2 };

// Thread-safe holder of the current settings.
class SettingsModel {
public:
    Settings Snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }
    template <class F>
    void Update(F&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(settings_);
    }

private:
    mutable std::mutex mutex_;
    Settings settings_;
};

}  // namespace qv
