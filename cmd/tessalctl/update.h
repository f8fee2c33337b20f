// tessalctl update: the call to agent.OS/Update, with the daemon's state stream followed beside
// it on a connection and a thread of its own, for the progress line and for telling a restart
// from a daemon that went away (report.h, JudgeUpdate).
#pragma once

#include "tessalctl/options.h"
#include "tessalctl/report.h"

namespace tessalctl {

// Runs the update `options` describe; with `show_progress`, draws the progress line on standard
// error while it runs and ends that line before returning. SIGINT or SIGTERM end the wait, not
// the update (ReportInterrupted). The report is not printed.
Report RunUpdate(const Options& options, bool show_progress);

}  // namespace tessalctl
