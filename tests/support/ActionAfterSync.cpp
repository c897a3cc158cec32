#include "support/ActionAfterSync.h"

#include <cerrno>
#include <utility>

#include <dlfcn.h>
#include <unistd.h>

namespace
{
	std::function<void()> afterSync;
}

// The program's own definition comes first in the lookup scope, so the host libraries' calls land
// here and go on to the C library's.
extern "C" int fsync(int fd)
{
	using Call = int (*)(int);
	static const auto call = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "fsync"));
	const int result = call ? call(fd) : (errno = ENOSYS, -1);
	if (afterSync)
	{
		const int code = errno;
		afterSync();
		errno = code;
	}
	return result;
}

namespace Velquari::Testing
{
	ActionAfterSync::ActionAfterSync(std::function<void()> action) { afterSync = std::move(action); }

	ActionAfterSync::~ActionAfterSync() { afterSync = nullptr; }
}
