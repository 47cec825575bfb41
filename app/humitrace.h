// The firmware run: bring-up, the 24 sensor transactions and the 69 trace
// lines. Host builds call it once per simulated reset.
#ifndef HUMITRACE_RUN_H
#define HUMITRACE_RUN_H

int humitrace_run(void);

#endif
