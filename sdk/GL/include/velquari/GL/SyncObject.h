#pragma once

#include <chrono>

namespace Velquari::GL
{
	/// A fence in the command stream of the context current at construction. Fences are shared
	/// with every context of the share group: one thread inserts a fence after writing GL objects
	/// and flushes (`GL::flush`), another waits on it in its own context before reading them.
	/// Movable, not copyable; the fence is deleted with the object.
	class SyncObject
	{
	public:
		/// Inserts a fence after the commands issued so far. Throws std::logic_error without a
		/// current context.
		SyncObject();
		~SyncObject();
		SyncObject(SyncObject&& other) noexcept;
		SyncObject& operator=(SyncObject&& other) noexcept;
		SyncObject(const SyncObject&) = delete;
		SyncObject& operator=(const SyncObject&) = delete;

		/// Blocks the calling thread until the fence has signalled or `timeout` has passed
		/// (nanoseconds::max(): no limit); returns whether it signalled. Flushes the current
		/// context first, so that a fence of this context cannot wait forever. Throws
		/// std::logic_error for a moved-from object or without a current context, and
		/// std::runtime_error when the driver reports a failed wait.
		bool wait(std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max());
		/// Makes the current context's later commands wait on the GPU for the fence, without
		/// blocking the calling thread. Throws like `wait`.
		void waitServer();
		/// Whether the fence has signalled, without waiting.
		bool isSignaled() const;
		/// False after the object was moved from.
		bool isValid() const { return m_sync != nullptr; }

	private:
		void release() noexcept;

		void* m_sync = nullptr;
	};
}
