#include "support/FailingSodiumInit.h"

#include <dlfcn.h>

#include <atomic>

namespace
{
	std::atomic<bool> failing{false};
	std::atomic<int> failures{0};
}

// The program's own definition comes first in the lookup scope, so the host libraries' calls
// land here; everything else goes to libsodium's.
extern "C" int sodium_init()
{
	if (failing.load())
	{
		++failures;
		return -1;
	}
	using Init = int (*)();
	static const auto real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "sodium_init"));
	return real ? real() : -1;
}

namespace Velquari::Testing
{
	FailingSodiumInit::FailingSodiumInit()
	{
		failures = 0;
		failing = true;
	}

	FailingSodiumInit::~FailingSodiumInit()
	{
		failing = false;
	}

	int FailingSodiumInit::failedCalls() const
	{
		return failures.load();
	}
}
