// Compiled into every program of an AddressSanitizer build (QUORVANE_SANITIZE=address); the
// runtime reads these defaults before ASAN_OPTIONS, which can still set any option on top.
//
// intercept_tls_get_addr=0: the runtime of GCC 12 and 13 takes a dynamic TLS block that begins
// 16 bytes past a page boundary for a block of glibc before 2.19, whose bounds stood in the two
// words before it, and records as that block whatever those words hold (here the allocator's own
// header of the block). The leak check at exit then has its tracer scan that range, and the tracer
// dies ("Tracer caught signal 11") before looking for any leak. Small dynamic TLS blocks (of the
// GL driver's libraries and Python's modules) land there often: a thread's first small
// allocation tends to open a page. Without the interceptor the leak check still sees what those
// blocks point to: glibc allocates them with malloc and holds them in the thread's vector of
// blocks, which the thread's static TLS points to.
extern "C" const char* __asan_default_options();
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options()
{
	return "intercept_tls_get_addr=0";
}
