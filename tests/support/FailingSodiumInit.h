#pragma once

namespace Velquari::Testing
{
	/// While alive, libsodium's initialisation fails in this process (as it does where the
	/// system gives it no randomness). Programs that use it compile support/FailingSodiumInit.cpp,
	/// which interposes `sodium_init` for the host libraries.
	class FailingSodiumInit
	{
	public:
		FailingSodiumInit();
		~FailingSodiumInit();
		FailingSodiumInit(const FailingSodiumInit&) = delete;
		FailingSodiumInit& operator=(const FailingSodiumInit&) = delete;

		/// Calls of `sodium_init` that failed while this object was alive.
		int failedCalls() const;
	};
}
