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
    return "?";
}

}  // namespace qv
