#include "delivery/ResolveServer.h"

#include "app/ActivityLog.h"
#include "platform/UserPrompts.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {

ServerAddress ResolveServer(const std::string& address, const ServerFinder& findServer, ActivityLog& log,
                            UserPrompts& prompts) {
    const std::string domain = Contains(address, "@") ? TextAfter(address, "@") : address;
    if (findServer) {
        ServerAddress found = findServer(domain);
        if (!found.host.empty()) return found;
    }
    log.AddLogLine("Cant find an Quorvel able to send to " + address);
    MsgAnswer a = prompts.MessageBox("Addressing Problem",
                                     "I was unable to find a server able to accept messages for " + address +
                                         "\r\n\r\nDo you want to save the Electronic Message instead?",
                                     MsgIcon::Error, MsgButtons::YesNo);
    if (a != MsgAnswer::Yes) return {"ERROR: CANCEL", 0};
    std::string folder = BrowseForFolder(prompts, "Select a Output path for your Message", 1);
    return {"ERROR:" + IncludeTrailingSlash(folder), 0};
}

}  // namespace qv
