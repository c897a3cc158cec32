#pragma once

// What the process may still allocate: the least of what the machine, the memory cgroup, the
// address-space limit and the user's variable allow, asked for here and nowhere else. Readers and
// steps check what they are about to allocate against it, so that sizes a file or a parameter
// allows but the memory does not are refused with the figures instead of taking the machine, or
// being killed by a limit, part way.
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace Velquari
{
	/// Lowers the memory counted on to this many MiB when set (a whole positive number): to keep
	/// room for other work, and for tests that need a limit of their own.
	inline constexpr const char* memoryLimitVariable = "QUORVANE_MEMORY_LIMIT_MIB";

	/// The memory the process may still take, and which limit bound it.
	struct AvailableMemory
	{
		std::uint64_t bytes = 0;
		/// "MemAvailable in /proc/meminfo", "the memory cgroup's limit", "the address-space limit
		/// (ulimit -v)" or "QUORVANE_MEMORY_LIMIT_MIB=<value>".
		std::string source;
	};

	/// The least of: MemAvailable of /proc/meminfo; for each memory cgroup from the process's own up
	/// to the root, its limit less its usage; the address-space limit (RLIMIT_AS) less what the
	/// process has mapped (VmSize); and `memoryLimitVariable`. None when none is known. A value of the
	/// variable that is no whole positive number is logged as a warning (once per value) and ignored.
	std::optional<AvailableMemory> availableMemory();

	/// Why `bytes` cannot be taken now: more than `availableMemory`. `task` says what needs it
	/// ("Beamforming into 16384 x 8192 x 1 pixels"), `remedy` what to change. Empty when it fits or
	/// nothing is known of the memory. The form: "<task> needs about N MiB of working memory, but M
	/// MiB are available (<source>): <remedy>", N rounded up.
	std::string memoryRefusal(std::uint64_t bytes, std::string_view task, std::string_view remedy);

	/// An allocation that failed although the budget let it through (the budget moved, or a
	/// limit it does not see bound it): says how many bytes were asked for and what for, where a
	/// bare std::bad_alloc would say neither. Still a std::bad_alloc for those who catch one. The
	/// global operator new of our programs (sdk/Core/program/OperatorNew.cpp) throws one "for
	/// working data" for every request it cannot meet, outside the sanitizer builds.
	class AllocationFailure : public std::bad_alloc
	{
	public:
		/// `what` names the memory: "an image of 4096 x 8192 x 3 pixels, 1 channel, 8 bytes a sample".
		AllocationFailure(std::uint64_t bytes, std::string_view what);
		const char* what() const noexcept override { return m_message.c_str(); }
		std::uint64_t bytes() const noexcept { return m_bytes; }

	private:
		std::uint64_t m_bytes;
		std::string m_message;
	};
}
