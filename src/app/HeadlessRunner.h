#pragma once
// Runs the program without a window: the activity log goes to standard
// output, questions are answered by policy, SIGINT/SIGTERM end it.
namespace qv {

int RunHeadless();

}  // namespace qv
