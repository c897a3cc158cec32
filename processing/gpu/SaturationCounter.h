#pragma once

#include <cstdint>

namespace Velquari::US::GPU
{
	/// One launch's count of the samples it stored at the ends of the output's range: an unsigned
	/// long long in device memory, zeroed when made, that the kernel adds to while it stores and
	/// the host reads once afterwards (a few bytes copied, never the output). One counter per
	/// launch; not copyable.
	class SaturationCounter
	{
	public:
		/// Allocates and zeroes the counter. When that fails the error is reported and nothing is
		/// counted: `device()` is null and `read()` gives 0.
		SaturationCounter();
		~SaturationCounter();
		SaturationCounter(const SaturationCounter&) = delete;
		SaturationCounter& operator=(const SaturationCounter&) = delete;

		/// The counter in device memory, for the kernel's arguments; null when it could not be made.
		unsigned long long* device() const { return m_device; }

		/// The count, after the work queued before it has finished (the copy waits for it); 0
		/// when the counter could not be made or read (the error is reported).
		std::uint64_t read() const;

	private:
		unsigned long long* m_device = nullptr;
	};
}
