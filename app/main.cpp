#include "app/humitrace.h"

int main(void)
{
    return humitrace_run();
}
