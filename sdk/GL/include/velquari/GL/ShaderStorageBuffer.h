#pragma once

#include <cstddef>
#include <vector>

namespace Velquari::GL
{
	/// Usage hints of a buffer's data store (the GL_*_DRAW values).
	namespace BufferUsage
	{
		constexpr unsigned int StaticDraw = 0x88E4;
		constexpr unsigned int DynamicDraw = 0x88E8;
	}

	/// A buffer object that compute programs read and write as a shader storage block
	/// (`Program::bindStorageBlock`). Shared by every context of the share group. Movable, not
	/// copyable; every operation needs a current context on the calling thread (std::logic_error
	/// otherwise), except the destructor, which deletes the buffer in any context.
	class ShaderStorageBuffer
	{
	public:
		/// A buffer without storage (size 0).
		ShaderStorageBuffer();
		~ShaderStorageBuffer();
		ShaderStorageBuffer(ShaderStorageBuffer&& other) noexcept;
		ShaderStorageBuffer& operator=(ShaderStorageBuffer&& other) noexcept;
		ShaderStorageBuffer(const ShaderStorageBuffer&) = delete;
		ShaderStorageBuffer& operator=(const ShaderStorageBuffer&) = delete;

		/// Replaces the storage with `bytes` bytes copied from `data` (zero-filled for null data).
		/// Throws std::invalid_argument for an unknown usage, std::runtime_error when the driver
		/// cannot allocate the storage.
		void allocate(std::size_t bytes, const void* data, unsigned int usage = BufferUsage::StaticDraw);
		/// `allocate` with the elements of `values`.
		template <class T>
		void upload(const std::vector<T>& values, unsigned int usage = BufferUsage::StaticDraw)
		{
			allocate(values.size() * sizeof(T), values.data(), usage);
		}
		/// Copies the first `bytes` bytes of the storage into `out` (after the commands queued
		/// before, in this context); throws std::invalid_argument when the buffer is smaller.
		void download(void* out, std::size_t bytes) const;

		/// Bytes of the storage.
		std::size_t size() const { return m_size; }
		/// The buffer name; 0 after a move.
		unsigned int id() const { return m_buffer; }

		/// The largest storage a shader storage block can see in the current context (bytes).
		static std::size_t maxBlockSize();

	private:
		void release() noexcept;

		unsigned int m_buffer = 0;
		std::size_t m_size = 0;
	};
}
