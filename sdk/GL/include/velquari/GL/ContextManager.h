#pragma once

#include <velquari/GL/Context.h>

#include <functional>
#include <memory>
#include <mutex>

namespace Velquari::GL
{
	/// The process's headless EGL display (Mesa's surfaceless platform when offered, else the
	/// default display) and the main context whose share group every other context joins.
	///
	/// OpenGL needs a current context on each thread that calls it, and a context is current on
	/// one thread at a time: threads make their own with `createContext` (or use `ScopedContext`
	/// or `runWithOpenGL`); the main context belongs to the thread that makes it current. Objects
	/// shared between contexts are complete for a reader only after the writer's commands have
	/// finished: fence them (`SyncObject` + `flush` on the writer, `SyncObject::wait` on the reader).
	///
	/// All members are thread-safe.
	class ContextManager
	{
	public:
		/// The manager, made on first use and kept for the life of the process (so that GL objects
		/// destroyed during static destruction still find it). Throws std::runtime_error with the
		/// EGL error when no display can be initialised or no OpenGL 4.5 core context can be made;
		/// the next call tries again.
		static ContextManager& get();

		/// Whether the calling thread has a current context (of any EGL display).
		static bool hasCurrent();

		/// The main context; current on no thread until one makes it current.
		Context& mainContext() { return *m_main; }

		/// A new context shared with the main context and made current on the calling thread,
		/// replacing the thread's previous binding (which is not restored when it is destroyed).
		std::unique_ptr<Context> createContext();
		/// A new context shared with the main context, current on no thread.
		std::unique_ptr<Context> createSharedContext();

		/// Runs `f` synchronously on the calling thread with a current context: the thread's own
		/// when it has one, else a temporary shared context, which is finished (glFinish) before it
		/// is destroyed so that other contexts see its results, and after which the thread is left
		/// without a context again. With `finish`, glFinish also follows `f` in the thread's own
		/// context. Exceptions from `f` propagate after the temporary context is gone.
		void runWithOpenGL(const std::function<void()>& f, bool finish = false);

		/// Whether the display is Mesa's surfaceless platform (false: the default display).
		bool isSurfaceless() const { return m_surfaceless; }

		ContextManager(const ContextManager&) = delete;
		ContextManager& operator=(const ContextManager&) = delete;

	private:
		ContextManager();
		~ContextManager() = delete;
		/// A new EGLContext in the main context's share group (the main context itself while
		/// `m_main` is null).
		void* createNativeContext();

		void* m_display = nullptr;
		void* m_config = nullptr;
		bool m_surfaceless = false;
		std::unique_ptr<Context> m_main;
		/// Serialises context creation and destruction on the display.
		std::mutex m_mutex;
	};

	/// A context for the calling thread for the lifetime of the guard: creates one shared with the
	/// main context and makes it current; the destructor restores the thread's previous binding
	/// (or none) and destroys the context. Not movable: it belongs to the creating thread.
	class ScopedContext
	{
	public:
		ScopedContext();
		~ScopedContext();
		ScopedContext(const ScopedContext&) = delete;
		ScopedContext& operator=(const ScopedContext&) = delete;

		Context& context() { return *m_context; }

	private:
		std::unique_ptr<Context> m_context;
		void* m_previousDisplay;
		void* m_previousContext;
		void* m_previousDraw;
		void* m_previousRead;
	};

	/// `ContextManager::get().runWithOpenGL(f, finish)`.
	void runWithOpenGL(const std::function<void()>& f, bool finish = false);
}
