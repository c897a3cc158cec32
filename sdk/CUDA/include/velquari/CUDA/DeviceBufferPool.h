#pragma once

#include <thread>

namespace Velquari::CUDA
{
	/// The host's pool of device buffers. Objects that own device memory activate it for their
	/// lifetime with an `ActivationGuard` (held as their first member, so that it outlives the
	/// memory). This layer has no pool: it only counts the guards.
	class DeviceBufferPool
	{
	public:
		class ActivationGuard
		{
		public:
			ActivationGuard();
			~ActivationGuard();
			ActivationGuard(const ActivationGuard&) = delete;
			ActivationGuard& operator=(const ActivationGuard&) = delete;

		private:
			// A guard may die on another thread than the one that made it; it is counted for its maker.
			std::thread::id m_thread;
		};

		/// Number of live guards made on the calling thread.
		static int activeGuards();
	};
}
