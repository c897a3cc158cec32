/*
 * Owns one GL buffer object created with direct state access: allocate sizes and fills it,
 * download reads from its start, and moves hand over the handle, leaving the source with handle 0
 * so only one object deletes it. The recorded size bounds every download.
 */
#include <velquari/GL/ShaderStorageBuffer.h>

#include "CurrentContext.h"
#include "Messages.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Velquari::GL
{
	ShaderStorageBuffer::ShaderStorageBuffer()
	{
		detail::requireCurrentContext("GL::ShaderStorageBuffer");
		glCreateBuffers(1, &m_buffer);
	}

	ShaderStorageBuffer::~ShaderStorageBuffer() { release(); }

	ShaderStorageBuffer::ShaderStorageBuffer(ShaderStorageBuffer&& other) noexcept
	    : m_buffer(std::exchange(other.m_buffer, 0)), m_size(std::exchange(other.m_size, 0))
	{
	}

	ShaderStorageBuffer& ShaderStorageBuffer::operator=(ShaderStorageBuffer&& other) noexcept
	{
		if (this != &other)
		{
			release();
			m_buffer = std::exchange(other.m_buffer, 0);
			m_size = std::exchange(other.m_size, 0);
		}
		return *this;
	}

	void ShaderStorageBuffer::release() noexcept
	{
		if (!m_buffer)
			return;
		const GLuint buffer = std::exchange(m_buffer, 0);
		m_size = 0;
		// release does not call requireCurrentContext; the deletion goes through
		// detail::deleteInAnyContext.
		detail::deleteInAnyContext([buffer] { glDeleteBuffers(1, &buffer); });
	}

	void ShaderStorageBuffer::allocate(std::size_t bytes, const void* data, unsigned int usage)
	{
		detail::requireCurrentContext("GL::ShaderStorageBuffer::allocate");
		if (usage != BufferUsage::StaticDraw && usage != BufferUsage::DynamicDraw)
			throw std::invalid_argument(fmt::format(messages::invalidBufferUsage, usage));
		if (bytes > std::size_t(std::numeric_limits<GLsizeiptr>::max()))
			throw std::runtime_error(fmt::format(messages::bufferAllocationFailed, bytes));
		// Drains earlier errors so the check below sees only errors raised by this allocation.
		while (glGetError() != GL_NO_ERROR)
		{
		}
		glNamedBufferData(m_buffer, GLsizeiptr(bytes), data, usage);
		if (glGetError() != GL_NO_ERROR)
		{
			// With the size reset, a later download rejects any byte count above zero.
			m_size = 0;
			throw std::runtime_error(fmt::format(messages::bufferAllocationFailed, bytes));
		}
		// Without data the new store is cleared to zero bits, written as a 32-bit unsigned integer
		// pattern.
		if (!data && bytes > 0)
		{
			const GLuint zero = 0;
			glClearNamedBufferData(m_buffer, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
		}
		m_size = bytes;
	}

	void ShaderStorageBuffer::download(void* out, std::size_t bytes) const
	{
		detail::requireCurrentContext("GL::ShaderStorageBuffer::download");
		// Reads from offset 0; a zero byte count skips the GL call.
		if (bytes > m_size)
			throw std::invalid_argument(fmt::format(messages::bufferTooSmall, bytes, m_size));
		if (bytes > 0)
			glGetNamedBufferSubData(m_buffer, 0, GLsizeiptr(bytes), out);
	}

	std::size_t ShaderStorageBuffer::maxBlockSize()
	{
		detail::requireCurrentContext("GL::ShaderStorageBuffer::maxBlockSize");
		GLint64 size = 0;
		glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &size);
		// A non-positive or failed query yields 0.
		return size > 0 ? std::size_t(size) : 0;
	}
}
