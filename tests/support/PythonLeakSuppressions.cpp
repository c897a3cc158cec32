// Linked into the test programs that start the embedded Python. The interpreter runs until the
// process ends and is never finalised, so the objects CPython made for itself (code objects, tuples
// and the like, allocated by its object allocator) are still there at exit. Only allocations made
// directly by CPython's object allocator are suppressed: host objects that Python holds come from
// C++ code and are still reported when they leak.

extern "C" const char* __lsan_default_suppressions()
{
	return "leak:_PyObject_GC_NewVar\n"
	       "leak:_PyObject_NewVar\n"
	       "leak:_PyObject_GC_New\n"
	       "leak:_PyObject_New\n";
}
