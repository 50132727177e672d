// The worker's side: what runs in a CGI worker or the one process of a
// module once the loop has forked it (procesos.h starts and supervises them).
#pragma once

#include "servidor.h"

namespace zs {

// The life of a forked child: it keeps only `canal`, its end of the socket
// pair, of the loop's descriptors, serves the requests of module `modulo`
// (-1: a CGI worker) one at a time until the socket reaches end of input,
// then leaves.  Called in the child only; never returns.
[[noreturn]] void obrar(const Contexto& c, int modulo, int canal);

}  // namespace zs
