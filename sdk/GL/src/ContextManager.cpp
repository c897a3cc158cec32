// EGL side of the layer. EGL and epoxy's GL headers cannot share a file: GL calls go through
// Functions.h.
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>

#include "CurrentContext.h"
#include "Messages.h"

#include <velquari/Core/Log.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <fmt/format.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace Velquari::GL
{
	namespace
	{
		// Turns an EGL error code into its constant name followed by the code in four hexadecimal
		// digits; codes the switch does not list keep the name "unknown EGL error".
		std::string eglErrorText(EGLint error)
		{
			const char* name = "unknown EGL error";
			switch (error)
			{
				case EGL_SUCCESS: name = "EGL_SUCCESS"; break;
				case EGL_NOT_INITIALIZED: name = "EGL_NOT_INITIALIZED"; break;
				case EGL_BAD_ACCESS: name = "EGL_BAD_ACCESS"; break;
				case EGL_BAD_ALLOC: name = "EGL_BAD_ALLOC"; break;
				case EGL_BAD_ATTRIBUTE: name = "EGL_BAD_ATTRIBUTE"; break;
				case EGL_BAD_CONTEXT: name = "EGL_BAD_CONTEXT"; break;
				case EGL_BAD_CONFIG: name = "EGL_BAD_CONFIG"; break;
				case EGL_BAD_CURRENT_SURFACE: name = "EGL_BAD_CURRENT_SURFACE"; break;
				case EGL_BAD_DISPLAY: name = "EGL_BAD_DISPLAY"; break;
				case EGL_BAD_SURFACE: name = "EGL_BAD_SURFACE"; break;
				case EGL_BAD_MATCH: name = "EGL_BAD_MATCH"; break;
				case EGL_BAD_PARAMETER: name = "EGL_BAD_PARAMETER"; break;
				case EGL_BAD_NATIVE_PIXMAP: name = "EGL_BAD_NATIVE_PIXMAP"; break;
				case EGL_BAD_NATIVE_WINDOW: name = "EGL_BAD_NATIVE_WINDOW"; break;
				case EGL_CONTEXT_LOST: name = "EGL_CONTEXT_LOST"; break;
				default: break;
			}
			return fmt::format("{} (0x{:04X})", name, error);
		}

		// Reads the thread's pending EGL error at once, since later EGL calls would replace it.
		[[noreturn]] void throwEglError(const char* call)
		{
			throw std::runtime_error(fmt::format(messages::eglCallFailed, call, eglErrorText(eglGetError())));
		}

		// Matches whole space-separated tokens only: searching "EGL_KHR_create_context_no_error
		// EGL_KHR_create_context" for "EGL_KHR_create_context" rejects the first hit, whose next
		// character is '_', and then finds the second. A null list, as eglQueryString gives on
		// failure, counts as no extension.
		bool hasExtension(const char* list, const char* name)
		{
			if (!list)
				return false;
			const std::size_t length = std::strlen(name);
			// Restarts one character past each rejected hit, so a later full-token occurrence is
			// still found.
			for (const char* p = std::strstr(list, name); p; p = std::strstr(p + 1, name))
				if ((p == list || p[-1] == ' ') && (p[length] == ' ' || p[length] == '\0'))
					return true;
			return false;
		}

		/// EGL keeps the bound API per thread (OpenGL ES by default); contexts are made and made
		/// current for the API bound at that moment.
		void bindOpenGlApi()
		{
			// Thread-local because the binding is per thread: each thread calls eglBindAPI once,
			// before its first EGL call that depends on the bound API.
			thread_local bool bound = false;
			if (bound)
				return;
			if (!eglBindAPI(EGL_OPENGL_API))
				throwEglError("eglBindAPI(EGL_OPENGL_API)");
			bound = true;
		}

		/// Initialises `display`; on failure returns the EGL error text.
		std::string initialise(EGLDisplay display)
		{
			// An empty string means success; callers test for it and keep a non-empty text for
			// their error message.
			if (display == EGL_NO_DISPLAY)
				return eglErrorText(eglGetError());
			EGLint major = 0;
			EGLint minor = 0;
			if (!eglInitialize(display, &major, &minor))
				return eglErrorText(eglGetError());
			return {};
		}
	}

	Context::~Context()
	{
		// Releases the context from this thread first, so it is not left current when it is
		// destroyed.
		doneCurrent();
		eglDestroyContext(m_display, m_context);
	}

	void Context::makeCurrent()
	{
		// Binding first makes the context current for the OpenGL API, not for OpenGL ES.
		bindOpenGlApi();
		if (!eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context))
			throwEglError("eglMakeCurrent");
	}

	void Context::doneCurrent()
	{
		if (isCurrent())
			eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
	}

	bool Context::isCurrent() const
	{
		// eglGetCurrentContext reports the context of the bound API, so the binding must be OpenGL
		// before the comparison.
		bindOpenGlApi();
		return eglGetCurrentContext() == m_context;
	}

	ContextManager::ContextManager()
	{
		// Prefers Mesa's surfaceless platform, which needs no window system; its failure text is
		// kept so that, if the default display fails too, both reasons appear in the exception.
		std::string surfacelessError = "EGL_MESA_platform_surfaceless not offered";
		if (hasExtension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless"))
		{
			EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
			surfacelessError = initialise(display);
			if (surfacelessError.empty())
			{
				m_display = display;
				m_surfaceless = true;
			}
		}
		// Falls back to the default display when the surfaceless platform is not offered or did
		// not initialise.
		if (!m_display)
		{
			EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
			const std::string defaultError = initialise(display);
			if (!defaultError.empty())
				throw std::runtime_error(fmt::format(messages::noDisplay, surfacelessError, defaultError));
			m_display = display;
		}

		try
		{
			const char* extensions = eglQueryString(m_display, EGL_EXTENSIONS);
			const char* platform = m_surfaceless ? "surfaceless" : "default";
			// Contexts are made current without surfaces, which needs EGL_KHR_surfaceless_context,
			// and are asked for a version and profile, which needs EGL_KHR_create_context.
			for (const char* needed : {"EGL_KHR_surfaceless_context", "EGL_KHR_create_context"})
				if (!hasExtension(extensions, needed))
					throw std::runtime_error(fmt::format(messages::missingDisplayExtension, platform, needed));
			// With EGL_KHR_no_config_context a context needs no config; otherwise the first config
			// that can render OpenGL is kept and used for every context.
			if (hasExtension(extensions, "EGL_KHR_no_config_context"))
				m_config = EGL_NO_CONFIG_KHR;
			else
			{
				const EGLint attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
				EGLConfig config = nullptr;
				EGLint count = 0;
				if (!eglChooseConfig(m_display, attributes, &config, 1, &count))
					throwEglError("eglChooseConfig");
				if (count < 1)
					throw std::runtime_error(
					    fmt::format(messages::missingDisplayExtension, platform, "a config for OpenGL"));
				m_config = config;
			}
			// m_main is still empty here, so createNativeContext makes an unshared context; every
			// later context shares with this one, which puts them all in one share group.
			m_main.reset(new Context(m_display, createNativeContext()));
		}
		catch (...)
		{
			// Undoes the eglInitialize of the chosen display before the exception leaves the
			// constructor.
			eglTerminate(m_display);
			throw;
		}
	}

	void* ContextManager::createNativeContext()
	{
		bindOpenGlApi();
		// Every context asks for OpenGL 4.5 core; when the driver cannot give it, eglCreateContext
		// fails and this throws.
		const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION_KHR,
		                             4,
		                             EGL_CONTEXT_MINOR_VERSION_KHR,
		                             5,
		                             EGL_CONTEXT_OPENGL_PROFILE_MASK_KHR,
		                             EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT_KHR,
		                             EGL_NONE};
		// Null only while the constructor is building m_main itself.
		EGLContext share = m_main ? static_cast<EGLContext>(m_main->nativeHandle()) : EGL_NO_CONTEXT;
		EGLContext context = eglCreateContext(m_display, static_cast<EGLConfig>(m_config), share, attributes);
		if (context == EGL_NO_CONTEXT)
			throwEglError("eglCreateContext (OpenGL 4.5 core profile)");
		return context;
	}

	ContextManager& ContextManager::get()
	{
		// Never destroyed: GL objects released during static destruction may still need a context.
		static ContextManager* const instance = new ContextManager();
		return *instance;
	}

	bool ContextManager::hasCurrent()
	{
		bindOpenGlApi();
		return eglGetCurrentContext() != EGL_NO_CONTEXT;
	}

	std::unique_ptr<Context> ContextManager::createSharedContext()
	{
		// Serialises context creation across threads; the caller owns the returned context, which
		// is not yet current anywhere.
		std::lock_guard<std::mutex> lock(m_mutex);
		return std::unique_ptr<Context>(new Context(m_display, createNativeContext()));
	}

	// The new context becomes current on the calling thread and stays so until the caller destroys
	// it or makes another current.
	std::unique_ptr<Context> ContextManager::createContext()
	{
		auto context = createSharedContext();
		context->makeCurrent();
		return context;
	}

	void ContextManager::runWithOpenGL(const std::function<void()>& f, bool finish)
	{
		// With a current context f runs there and finish is honoured only on request; a temporary
		// context is always finished, so its commands complete before it is destroyed at the end
		// of the scope.
		if (hasCurrent())
		{
			f();
			if (finish)
				GL::finish();
			return;
		}
		ScopedContext scoped;
		f();
		GL::finish();
	}

	// Records the thread's current display, context and surfaces before a new context is made
	// current, so the destructor can put them back.
	ScopedContext::ScopedContext()
	{
		bindOpenGlApi();
		m_previousDisplay = eglGetCurrentDisplay();
		m_previousContext = eglGetCurrentContext();
		m_previousDraw = eglGetCurrentSurface(EGL_DRAW);
		m_previousRead = eglGetCurrentSurface(EGL_READ);
		m_context = ContextManager::get().createContext();
	}

	ScopedContext::~ScopedContext()
	{
		// Restores the earlier context when there was one, else releases the new one; m_context is
		// destroyed only after this body, and its destructor then finds it no longer current and
		// just destroys it.
		if (m_previousContext != EGL_NO_CONTEXT)
			eglMakeCurrent(m_previousDisplay, m_previousDraw, m_previousRead, m_previousContext);
		else
			m_context->doneCurrent();
	}

	void runWithOpenGL(const std::function<void()>& f, bool finish)
	{
		ContextManager::get().runWithOpenGL(f, finish);
	}

	namespace detail
	{
		// Goes through ContextManager::hasCurrent, which binds the OpenGL API for this thread
		// before asking EGL.
		void requireCurrentContext(const char* operation)
		{
			if (!ContextManager::hasCurrent())
				throw std::logic_error(fmt::format(messages::noCurrentContext, operation));
		}

		void deleteInAnyContext(const std::function<void()>& deleteObjects) noexcept
		{
			try
			{
				// Without a current context runWithOpenGL makes a temporary one; being in the same
				// share group, it can delete the objects, and it is finished before it goes away.
				if (ContextManager::hasCurrent())
					deleteObjects();
				else
					ContextManager::get().runWithOpenGL(deleteObjects);
			}
			catch (const std::exception& e)
			{
				// Errors such as failing to open a display or to create the temporary context
				// become a warning instead of leaving the destructor.
				Log::write(Log::Warning, "GL", messages::deleteFailed, e.what());
			}
		}
	}
}
