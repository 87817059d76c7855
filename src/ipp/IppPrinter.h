#pragma once
// The program's IPP printer: one IPP Everywhere printer, served by PAPPL on
// threads of its own, whose documents go the same way as a job on the job
// port. Applications and systems that print only to network printers (macOS,
// Windows, driverless CUPS) reach the program through it.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qv {

class ActivityLog;

// The "IPP Port" setting's default: beside CUPS's 631, clear of the job port.
inline constexpr int kDefaultIppPort = 8631;
// A larger document is refused: a referral is a few pages, and the whole
// document is read into memory on its way to the job handling.
inline constexpr size_t kMaxIppDocumentBytes = 256u * 1024u * 1024u;
// The printer's resource, as IPP Everywhere clients expect it.
inline constexpr const char* kIppResource = "/ipp/print";
// The state file and the documents of jobs live in this folder of the program folder.
inline constexpr const char* kIppFolder = "ipp/";

// The URI a client on this computer prints to.
std::string IppPrinterUri(int port);

// What handling one document came to, as the IPP job shows it.
struct DocumentOutcome {
    bool completed = false;
    std::string message;  // job-state-message: why it was aborted, or what became of it
};

// How a document is looked at before it is handed over; a document that
// cannot be anything but unusable is aborted here with its reason.
enum class DocumentKind { Text, Image };
DocumentKind KindOfFormat(const std::string& mimeType);
// The reason a document is refused before it is handed over (its size, an
// image), empty when it is handed over.
std::string RefusalOf(DocumentKind kind, size_t bytes, const std::string& mimeType);

class IppPrinter {
public:
    struct Config {
        std::string name = "Quorvel";  // printer-name: the PortName setting
        int port = kDefaultIppPort;
        bool acceptRemote = false;  // every interface instead of loopback only
        bool dnssd = false;         // advertise the printer by DNS-SD
        std::string folder;         // state, spool and log; ends in '/'
    };
    // The document's bytes, handed over as if printed on the job port by sender.
    using DocumentHandler = std::function<DocumentOutcome(const std::string& sender, const std::string& bytes)>;

    IppPrinter(ActivityLog& log, DocumentHandler handler);
    ~IppPrinter();
    IppPrinter(const IppPrinter&) = delete;
    IppPrinter& operator=(const IppPrinter&) = delete;

    // Starts serving; empty on success, otherwise why not. A printer that
    // runs already with the same configuration is left as it is.
    std::string Start(const Config& config);
    // Ends serving: waits up to waitMs for PAPPL's loop to end.
    void Stop(int waitMs = 1500);
    bool Running() const;
    int Port() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace qv
