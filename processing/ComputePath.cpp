/*
 * Chooses between GL and CPU for a step: a forcing environment variable first, then whether the
 * thread has a current GL context and whether its renderer is software.
 */
#include "processing/ComputePath.h"

#include <velquari/Core/Log.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Renderer.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kUnknownPath = "{} is \"{}\": expected \"gl\", \"cpu\" or \"auto\"; the path is chosen";

		/// Whether no warning about `variable` was logged before.
		bool firstWarningAbout(const char* variable)
		{
			static std::mutex mutex;
			static std::set<std::string> warned;
			std::lock_guard<std::mutex> lock(mutex);
			// The insert succeeds only the first time a name is seen, so even concurrent callers
			// log at most one warning per variable.
			return warned.insert(variable).second;
		}
	}

	ComputePath chosenPath(const char* variable, const char* logCategory)
	{
		// If the variable is unset, empty or "auto", the path is detected from the context.
		if (const char* forced = std::getenv(variable); forced && *forced && std::strcmp(forced, "auto") != 0)
		{
			if (std::strcmp(forced, "gl") == 0)
				return ComputePath::Gl;
			if (std::strcmp(forced, "cpu") == 0)
				return ComputePath::Cpu;
			if (firstWarningAbout(variable))
				Log::write(Log::Warning, logCategory, kUnknownPath, variable, forced);
		}
		if (!GL::ContextManager::hasCurrent())
			return ComputePath::Cpu;
		return GL::isSoftwareRenderer() ? ComputePath::Cpu : ComputePath::Gl;
	}
}
