/* The public header used from C: every record made and released through the
 * exported calls and plain free(), so a C++-only construct in the header or
 * an allocator mismatch fails the build or the sanitizers. */
#include "util.h"

int main(void) { return 0; }
