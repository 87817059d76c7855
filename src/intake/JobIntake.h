#pragma once
// What happens to one connection on the job port: spooling, the server
// query, queue hooks, health-message recognition, forwarded messages.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "intake/JobListener.h"

namespace qv {

class ActivityLog;
class SettingsModel;
class UserPrompts;

inline constexpr const char* kSignedMarker = "[[[------ SIGNED MESSAGE ------]]]";

class JobIntake {
public:
    struct Services {
        // Job text in, result text out; empty when the job is no health message.
        std::function<std::string(const std::string& job)> handleHealthMessage;
        std::function<void(const std::vector<std::string>& lines, const std::vector<std::string>& signedLines,
                           const std::string& extension, const std::string& name)>
            deliverMessage;
        std::function<void()> probePeers;
        // The locator's served list; nullopt while there is no locator.
        std::function<std::optional<std::string>()> servedList;
    };

    JobIntake(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, std::string programFolder,
              std::string tempFolder, Services services);

    // The whole handling of one connection, on the connection's own thread.
    void IdTCPServer1Connect(Connection& connection);

    // A forwarded frame's name or extension reduced to a bare file-name part;
    // empty when nothing usable is left.
    static std::string SafeFramePart(const std::string& part);

private:
    bool RunQueueHooks(const std::string& spoolPath, const std::string& spoolBase);
    void AcceptForwardedFrame(const std::string& spoolPath, const std::string& frame, const std::string& savePath);
    void ReportUnusable();

    SettingsModel& settings_;
    ActivityLog& log_;
    UserPrompts& prompts_;
    std::string programFolder_;
    std::string tempFolder_;
    Services services_;
};

}  // namespace qv
