#include "process/run.h"

namespace process {
// Placeholder until the runner lands.
Outcome Run(const std::string&, const std::vector<std::string>&) { return {"", "not built yet"}; }
}  // namespace process
