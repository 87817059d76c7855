#pragma once
// Where the settings live: one section of name=value pairs (the INI file on
// Linux, the registry key on Windows). Values are text; numbers and switches
// are written in decimal.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qv {

class SettingsStore {
public:
    using Values = std::map<std::string, std::string>;

    virtual ~SettingsStore() = default;
    // All values of the section; nullopt when the store cannot be opened.
    virtual std::optional<Values> Load() = 0;
    // Writes the values in order, keeping every other key of the section.
    // Returns how many were written before the first failure (all on success).
    virtual size_t Save(const std::vector<std::pair<std::string, std::string>>& values) = 0;
    // Told of a value the store holds but cannot give (one of the wrong
    // type, say), one line each, so the program's log can say why a
    // setting kept its default. Each problem is told once: settings are
    // read again many times a minute.
    void SetProblemListener(std::function<void(const std::string&)> listener) { problems_ = std::move(listener); }

protected:
    void ReportProblem(const std::string& text) const {
        {
            std::lock_guard<std::mutex> lock(reportedMutex_);
            if (!reported_.insert(text).second) return;
        }
        if (problems_) problems_(text);
    }

private:
    std::function<void(const std::string&)> problems_;
    mutable std::mutex reportedMutex_;
    mutable std::set<std::string> reported_;
};

}  // namespace qv
