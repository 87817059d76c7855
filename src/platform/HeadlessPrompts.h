#pragma once
// Answers the program's questions when nobody is at a screen. Every box is
// written to the log with its title, text and the answer taken; answers come
// from the settings file ("Headless Answer <title>" and friends) or from a
// default chosen so that no job is lost.
#include <functional>
#include <optional>
#include <string>

#include "platform/UserPrompts.h"

namespace qv {

class HeadlessPrompts : public UserPrompts {
public:
    using Log = std::function<void(const std::string&)>;
    // Looks a settings key up at the moment of the question.
    using Lookup = std::function<std::optional<std::string>(const std::string& key)>;

    // The folder given when no "Headless Folder <title>" setting names one
    // (the output folder, so that a message is saved rather than dropped).
    using DefaultFolder = std::function<std::string()>;

    HeadlessPrompts(Log log, Lookup lookup, DefaultFolder defaultFolder = {})
        : log_(std::move(log)), lookup_(std::move(lookup)), defaultFolder_(std::move(defaultFolder)) {}

    MsgAnswer MessageBox(const std::string& title, const std::string& text, MsgIcon icon,
                         MsgButtons buttons) override;
    std::optional<std::string> InputBox(const std::string& title, const std::string& prompt,
                                        const std::string& initial, bool masked) override;
    std::string BrowseForFolder(const std::string& title, int flags) override;

    // The answer given without a setting: the first choice that keeps the job.
    static MsgAnswer DefaultAnswer(MsgButtons buttons);
    static bool Allowed(MsgButtons buttons, MsgAnswer answer);
    static std::optional<MsgAnswer> ParseAnswer(const std::string& text);

private:
    Log log_;
    Lookup lookup_;
    DefaultFolder defaultFolder_;
};

}  // namespace qv
