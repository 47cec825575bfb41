// humitrace-sweep: a campaign of humitrace-sim runs, native or on an
// image, in parallel, each judged; or the merge of shards' reports.
#ifndef HUMITRACE_TOOLS_SWEEP_SWEEP_CLI_H
#define HUMITRACE_TOOLS_SWEEP_SWEEP_CLI_H

#include <ostream>

// Exit status: 0 when every run passes, 1 when one fails, 2 for bad usage
// or input or a failed write (then no report file is left). `argv[0]`
// finds humitrace-sim beside it, unless --sim names one.
int sweep_main(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

#endif
