/*
 * Gives each message-box answer the display name that HeadlessPrompts also parses back, and
 * forwards the free folder-picker function to the prompts object.
 */
#include "platform/UserPrompts.h"

namespace qv {

const char* MsgAnswerName(MsgAnswer a) {
    switch (a) {
        case MsgAnswer::Ok: return "OK";
        case MsgAnswer::Cancel: return "Cancel";
        case MsgAnswer::Yes: return "Yes";
        case MsgAnswer::No: return "No";
        case MsgAnswer::Retry: return "Retry";
        case MsgAnswer::Ignore: return "Ignore";
        case MsgAnswer::Abort: return "Abort";
    }
    // Only for a value outside the enumeration; no parsed answer matches it.
    return "?";
}

std::string BrowseForFolder(UserPrompts& prompts, const std::string& title, int flags) {
    return prompts.BrowseForFolder(title, flags);
}

}  // namespace qv
