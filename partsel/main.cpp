#include "partsel/partsel.h"

#include <stdio.h>

int main(void)
{
    // Boot logs interleave our lines with the commands' own output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return partsel_main();
}
