#pragma once
// The addresses a server copy accepts messages for, as the "Served Addresses"
// setting gives them.
#include <string>

namespace qv {

// Addresses separated by commas, semicolons or line ends, blanks around them
// dropped, in lower case, each followed by CR LF; empty entries left out.
std::string ServedAddresses(const std::string& setting);

}  // namespace qv
