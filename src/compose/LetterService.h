#pragma once
// Letters filled from letterhead templates: the electronic RTF letter and
// the paper copy.
#include <string>

#include "compose/PitFile.h"

namespace qv {

class LetterService {
public:
    virtual ~LetterService() = default;
    // Fills the named letterhead with the record. With a stream the letter is
    // written into it as RTF; without one it is printed. Returns false when
    // writing the stream failed. A letterhead that cannot be loaded throws.
    // Nothing happens (true) when no letter is wanted.
    virtual bool FillLetter(TPitFile& record, bool wanted, std::string* stream, const std::string& letterheadName) = 0;

    bool PrintPaperCopy(TPitFile& record, bool wish, const std::string& letterheadName) {
        return FillLetter(record, wish, nullptr, letterheadName);
    }
};

}  // namespace qv
