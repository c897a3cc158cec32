#pragma once

namespace Velquari::GL
{
	class ContextManager;

	/// One headless OpenGL 4.5 core context (EGL, no surface), in the share group of the
	/// manager's main context: programs, textures, buffers and sync objects made in one context
	/// are visible in all of them. State such as the program in use or image-unit bindings is
	/// per context.
	///
	/// A context is current on at most one thread, and a thread has at most one current context:
	/// every thread that calls OpenGL needs a context of its own made current on it
	/// (`ContextManager::createContext`, `ScopedContext` or `runWithOpenGL`).
	class Context
	{
	public:
		/// Releases the context when it is current on this thread, then destroys it. A context
		/// still current on another thread is destroyed by EGL once that thread releases it.
		~Context();
		Context(const Context&) = delete;
		Context& operator=(const Context&) = delete;

		/// Makes this context current on the calling thread (no surface). Throws
		/// std::runtime_error with the EGL error, e.g. when it is current on another thread.
		void makeCurrent();
		/// Leaves the calling thread without a current context when this one is current on it;
		/// otherwise does nothing.
		void doneCurrent();
		/// Whether this context is current on the calling thread.
		bool isCurrent() const;

		/// The EGLContext.
		void* nativeHandle() const { return m_context; }

	private:
		friend class ContextManager;
		Context(void* display, void* context) : m_display(display), m_context(context) {}

		void* m_display;
		void* m_context;
	};
}
