/*
 * Puts its own `renameat2`, `linkat` and `renameat` in front of the C library's for the whole
 * process, so that a test can make them fail with an errno of its choice. A `FailingRenames`
 * object writes the error codes into file-scope atomics in its constructor and clears them in its
 * destructor. Each interposed call either fails with the code it was given, counting the failure,
 * or goes on to the next definition found through `dlsym`. `renameat2` fails only when it is asked
 * for RENAME_NOREPLACE.
 */
#include "support/FailingRenames.h"

#include <atomic>
#include <cerrno>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>

namespace
{
	// Errors to fake: 0 lets the call through.
	std::atomic<int> noReplaceError{0};
	std::atomic<int> linkError{0};
	std::atomic<int> renameError{0};
	// Faked failures, reset to 0 when a `FailingRenames` is made.
	std::atomic<int> noReplaceFailures{0};
	std::atomic<int> linkFailures{0};
	std::atomic<int> renameFailures{0};
	std::function<void()> onNoReplaceFailure;

	template <class Function>
	Function real(const char* name)
	{
		// RTLD_NEXT skips this program's definitions and finds the next one in lookup order, the C
		// library's.
		return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
	}

	int failWith(int code, std::atomic<int>& failures)
	{
		++failures;
		// Fails the way a real call does: -1 with `errno` set.
		errno = code;
		return -1;
	}
}

// The program's own definitions come first in the lookup scope, so the host libraries' calls land
// here; each goes on to the C library's unless it is to fail.
extern "C" int renameat2(int oldFolder, const char* oldName, int newFolder, const char* newName, unsigned flags) noexcept
{
	if (const int code = noReplaceError.load(); code != 0 && (flags & RENAME_NOREPLACE))
	{
		// The hook runs before `failWith` sets `errno`, so anything the hook calls cannot change
		// the error the caller sees.
		if (onNoReplaceFailure)
			onNoReplaceFailure();
		return failWith(code, noReplaceFailures);
	}
	using Call = int (*)(int, const char*, int, const char*, unsigned);
	// Looked up once, on the first call; if no next definition exists, the call fails with ENOSYS.
	static const auto call = real<Call>("renameat2");
	return call ? call(oldFolder, oldName, newFolder, newName, flags) : (errno = ENOSYS, -1);
}

extern "C" int linkat(int oldFolder, const char* oldName, int newFolder, const char* newName, int flags) noexcept
{
	if (const int code = linkError.load(); code != 0)
		return failWith(code, linkFailures);
	using Call = int (*)(int, const char*, int, const char*, int);
	static const auto call = real<Call>("linkat");
	return call ? call(oldFolder, oldName, newFolder, newName, flags) : (errno = ENOSYS, -1);
}

extern "C" int renameat(int oldFolder, const char* oldName, int newFolder, const char* newName) noexcept
{
	if (const int code = renameError.load(); code != 0)
		return failWith(code, renameFailures);
	using Call = int (*)(int, const char*, int, const char*);
	static const auto call = real<Call>("renameat");
	return call ? call(oldFolder, oldName, newFolder, newName) : (errno = ENOSYS, -1);
}

namespace Velquari::Testing
{
	FailingRenames::FailingRenames(int noReplace, int link, int rename)
	{
		noReplaceFailures = linkFailures = renameFailures = 0;
		noReplaceError = noReplace;
		linkError = link;
		renameError = rename;
	}

	FailingRenames::~FailingRenames()
	{
		noReplaceError = linkError = renameError = 0;
		// Cleared so that a hook that captured a finished test's state is not run later.
		onNoReplaceFailure = nullptr;
	}

	void FailingRenames::whenNoReplaceFails(std::function<void()> action) { onNoReplaceFailure = std::move(action); }

	int FailingRenames::failedNoReplaceCalls() const { return noReplaceFailures.load(); }
	int FailingRenames::failedLinkCalls() const { return linkFailures.load(); }
	int FailingRenames::failedRenameCalls() const { return renameFailures.load(); }
}
