// humitrace-sim-image --serve-runs: humitrace-sim command lines read from
// one file descriptor and run one after another in this one process, each
// as sim_main runs it, its standard output and error into files the
// request names. humitrace-sweep's workers use it to spare every run a
// process start; anything a run does to the process itself (a crash)
// ends the server, and the sweep then runs that command on its own.
//
// A request: the argument count and each argument as its byte length and
// bytes, then the two file paths, each on a line:
//   <argc>\n (<length>\n<bytes>\n){argc} <stdout path>\n<stderr path>\n
// A request holds at most 4096 arguments of at most 128 KiB each and
// 2 MiB in all (as the kernel takes a command line), and paths of at most
// 4096 bytes; a line is read no further than that.
// The answer: the run's exit status and a line end. End of input ends the
// server with status 0; a request it cannot read or out of those bounds,
// with status 2. A run
// of an image that ran before here takes the engine of that run (its
// translated code kept); the output is the same.
#ifndef HUMITRACE_TOOLS_SIM_SIM_SERVE_H
#define HUMITRACE_TOOLS_SIM_SIM_SERVE_H

namespace sim_cli {

int serve_runs(int in_fd, int out_fd);

} // namespace sim_cli

#endif
