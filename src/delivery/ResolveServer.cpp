#include "delivery/ResolveServer.h"

#include "base/ActivityLog.h"
#include "platform/UserPrompts.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {

Resolution ResolveServer(const std::string& address, const ServerFinder& findServer, ActivityLog& log,
                            UserPrompts& prompts) {
    const std::string domain = Contains(address, "@") ? TextAfter(address, "@") : address;
    if (findServer) {
        ServerAddress found = findServer(domain);
        if (!found.host.empty()) return Resolution::AtServer(found);
    }
    log.AddLogLine("Cant find an Quorvel able to send to " + address);
    MsgAnswer a = prompts.MessageBox("Addressing Problem",
                                     "I was unable to find a server able to accept messages for " + address +
                                         "\r\n\r\nDo you want to save the Electronic Message instead?",
                                     MsgIcon::Error, MsgButtons::YesNo);
    // Only an explicit Yes leads on to the folder choice.
    if (a != MsgAnswer::Yes) return Resolution::Declined();
    std::string folder = BrowseForFolder(prompts, "Select a Output path for your Message", 1);
    return Resolution::IntoFolder(IncludeTrailingSlash(folder));
}

}  // namespace qv
