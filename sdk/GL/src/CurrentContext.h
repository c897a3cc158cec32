#pragma once

#include <functional>

// Shared by the GL sources; free of EGL and GL headers, which cannot meet in one file.
namespace Velquari::GL::detail
{
	/// Throws std::logic_error naming `operation` when the calling thread has no current context:
	/// calling OpenGL without one would abort in the function loader or do nothing.
	void requireCurrentContext(const char* operation);

	/// Runs `deleteObjects` (glDelete* of shared objects) in the current context, or in a
	/// temporary one when the thread has none; failures are logged, never thrown (destructors).
	void deleteInAnyContext(const std::function<void()>& deleteObjects) noexcept;
}
