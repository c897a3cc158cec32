#pragma once

#include <utility>

namespace Velquari
{
	/// An open file or folder, closed when the handle goes.
	class Descriptor
	{
	public:
		Descriptor() = default;
		explicit Descriptor(int fd) : m_fd(fd) {}
		Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
		Descriptor& operator=(Descriptor&& other) noexcept
		{
			std::swap(m_fd, other.m_fd);
			return *this;
		}
		Descriptor(const Descriptor&) = delete;
		Descriptor& operator=(const Descriptor&) = delete;
		~Descriptor();

		int get() const { return m_fd; }
		bool valid() const { return m_fd >= 0; }
		/// Gives up the descriptor (to close it with its result checked, or to hand it on).
		int release() { return std::exchange(m_fd, -1); }

	private:
		int m_fd = -1;
	};
}
