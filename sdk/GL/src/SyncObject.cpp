/*
 * Wraps a GL fence inserted into the command stream at construction; the host can wait for it with
 * a timeout, make the GPU wait for it, or poll it. Moves leave the source null, and every query on
 * a null, moved-from object throws std::logic_error before touching GL.
 */
#include <velquari/GL/SyncObject.h>

#include "CurrentContext.h"
#include "Messages.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Velquari::GL
{
	namespace
	{
		GLsync handle(void* sync) { return static_cast<GLsync>(sync); }

		void requireValid(const void* sync, const char* operation)
		{
			if (!sync)
				throw std::logic_error(fmt::format(messages::movedFromSync, operation));
		}
	}

	SyncObject::SyncObject()
	{
		detail::requireCurrentContext("GL::SyncObject");
		m_sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
		// glFenceSync returns null on failure; the GL error code goes into the message.
		if (!m_sync)
			throw std::runtime_error(fmt::format(messages::fenceFailed, glGetError()));
	}

	SyncObject::~SyncObject() { release(); }

	SyncObject::SyncObject(SyncObject&& other) noexcept : m_sync(std::exchange(other.m_sync, nullptr)) {}

	SyncObject& SyncObject::operator=(SyncObject&& other) noexcept
	{
		if (this != &other)
		{
			release();
			m_sync = std::exchange(other.m_sync, nullptr);
		}
		return *this;
	}

	void SyncObject::release() noexcept
	{
		if (!m_sync)
			return;
		GLsync sync = handle(std::exchange(m_sync, nullptr));
		detail::deleteInAnyContext([sync] { glDeleteSync(sync); });
	}

	bool SyncObject::wait(std::chrono::nanoseconds timeout)
	{
		requireValid(m_sync, "wait");
		detail::requireCurrentContext("GL::SyncObject::wait");
		// nanoseconds::max() and the driver's "forever" (all bits set) both mean no limit.
		const GLuint64 limit = timeout == std::chrono::nanoseconds::max()
		                           ? std::numeric_limits<GLuint64>::max()
		                           : GLuint64(std::max<std::int64_t>(timeout.count(), 0));
		// The flush bit submits pending commands so the fence can signal while waiting;
		// GL_WAIT_FAILED or any other result throws.
		switch (glClientWaitSync(handle(m_sync), GL_SYNC_FLUSH_COMMANDS_BIT, limit))
		{
			case GL_ALREADY_SIGNALED:
			case GL_CONDITION_SATISFIED: return true;
			case GL_TIMEOUT_EXPIRED: return false;
			default: throw std::runtime_error(fmt::format(messages::syncWaitFailed, glGetError()));
		}
	}

	void SyncObject::waitServer()
	{
		requireValid(m_sync, "waitServer");
		detail::requireCurrentContext("GL::SyncObject::waitServer");
		// Returns at once; later GPU commands of this context wait for the fence. GL requires
		// flags 0 and GL_TIMEOUT_IGNORED here.
		glWaitSync(handle(m_sync), 0, GL_TIMEOUT_IGNORED);
	}

	bool SyncObject::isSignaled() const
	{
		requireValid(m_sync, "isSignaled");
		detail::requireCurrentContext("GL::SyncObject::isSignaled");
		GLint status = GL_UNSIGNALED;
		// Queries the status without waiting or flushing.
		glGetSynciv(handle(m_sync), GL_SYNC_STATUS, 1, nullptr, &status);
		return status == GL_SIGNALED;
	}
}
